"""Three real nodes on loopback: a DHT seed, a holder A and a node B. A announces a stream it
holds; a downloader that knows only the seed finds A through the DHT and fetches every blob from
A's blob server."""

import hashlib
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from framework import free_port

STREAM_TOOL = os.environ.get("VORNNET_STREAM_TOOL",
                             str(Path(__file__).resolve().parents[2] / "build" / "tests" / "vornnet_stream_tool"))
def on_address(node, address, port):
    # One port for the DHT and the blob server: other nodes reach a holder's DHT port through
    # the TCP port it announced, as with the default ports.
    args = node.start_args()
    args[args.index("--network-interface") + 1] = address
    args[args.index("--udp-port") + 1] = str(port)
    args[args.index("--tcp-port") + 1] = str(port)
    return args


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"{what} did not happen within {timeout} s")


# The hash announcer's first round comes a minute after the node has joined.
FIRST_ANNOUNCE_ROUND = 60


def fetch(sd_hash, seed_port, work_dir, out):
    result = subprocess.run([STREAM_TOOL, "fetch", "127.0.0.5", str(free_port()), "127.0.0.2", str(seed_port),
                             sd_hash, str(work_dir), str(out)], capture_output=True, timeout=120)
    return result if result.returncode == 0 else None


def test_a_stream_is_found_through_the_dht_and_fetched_from_its_holder(make_node, tmp_path):
    seed_port = free_port()
    # Every node talks to the test run's wallet-server simulator (the framework's default).
    common = "announce_head_and_sd_only: false\n"
    seed = make_node("seed", extra_settings=common)
    seed.start(args=on_address(seed, "127.0.0.2", seed_port))
    joined = common + f"known_dht_nodes: ['127.0.0.2:{seed_port}']\n"

    holder = make_node("holder", extra_settings=joined)
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(5 * 1024 * 1024 + 123))  # three content blobs
    put = subprocess.run([STREAM_TOOL, "put", str(holder.data_dir), str(source)], capture_output=True, timeout=60)
    assert put.returncode == 0, put.stderr
    sd_hash = put.stdout.decode().strip()
    holder.start(args=on_address(holder, "127.0.0.3", free_port()))
    holder_started = time.monotonic()
    other = make_node("other", extra_settings=joined)
    other.start(args=on_address(other, "127.0.0.4", free_port()))

    for node in (seed, holder, other):
        status = node.wait_running()
        assert status["is_running"] is True
    wait_for(lambda: holder.rpc("status")["result"]["dht"]["peers_in_routing_table"] > 0, 30, "joining")
    # The published stream is restored once the file manager has started (after the wallet).
    wait_for(lambda: holder.rpc("status")["result"]["file_manager"] == {"managed_files": 1}, 30, "restoring")
    assert holder.rpc("status")["result"]["blob_manager"]["finished_blobs"] == 4  # the sd blob and three
    time.sleep(max(0.0, holder_started + FIRST_ANNOUNCE_ROUND + 5 - time.monotonic()))

    # Knowing only the seed and the sd hash.
    out = tmp_path / "out.bin"
    fetched = wait_for(lambda: fetch(sd_hash, seed_port, tmp_path / "fetcher", out), 90, "the download")
    summary = json.loads(fetched.stdout)
    assert summary["blobs"] >= 3
    holder_port = int(holder.rpc("settings_get")["result"]["tcp_port"])
    assert summary["holders"] == [f"127.0.0.3:{holder_port}"]
    assert out.read_bytes() == source.read_bytes()
    for blob in (tmp_path / "fetcher" / "blobfiles").iterdir():
        assert hashlib.sha384(blob.read_bytes()).hexdigest() == blob.name

    # The holder's figures are summed at each tick of its connection statistics.
    sent = lambda: holder.rpc("status")["result"]["blob_manager"]["connections"]["total_sent"]
    wait_for(lambda: sent() >= source.stat().st_size, 15, "the holder's figures")
    for node in (other, holder, seed):
        assert node.terminate() == 0
