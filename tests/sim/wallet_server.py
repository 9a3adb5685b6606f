#!/usr/bin/python3
"""A wallet server for tests, on loopback only.

Newline-delimited JSON-RPC 2.0 over TCP and the UDP status ping on the same port. It serves
a chain it builds itself: headers mined with a real proof of work to an easy target, blocks
with a coinbase and the transactions of its mempool, address histories and statuses,
transactions with merkle proofs, a claim index (wallet_claims.py) read from the mined blocks
for resolve, claim search and claim by id, and strict broadcasts: inputs must exist and be
unspent, every pay-to-pubkey-hash spend (claims, updates and supports included) must carry a
valid low-S signature, a script-hash spend must reveal the right redeem script, and the fee
must reach the minimum relay rate (--min-fee-per-byte, 50 dewies a byte by default). Clients
that subscribe get header and address notifications.

Tests steer it with the "sim.*" methods on any connection:

    sim.mine [count=1, include_mempool=true]      sim.fund [address, dewies, confirmations=1]
    sim.fund_many [[[address, dewies], ...], per_block=100]
                              one signed payment each, mined per_block a block (the mempool
                              stays as it is); the txids in order. For bulk set-ups: one
                              rebuild for the lot instead of one per payment
    sim.reorg [depth, count=depth+1, include_mempool=true]
    sim.drop_tx [txid, "mempool"|"vanish"]        a reorganisation without that transaction
    sim.tip, sim.block [height], sim.mempool, sim.address [key hash hex]
    sim.balance [address]   sim.broadcasts   sim.payments   sim.claims   sim.stats
    sim.canned [method, result(, params)]         answers that take precedence over the index
    sim.clear_canned [method]                     forgets them (all methods without one)
    sim.censor [claim id, censoring channel id]   resolve answers BLOCKED, searches withhold
                                                  it (a channel's id covers its claims)
    sim.set [name, value]     features, payment_address, daily_fee, min_fee_per_byte, version,
                              country, available, pong_delay, no_pong, peers
    sim.fault [name, value]   (a false value clears it) bad_pow n, wrong_merkle true|txid|[txids],
                              silent, silent_after N|{"after","for","method"}, delay {method: s},
                              drop_on method, oversized method, oversized_size n, invalid_json
                              method, reject_broadcast text, skip_signature_check
    sim.notify_hubs [hubs], sim.send_raw [text], sim.drop_connections

    /usr/bin/python3 tests/sim/wallet_server.py --port 0

prints the port once it listens (TCP and UDP), then serves until killed, or until the
process that started it goes away.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import struct
import sys
import zlib

try:  # signatures are made and checked only where python3-ecdsa is present
    import ecdsa
    from ecdsa.util import sigdecode_der, sigencode_der_canonize
except ImportError:  # pragma: no cover
    ecdsa = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallet_claims  # noqa: E402 - the claim index lives beside this file

HOST = "127.0.0.1"
COIN = 100_000_000
PING_MAGIC = 1446058291
MAX_LINE = 4 * 1024 * 1024
MAX_HEADERS_PER_CALL = 10_000
MAX_BATCH = 100
NETWORKS = {"regtest": (0x6F, 0xC4), "testnet": (0x6F, 0xC4), "mainnet": (0x55, 0x7A)}
FIRST_TIMESTAMP = 1466646588
TARGET_TIMESPAN = 150
MAX_BROADCASTS_KEPT = 10_000
MIN_FEE_PER_BYTE = 50       # the wallet's own default rate, so its transactions pass
SECP256K1_HALF_ORDER = 0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0


# Hashes and encodings

def sha256(data):
    return hashlib.sha256(data).digest()


def sha256d(data):
    return sha256(sha256(data))


def ripemd160(data):
    return hashlib.new("ripemd160", data).digest()


def hash160(data):
    return ripemd160(sha256(data))


def hex_reversed(data):
    return data[::-1].hex()


def proof_of_work(block_hash):
    """The chain's own proof-of-work integer of a block hash (internal order)."""
    h = hashlib.sha512(block_hash).digest()
    p = sha256d(ripemd160(h[:32]) + ripemd160(h[32:]))
    return int.from_bytes(p, "little")


def bits_to_target(bits):
    size, mantissa = bits >> 24, bits & 0x7FFFFF
    return mantissa >> (8 * (3 - size)) if size <= 3 else mantissa << (8 * (size - 3))


def target_to_bits(target):
    size = (target.bit_length() + 7) // 8
    mantissa = target >> (8 * (size - 3)) if size > 3 else target << (8 * (3 - size))
    if mantissa & 0x800000:
        mantissa >>= 8
        size += 1
    return size << 24 | mantissa


def block_target(previous, current, max_target):
    """Target of the next header after `current`, retargeting every block."""
    if current is None:
        return max_target
    if previous is None:
        previous = current
    actual = current.timestamp - previous.timestamp
    modulated = TARGET_TIMESPAN + int((actual - TARGET_TIMESPAN) / 8)
    clamped = max(TARGET_TIMESPAN - 18, min(TARGET_TIMESPAN + 75, modulated))
    target = (bits_to_target(current.bits) * clamped % (1 << 256)) // TARGET_TIMESPAN
    return min(target, max_target)


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def push(data):
    n = len(data)
    if n < 76:
        return bytes([n]) + data
    if n <= 0xFF:
        return b"\x4c" + bytes([n]) + data
    if n <= 0xFFFF:
        return b"\x4d" + struct.pack("<H", n) + data
    return b"\x4e" + struct.pack("<I", n) + data


def script_pushes(script):
    """The data pushes of a script, or None when it holds anything else."""
    out, i = [], 0
    while i < len(script):
        op = script[i]
        i += 1
        if op == 0:
            out.append(b"")
            continue
        if op > 78:
            return None
        if op < 76:
            n = op
        else:
            width = {76: 1, 77: 2, 78: 4}[op]
            n = int.from_bytes(script[i:i + width], "little")
            i += width
        if i + n > len(script):
            return None
        out.append(script[i:i + n])
        i += n
    return out


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check_encode(payload):
    data = payload + sha256d(payload)[:4]
    n = int.from_bytes(data, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = B58[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def base58check_decode(text):
    if not isinstance(text, str) or not 1 <= len(text) <= 64 or any(c not in B58 for c in text):
        raise ValueError("invalid address")
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    data = b"\0" * (len(text) - len(text.lstrip("1"))) + body
    if len(data) < 5 or sha256d(data[:-4])[:4] != data[-4:]:
        raise ValueError("invalid address")
    return data[:-4]


# Transactions

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated transaction")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def uint(self, n):
        return int.from_bytes(self.take(n), "little")

    def compact(self):
        first = self.uint(1)
        return {253: lambda: self.uint(2), 254: lambda: self.uint(4), 255: lambda: self.uint(8)}.get(
            first, lambda: first)()

    def string(self):
        n = self.compact()
        if n > len(self.data):
            raise ValueError("truncated transaction")
        return self.take(n)


class Tx:
    def __init__(self, version=1, inputs=None, outputs=None, locktime=0):
        self.version = version
        self.inputs = inputs or []    # [prev_hash, prev_index, script, sequence]
        self.outputs = outputs or []  # [amount, script]
        self.locktime = locktime
        self.raw = None
        self._hash = None

    @classmethod
    def parse(cls, raw):
        r = Reader(raw)
        tx = cls(version=r.uint(4))
        n_in = r.compact()
        segwit = n_in == 0
        if segwit:
            r.uint(1)
            n_in = r.compact()
        if n_in > 10_000:
            raise ValueError("too many inputs")
        for _ in range(n_in):
            tx.inputs.append([r.take(32), r.uint(4), r.string(), r.uint(4)])
        n_out = r.compact()
        if n_out > 10_000:
            raise ValueError("too many outputs")
        for _ in range(n_out):
            tx.outputs.append([r.uint(8), r.string()])
        if segwit:
            for _ in range(n_in):
                for _ in range(r.compact()):
                    r.string()
        tx.locktime = r.uint(4)
        if r.pos != len(raw):
            raise ValueError("trailing bytes after transaction")
        tx.raw = raw
        return tx

    def serialize(self, input_scripts=None):
        parts = [struct.pack("<I", self.version), compact_size(len(self.inputs))]
        for i, (prev_hash, prev_index, script, sequence) in enumerate(self.inputs):
            if input_scripts is not None:
                script = input_scripts[i]
            parts += [prev_hash, struct.pack("<I", prev_index), compact_size(len(script)), script,
                      struct.pack("<I", sequence)]
        parts.append(compact_size(len(self.outputs)))
        for amount, script in self.outputs:
            parts += [struct.pack("<Q", amount), compact_size(len(script)), script]
        parts.append(struct.pack("<I", self.locktime))
        return b"".join(parts)

    @property
    def hash(self):
        # A parsed transaction is never changed: its hash is worked out once.
        if self.raw is None:
            return sha256d(self.serialize())
        if self._hash is None:
            self._hash = sha256d(self.raw)
        return self._hash

    @property
    def id(self):
        return hex_reversed(self.hash)

    def raw_bytes(self):
        return self.raw if self.raw is not None else self.serialize()

    def is_coinbase(self):
        return len(self.inputs) == 1 and self.inputs[0][0] == b"\0" * 32

    def signature_hash(self, index, spent_script):
        scripts = [spent_script if i == index else b"" for i in range(len(self.inputs))]
        return sha256d(self.serialize(scripts) + struct.pack("<I", 1))


def pubkey_hash_of(script):
    """The key hash a script pays to (plain or behind a claim prefix), else None."""
    if len(script) >= 25 and script[-25:-22] == b"\x76\xa9\x14" and script[-2:] == b"\x88\xac":
        return script[-22:-2]
    return None


def script_hash_of(script):
    if len(script) >= 23 and script[-23:-21] == b"\xa9\x14" and script[-1:] == b"\x87":
        return script[-21:-1]
    return None


def pay_pubkey_hash(pkh):
    return b"\x76\xa9\x14" + pkh + b"\x88\xac"


def pay_script_hash(sh):
    return b"\xa9\x14" + sh + b"\x87"


# What sim.fund_many chains its payments through: a script hash whose redeem script is only
# revealed, never run.
FUNDING_REDEEM = b"\x51"
FUNDING_SCRIPT = pay_script_hash(hash160(FUNDING_REDEEM))


class Header:
    def __init__(self, version, prev, merkle_root, claim_trie_root, timestamp, bits, nonce):
        self.version, self.prev, self.merkle_root = version, prev, merkle_root
        self.claim_trie_root, self.timestamp, self.bits, self.nonce = claim_trie_root, timestamp, bits, nonce

    def serialize(self):
        return (struct.pack("<I", self.version) + self.prev + self.merkle_root + self.claim_trie_root +
                struct.pack("<III", self.timestamp, self.bits, self.nonce))

    @classmethod
    def parse(cls, raw):
        if len(raw) != 112:
            raise ValueError("a header is 112 bytes")
        version, = struct.unpack("<I", raw[:4])
        timestamp, bits, nonce = struct.unpack("<III", raw[100:112])
        return cls(version, raw[4:36], raw[36:68], raw[68:100], timestamp, bits, nonce)


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


class Block:
    def __init__(self, header, txs):
        self.header, self.txs = header, txs
        self.raw_header = header.serialize()
        self.hash = sha256d(self.raw_header)
        self._levels = None

    def merkle_branch(self, index):
        """The branch of transaction index; the tree is worked out once (a block never changes)."""
        if self._levels is None:
            level, self._levels = [t.hash for t in self.txs], []
            while len(level) > 1:
                if len(level) % 2:
                    level.append(level[-1])
                self._levels.append(level)
                level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
        branch = []
        for level in self._levels:
            branch.append(level[index ^ 1])
            index //= 2
        return branch


# The chain

class Chain:
    def __init__(self, network="regtest", max_target=(1 << 255) - 1, reward=10_000 * COIN, genesis_hex=None):
        self.pubkey_prefix, self.script_prefix = NETWORKS[network]
        self.max_target = max_target
        self.reward = reward
        self.blocks = []
        self.mempool = []        # Tx, parents before children
        self.salt = 0            # makes blocks mined after a reorganisation differ
        self.bad_pow = 0         # the next n blocks are mined without a valid proof of work
        self.min_fee_per_byte = MIN_FEE_PER_BYTE
        self._claims = None      # the claim index, built when first asked for after a change
        secret = sha256(b"vornnet wallet simulator key")
        if ecdsa:
            self.key = ecdsa.SigningKey.from_string(secret, curve=ecdsa.SECP256k1)
            self.pubkey = self.key.get_verifying_key().to_string("compressed")
        else:  # pragma: no cover
            self.key, self.pubkey = None, b"\x02" + secret
        self.own_pkh = hash160(self.pubkey)
        if genesis_hex:
            raw = bytes.fromhex(genesis_hex)
            self.blocks.append(Block(Header.parse(raw), [self.coinbase(0)]))
        else:
            self.mine(1)
        self.rebuild()

    # addresses

    def address_of(self, script):
        pkh = pubkey_hash_of(script)
        if pkh is not None:
            return base58check_encode(bytes([self.pubkey_prefix]) + pkh)
        sh = script_hash_of(script)
        if sh is not None:
            return base58check_encode(bytes([self.script_prefix]) + sh)
        return None

    def script_for(self, address):
        payload = base58check_decode(address)
        if len(payload) != 21:
            raise ValueError("invalid address")
        if payload[0] == self.pubkey_prefix:
            return pay_pubkey_hash(payload[1:])
        if payload[0] == self.script_prefix:
            return pay_script_hash(payload[1:])
        raise ValueError("address of another network")

    # mining

    @property
    def height(self):
        return len(self.blocks) - 1

    @property
    def tip(self):
        return self.blocks[-1]

    def coinbase(self, height):
        script = push(struct.pack("<I", height)) + push(struct.pack("<I", self.salt))
        return Tx(inputs=[[b"\0" * 32, 0xFFFFFFFF, script, 0xFFFFFFFF]],
                  outputs=[[self.reward, pay_pubkey_hash(self.own_pkh)]])

    def next_target(self):
        current = self.blocks[-1].header if self.blocks else None
        previous = self.blocks[-2].header if len(self.blocks) > 1 else None
        return block_target(previous, current, self.max_target)

    def mine_one(self, txs):
        height = len(self.blocks)
        txs = [self.coinbase(height)] + txs
        target = self.next_target()
        prev = self.tip.hash if self.blocks else b"\0" * 32
        timestamp = FIRST_TIMESTAMP + height * TARGET_TIMESPAN
        header = Header(1, prev, merkle_root([t.hash for t in txs]), sha256d(b"claims %d" % height),
                        timestamp, target_to_bits(target), 0)
        valid = self.bad_pow == 0
        if not valid:
            self.bad_pow -= 1
        # The header must meet the target its bits encode, which is what a client checks.
        needed = bits_to_target(header.bits)
        while (proof_of_work(sha256d(header.serialize())) <= needed) != valid:
            header.nonce += 1
        self.blocks.append(Block(header, txs))

    def mine(self, count=1, include_mempool=True, hold=()):
        """Mines count blocks; transactions in hold, and their descendants, stay in the mempool."""
        for _ in range(count):
            txs = []
            if include_mempool:
                held = set(hold)
                for tx in self.mempool:
                    if tx.id in held or any(hex_reversed(i[0]) in held for i in tx.inputs):
                        held.add(tx.id)
                    else:
                        txs.append(tx)
                self.mempool = [tx for tx in self.mempool if tx.id in held]
            self.mine_one(txs)
        self.rebuild()

    def reorganise(self, depth, count, include_mempool=True, hold=(), vanish=()):
        """Replaces the top depth blocks by count new ones. Their transactions go back to the
        mempool, except those in vanish (gone, with their descendants); those in hold stay
        there unmined."""
        depth = max(0, min(depth, self.height))  # the genesis block stays
        dropped = self.blocks[len(self.blocks) - depth:]
        del self.blocks[len(self.blocks) - depth:]
        returned = [tx for block in dropped for tx in block.txs if not tx.is_coinbase()]
        self.mempool = [tx for tx in returned + self.mempool if tx.id not in vanish]
        self.salt += 1
        self.rebuild()
        self.drop_invalid_mempool()
        self.mine(count, include_mempool, hold)

    def drop_transaction(self, txid, mode="mempool"):
        """A reorganisation that takes one transaction out of the chain: back to the mempool
        (mode "mempool", left unmined) or gone altogether ("vanish")."""
        if mode not in ("mempool", "vanish"):
            raise ValueError('mode is "mempool" or "vanish"')
        if txid not in self.tx_location or self.txs[txid].is_coinbase():
            raise ValueError(f"unknown transaction {str(txid)[:80]}")
        height, position = self.tx_location[txid]
        vanish = {txid} if mode == "vanish" else set()
        if position is None:  # unconfirmed: only a vanishing changes anything
            self.mempool = [tx for tx in self.mempool if tx.id not in vanish]
            self.rebuild()
            self.drop_invalid_mempool()
            return
        depth = self.height - height + 1
        self.reorganise(depth, depth + 1, True, hold={txid}, vanish=vanish)

    def claim_index(self):
        if self._claims is None:
            self._claims = wallet_claims.ClaimIndex(self, wallet_claims.load_schema())
        return self._claims

    # state derived from blocks and mempool

    def rebuild(self):
        self._claims = None
        self.tx_location = {}   # txid -> (height, position); (0, None) in the mempool
        self.txs = {}           # txid -> Tx
        self.outputs = {}       # (txid, index) -> (amount, script)
        self.spent = {}         # (txid, index) -> spending txid
        self.history = {}       # address -> [(txid, height)]
        confirmed = [(h, pos, tx) for h, block in enumerate(self.blocks) for pos, tx in enumerate(block.txs)]
        for h, pos, tx in confirmed:
            self.add_tx(tx, h, pos)
        for tx in self.mempool:
            unconfirmed_parent = any(self.tx_location.get(hex_reversed(i[0]), (0, 0))[1] is None for i in tx.inputs)
            self.add_tx(tx, -1 if unconfirmed_parent else 0, None)

    def add_tx(self, tx, height, position):
        txid = tx.id
        self.tx_location[txid] = (max(height, 0), position)
        self.txs[txid] = tx
        touched = []
        if not tx.is_coinbase():
            for prev_hash, prev_index, _, _ in tx.inputs:
                key = (hex_reversed(prev_hash), prev_index)
                self.spent[key] = txid
                spent = self.outputs.get(key)
                if spent:
                    touched.append(self.address_of(spent[1]))
        for index, (amount, script) in enumerate(tx.outputs):
            self.outputs[(txid, index)] = (amount, script)
            touched.append(self.address_of(script))
        for address in dict.fromkeys(a for a in touched if a):
            self.history.setdefault(address, []).append((txid, height))

    def drop_invalid_mempool(self):
        while True:
            for tx in self.mempool:
                if self.check_inputs(tx, tx.id) is not None:
                    self.mempool.remove(tx)
                    self.rebuild()
                    break
            else:
                return

    def status(self, address):
        history = self.history.get(address)
        if not history:
            return None
        return sha256("".join(f"{txid}:{height}:" for txid, height in history).encode()).hex()

    def check_inputs(self, tx, txid):
        """Why the transaction cannot go into the mempool, or None."""
        if tx.is_coinbase() or not tx.inputs or not tx.outputs:
            return "a transaction needs inputs and outputs and cannot be a coinbase"
        total_in = 0
        for index, (prev_hash, prev_index, script, _) in enumerate(tx.inputs):
            key = (hex_reversed(prev_hash), prev_index)
            spent = self.outputs.get(key)
            if spent is None:
                return f"missing input {key[0]}:{key[1]}"
            if self.spent.get(key, txid) != txid:
                return f"input {key[0]}:{key[1]} already spent by {self.spent[key]} (double spend)"
            total_in += spent[0]
            problem = self.check_signature(tx, index, script, spent[1])
            if problem:
                return problem
        if total_in < sum(amount for amount, _ in tx.outputs):
            return "outputs exceed inputs"
        return None

    def check_signature(self, tx, index, script, spent_script):
        """Why input index cannot spend spent_script, or None. Claims, updates and supports
        are spent like the payment their script ends with."""
        tail = spent_script
        if wallet_claims.parse_claim_script(spent_script) is not None:
            tail = spent_script[-25:] if pubkey_hash_of(spent_script) else spent_script[-23:]
        pushes = script_pushes(script)
        sh = script_hash_of(tail) if len(tail) == 23 else None
        if sh is not None:  # the redeem script must be the one paid to; it is not run
            if not pushes or hash160(pushes[-1]) != sh:
                return f"input {index}: redeem script does not match the script hash"
            return None
        pkh = pubkey_hash_of(tail) if len(tail) == 25 else None
        if pkh is None:
            return f"input {index}: spends an output of a kind that cannot be spent"
        if ecdsa is None:  # pragma: no cover
            return None
        if not pushes or len(pushes) != 2 or not pushes[0]:
            return f"input {index}: not a signature and a public key"
        if pushes[0][-1] != 1:
            return f"input {index}: signature hash type is not SIGHASH_ALL"
        signature, pubkey = pushes[0][:-1], pushes[1]
        if hash160(pubkey) != pkh:
            return f"input {index}: public key does not match the spent output's key hash"
        try:
            key = ecdsa.VerifyingKey.from_string(pubkey, curve=ecdsa.SECP256k1)
            _, s = sigdecode_der(signature, ecdsa.SECP256k1.order)
            key.verify_digest(signature, tx.signature_hash(index, spent_script), sigdecode=sigdecode_der)
        except Exception:  # noqa: BLE001 - any failure is a bad signature
            return f"input {index}: bad signature"
        if s > SECP256K1_HALF_ORDER:
            return f"input {index}: signature is not canonical (high S)"
        return None

    def fee_problem(self, tx, raw):
        total_in = sum(self.outputs[(hex_reversed(h), i)][0] for h, i, _, _ in tx.inputs)
        fee = total_in - sum(amount for amount, _ in tx.outputs)
        needed = len(raw) * self.min_fee_per_byte
        if fee < needed:
            return (f"fee of {fee} dewies is below the minimum relay fee of {needed} dewies "
                    f"({len(raw)} bytes at {self.min_fee_per_byte} dewies a byte)")
        return None

    def broadcast(self, raw):
        tx = Tx.parse(raw)
        txid = tx.id
        if txid in self.txs:
            return txid
        problem = self.check_inputs(tx, txid) or self.fee_problem(tx, raw)
        if problem:
            raise ValueError(problem)
        self.mempool.append(tx)
        self.rebuild()
        return txid

    def fund(self, address, amount, confirmations=1):
        if not isinstance(amount, int) or amount <= 0 or amount > 21_000_000 * COIN:
            raise ValueError("amount must be a positive number of dewies")
        target_script = self.script_for(address)
        own = pay_pubkey_hash(self.own_pkh)
        while True:
            coins, total, fee = [], 0, 0
            for (txid, index), (value, script) in self.outputs.items():
                if script == own and (txid, index) not in self.spent:
                    coins.append((txid, index, value))
                    total += value
                    # sizes as signed: 10 bytes of frame, 148 an input, 34 an output
                    fee = max(10_000, (10 + 148 * len(coins) + 34 * 2) * self.min_fee_per_byte)
                    if total >= amount + fee:
                        break
            if total >= amount + fee:
                break
            self.mine(1, include_mempool=False)
        outputs = [[amount, target_script]]
        if total - amount - fee > 0:
            outputs.append([total - amount - fee, own])
        tx = Tx(inputs=[[bytes.fromhex(txid)[::-1], index, b"", 0xFFFFFFFF] for txid, index, _ in coins],
                outputs=outputs)
        if self.key:
            for i in range(len(tx.inputs)):
                digest = tx.signature_hash(i, own)
                signature = self.key.sign_digest_deterministic(digest, hashfunc=hashlib.sha256,
                                                               sigencode=sigencode_der_canonize)
                tx.inputs[i][2] = push(signature + b"\x01") + push(self.pubkey)
        txid = self.broadcast(tx.serialize())
        if confirmations > 0:
            self.mine(confirmations)
        return txid

    def fund_many(self, payments, per_block=100):
        """One payment transaction for each (address, dewies), mined per_block a block. Each
        spends the change of the one before, the first the chain's own confirmed coins (signed),
        so no coin is counted twice and the chain is rebuilt once, not once a payment."""
        if not isinstance(payments, list) or not 1 <= len(payments) <= 100_000:
            raise ValueError("payments are a list of 1 to 100000 [address, dewies] pairs")
        if not isinstance(per_block, int) or isinstance(per_block, bool) or not 1 <= per_block <= 10_000:
            raise ValueError("per_block is 1 to 10000")
        wanted = []
        for payment in payments:
            if not isinstance(payment, list) or len(payment) != 2:
                raise ValueError("a payment is [address, dewies]")
            address, amount = payment
            if not isinstance(amount, int) or isinstance(amount, bool) or amount <= 0 or amount > 21_000_000 * COIN:
                raise ValueError("amount must be a positive number of dewies")
            wanted.append((self.script_for(address), amount))
        own = pay_pubkey_hash(self.own_pkh)
        rate_fee = max(10_000, (10 + 148 + 34 * 2) * self.min_fee_per_byte)  # one input, two outputs
        needed = sum(amount for _, amount in wanted) + rate_fee * len(wanted)
        while True:
            coins, total = [], 0
            for (txid, index), (value, script) in self.outputs.items():
                if script == own and (txid, index) not in self.spent and self.tx_location[txid][1] is not None:
                    coins.append((txid, index, value, b""))
                    total += value
                    if total >= needed + 148 * len(coins) * self.min_fee_per_byte:
                        break
            if total >= needed + 148 * len(coins) * self.min_fee_per_byte:
                break
            self.mine(1, include_mempool=False)
        txs = []
        for n, (script, amount) in enumerate(wanted):
            fee = max(10_000, (10 + 148 * len(coins) + 34 * 2) * self.min_fee_per_byte)
            change = total - amount - fee
            # The change in between goes to a script hash the chain alone spends: no signing,
            # which would cost more than everything else here; the last comes home.
            change_script = own if n == len(wanted) - 1 else FUNDING_SCRIPT
            tx = Tx(inputs=[[bytes.fromhex(txid)[::-1], index, script_sig, 0xFFFFFFFF]
                            for txid, index, _, script_sig in coins],
                    outputs=[[amount, script], [change, change_script]])
            if n == 0 and self.key:
                for i in range(len(tx.inputs)):
                    digest = tx.signature_hash(i, own)
                    signature = self.key.sign_digest_deterministic(digest, hashfunc=hashlib.sha256,
                                                                   sigencode=sigencode_der_canonize)
                    tx.inputs[i][2] = push(signature + b"\x01") + push(self.pubkey)
            tx = Tx.parse(tx.serialize())
            txs.append(tx)
            coins, total = [(tx.id, 1, change, push(FUNDING_REDEEM))], change
        for start in range(0, len(txs), per_block):
            self.mine_one(txs[start:start + per_block])
        self.rebuild()
        return [tx.id for tx in txs]

    def merkle(self, txid, wrong=False):
        height, position = self.tx_location[txid]
        if position is None:
            return {}
        branch = [hex_reversed(h) for h in self.blocks[height].merkle_branch(position)]
        if wrong:
            branch = [("00" * 32) for _ in branch] or ["00" * 32]
        return {"block_height": height, "merkle": branch, "pos": position}


# Protocol

class RPCError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


def args_list(params, n_min, n_max):
    if not isinstance(params, list) or not n_min <= len(params) <= n_max:
        raise RPCError(-32602, "invalid arguments")
    return params


def non_negative_int(value, name):
    if not isinstance(value, int) or isinstance(value, bool) or value < 0 or value > 2**31:
        raise RPCError(-32602, f"invalid {name}")
    return value


class Server:
    def __init__(self, options):
        self.chain = Chain(options.network, (1 << options.max_target_bits) - 1, genesis_hex=options.genesis_hex)
        self.chain.min_fee_per_byte = max(0, options.min_fee_per_byte)
        if options.height > 0:
            self.chain.mine(options.height)
        self.version = options.version
        self.country = options.country
        self.available = not options.unavailable
        self.pong_delay = options.pong_delay
        self.no_pong = options.no_pong
        self.peers = []
        self.features = {"payment_address": "", "daily_fee": "", "description": "wallet simulator",
                         "donation_address": "", "pruning": None, "hash_function": "sha256"}
        self.features.update(payment_address=options.payment_address, daily_fee=options.daily_fee)
        self.canned = {}          # method -> {params as sorted JSON, or "*": result}
        self.broadcasts = []      # every broadcast received: txid, hex, accepted, error
        self.censored = {}        # claim id (of a claim or a signing channel) -> censoring channel claim id
        self.faults = {}
        self.sessions = set()
        self.requests = {}
        self.pings = 0
        self.connections = 0

    # notifications

    def after_change(self, old_height, old_tip, old_statuses):
        for session in list(self.sessions):
            if session.headers and (self.chain.height != old_height or self.chain.tip.hash != old_tip):
                start = old_height + 1 if self.chain.height > old_height and self.chain.blocks[old_height].hash == \
                    old_tip else self.chain.height
                for h in range(start, self.chain.height + 1):
                    session.notify("blockchain.headers.subscribe", [self.header_map(h)])
            for address in list(session.addresses):
                status = self.chain.status(address)
                if status != old_statuses.get(address):
                    session.notify("blockchain.address.subscribe", [address, status])

    def changing(self, change):
        old = (self.chain.height, self.chain.tip.hash,
               {a: self.chain.status(a) for s in self.sessions for a in s.addresses})
        result = change()
        self.after_change(*old)
        return result

    def header_map(self, height):
        return {"height": height, "hex": self.chain.blocks[height].raw_header.hex()}

    # methods

    def canned_answer(self, method, params, default):
        answers = self.canned.get(method, {})
        return answers.get(json.dumps(params, sort_keys=True), answers.get("*", default))

    def tx_answer(self, txid):
        if not isinstance(txid, str) or txid not in self.chain.txs:
            raise RPCError(-32000, f"No such mempool or blockchain transaction. {str(txid)[:80]}")
        forged = self.faults.get("wrong_merkle", False)  # true for every transaction, or some txids
        if isinstance(forged, str):
            forged = forged == txid
        elif isinstance(forged, list):
            forged = txid in forged
        merkle = self.chain.merkle(txid, bool(forged))
        return [self.chain.txs[txid].raw_bytes().hex(), merkle]

    def claim_answer(self, method, params):
        """A canned answer when one is set for these parameters, else the claim index's."""
        answers = self.canned.get(method, {})
        key = json.dumps(params, sort_keys=True)
        if key in answers or "*" in answers:
            return answers.get(key, answers.get("*"))
        try:
            index = self.chain.claim_index()
        except RuntimeError as e:
            raise RPCError(-32603, str(e)) from None
        try:
            if method == "blockchain.claimtrie.resolve":
                if not isinstance(params, list) or len(params) > wallet_claims.MAX_URLS:
                    raise ValueError(f"a list of at most {wallet_claims.MAX_URLS} URLs")
                if not all(isinstance(url, str) for url in params):
                    raise ValueError("URLs are texts")
                return index.resolve(params, check_signatures=not self.faults.get("skip_signature_check"),
                                     censored=self.censored)
            if method == "blockchain.claimtrie.getclaimbyid":
                claim_id, = args_list(params, 1, 1)
                return index.claim_by_id(claim_id)
            constraints = params[0] if isinstance(params, list) and len(params) == 1 else params
            if not isinstance(constraints, dict):
                raise ValueError("search constraints are a map")
            return index.search(constraints, censored=self.censored)
        except (ValueError, TypeError) as e:
            raise RPCError(-32602, str(e)) from None

    def balance(self, address):
        """Unspent outputs paying the address, claims and supports included (and also
        counted apart in "in_claims"); outputs spent in the mempool are gone."""
        chain = self.chain
        chain_script_check(chain, address)
        confirmed = unconfirmed = count = in_claims = 0
        for (txid, index), (amount, out_script) in chain.outputs.items():
            if (txid, index) in chain.spent or chain.address_of(out_script) != address:
                continue
            count += 1
            if wallet_claims.parse_claim_script(out_script) is not None:
                in_claims += amount
            if chain.tx_location[txid][1] is None:
                unconfirmed += amount
            else:
                confirmed += amount
        return {"confirmed": confirmed, "unconfirmed": unconfirmed, "total": confirmed + unconfirmed,
                "in_claims": in_claims, "unspent_outputs": count}

    def payments(self):
        """Outputs paying the advertised payment address, confirmed or in the mempool."""
        address = self.features.get("payment_address")
        if not address:
            return []
        found = []
        for txid, tx in self.chain.txs.items():
            for nout, (amount, script) in enumerate(tx.outputs):
                if self.chain.address_of(script) == address and wallet_claims.parse_claim_script(script) is None:
                    height, position = self.chain.tx_location[txid]
                    found.append({"txid": txid, "nout": nout, "amount": amount, "address": address,
                                  "height": height if position is not None else 0})
        return found

    def call(self, session, method, params):
        chain = self.chain
        if method == "server.version":
            return [self.version, "0.113.0"]
        if method == "server.features":
            return dict(self.features, server_version=self.version, genesis_hash=hex_reversed(chain.blocks[0].hash))
        if method == "server.peers.subscribe":
            return list(self.peers)
        if method == "server.ping":
            return None
        if method == "blockchain.headers.subscribe":
            session.headers = True
            return self.header_map(chain.height)
        if method == "blockchain.address.subscribe":
            if not isinstance(params, list) or len(params) > 10_000:
                raise RPCError(-32602, "invalid arguments")
            statuses = []
            for address in params:
                chain_script_check(chain, address)
                session.addresses.add(address)
                statuses.append(chain.status(address))
            return statuses
        if method == "blockchain.address.unsubscribe":
            address, = args_list(params, 1, 1)
            found = address in session.addresses
            session.addresses.discard(address)
            return found
        if method == "blockchain.address.get_history":
            address, = args_list(params, 1, 1)
            chain_script_check(chain, address)
            return [{"tx_hash": txid, "height": height} for txid, height in chain.history.get(address, [])]
        if method == "blockchain.transaction.get_batch":
            if not isinstance(params, list) or len(params) > MAX_BATCH:
                raise RPCError(-32602, f"at most {MAX_BATCH} transactions a batch")
            return {txid: self.tx_answer(txid) for txid in params}
        if method == "blockchain.transaction.info":
            txid, = args_list(params, 1, 1)
            return self.tx_answer(txid)
        if method == "blockchain.transaction.get":
            txid = args_list(params, 1, 2)[0]
            return self.tx_answer(txid)[0]
        if method == "blockchain.transaction.get_merkle":
            txid, _height = args_list(params, 1, 2) + [None] * (2 - len(params))
            return self.tx_answer(txid)[1]
        if method == "blockchain.block.headers":
            args = args_list(params, 1, 4) + [None] * (4 - len(params))
            start = non_negative_int(args[0], "height")
            count = non_negative_int(10_000 if args[1] is None else args[1], "count")
            count = min(count, MAX_HEADERS_PER_CALL, max(0, chain.height + 1 - start))
            raw = b"".join(chain.blocks[h].raw_header for h in range(start, start + count))
            answer = {"count": count, "max": MAX_HEADERS_PER_CALL}
            if args[3]:
                packer = zlib.compressobj(9, zlib.DEFLATED, -15)
                answer["base64"] = base64.b64encode(packer.compress(raw) + packer.flush()).decode()
            else:
                answer["hex"] = raw.hex()
            return answer
        if method == "blockchain.transaction.broadcast":
            raw_hex, = args_list(params, 1, 1)
            record = {"txid": None, "hex": str(raw_hex)[:2 * MAX_LINE], "accepted": False, "error": None}
            self.broadcasts.append(record)
            del self.broadcasts[:-MAX_BROADCASTS_KEPT]
            try:
                raw = bytes.fromhex(raw_hex)
                record["txid"] = Tx.parse(raw).id
                if self.faults.get("reject_broadcast"):
                    raise ValueError(str(self.faults["reject_broadcast"]))
                result = self.changing(lambda: chain.broadcast(raw))
                record["accepted"] = True
                return result
            except (ValueError, TypeError) as e:
                record["error"] = str(e)
                raise RPCError(-32000, f"the transaction was rejected by network rules.\n\n{e}") from None
        if method in ("blockchain.claimtrie.resolve", "blockchain.claimtrie.search",
                      "blockchain.claimtrie.getclaimbyid"):
            return self.claim_answer(method, params)
        if method.startswith("sim."):
            return self.control(session, method[4:], params)
        raise RPCError(-32601, f"unknown method \"{method[:80]}\"")

    def control(self, session, name, params):
        chain = self.chain
        params = params if isinstance(params, list) else [params]
        if name == "mine":
            count = params[0] if params else 1
            include = params[1] if len(params) > 1 else True
            self.changing(lambda: chain.mine(non_negative_int(count, "count"), include))
            return {"height": chain.height, "tip": hex_reversed(chain.tip.hash)}
        if name == "fund":
            address, amount = params[0], params[1]
            confirmations = params[2] if len(params) > 2 else 1
            try:
                return self.changing(lambda: chain.fund(address, amount, confirmations))
            except ValueError as e:
                raise RPCError(-32000, str(e)) from None
        if name == "fund_many":  # [[[address, dewies], ...], per_block=100]
            try:
                return self.changing(lambda: chain.fund_many(params[0] if params else None,
                                                              params[1] if len(params) > 1 else 100))
            except ValueError as e:
                raise RPCError(-32000, str(e)) from None
        if name == "reorg":
            depth = non_negative_int(params[0], "depth")
            count = params[1] if len(params) > 1 else depth + 1
            self.changing(lambda: chain.reorganise(depth, count, params[2] if len(params) > 2 else True))
            return {"height": chain.height, "tip": hex_reversed(chain.tip.hash)}
        if name == "drop_tx":  # [txid, "mempool" or "vanish"]: a reorganisation without it
            try:
                self.changing(lambda: chain.drop_transaction(params[0], params[1] if len(params) > 1 else "mempool"))
            except ValueError as e:
                raise RPCError(-32000, str(e)) from None
            return {"height": chain.height, "tip": hex_reversed(chain.tip.hash)}
        if name == "balance":  # [address]
            return self.balance(params[0] if params else None)
        if name == "broadcasts":
            return list(self.broadcasts)
        if name == "payments":
            return self.payments()
        if name == "claims":
            try:
                return chain.claim_index().listing()
            except RuntimeError as e:
                raise RPCError(-32603, str(e)) from None
        if name == "tip":
            return {"height": chain.height, "hash": hex_reversed(chain.tip.hash), "hex": chain.tip.raw_header.hex()}
        if name == "block":
            block = chain.blocks[non_negative_int(params[0], "height")]
            return {"hash": hex_reversed(block.hash), "hex": block.raw_header.hex(), "txids": [t.id for t in block.txs]}
        if name == "mempool":
            return [tx.id for tx in chain.mempool]
        if name == "address":  # the address of a 20-byte key hash given in hex
            return base58check_encode(bytes([chain.pubkey_prefix]) + bytes.fromhex(params[0]))
        if name == "canned":  # [method, result] for any parameters, or [method, result, params]
            key = json.dumps(params[2], sort_keys=True) if len(params) > 2 else "*"
            self.canned.setdefault(params[0], {})[key] = params[1]
            return True
        if name == "censor":  # [claim id of a claim or channel, censoring channel claim id]; null lifts it
            if len(params) < 2 or params[1] is None:
                self.censored.pop(params[0], None)
            else:
                self.censored[str(params[0])] = str(params[1])
            return True
        if name == "clear_canned":  # [method], or every method when none is named
            if params and params[0] is not None:
                self.canned.pop(params[0], None)
            else:
                self.canned.clear()
            return True
        if name == "set":  # [name, value]
            key, value = params
            if key == "features":
                self.features.update(value)
            elif key in ("payment_address", "daily_fee"):
                self.features[key] = value
            elif key == "min_fee_per_byte":
                chain.min_fee_per_byte = non_negative_int(value, "fee rate")
            elif key in ("version", "country", "available", "pong_delay", "no_pong", "peers"):
                setattr(self, key, value)
            else:
                raise RPCError(-32602, f"unknown setting {key}")
            return True
        if name == "fault":  # [name, value]; a false value clears it
            key, value = params
            if key == "bad_pow":
                chain.bad_pow = int(value)
            elif value in (None, False, 0, {}):
                self.faults.pop(key, None)
            else:
                self.faults[key] = value
            return True
        if name == "notify_hubs":
            for other in list(self.sessions):
                if other is not session:
                    other.notify("blockchain.peers.subscribe", params[0] if params else [])
            return True
        if name == "send_raw":  # text written as is to every other connection
            for other in list(self.sessions):
                if other is not session:
                    other.write(params[0].encode())
            return True
        if name == "drop_connections":
            dropped = 0
            for other in list(self.sessions):
                if other is not session:
                    other.close()
                    dropped += 1
            return dropped
        if name == "stats":
            return {"requests": dict(self.requests), "pings": self.pings, "connections": self.connections,
                    "sessions": len(self.sessions) - 1}
        raise RPCError(-32601, f"unknown control method sim.{name}")


def chain_script_check(chain, address):
    try:
        chain.script_for(address)
    except (ValueError, TypeError):
        raise RPCError(-32602, f"{str(address)[:80]} is not a valid address") from None


class Session:
    def __init__(self, server, reader, writer):
        self.server, self.reader, self.writer = server, reader, writer
        self.counted = 0          # requests seen, for the silent_after fault
        self.silent_since = None
        self.headers = False
        self.addresses = set()
        self.closed = False
        self.tasks = set()

    def write(self, data):
        if not self.closed:
            self.writer.write(data)

    def send(self, message):
        self.write(json.dumps(message).encode() + b"\n")

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def close(self):
        if not self.closed:
            self.closed = True
            self.writer.close()

    async def serve(self):
        server = self.server
        try:
            first = await self.reader.readline()
            if first.startswith((b"POST ", b"GET ")):
                await self.serve_http(first)
                return
            line = first
            while line:
                if line.strip():  # answered concurrently, as servers do; a delayed answer holds up no other
                    task = asyncio.get_running_loop().create_task(self.handle(line))
                    self.tasks.add(task)
                    task.add_done_callback(self.tasks.discard)
                line = await self.reader.readline()
        except (ValueError, asyncio.LimitOverrunError):
            self.send({"jsonrpc": "2.0", "error": {"code": -32600, "message": "line too long"}, "id": None})
        except (ConnectionError, OSError):
            pass
        finally:
            server.sessions.discard(self)
            self.close()

    def falls_silent(self, method, fault):
        """The silent_after fault: N, or {"after": N, "for": seconds, "method": name}. This
        connection answers its first N requests (of that method, when one is named), then
        none until the fault is cleared or, with "for", until that long has passed."""
        if not fault:
            return False
        spec = fault if isinstance(fault, dict) else {"after": fault}
        if spec.get("method") in (None, method):
            self.counted += 1
        if self.counted <= int(spec.get("after", 0)):
            return False
        now = asyncio.get_running_loop().time()
        if self.silent_since is None:
            self.silent_since = now
        quiet_for = spec.get("for")
        return quiet_for is None or now - self.silent_since < float(quiet_for)

    async def handle(self, line):
        server = self.server
        try:
            message = json.loads(line)
        except ValueError:
            self.send({"jsonrpc": "2.0", "error": {"code": -32700, "message": "invalid JSON"}, "id": None})
            return
        if not isinstance(message, dict) or not isinstance(message.get("method"), str):
            self.send({"jsonrpc": "2.0", "error": {"code": -32600, "message": "invalid request"},
                       "id": message.get("id") if isinstance(message, dict) else None})
            return
        method, params, msg_id = message["method"], message.get("params", []), message.get("id")
        faults = server.faults
        control = method.startswith("sim.")
        if not control:
            server.requests[method] = server.requests.get(method, 0) + 1
            if faults.get("drop_on") in (method, "*"):
                self.close()
                return
            if faults.get("silent") or self.falls_silent(method, faults.get("silent_after")):
                return
            delay = faults.get("delay", {})
            delay = delay.get(method, delay.get("*", 0)) if isinstance(delay, dict) else 0
            if delay:
                await asyncio.sleep(delay)
        try:
            result = server.call(self, method, params)
            answer = {"jsonrpc": "2.0", "result": result, "id": msg_id}
        except RPCError as e:
            answer = {"jsonrpc": "2.0", "error": {"code": e.code, "message": e.message}, "id": msg_id}
        except Exception as e:  # noqa: BLE001 - a request must not take the server down
            answer = {"jsonrpc": "2.0", "error": {"code": -32603, "message": f"internal error: {e}"}, "id": msg_id}
        if msg_id is None:
            return
        if not control and faults.get("oversized") in (method, "*"):
            self.write(b"x" * int(faults.get("oversized_size", 2_000_000)) + b"\n")
            return
        if not control and faults.get("invalid_json") in (method, "*"):
            self.write(b"{not json\n")
            return
        self.send(answer)

    async def serve_http(self, first):
        length = 0
        while True:
            line = await self.reader.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if not 0 <= length <= 1_000_000:
            return
        body = await self.reader.readexactly(length)
        self.server.requests["http"] = self.server.requests.get("http", 0) + 1
        try:
            request = json.loads(body)
            result = self.server.canned_answer(request.get("method"), request.get("params"), 0)
            payload = json.dumps({"result": result, "id": request.get("id")}).encode()
            status = b"200 OK"
        except ValueError:
            payload, status = b'{"error": "invalid JSON"}', b"400 Bad Request"
        self.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: " +
                   str(len(payload)).encode() + b"\r\nConnection: close\r\n\r\n" + payload)
        await self.writer.drain()


class StatusPing(asyncio.DatagramProtocol):
    def __init__(self, server):
        self.server = server
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        server = self.server
        if len(data) < 69 or struct.unpack(">i", data[:4])[0] != PING_MAGIC:
            return
        server.pings += 1
        if server.no_pong:
            return
        chain = server.chain
        ip = bytes(int(part) for part in addr[0].split("."))
        pong = struct.pack(">BBI32s4sH", 1, 1 if server.available else 0, chain.height, chain.tip.hash, ip,
                           int(server.country))
        loop = asyncio.get_running_loop()
        loop.call_later(max(0.0, float(server.pong_delay)), self.transport.sendto, pong, addr)


async def main(options):
    server = Server(options)

    async def on_connection(reader, writer):
        server.connections += 1
        session = Session(server, reader, writer)
        server.sessions.add(session)
        await session.serve()

    tcp = await asyncio.start_server(on_connection, HOST, options.port, limit=MAX_LINE, reuse_address=True)
    port = tcp.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: StatusPing(server), local_addr=(HOST, port))
    print(port, flush=True)
    parent = os.getppid()
    while os.getppid() == parent:  # a test that died leaves no server behind
        await asyncio.sleep(0.5)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="TCP and UDP port on 127.0.0.1 (0: any)")
    parser.add_argument("--network", choices=sorted(NETWORKS), default="regtest", help="address prefixes")
    parser.add_argument("--height", type=int, default=0, help="blocks to mine on top of the genesis block")
    parser.add_argument("--version", default="0.113.0", help="server version reported by server.version")
    parser.add_argument("--country", type=int, default=0, help="country code reported in pongs")
    parser.add_argument("--unavailable", action="store_true", help="pongs without the available flag")
    parser.add_argument("--no-pong", action="store_true", help="never answer pings")
    parser.add_argument("--pong-delay", type=float, default=0.0, help="seconds before a pong")
    parser.add_argument("--max-target-bits", type=int, default=255, help="maximum target is 2^bits - 1")
    parser.add_argument("--genesis-hex", help="a 112-byte genesis header to start the chain from")
    parser.add_argument("--min-fee-per-byte", type=int, default=MIN_FEE_PER_BYTE,
                        help="minimum relay fee of a broadcast, in dewies a byte")
    parser.add_argument("--payment-address", default="", help="payment_address in server.features")
    parser.add_argument("--daily-fee", default="", help="daily_fee in server.features (VRC text)")
    return parser.parse_args(argv)


if __name__ == "__main__":
    try:
        asyncio.run(main(parse_args(sys.argv[1:])))
    except KeyboardInterrupt:
        pass
