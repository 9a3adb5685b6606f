#!/usr/bin/python3
"""A short soak of the API listener on loopback: thousands of silent and slow connections and
several large half-sent bodies at once, while a normal client keeps calling `status`.

Prints one `name value` line per figure on stdout (the status latency, the daemon's descriptors
and RSS when idle, at the peak of the soak and after it); diagnostics go to stderr. Bounded in
time (--duration) and in connections (--silent, --slow, --bodies); everything is on 127.0.0.1.
"""

import argparse
import errno
import http.client
import os
import resource
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional"))
from framework import Node  # noqa: E402  (network-safe settings and start arguments)

BODY_BYTES = 60 * 1024 * 1024


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def figure(name, value):
    print(f"{name} {value}", flush=True)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


class Attacker:
    """Keeps the given numbers of hostile connections open, opening a new one for each that the
    server closes, until stopped or the total reaches `budget`."""

    def __init__(self, port, silent, slow, bodies, budget):
        self.port = port
        self.wanted = {"silent": silent, "slow": slow, "body": bodies}
        self.open = {kind: [] for kind in self.wanted}
        self.opened = 0
        self.budget = budget
        self.closed_by_server = 0

    def connect(self, kind):
        if self.opened >= self.budget:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        code = s.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            return
        self.opened += 1
        # [socket, bytes of the request still to send]
        if kind == "slow":
            pending = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
        elif kind == "body":
            pending = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % BODY_BYTES +
                       b"a" * (BODY_BYTES // 2))
        else:
            pending = b""
        self.open[kind].append([s, memoryview(pending)])

    def tick(self, slow_byte):
        for kind, conns in self.open.items():
            alive = []
            for entry in conns:
                s, pending = entry
                try:
                    # A closed connection reads as end of stream (or reset).
                    if s.recv(65536) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    self.closed_by_server += 1
                    continue
                try:
                    if len(pending):
                        entry[1] = pending[s.send(pending[:1 << 20]):]
                    elif kind == "slow" and slow_byte:
                        s.send(b"x")
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    self.closed_by_server += 1
                    continue
                alive.append(entry)
            self.open[kind] = alive
            for _ in range(self.wanted[kind] - len(alive)):
                self.connect(kind)

    def close(self):
        for conns in self.open.values():
            for s, _ in conns:
                s.close()
            conns.clear()


def status_client(port, stop, latencies, failures):
    while not stop.is_set():
        started = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("POST", "/", body=b'{"method": "status"}', headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            if response.status == 200:
                latencies.append((time.monotonic() - started) * 1000)
            else:
                failures.append(response.status)
        except (OSError, http.client.HTTPException) as e:
            failures.append(type(e).__name__)
        finally:
            conn.close()
        time.sleep(0.01)


def soak(node, args, prefix):
    pid = node.process.pid
    latencies, failures = [], []
    stop = threading.Event()
    client = threading.Thread(target=status_client, args=(node.api_port, stop, latencies, failures))
    client.start()
    budget = 20 * (args.silent + args.slow + args.bodies)
    attacker = Attacker(node.api_port, args.silent, args.slow, args.bodies, budget)
    peak_fds = peak_rss = 0
    started = last_byte = last_sample = time.monotonic()
    try:
        while time.monotonic() - started < args.duration:
            now = time.monotonic()
            slow_byte = now - last_byte >= 1
            if slow_byte:
                last_byte = now
            attacker.tick(slow_byte)
            if now - last_sample >= 0.5:
                last_sample = now
                peak_fds = max(peak_fds, descriptors(pid))
                peak_rss = max(peak_rss, rss_kb(pid))
            time.sleep(0.02)
    finally:
        attacker.close()
        stop.set()
        client.join()
    log(f"soak: {attacker.opened} hostile connections opened, {attacker.closed_by_server} closed by "
        f"the server; {len(latencies)} status calls answered, {len(failures)} not "
        f"({sorted(set(map(str, failures)))})")
    figure(prefix + "soak_fds_peak", peak_fds)
    figure(prefix + "soak_rss_peak_kb", peak_rss)
    if latencies:
        latencies.sort()
        figure(prefix + "status_p50_ms", round(statistics.median(latencies), 2))
        figure(prefix + "status_p99_ms", round(latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))], 2))
        figure(prefix + "status_max_ms", round(latencies[-1], 2))
    figure(prefix + "status_answered", len(latencies))
    figure(prefix + "status_failed", len(failures))

    time.sleep(args.settle)
    figure(prefix + "after_fds", descriptors(pid))
    figure(prefix + "after_rss_kb", rss_kb(pid))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=30, help="seconds of soak")
    parser.add_argument("--silent", type=int, default=2000, help="connections that send nothing")
    parser.add_argument("--slow", type=int, default=1000, help="connections sending their head a byte a second")
    parser.add_argument("--bodies", type=int, default=4, help="connections sending half of a 60 MiB body")
    parser.add_argument("--settle", type=float, default=3, help="seconds after the soak before measuring")
    parser.add_argument("--rounds", type=int, default=2, help="soaks one after the other (RSS must not grow)")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = args.silent + args.slow + args.bodies + 1000
    if hard < needed:
        sys.exit(f"the open-file limit ({hard}) is below the {needed} this soak needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the daemon inherits it

    with tempfile.TemporaryDirectory(prefix="vorn-soak-") as root:
        node = Node(Path(root))
        node.start()
        pid = node.process.pid
        try:
            time.sleep(1)
            figure("idle_fds", descriptors(pid))
            figure("idle_rss_kb", rss_kb(pid))

            for round_number in range(1, args.rounds + 1):
                soak(node, args, f"round{round_number}_")
            assert node.rpc("status")["result"]["is_running"] is True
        finally:
            node.close()


if __name__ == "__main__":
    main()
