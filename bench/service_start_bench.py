#!/usr/bin/python3
"""Start and stop of a real `vornnet start` on the loopback-only profile.

For an empty data folder and one holding 100,000 finished blobs: the time from spawning the
process to every component started (status polled every 2 ms), beside the blob manager's own
start-up on the same folder (the database opened and the folder reconciled, timed inside the
test tool); the idle resident memory with every component up; the time from SIGTERM to exit.
Medians of a few runs.

Prints one `name value` line per figure on stdout; diagnostics go to stderr. Everything listens
on 127.0.0.1 only; every child is bounded in time.
"""

import hashlib
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional"))
from framework import Node  # noqa: E402  (network-safe settings and start arguments)

TOOL = os.environ.get("VORNNET_STREAM_TOOL", str(ROOT / "build" / "tests" / "vornnet_stream_tool"))
RUNS = 3
BLOBS = 100_000
BLOB_BYTES = 256


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start_once(node):
    """Seconds to all components started, idle RSS in KiB, seconds from SIGTERM to exit."""
    began = time.monotonic()
    node.start(wait=False)
    deadline = began + 120
    while True:
        if node.process.poll() is not None:
            raise RuntimeError(node.output().decode(errors="replace"))
        try:
            if node.rpc("status")["result"]["is_running"]:
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("the service did not finish starting")
        time.sleep(0.002)
    started = time.monotonic() - began
    time.sleep(3)  # settle: first announcer and disk-space rounds, the allocator's arenas
    rss = rss_kib(node.process.pid)
    stop_began = time.monotonic()
    node.process.send_signal(signal.SIGTERM)
    node.process.wait(timeout=60)
    stopped = time.monotonic() - stop_began
    if node.process.returncode != 0:
        raise RuntimeError(f"exit status {node.process.returncode}")
    return started, rss, stopped


def blob_manager_alone(data_dir):
    out = subprocess.run([TOOL, "setup", str(data_dir)], capture_output=True, text=True, timeout=300, check=True)
    figures = json.loads(out.stdout)
    return figures["open_s"] + figures["setup_s"], figures["blobs"]


def fill_with_blobs(node, count):
    """count blob files in the folder, each recorded as finished, as a node that hosts them has."""
    node.start()  # the service makes the database and its folders
    assert node.terminate() == 0
    blob_dir = node.data_dir / "blobfiles"
    rows = []
    now = int(time.time())
    for i in range(count):
        data = i.to_bytes(8, "big") * (BLOB_BYTES // 8)
        name = hashlib.sha384(data).hexdigest()
        (blob_dir / name).write_bytes(data)
        rows.append((name, len(data), 0, 0, "finished", None, None, now, 0))
    with sqlite3.connect(node.data_dir / "vornnet.sqlite") as db:
        db.executemany("insert into blob values (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def measure(label, node):
    starts, rsses, stops, alone = [], [], [], []
    for _ in range(RUNS):
        seconds, blobs = blob_manager_alone(node.data_dir)
        alone.append(seconds)
        started, rss, stopped = start_once(node)
        starts.append(started)
        rsses.append(rss)
        stops.append(stopped)
    log(f"{label}: {blobs} blobs; start {starts}, blob manager alone {alone}, rss {rsses}, stop {stops}")
    start, base = statistics.median(starts), statistics.median(alone)
    print(f"service_start_{label}_start_ms {start * 1000:.1f}")
    print(f"service_start_{label}_blob_manager_alone_ms {base * 1000:.1f}")
    print(f"service_start_{label}_start_over_blob_manager {start / base:.2f}")
    print(f"service_start_{label}_idle_rss_mb {statistics.median(rsses) / 1024:.1f}")
    print(f"service_start_{label}_stop_ms {statistics.median(stops) * 1000:.1f}")


def main():
    with tempfile.TemporaryDirectory(prefix="vorn_start_bench") as root:
        measure("empty", Node(Path(root) / "empty"))
        node = Node(Path(root) / "full")
        began = time.monotonic()
        fill_with_blobs(node, BLOBS)
        log(f"made {BLOBS} blobs in {time.monotonic() - began:.1f} s")
        measure("100k_blobs", node)


if __name__ == "__main__":
    main()
