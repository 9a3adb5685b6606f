"""The command line against servers that answer oddly, or not at all, and against addresses it
cannot use: it always ends, in bounded time, with a message and an exit status, never an abort."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from framework import VORNNET

WAIT = 20  # seconds any single client run may take here, hangs included


class FakeServer:
    """Accepts on loopback and hands each connection to `behaviour(conn)` in its own thread."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.closing = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(WAIT)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            self.requests.append(head)
            self.behaviour(self, conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.closing.set()
        self.sock.close()


@pytest.fixture
def serve():
    servers = []

    def start(behaviour):
        server = FakeServer(behaviour)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def client(tmp_path, *args, env=None, timeout=WAIT):
    started = time.monotonic()
    result = subprocess.run([VORNNET, *args], capture_output=True, timeout=timeout,
                            env={**os.environ, "HOME": str(tmp_path), **(env or {})})
    return result, time.monotonic() - started


def answer(body, status="200 OK", headers=b""):
    def behaviour(server, conn):
        conn.sendall(b"HTTP/1.1 " + status.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
                     b"\r\n" + headers + b"\r\n" + body)
    return behaviour


def silent(server, conn):
    server.closing.wait(WAIT)


def continue_forever(server, conn):
    while not server.closing.is_set():
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        time.sleep(0.05)


def trickle_chunked(server, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    while not server.closing.is_set():
        conn.sendall(b"1\r\n \r\n")
        time.sleep(0.2)


@pytest.mark.parametrize("behaviour", [silent, continue_forever, trickle_chunked])
def test_the_client_gives_up_on_a_server_that_never_finishes(serve, tmp_path, behaviour):
    server = serve(behaviour)
    result, took = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "status", env={"VORN_API_TIMEOUT": "2"})
    assert result.returncode == 1, result
    assert b"The daemon did not answer within 2 seconds" in result.stderr
    assert took < WAIT / 2


def test_the_answer_limit_is_a_flag_and_ctrl_c_ends_the_wait(serve, tmp_path):
    server = serve(silent)
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "--api-timeout", "1.5", "status")
    assert result.returncode == 1 and b"within 1.5 seconds" in result.stderr
    # Within the default limit (a minute), Ctrl-C ends the wait at once.
    process = subprocess.Popen([VORNNET, "--api", f"127.0.0.1:{server.port}", "status"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={**os.environ, "HOME": str(tmp_path)})
    try:
        time.sleep(1.5)
        assert process.poll() is None
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=WAIT) != 0
    finally:
        process.kill()
        process.wait()


def test_redirects_are_not_followed(serve, tmp_path):
    elsewhere = serve(answer(b'{"result": "followed"}'))
    server = serve(answer(b"", "307 Temporary Redirect",
                          f"Location: http://127.0.0.1:{elsewhere.port}/vornapi\r\n".encode()))
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "settings", "set", "jurisdiction", "secret")
    assert result.returncode == 1
    assert b"Could not process response from server: HTTP status 307" in result.stderr
    assert elsewhere.requests == []  # the request, passwords and all, went nowhere else


def test_a_connection_that_gives_nothing_is_not_a_missing_daemon(serve, tmp_path):
    server = serve(lambda server, conn: None)  # reads the request, then hangs up
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "status")
    assert result.returncode == 1
    assert b"Could not process response from server" in result.stderr
    assert b"Could not connect" not in result.stdout
    with socket.socket() as s:  # nobody listening: the usual message, as before
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{port}", "status")
    assert result.returncode == 0
    assert result.stdout == b"Could not connect to daemon. Are you sure it's running?\n"


def test_echoed_answers_have_control_bytes_escaped(serve, tmp_path):
    server = serve(answer(b"\x1b]0;owned\x07\x1b[2J not json\r\nX"))
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "status")
    assert result.returncode == 1
    assert b"\x1b" not in result.stderr and b"\x07" not in result.stderr
    assert b"\\x1b]0;owned\\x07\\x1b[2J not json\\x0d\\x0aX" in result.stderr
    # Printed answers are JSON with everything outside printable ASCII escaped.
    server = serve(answer(b'{"result": {"k\\u001b": "\\u001b[2J\\u0007\xc3\xa9"}}'))
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "status")
    assert result.returncode == 0
    assert result.stdout == b'{\n  "k\\u001b": "\\u001b[2J\\u0007\\u00e9"\n}\n'


def test_a_deeply_nested_answer_is_refused_not_printed(serve, tmp_path):
    depth = 200_000
    server = serve(answer(b'{"result": ' + b"[" * depth + b"]" * depth + b"}"))
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "status")
    assert result.returncode == 1, result.returncode
    assert b"nested deeper than 512 levels" in result.stderr
    server = serve(answer(b'{"result": ' + b"[" * 100 + b"]" * 100 + b"}"))
    result, _ = client(tmp_path, "--api", f"127.0.0.1:{server.port}", "status")
    assert result.returncode == 0 and result.stdout.count(b"[") == 100


@pytest.mark.parametrize("args, env, settings", [
    (["--api", "foo"], {}, None),
    (["--api", "127.0.0.1:99999"], {}, None),
    (["--api", "[::1]:5279"], {}, None),
    ([], {"VORN_API": "bad"}, None),
    ([], {}, "api:\n"),
    ([], {}, "api: 127.0.0.1:99999\n"),
    (["--api-timeout", "0"], {}, None),
])
def test_unusable_addresses_end_with_a_message(tmp_path, args, env, settings):
    if settings is not None:
        path = tmp_path / "settings.yml"
        path.write_text(settings)
        args = args + ["--config", str(path)]
    result, _ = client(tmp_path, *args, "status", env=env)
    assert result.returncode == 1, result
    assert result.stderr.startswith(b"Setting '"), result.stderr
    assert b"terminate called" not in result.stderr
