"""The simulated wallet server's bulk funding (sim.fund_many) over a real socket: every payment
is mined where asked, proven by its merkle branch against the block header, counted in the
address histories and balances, and valid enough to be mined again after a reorganisation."""

import hashlib
import json
import socket
import subprocess
from pathlib import Path

import pytest

SIM = Path(__file__).resolve().parent / "wallet_server.py"


class ServerError(Exception):
    pass


class Server:
    def __init__(self, *args):
        self.process = subprocess.Popen(["/usr/bin/python3", str(SIM), "--port", "0", *args],
                                        stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())
        self.file = socket.create_connection(("127.0.0.1", self.port), timeout=60).makefile("rwb")
        self.next_id = 0

    def __call__(self, method, *params):
        self.next_id += 1
        self.file.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                    "params": list(params)}).encode() + b"\n")
        self.file.flush()
        while True:
            message = json.loads(self.file.readline())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise ServerError(message["error"]["message"])
                return message["result"]

    def close(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def sim():
    server = Server("--height", "2")
    yield server
    server.close()


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def merkle_root(txid, branch, pos):
    working = bytes.fromhex(txid)[::-1]
    for i, hex_branch in enumerate(branch):
        other = bytes.fromhex(hex_branch)[::-1]
        working = sha256d(other + working) if (pos >> i) & 1 else sha256d(working + other)
    return working[::-1].hex()


def addresses(sim, count):
    return [sim("sim.address", (bytes([n + 1]) * 20).hex()) for n in range(count)]


def test_payments_are_mined_per_block_proven_and_counted(sim):
    payees = addresses(sim, 4)
    payments = [[payees[i % 4], 1_000_000 + i] for i in range(25)]
    start = sim("sim.tip")["height"]
    txids = sim("sim.fund_many", payments, 10)
    assert len(txids) == 25 and len(set(txids)) == 25
    # 10 a block: three new blocks (more only when the chain's own coins ran short first).
    blocks = [sim("sim.block", h) for h in range(start + 1, sim("sim.tip")["height"] + 1)]
    mined = [txid for block in blocks for txid in block["txids"][1:]]
    assert mined[-25:] == txids
    assert [len(b["txids"]) - 1 for b in blocks[-3:]] == [10, 10, 5]

    answers = sim("blockchain.transaction.get_batch", *txids[:12])
    for txid in txids[:12]:
        _raw, proof = answers[txid]
        header = bytes.fromhex(sim("blockchain.block.headers", proof["block_height"], 1)["hex"])
        assert merkle_root(txid, proof["merkle"], proof["pos"]) == header[36:68][::-1].hex()

    for n, address in enumerate(payees):
        mine = [p for p in payments if p[0] == address]
        history = sim("blockchain.address.get_history", address)
        assert [h["tx_hash"] for h in history] == [txids[i] for i in range(n, 25, 4)]
        assert sim("sim.balance", address)["confirmed"] == sum(amount for _, amount in mine)


def test_signed_spends_survive_a_reorganisation_and_single_funding_still_works(sim):
    payees = addresses(sim, 2)
    txids = sim("sim.fund_many", [[payees[0], 500_000], [payees[1], 700_000], [payees[0], 900_000]], 2)
    # Every payment goes back to the mempool, is checked again (inputs, signatures) and mined.
    sim("sim.reorg", 2)
    assert sim("sim.mempool") == []
    for txid in txids:
        assert sim("blockchain.transaction.get_merkle", txid)["block_height"] > 0
    # The chain's coins are still counted right: a later payment spends none of them twice.
    sim("sim.fund", payees[1], 300_000)
    assert sim("sim.balance", payees[0])["confirmed"] == 1_400_000
    assert sim("sim.balance", payees[1])["confirmed"] == 1_000_000


@pytest.mark.parametrize("params", [
    [[]],
    [[["not an address", 5]]],
    [[["ADDRESS", 0]]],
    [[["ADDRESS", 5]], 0],
])
def test_refuses_malformed_payments(sim, params):
    good = addresses(sim, 1)[0]
    params = json.loads(json.dumps(params).replace("ADDRESS", good))
    height = sim("sim.tip")["height"]
    with pytest.raises(ServerError):
        sim("sim.fund_many", *params)
    assert sim("sim.tip")["height"] == height
