"""The wallet in a real node: it starts once it has synchronised with the wallet-server
simulator, reports the connection and the chain in `status`, keeps the wallet's transactions
verified against its headers, and comes back without fetching them again."""

import sqlite3
import time

import pytest

from framework import WalletServer

COIN = 100_000_000


@pytest.fixture
def server():
    server = WalletServer("--height", "5")
    yield server
    server.close()


def wallet_db(node):
    return node.wallet_dir / "vrc_regtest" / "blockchain.db"


def query(node, sql, *args):
    # A second reader beside the running node: SQLite allows it.
    with sqlite3.connect(f"file:{wallet_db(node)}?mode=ro", uri=True, timeout=10) as db:
        return db.execute(sql, args).fetchall()


def wait_for(condition, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what} did not happen within {timeout} s")


def test_the_wallet_syncs_and_reports_its_server_and_chain(make_node, server):
    node = make_node(wallet_server=server).start()
    status = node.wait_running()
    assert status["is_running"] is True
    wallet = status["wallet"]
    tip = server.call("sim.tip")
    assert wallet["connected"] == server.address
    assert wallet["available_servers"] == 1
    assert [(s["host"], s["port"]) for s in wallet["servers"]] == [("127.0.0.1", server.port)]
    assert wallet["servers"][0]["availability"] is True
    assert wallet["connected_features"]["genesis_hash"]
    assert (wallet["blocks"], wallet["blocks_behind"], wallet["headers_synchronization_progress"]) == (5, 0, 100)
    assert wallet["best_blockhash"] == tip["hash"]
    assert status["wallet_server_payments"] == {"max_fee": "0.0", "running": False}
    assert (node.wallet_dir / "wallets" / "default_wallet").exists()

    # Money sent to one of the wallet's addresses arrives, verified, once mined.
    address = query(node, "select address from account_address where chain = 0 order by n limit 1")[0][0]
    txid = server.call("sim.fund", [address, 3 * COIN])
    rows = wait_for(lambda: query(node, "select height, is_verified from tx where txid = ?", txid),
                    what="the funding transaction")
    assert rows == [(6, 1)]
    assert query(node, "select sum(amount) from txo where address = ?", address) == [(3 * COIN,)]
    assert server.call("sim.balance", [address])["confirmed"] == 3 * COIN
    new_tip = server.call("sim.tip")
    status = wait_for(lambda: (s := node.rpc("status")["result"])["wallet"]["blocks"] == 6 and s)
    assert status["wallet"]["best_blockhash"] == new_tip["hash"]

    # A restart resumes: the address is in sync, so the transaction is not fetched again.
    assert node.terminate() == 0
    before = server.call("sim.stats")["requests"]
    node.start()
    node.wait_running()
    after = server.call("sim.stats")["requests"]
    assert after.get("blockchain.transaction.get_batch", 0) == before.get("blockchain.transaction.get_batch", 0)
    assert after.get("blockchain.address.get_history", 0) == before.get("blockchain.address.get_history", 0)
    assert query(node, "select height, is_verified from tx where txid = ?", txid) == [(6, 1)]
    assert node.terminate() == 0


def test_without_a_wallet_server_the_rest_runs_and_stops_cleanly(make_node, tmp_path):
    dead = WalletServer()
    dead.close()  # its port now refuses connections
    node = make_node(wallet_server=dead)
    node.start(wait=False)
    def first_stage_up():
        try:
            status = node.rpc("status")["result"]
        except OSError:  # the API is not listening yet
            return None
        return status["startup_status"]["blob_manager"] and status

    status = wait_for(first_stage_up, what="the first stage")
    assert status["startup_status"]["wallet"] is False
    assert status["is_running"] is False
    assert node.terminate() == 0


def test_the_payer_runs_when_the_setting_allows_a_fee(make_node):
    server = WalletServer("--height", "2", "--daily-fee", "0.1")
    try:
        node = make_node(wallet_server=server, extra_settings="max_wallet_server_fee: '1.0'\n").start()
        status = node.wait_running()
        assert status["wallet_server_payments"] == {"max_fee": "1.0", "running": True}
        assert node.terminate() == 0
    finally:
        server.close()
