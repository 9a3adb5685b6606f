"""The simulated wallet server over a real socket: claims it mines are resolved and searched
as `Outputs` messages, broadcasts are held to signatures, unspent inputs and the relay fee,
payments to its advertised address are seen, and its reorganisation and silence faults.

Transactions are built here with python3-bitcoinlib (bytes, ids and signature hashes) and
signed with python3-ecdsa, independently of the simulator's own code."""

import base64
import hashlib
import json
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import ecdsa
import pytest
from bitcoin.core import COutPoint, CMutableTransaction, CTransaction, CMutableTxIn, CMutableTxOut, b2lx, lx
from bitcoin.core.script import CScript, SIGHASH_ALL, SignatureHash
from ecdsa.util import sigencode_der_canonize, sigencode_string_canonize

SIM = Path(__file__).resolve().parent / "wallet_server.py"
sys.path.insert(0, str(SIM.parent))
import wallet_claims  # noqa: E402

PB = wallet_claims.load_schema()
COIN = 100_000_000
RATE = 50


class Server:
    def __init__(self, *args):
        self.process = subprocess.Popen(["/usr/bin/python3", str(SIM), "--port", "0", *args],
                                        stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())
        self.conn = self.connect()

    def connect(self, timeout=20):
        return Connection(socket.create_connection(("127.0.0.1", self.port), timeout=timeout))

    def __call__(self, method, *params):
        return self.conn.call(method, list(params))

    def close(self):
        self.process.kill()
        self.process.wait()


class ServerError(Exception):
    pass


class Connection:
    def __init__(self, sock):
        self.sock, self.file, self.next_id = sock, sock.makefile("rwb"), 0

    def send(self, method, params):
        self.next_id += 1
        self.file.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                    "params": params}).encode() + b"\n")
        self.file.flush()
        return self.next_id

    def receive(self, msg_id):
        while True:
            message = json.loads(self.file.readline())
            if message.get("id") == msg_id:
                if "error" in message:
                    raise ServerError(message["error"]["message"])
                return message["result"]

    def call(self, method, params):
        return self.receive(self.send(method, params))


@pytest.fixture
def sim():
    server = Server("--height", "3")
    yield server
    server.close()


# Keys, scripts and transactions

class Key:
    def __init__(self, seed):
        self.sk = ecdsa.SigningKey.from_string(hashlib.sha256(seed.encode()).digest(), curve=ecdsa.SECP256k1)
        self.pubkey = self.sk.get_verifying_key().to_string("compressed")
        self.pkh = hashlib.new("ripemd160", hashlib.sha256(self.pubkey).digest()).digest()

    def p2pkh(self):
        return b"\x76\xa9\x14" + self.pkh + b"\x88\xac"


def push(data):
    assert len(data) <= 0xFFFF
    if len(data) < 76:
        return bytes([len(data)]) + data
    if len(data) <= 0xFF:
        return b"\x4c" + bytes([len(data)]) + data
    return b"\x4d" + len(data).to_bytes(2, "little") + data


def claim_script(name, payload, key):
    return b"\xb5" + push(name.encode()) + push(payload) + b"\x6d\x75" + key.p2pkh()


def update_script(name, claim_hash, payload, key):
    return b"\xb7" + push(name.encode()) + push(claim_hash) + push(payload) + b"\x6d\x6d" + key.p2pkh()


def support_script(name, claim_hash, key):
    return b"\xb6" + push(name.encode()) + push(claim_hash) + b"\x6d\x75" + key.p2pkh()


class Coin:
    def __init__(self, txid, nout, amount, script, key):
        self.txid, self.nout, self.amount, self.script, self.key = txid, nout, amount, script, key

    @property
    def outpoint(self):  # as claim signatures cover it: hash in internal order, index little-endian
        return lx(self.txid) + self.nout.to_bytes(4, "little")


def build(coins, outputs, sign=True, high_s=False, locktime=0):
    """Raw bytes of a transaction spending coins into outputs [(amount, script)]."""
    tx = CMutableTransaction([CMutableTxIn(COutPoint(lx(c.txid), c.nout)) for c in coins],
                             [CMutableTxOut(amount, CScript(script)) for amount, script in outputs], locktime)
    for i, coin in enumerate(coins if sign else []):
        digest = SignatureHash(CScript(coin.script), tx, i, SIGHASH_ALL)
        signature = coin.key.sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256,
                                                          sigencode=sigencode_der_canonize)
        if high_s:
            r, s = ecdsa.util.sigdecode_der(signature, ecdsa.SECP256k1.order)
            signature = ecdsa.util.sigencode_der(r, ecdsa.SECP256k1.order - s, ecdsa.SECP256k1.order)
        tx.vin[i].scriptSig = CScript(push(signature + b"\x01") + push(coin.key.pubkey))
    return tx.serialize()


def txid_of(raw):
    return b2lx(hashlib.sha256(hashlib.sha256(raw).digest()).digest())


def paying(coins, outputs, change_key, rate=RATE, fee_delta=0):
    """outputs plus change, the fee exactly size x rate (+ fee_delta). A signature's length
    moves with the bytes it signs, so the lock time is varied until size and fee agree."""
    for locktime in range(100):
        fee = 0
        for _ in range(3):
            change = sum(c.amount for c in coins) - sum(a for a, _ in outputs) - fee
            raw = build(coins, outputs + [(change, change_key.p2pkh())], locktime=locktime)
            if fee == len(raw) * rate + fee_delta:
                return raw
            fee = len(raw) * rate + fee_delta
    raise AssertionError("fee did not settle")


def funded(sim, key, amount):
    address = sim("sim.address", key.pkh.hex())
    txid = sim("sim.fund", address, amount)
    raw = bytes.fromhex(sim("blockchain.transaction.get", txid))
    tx = CMutableTransaction.deserialize(raw)
    nout = next(i for i, out in enumerate(tx.vout) if bytes(out.scriptPubKey) == key.p2pkh())
    return Coin(txid, nout, amount, key.p2pkh(), key)


def outputs_of(sim, txid, raw, keys):
    """The coins of a broadcast transaction, each with the key that can spend it."""
    tx = CMutableTransaction.deserialize(raw)
    coins = []
    for i, out in enumerate(tx.vout):
        script = bytes(out.scriptPubKey)
        key = next(k for k in keys if script.endswith(k.p2pkh()))
        coins.append(Coin(txid, i, out.nValue, script, key))
    return coins


def send(sim, raw, keys, mine=True):
    txid = sim("blockchain.transaction.broadcast", raw.hex())
    assert txid == txid_of(raw)
    if mine:
        sim("sim.mine")
    return outputs_of(sim, txid, raw, keys)


# Claims

def stream(title, sd=b"\x01" * 48):
    claim = PB.claim_pb2.Claim(title=title)
    claim.stream.source.sd_hash = sd
    return claim.SerializeToString()


def channel(key):
    claim = PB.claim_pb2.Claim()
    claim.channel.public_key = key.pubkey
    return claim.SerializeToString()


def unsigned(message):
    return b"\x00" + message


def signed(message, channel_hash, channel_key, first_coin):
    digest = hashlib.sha256(first_coin.outpoint + channel_hash + message).digest()
    signature = channel_key.sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256,
                                                         sigencode=sigencode_string_canonize)
    return b"\x01" + channel_hash + signature + message


def claim_hash(coin):
    return wallet_claims.claim_hash_of(lx(coin.txid), coin.nout)


def claim_id(coin):
    return claim_hash(coin)[::-1].hex()


def decode(answer):
    return PB.result_pb2.Outputs.FromString(base64.b64decode(answer))


def at(output, coin):
    return (output.tx_hash, output.nout) == (lx(coin.txid), coin.nout)


@pytest.fixture
def published(sim):
    """A channel @chan; in a later block, "video" signed by it (0.5 VRC), "video" unsigned
    (0.2 VRC) and "other" carrying a signature by @chan over other bytes."""
    owner, chan_key = Key("owner"), Key("channel")
    coin = funded(sim, owner, 10 * COIN)
    chan, change = send(sim, paying([coin], [(COIN // 10, claim_script("@chan", unsigned(channel(chan_key)), owner))],
                                     owner), [owner])
    chash = claim_hash(chan)
    good = signed(stream("good"), chash, chan_key, change)
    forged = signed(stream("forged"), chash, chan_key, change)[:-1] + b"!"
    outs = [(COIN // 2, claim_script("video", good, owner)),
            (COIN // 5, claim_script("video", unsigned(stream("plain")), owner)),
            (COIN // 10, claim_script("other", forged, owner))]
    signed_video, plain_video, other, change = send(sim, paying([change], outs, owner), [owner])
    return {"owner": owner, "chan": chan, "signed": signed_video, "plain": plain_video, "other": other,
            "change": change, "chan_key": chan_key}


def test_resolve_answers_each_url_from_the_mined_claims(sim, published):
    p = published
    short = sim("sim.claims")
    by_id = {c["claim_id"]: c for c in short["claims"]}
    assert by_id[claim_id(p["signed"])]["signature_valid"] is True
    assert by_id[claim_id(p["other"])]["signature_valid"] is False
    assert by_id[claim_id(p["plain"])]["signing_channel_id"] is None

    plain_prefix = by_id[claim_id(p["plain"])]["short_url"].split("#")[1]
    urls = ["vorn://@chan/video", "video", f"video#{plain_prefix}", "video$2", "@chan",
            "@chan/other", "nothing", "@nochan/video", "VIDEO#ABC", f"vorn://@chan:{claim_id(p['chan'])}/video"]
    answer = decode(sim("blockchain.claimtrie.resolve", *urls))
    assert len(answer.txos) == len(urls)
    in_channel, controlling, by_prefix, second, chan, invalid, missing, no_channel, bad, by_channel_id = answer.txos

    for output in (in_channel, controlling, by_channel_id):
        assert at(output, p["signed"])
        assert at(output.claim.channel, p["chan"])
    assert controlling.height == sim("sim.tip")["height"]
    assert controlling.claim.is_controlling
    assert controlling.claim.effective_amount == COIN // 2
    chan_short, video_short = re.fullmatch(r"@chan#([0-9a-f]+)/video#([0-9a-f]+)",
                                           controlling.claim.canonical_url).groups()
    assert claim_id(p["chan"]).startswith(chan_short) and claim_id(p["signed"]).startswith(video_short)
    assert controlling.claim.short_url == by_id[claim_id(p["signed"])]["short_url"]
    for output in (by_prefix, second):
        assert at(output, p["plain"])
        assert not output.claim.HasField("channel") and not output.claim.is_controlling
    assert at(chan, p["chan"]) and chan.claim.claims_in_channel == 1
    assert [e.HasField("claim") for e in answer.extra_txos] == [True]
    assert at(answer.extra_txos[0], p["chan"])

    errors = PB.result_pb2.Error
    assert (invalid.error.code, invalid.error.text) == (errors.INVALID, "@chan/other has invalid channel signature")
    assert (missing.error.code, no_channel.error.code) == (errors.NOT_FOUND, errors.NOT_FOUND)
    assert (bad.error.code, bad.error.text) == (errors.INVALID, "Invalid VORN URL")

    # With the server's own check off, the client sees the claim and its channel and must judge.
    sim("sim.fault", "skip_signature_check", True)
    unchecked = decode(sim("blockchain.claimtrie.resolve", "@chan/other")).txos[0]
    assert at(unchecked, p["other"]) and at(unchecked.claim.channel, p["chan"])

    # A repost points at its claim, which counts it.
    repost = PB.claim_pb2.Claim()
    repost.repost.claim_hash = claim_hash(p["plain"])
    send(sim, paying([p["change"]], [(COIN // 10, claim_script("re", unsigned(repost.SerializeToString()),
                                                              p["owner"]))], p["owner"]), [p["owner"]])
    answer = decode(sim("blockchain.claimtrie.resolve", "re"))
    assert at(answer.txos[0].claim.repost, p["plain"])
    assert [at(o, p["plain"]) and o.claim.reposted for o in answer.extra_txos] == [1]

    # Canned answers take precedence until cleared.
    sim("sim.canned", "blockchain.claimtrie.resolve", "CgA=")
    assert sim("blockchain.claimtrie.resolve", "video") == "CgA="
    sim("sim.clear_canned", "blockchain.claimtrie.resolve")
    assert at(decode(sim("blockchain.claimtrie.resolve", "video")).txos[0], p["signed"])


def test_claim_search_and_claim_by_id(sim, published):
    p = published

    def search(**constraints):
        answer = decode(sim("blockchain.claimtrie.search", constraints))
        return [(o.tx_hash, o.nout) for o in answer.txos], answer.total, answer.offset

    def refs(*coins):
        return [(lx(c.txid), c.nout) for c in coins]

    cases = [
        ({"name": "video"}, refs(p["signed"], p["plain"]), 2),
        ({"name": "video", "order_by": ["^amount"]}, refs(p["plain"], p["signed"]), 2),
        ({"name": "video", "order_by": "effective_amount", "limit": 1, "offset": 1}, refs(p["plain"]), 2),
        ({"channel": "@chan"}, refs(p["signed"]), 1),
        ({"channel_ids": [claim_id(p["chan"])]}, refs(p["signed"], p["other"]), 2),
        ({"channel_ids": [claim_id(p["chan"])], "signature_valid": False}, refs(p["other"]), 1),
        ({"claim_type": "channel"}, refs(p["chan"]), 1),
        ({"claim_type": ["stream"], "is_controlling": True}, refs(p["signed"], p["other"]), 2),
        ({"claim_ids": [claim_id(p["plain"]), claim_id(p["chan"])]}, refs(p["chan"], p["plain"]), 2),
        ({"claim_id": claim_id(p["other"])[:6]}, refs(p["other"]), 1),
        ({"amount": ">=20000000", "has_channel_signature": False}, refs(p["plain"]), 1),
        ({"name": "nothing"}, [], 0),
    ]
    for constraints, expected, total in cases:
        hits, found_total, offset = search(**constraints)
        assert (hits, found_total) == (expected, total), constraints
        assert offset == constraints.get("offset", 0)

    with pytest.raises(ServerError, match="unknown search constraint"):
        sim("blockchain.claimtrie.search", {"colour": "blue"})

    answer = decode(sim("blockchain.claimtrie.getclaimbyid", claim_id(p["plain"])))
    assert len(answer.txos) == 1 and at(answer.txos[0], p["plain"])
    assert sim("blockchain.claimtrie.getclaimbyid", "00" * 20) == ""

    # Censoring: a resolve answers BLOCKED naming the censor; a search withholds and counts.
    sim("sim.censor", claim_id(p["plain"]), claim_id(p["chan"]))
    blocked = decode(sim("blockchain.claimtrie.resolve", "video$2"))
    assert blocked.txos[0].error.code == PB.result_pb2.Error.BLOCKED
    assert at(blocked.txos[0].error.blocked.channel, p["chan"]) and at(blocked.extra_txos[0], p["chan"])
    assert search(name="video")[:2] == (refs(p["signed"]), 1)
    sim("sim.censor", claim_id(p["chan"]), claim_id(p["chan"]))  # a channel's id covers its claims
    answer = decode(sim("blockchain.claimtrie.search", {"name": "video"}))
    assert (len(answer.txos), answer.blocked_total, [b.count for b in answer.blocked]) == (0, 2, [2])
    assert at(answer.blocked[0].channel, p["chan"])


def test_updates_supports_and_abandons_move_the_index(sim, published):
    p = published
    owner = p["owner"]
    # The signed video is updated to a smaller amount (still signed), the plain one is supported,
    # so control of "video" passes to the plain one. An update of a claim the transaction does
    # not spend changes nothing.
    first = p["signed"]
    new_payload = signed(stream("good v2"), claim_hash(p["chan"]), p["chan_key"], first)
    outs = [(COIN // 20, update_script("video", claim_hash(first), new_payload, owner)),
            (COIN, support_script("video", claim_hash(p["plain"]), owner)),
            (COIN // 20, update_script("other", claim_hash(p["other"]), unsigned(stream("hijack")), owner))]
    updated, support, _, change = send(sim, paying([first, p["change"]], outs, owner), [owner])
    height = sim("sim.tip")["height"]
    claims = {c["claim_id"]: c for c in sim("sim.claims")["claims"]}
    moved, plain = claims[claim_id(first)], claims[claim_id(p["plain"])]
    untouched = claims[claim_id(p["other"])]
    assert (untouched["txid"], untouched["amount"]) == (p["other"].txid, COIN // 10)
    assert (moved["txid"], moved["nout"], moved["amount"]) == (updated.txid, 0, COIN // 20)
    assert moved["signature_valid"] and moved["creation_height"] < height
    assert (plain["support_amount"], plain["effective_amount"]) == (COIN, COIN + COIN // 5)
    assert plain["is_controlling"] and plain["take_over_height"] == height
    controlling = decode(sim("blockchain.claimtrie.resolve", "video")).txos[0]
    assert at(controlling, p["plain"]) and controlling.claim.support_amount == COIN

    # Spending the channel without an update abandons it: its stream no longer resolves in it,
    # and its signature no longer counts. Spending the support takes it away.
    send(sim, paying([p["chan"], support, change], [], owner), [owner])
    listing = sim("sim.claims")
    claims = {c["claim_id"]: c for c in listing["claims"]}
    assert claim_id(p["chan"]) in listing["abandoned"] and claim_id(p["chan"]) not in claims
    assert claims[claim_id(first)]["signature_valid"] is False
    assert claims[claim_id(p["plain"])]["support_amount"] == 0
    in_channel = decode(sim("blockchain.claimtrie.resolve", "@chan/video")).txos[0]
    assert in_channel.error.code == PB.result_pb2.Error.NOT_FOUND


def test_broadcasts_are_held_to_signatures_unspent_inputs_and_the_relay_fee(sim, published):
    p = published
    owner, stranger = p["owner"], Key("stranger")
    coin = p["change"]
    spend_to = [(COIN, stranger.p2pkh())]

    def refused(raw):
        with pytest.raises(ServerError) as e:
            sim("blockchain.transaction.broadcast", raw.hex())
        return str(e.value)

    wrong_key = Coin(coin.txid, coin.nout, coin.amount, coin.script, stranger)
    claim_by_stranger = Coin(p["plain"].txid, p["plain"].nout, p["plain"].amount, p["plain"].script, stranger)
    missing = Coin("ab" * 32, 0, COIN * 2, owner.p2pkh(), owner)
    cases = [
        (paying([coin], spend_to, owner, fee_delta=-1), "below the minimum relay fee"),
        (paying([wrong_key], spend_to, owner), "public key does not match"),
        (build([coin], [(COIN, stranger.p2pkh())], high_s=True), "not canonical (high S)"),
        (paying([claim_by_stranger], [], owner), "public key does not match"),
        (paying([missing], spend_to, owner), "missing input"),
        (build([coin], [(COIN, stranger.p2pkh())], sign=False), "not a signature"),
    ]
    # A signature over other bytes: sign one transaction, carry its input script to another.
    good = CMutableTransaction.deserialize(paying([coin], spend_to, owner))
    other = CMutableTransaction.from_tx(CTransaction.deserialize(paying([coin], [(COIN - 1, stranger.p2pkh())], owner)))
    other.vin[0].scriptSig = good.vin[0].scriptSig
    cases.append((other.serialize(), "bad signature"))
    for raw, reason in cases:
        assert reason in refused(raw), reason

    # At exactly the minimum it passes, spending claims too; then the same coin a second time
    # is a double spend.
    accepted = paying([coin, p["plain"]], spend_to, owner)
    send(sim, accepted, [owner, stranger], mine=False)
    assert "double spend" in refused(paying([coin], [(COIN // 2, stranger.p2pkh())], owner))

    sim("sim.set", "min_fee_per_byte", 0)
    free = build([Coin(txid_of(accepted), 0, COIN, stranger.p2pkh(), stranger)], [(COIN, owner.p2pkh())])
    sim("blockchain.transaction.broadcast", free.hex())

    log = sim("sim.broadcasts")[-len(cases) - 3:]  # after the fixture's own
    assert [r["accepted"] for r in log] == [False] * len(cases) + [True, False, True]
    assert log[-3]["txid"] == txid_of(accepted) and log[-3]["hex"] == accepted.hex()
    assert "double spend" in log[-2]["error"]


def test_payments_to_the_advertised_address_and_balances(sim):
    payer, hub = Key("payer"), Key("hub")
    hub_address = sim("sim.address", hub.pkh.hex())
    features = sim("server.features")
    assert (features["payment_address"], features["daily_fee"]) == ("", "")
    assert sim("sim.payments") == []
    sim("sim.set", "payment_address", hub_address)
    sim("sim.set", "daily_fee", "1.0")
    features = sim("server.features")
    assert (features["payment_address"], features["daily_fee"]) == (hub_address, "1.0")

    coin = funded(sim, payer, 3 * COIN)
    payer_address = sim("sim.address", payer.pkh.hex())
    assert sim("sim.balance", payer_address) == {"confirmed": 3 * COIN, "unconfirmed": 0, "total": 3 * COIN,
                                                 "in_claims": 0, "unspent_outputs": 1}
    raw = paying([coin], [(COIN, hub.p2pkh())], payer)
    txid = send(sim, raw, [payer, hub], mine=False)[0].txid
    assert sim("sim.payments") == [{"txid": txid, "nout": 0, "amount": COIN, "address": hub_address, "height": 0}]
    balance = sim("sim.balance", payer_address)
    assert balance["confirmed"] == 0 and 0 < 2 * COIN - balance["unconfirmed"] < 100_000
    sim("sim.mine")
    assert sim("sim.payments")[0]["height"] == sim("sim.tip")["height"]
    assert sim("sim.balance", hub_address)["confirmed"] == COIN


@pytest.mark.parametrize("mode", ["mempool", "vanish"])
def test_a_reorganisation_drops_one_wallet_transaction(sim, mode):
    key = Key("reorg")
    address = sim("sim.address", key.pkh.hex())
    coin = funded(sim, key, 2 * COIN)
    kept = funded(sim, Key("bystander"), COIN).txid
    tip = sim("sim.tip")["height"]

    sim("sim.drop_tx", coin.txid, mode)
    assert sim("sim.tip")["height"] == tip + 1
    history = sim("blockchain.address.get_history", address)
    if mode == "mempool":
        assert history == [{"tx_hash": coin.txid, "height": 0}]
        assert coin.txid in sim("sim.mempool")
    else:
        assert history == []
        with pytest.raises(ServerError, match="No such mempool or blockchain transaction."):
            sim("blockchain.transaction.get", coin.txid)
    assert sim("blockchain.transaction.info", kept)[1]["block_height"] > 0


def test_forged_merkle_proof_for_one_transaction(sim):
    one, two = funded(sim, Key("one"), COIN), funded(sim, Key("two"), COIN)
    sim("sim.fault", "wrong_merkle", one.txid)
    forged, honest = (sim("blockchain.transaction.get_merkle", c.txid) for c in (one, two))
    assert set(forged["merkle"]) == {"00" * 32}
    assert set(honest["merkle"]) != {"00" * 32}


def test_silent_after_some_requests_then_recovers(sim):
    sim("sim.fault", "silent_after", {"after": 2, "for": 0.5})
    conn = sim.connect(timeout=5)
    assert conn.call("server.ping", []) is None
    assert conn.call("blockchain.headers.subscribe", [True])["height"] == 3
    unanswered = conn.send("server.ping", [])   # the third request is dropped
    conn.sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        conn.receive(unanswered)
    conn.sock.settimeout(5)
    # Silence lasts half a second: a request sent after it is answered on the same connection.
    time.sleep(0.6)
    conn.file = conn.sock.makefile("rwb")
    assert conn.call("blockchain.headers.subscribe", [True])["height"] == 3
    # Without a time limit silence lasts until the fault is cleared; other connections count afresh.
    sim("sim.fault", "silent_after", 0)
    quiet = sim.connect(timeout=5)
    sim("sim.fault", "silent_after", 1)
    assert quiet.call("server.ping", []) is None
    lost = quiet.send("server.ping", [])
    assert sim.connect().call("server.ping", []) is None
    sim("sim.fault", "silent_after", False)
    assert quiet.call("server.ping", []) is None
    quiet.sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        quiet.receive(lost)
