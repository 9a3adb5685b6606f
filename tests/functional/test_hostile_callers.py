"""Hostile and careless callers of the API on loopback: huge parameter lists, descriptor and
memory exhaustion, odd but valid HTTP, and requests naming a foreign Host."""

import http.client
import json
import os
import re
import resource
import socket
import time

import pytest

from framework import VORNNET

LOG_LINE_START = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ")


@pytest.fixture(autouse=True)
def enough_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def wait_answering(node, timeout=20):
    """Waits for the API without calling `status` (which some tests want to call first)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert node.process.poll() is None, node.output()
        try:
            return node.rpc("version")
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("vornnet did not answer in time")


def answers_status_within(node, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert node.process.poll() is None, node.output()
        try:
            if "result" in node.rpc("status"):
                return True
        except (OSError, http.client.HTTPException):
            time.sleep(0.2)
    return False


def open_descriptors(node):
    return len(os.listdir(f"/proc/{node.process.pid}/fd"))


def log_lines(node):
    return node.log_path.read_bytes().split(b"\n")


def test_many_extra_parameters_give_a_short_answer_and_safe_log_lines(node):
    count = 200_000
    names = {"a\n2026-01-01 00:00:00,000 INFO     vorn.daemon:1: forged": 1, "\x1b[31mred": 2}
    body = (b'{"method": "status", "params": [[' + b",".join([b"0"] * count) + b"], " +
            json.dumps(names).encode() + b"]}")
    status, _, text = node.rpc_raw(body)
    assert status == 200
    message = json.loads(text)["error"]["message"]
    assert message.startswith("Extraneous parameters for status command: ")
    assert message.endswith(f"#8 ... and {count - 8} more")
    assert len(text) < 2000
    assert node.rpc("version")["result"]["build"] == "release"
    # Past a bound, the values are not even parsed.
    status, _, text = node.rpc_raw(b'{"method": "status", "params": [[' + b",".join([b"0"] * 2_000_000) + b"], {}]}")
    assert status == 500 and text == b"Invalid request: more than 1000000 values\n"

    lines = log_lines(node)
    assert all(len(line) < 8300 for line in lines)
    assert all(LOG_LINE_START.match(line) for line in lines if line)
    warning = [line for line in lines if b"Extraneous parameters for status command" in line]
    assert len(warning) == 1
    assert b"\\n2026-01-01" in warning[0] and b"\\x1b[31mred" in warning[0] and b"\x1b" not in warning[0]


def test_silent_connections_cannot_take_every_descriptor(make_node):
    node = make_node()
    # A small descriptor limit, as on many desktops, to reach it quickly.
    node.start(args=["prlimit", "--nofile=256", "--"] + node.start_args())
    # The components open some files of their own on first use (database readers): let them.
    node.rpc("status")
    time.sleep(0.5)
    baseline = open_descriptors(node)
    silent = [socket.create_connection(("127.0.0.1", node.api_port), timeout=5) for _ in range(600)]
    try:
        # Connections beyond the listener's share are closed at once, the rest once their
        # request head is overdue; the API then answers although the clients never hang up.
        assert answers_status_within(node, 30)
        assert open_descriptors(node) <= baseline + 5
    finally:
        for s in silent:
            s.close()
    assert node.rpc("status")["result"]["is_running"] is True
    text = node.log_path.read_text()
    assert text.count("accept failed") <= 2
    assert text.count("refused a connection") <= 2


def test_large_bodies_in_flight_share_a_bound(node):
    head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (60 * 1024 * 1024))
    senders = []
    try:
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", node.api_port), timeout=5)
            s.sendall(head + b'{"method": "status", "params": {"x": "' + b"a" * (1024 * 1024))
            senders.append(s)
        assert node.rpc("status")["result"]["is_running"] is True
        with socket.create_connection(("127.0.0.1", node.api_port), timeout=5) as s:
            s.sendall(head)
            assert s.recv(4096).startswith(b"HTTP/1.1 503 ")
        assert node.rpc("status")["result"]["is_running"] is True
    finally:
        for s in senders:
            s.close()
    # Their share is free again once the server has seen them go: a new body is awaited,
    # not refused.
    deadline = time.monotonic() + 10
    while True:
        with socket.create_connection(("127.0.0.1", node.api_port), timeout=0.5) as s:
            s.sendall(head)
            try:
                assert s.recv(4096).startswith(b"HTTP/1.1 503 ")
            except socket.timeout:
                break
        assert time.monotonic() < deadline
        time.sleep(0.1)


def test_expect_continue_and_absolute_form_targets(node):
    body = b'{"method": "version"}'
    with socket.create_connection(("127.0.0.1", node.api_port), timeout=5) as s:
        s.sendall(b"POST /vornapi HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        assert s.recv(4096) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 ") and b'"build": "release"' in answer

    for target in (f"http://127.0.0.1:{node.api_port}/vornapi", f"http://localhost:{node.api_port}/"):
        status, _, text = node.http("POST", target, body)
        assert status == 200, target
        assert json.loads(text)["result"]["build"] == "release"
    assert node.http("POST", "http://evil.example/vornapi", body)[0] == 403


def test_installation_id_made_at_start(make_node):
    node = make_node().start(wait=False)
    wait_answering(node)
    # data_dir moves before anything asked for the id; the id of this run stays the one made.
    moved = node.root / "moved" / "data"
    assert "result" in node.rpc("settings_set", {"key": "data_dir", "value": str(moved)})
    result = node.rpc("status")["result"]
    assert result["installation_id"] == (node.data_dir / "install_id").read_text().strip()


@pytest.mark.parametrize("allowed_hosts, evil_allowed", [(None, False), ("['app.example']", False),
                                                           ("['evil.example', 'x']", True), ("['*']", True)])
def test_foreign_host_refused_on_api_and_streaming(make_node, allowed_hosts, evil_allowed):
    settings = f"allowed_hosts: {allowed_hosts}\n" if allowed_hosts else ""
    node = make_node(extra_settings=settings).start()
    body = b'{"method": "version"}'
    for host in ("localhost", f"localhost:{node.api_port}", "127.0.0.1", "[::1]:1", "LOCALHOST."):
        assert node.http("POST", "/", body, {"Host": host})[0] == 200, host
    expected = 200 if evil_allowed else 403
    for method, path in (("POST", "/"), ("POST", "/vornapi"), ("GET", "/vornapi"), ("OPTIONS", "/")):
        status, headers, text = node.http(method, path, body, {"Host": f"evil.example:{node.api_port}"})
        if method == "OPTIONS" and evil_allowed:
            expected_here = 403  # no allowed_origin: the pre-flight is refused as before
        else:
            expected_here = expected
        assert status == expected_here, (method, path)
        if status == 403:
            assert text == b"" and "Access-Control-Allow-Origin" not in headers

    def streaming(host):
        conn = http.client.HTTPConnection("127.0.0.1", node.streaming_port, timeout=10)
        try:
            conn.request("GET", "/stream/" + "a" * 96, headers={"Host": host})
            return conn.getresponse().status
        finally:
            conn.close()

    assert streaming(f"127.0.0.1:{node.streaming_port}") == 404
    assert streaming("evil.example") == (404 if evil_allowed else 403)
    if not evil_allowed:
        assert "Requests with Host 'evil.example" in node.log_path.read_text()
