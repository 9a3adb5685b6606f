#!/usr/bin/python3
"""JSON-RPC round trip of a real `vornnet start` under wrk, beside one nginx worker serving the
same response bytes as a static file, so the figures have a fixed yardstick on this machine.

Prints one `name value` line per figure on stdout; diagnostics go to stderr. Everything listens
on 127.0.0.1 only, and every child is bounded in time and killed on the way out.
"""

import argparse
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional"))
from framework import Node, free_port  # noqa: E402  (network-safe settings and start arguments)

STATUS_BODY = b'{"method": "status"}'
WRK_SCRIPT = """\
wrk.method = "POST"
wrk.body = '{"method": "status"}'
wrk.headers["Content-Type"] = "application/json"
"""
NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/nginx_error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    server_tokens off;
    default_type application/json;
    keepalive_timeout 75s;
    keepalive_requests 1000000000;
    client_body_temp_path {root}/client_body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root}/www;
        # The static handler refuses POST; answering 405 with the file as a 200 makes it take the
        # very request wrk sends to vornnet.
        location = / {{
            try_files /status.json =404;
            error_page 405 =200 /status.json;
        }}
        location = /status.json {{ }}
    }}
}}
"""

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent(sig):
    """preexec_fn: the child gets `sig` if this script dies without cleaning up."""
    def set_signal():
        _libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)
    return set_signal


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def figure(name, value):
    print(f"{name} {value}", flush=True)


def post_status(port, timeout=2.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/", body=STATUS_BODY, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def wait_for_answer(port, process, deadline):
    """Polls until `status` answers 200; returns the body. Refused connections retry at once."""
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"process exited with {process.returncode} before answering")
        if time.monotonic() > deadline:
            raise TimeoutError("no answer in time")
        try:
            status, body = post_status(port)
            if status == 200:
                return body
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.0005)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


_UNITS_MS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if not m:
        raise ValueError(f"unreadable wrk latency {text!r}")
    return float(m.group(1)) * _UNITS_MS[m.group(2)]


def parse_wrk(output):
    figures = {}
    m = re.search(r"^Requests/sec:\s+([\d.]+)", output, re.M)
    if not m:
        raise RuntimeError("wrk printed no request rate:\n" + output)
    figures["rps"] = float(m.group(1))
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", output, re.M)
        if not m:
            raise RuntimeError(f"wrk printed no {pct}th percentile:\n" + output)
        figures[f"p{pct}_ms"] = to_ms(m.group(1))
    problems = []
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
    if m and int(m.group(1)):
        problems.append(f"{m.group(1)} non-2xx responses")
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if m and any(int(g) for g in m.groups()):
        problems.append(m.group(0))
    return figures, problems


def run_wrk(port, script, args):
    command = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s", "--latency",
               "-s", str(script), f"http://127.0.0.1:{port}/"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=args.duration + 30,
                            preexec_fn=die_with_parent(signal.SIGKILL))
    if result.returncode != 0:
        raise RuntimeError(f"wrk failed ({result.returncode}): {result.stderr}")
    return parse_wrk(result.stdout)


def report_load(prefix, figures):
    figure(f"{prefix}_rps", round(figures["rps"]))
    figure(f"{prefix}_p50_ms", f"{figures['p50_ms']:.3f}")
    figure(f"{prefix}_p99_ms", f"{figures['p99_ms']:.3f}")


def stop(process, sig, timeout):
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        log(f"pid {process.pid} did not stop in {timeout}s; killing it")
        process.kill()
        process.wait()


def on_signal(signum, frame):
    raise SystemExit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vornnet", default=os.environ.get("VORNNET_BIN", str(ROOT / "build" / "vornnet")))
    parser.add_argument("--duration", type=int, default=10, help="seconds of load per server")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--idle", type=float, default=2.0, help="seconds of idling before reading RSS")
    args = parser.parse_args()
    if not os.access(args.vornnet, os.X_OK):
        log(f"no vornnet binary at {args.vornnet}")
        return 2
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            log(f"{tool} is not installed (scripts/setup installs it)")
            return 2

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    root = Path(tempfile.mkdtemp(prefix="vorn-bench-"))
    vornnet = nginx = None
    vornnet_err = None
    problems = []
    try:
        node = Node(root / "node")
        vornnet_err = open(root / "vornnet.stderr", "wb")
        env = {**os.environ, "HOME": str(root)}
        started = time.monotonic()
        vornnet = subprocess.Popen(node.start_args(), stdin=subprocess.DEVNULL, stdout=vornnet_err,
                                   stderr=vornnet_err, env=env, preexec_fn=die_with_parent(signal.SIGKILL))
        wait_for_answer(node.api_port, vornnet, started + 30)
        figure("vornnet_first_answer_ms", f"{(time.monotonic() - started) * 1e3:.1f}")

        time.sleep(args.idle)
        figure("vornnet_idle_rss_kb", rss_kb(vornnet.pid))

        status, body = post_status(node.api_port)
        if status != 200 or "result" not in json.loads(body):
            raise RuntimeError(f"status answered {status}: {body[:200]!r}")
        script = root / "status.lua"
        script.write_text(WRK_SCRIPT)

        load, issues = run_wrk(node.api_port, script, args)
        report_load("api_status", load)
        problems += [f"vornnet: {p}" for p in issues]
        time.sleep(args.idle)
        figure("vornnet_loaded_rss_kb", rss_kb(vornnet.pid))
        stop(vornnet, signal.SIGTERM, 20)

        # The nginx worker drops to an unprivileged user when started as root: it must be able
        # to read the served folder.
        os.chmod(root, 0o755)
        (root / "www").mkdir(mode=0o755)
        (root / "www" / "status.json").write_bytes(body)
        os.chmod(root / "www" / "status.json", 0o644)
        nginx_port = free_port()
        (root / "nginx.conf").write_text(NGINX_CONF.format(root=root, port=nginx_port))
        nginx = subprocess.Popen(["nginx", "-p", str(root), "-c", str(root / "nginx.conf"), "-e",
                                  str(root / "nginx_error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True, preexec_fn=die_with_parent(signal.SIGTERM))
        served = wait_for_answer(nginx_port, nginx, time.monotonic() + 10)
        if served != body:
            raise RuntimeError("nginx does not serve the same bytes as vornnet")
        load, issues = run_wrk(nginx_port, script, args)
        report_load("nginx_static", load)
        problems += [f"nginx: {p}" for p in issues]
    except Exception as e:
        log(f"api_roundtrip: {type(e).__name__}: {e}")
        if vornnet_err is not None:
            vornnet_err.flush()
            tail = (root / "vornnet.stderr").read_bytes()[-2000:].decode(errors="replace")
            if tail:
                log("vornnet output (tail):\n" + tail)
        return 1
    finally:
        stop(vornnet, signal.SIGTERM, 20)
        if nginx is not None:
            stop(nginx, signal.SIGQUIT, 10)
            try:
                os.killpg(nginx.pid, signal.SIGKILL)  # a worker left behind by a killed master
            except ProcessLookupError:
                pass
        if vornnet_err is not None:
            vornnet_err.close()
        shutil.rmtree(root, ignore_errors=True)
    for p in problems:
        log(f"api_roundtrip: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
