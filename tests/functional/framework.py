"""A small framework for driving real vornnet processes over loopback."""

import atexit
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import time
from pathlib import Path

VORNNET = os.environ.get("VORNNET_BIN", str(Path(__file__).resolve().parents[2] / "build" / "vornnet"))
WALLET_SERVER = Path(__file__).resolve().parents[1] / "sim" / "wallet_server.py"

# Every outside server list empty, UPnP off, loopback peers accepted: nothing a test starts
# may leave this machine. Each node is then pointed at a wallet-server simulator on loopback.
NETWORK_SAFE_SETTINGS = """\
known_dht_nodes: []
vornum_servers: []
reflector_servers: []
fixed_peers: []
tracker_servers: []
use_upnp: false
share_usage_data: false
dht_allow_localhost: true
ip_lookup_url: ""
"""


class WalletServer:
    """The wallet-server simulator (tests/sim/wallet_server.py) as a process of its own, on
    the regression-test chain unless other arguments are given."""

    def __init__(self, *args):
        self.process = subprocess.Popen(["/usr/bin/python3", str(WALLET_SERVER), "--port", "0", *args],
                                        stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the wallet-server simulator did not start")
        self.port = int(line)
        self.address = f"127.0.0.1:{self.port}"
        # Nodes take this chain's own genesis in place of the built-in regression-test one.
        self.genesis_hash = self.call("sim.block", [0])["hash"]

    def settings(self):
        """The settings that point a node at this server."""
        return f"blockchain_name: vorncrd_regtest\nvornum_servers: ['{self.address}']\n"

    def call(self, method, params=(), timeout=30):
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode() + b"\n")
            reader = s.makefile("rb")
            while True:
                answer = json.loads(reader.readline())
                if answer.get("id") == 1:
                    break
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


_shared_wallet_server = None


def shared_wallet_server():
    """One simulator for the nodes of a test run that do not bring their own: the wallet
    component starts only once it has synchronised with a wallet server."""
    global _shared_wallet_server
    if _shared_wallet_server is None or _shared_wallet_server.process.poll() is not None:
        _shared_wallet_server = WalletServer("--height", "3")
        atexit.register(_shared_wallet_server.close)
    return _shared_wallet_server


def free_port():
    # Below the kernel's ephemeral range, so no outgoing connection of a test running beside
    # this one can take the port between this check and the service's bind.
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # the DHT port is UDP
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


class Node:
    def __init__(self, root: Path, extra_settings: str = "", extra_args=(), wallet_server=None):
        self.root = Path(root)
        self.data_dir = self.root / "data"
        self.wallet_dir = self.root / "wallet"
        self.download_dir = self.root / "downloads"
        for d in (self.data_dir, self.wallet_dir, self.download_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.config_path = self.data_dir / "daemon_settings.yml"
        self.wallet_server = wallet_server or shared_wallet_server()
        # Later keys win: a test's own settings come last.
        self.config_path.write_text(NETWORK_SAFE_SETTINGS + self.wallet_server.settings() + extra_settings)
        self.api_port = free_port()
        self.streaming_port = free_port()
        self.api = f"127.0.0.1:{self.api_port}"
        self.extra_args = list(extra_args)
        self.process = None

    @property
    def log_path(self):
        return self.data_dir / "vornnet.log"

    def start_args(self):
        return [
            VORNNET, "--api", self.api, "start",
            "--config", str(self.config_path),
            "--data-dir", str(self.data_dir),
            "--wallet-dir", str(self.wallet_dir),
            "--download-dir", str(self.download_dir),
            "--streaming-server", f"127.0.0.1:{self.streaming_port}",
            "--tcp-port", str(free_port()), "--udp-port", str(free_port()),
            "--network-interface", "127.0.0.1",
            "--quiet",
        ] + self.extra_args

    @property
    def output_path(self):
        return self.root / "output.txt"

    def start(self, wait=True, args=None):
        # Output goes to a file: a pipe nobody reads could fill up and stall the service.
        with open(self.output_path, "ab") as output:
            self.process = subprocess.Popen(args or self.start_args(), stdout=output, stderr=subprocess.STDOUT,
                                            env={**os.environ, "VORN_REGTEST_GENESIS_HASH": self.wallet_server.genesis_hash})
        if wait:
            self.wait_ready()
        return self

    def output(self):
        return self.output_path.read_bytes()

    def wait_ready(self, timeout=20):
        """Waits until the API answers and the components have started (or start-up gave up)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"vornnet exited with {self.process.returncode}: "
                                   f"{self.output().decode(errors='replace')}")
            try:
                if self.rpc("status")["result"]["is_running"]:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        if self.process.poll() is None:
            return  # answering, with some component down: the test decides
        raise TimeoutError("vornnet did not answer in time")

    def wait_running(self, timeout=30):
        """The status once every component is running."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.rpc("status")["result"]
            if status["is_running"] or time.monotonic() > deadline:
                return status
            time.sleep(0.05)

    def http(self, method, path, body=b"", headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def rpc_raw(self, payload, path="/", headers=None):
        body = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        if isinstance(body, str):
            body = body.encode()
        return self.http("POST", path, body, headers)

    def rpc(self, method, params=None):
        request = {"method": method}
        if params is not None:
            request["params"] = params
        status, _, body = self.rpc_raw(request)
        assert status == 200, (status, body)
        return json.loads(body)

    def cli(self, *args, timeout=30):
        return subprocess.run([VORNNET, "--api", self.api, *args], capture_output=True, timeout=timeout,
                              env={**os.environ, "HOME": str(self.root)})

    def wait_exit(self, timeout=20):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        return self.process.returncode

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
