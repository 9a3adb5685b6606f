"""The vornnet command line against a running service, and stopping it."""

import json
import re
import socket

import pytest

from framework import VORNNET


def run_ok(node, *args):
    result = node.cli(*args)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def test_cli_commands_print_results(node):
    status = json.loads(run_ok(node, "status"))
    assert status["is_running"] is True
    settings = json.loads(run_ok(node, "settings", "get"))
    assert settings["api"] == node.api
    version = json.loads(run_ok(node, "version"))
    assert version["vornnet_version"] == "0.113.0"
    assert json.loads(run_ok(node, "settings", "set", "blob_lru_cache_size", "12")) == {"blob_lru_cache_size": 12}
    assert json.loads(run_ok(node, "settings", "set", "--key=jurisdiction", "--value=ünï")) == {"jurisdiction": "ünï"}
    assert "\\u00fc" in run_ok(node, "settings", "get")
    assert json.loads(run_ok(node, "settings", "clear", "blob_lru_cache_size")) == {"blob_lru_cache_size": 32}


def test_cli_usage_errors_and_help(node):
    result = node.cli("settings", "set", "only_key")
    assert result.returncode == 1
    assert b"Usage:" in result.stdout
    result = node.cli("settings", "set", "--help")
    assert result.returncode == 0 and b"--value=<value>" in result.stdout
    result = node.cli("settings")
    assert result.returncode == 0 and b"Settings management." in result.stdout
    result = node.cli("no_such_command")
    assert result.returncode == 2
    result = node.cli("--version")
    assert result.returncode == 0 and result.stdout == b"vornnet 0.113.0\n"


def test_cli_without_service(tmp_path):
    import subprocess, os
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    result = subprocess.run([VORNNET, "--api", f"127.0.0.1:{port}", "status"], capture_output=True, timeout=30,
                            env={**os.environ, "HOME": str(tmp_path)})
    assert result.returncode == 0
    assert b"Could not connect to daemon. Are you sure it's running?" in result.stdout


def last_log_lines(node):
    return [line.split(": ", 1)[-1] for line in node.log_path.read_text().splitlines() if line.strip()]


@pytest.mark.parametrize("how", ["command", "sigterm"])
def test_stop_exits_zero_with_ordered_log(node, how):
    if how == "command":
        assert json.loads(run_ok(node, "stop")) == "Shutting down"
        status = node.wait_exit()
    else:
        status = node.terminate()
    assert status == 0
    lines = last_log_lines(node)
    assert lines[-3:] == ["stopped api components", "stopped api server", "finished shutting down"]


def test_port_in_use_fails_start(make_node):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    node = make_node()
    node.api_port = blocker.getsockname()[1]
    node.api = f"127.0.0.1:{node.api_port}"
    node.start(wait=False)
    assert node.wait_exit() != 0
    assert b"RPC server failed to bind TCP" in node.output()
    blocker.close()


def test_root_help_and_parser_errors(tmp_path):
    import os, subprocess
    env = {**os.environ, "HOME": str(tmp_path)}
    result = subprocess.run([VORNNET], capture_output=True, timeout=30, env=env)
    assert result.returncode == 0
    out = result.stdout.decode()
    assert out.startswith("Usage:  vornnet")
    for section in ("Options", "Grouped Commands", "Commands", "settings", "status"):
        assert section in out
    assert "Run 'vornnet COMMAND --help' for more information on a command or group." in out
    for args in (["--bogus"], ["start", "--bogus"], ["start", "--tcp-port"]):
        result = subprocess.run([VORNNET, *args], capture_output=True, timeout=30, env=env)
        assert result.returncode == 2, args
        assert b"Usage:" in result.stderr
    result = subprocess.run([VORNNET, "start", "--help"], capture_output=True, timeout=30, env=env)
    assert result.returncode == 0 and b"--data-dir" in result.stdout and b"--initial-headers" in result.stdout
    blocked = tmp_path / "file"
    blocked.write_text("")
    result = subprocess.run([VORNNET, "start", "--data-dir", str(blocked / "sub")], capture_output=True, timeout=30,
                            env=env)
    assert result.returncode != 0
    assert f"The following directory is not writable: {blocked / 'sub'}".encode() in result.stderr


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG   |INFO    |WARNING |ERROR   |CRITICAL) "
                      r"vorn[a-z_.]*:\d+: ")


@pytest.mark.parametrize("verbose, debug_expected", [([], False), (["--verbose"], True),
                                                      (["--verbose", "vorn.daemon"], True),
                                                      (["--verbose", "vorn.daemon.api"], False)])
def test_log_format_and_verbosity(make_node, verbose, debug_expected):
    node = make_node(extra_args=verbose).start()
    node.rpc("stop")
    assert node.wait_exit() == 0
    lines = node.log_path.read_text().splitlines()
    records = [line for line in lines if line[:1].isdigit()]  # multi-line messages continue on plain lines
    assert records and all(LOG_LINE.match(line) for line in records), records[:3]
    assert any(" DEBUG    vorn.daemon:" in line and "Settings:" in line for line in lines) == debug_expected


def test_initial_headers_copied_only_when_larger(make_node, tmp_path):
    headers = tmp_path / "headers-in"
    headers.write_bytes(b"\x01" * 112 * 3)
    node = make_node(extra_args=["--initial-headers", str(headers)]).start()
    target = node.wallet_dir / "vrc_mainnet" / "headers"
    assert target.read_bytes() == headers.read_bytes()
    node.terminate()
    smaller = tmp_path / "headers-small"
    smaller.write_bytes(b"\x02" * 112)
    again = make_node("again", extra_args=["--initial-headers", str(smaller)])
    args = again.start_args()
    args[args.index("--wallet-dir") + 1] = str(node.wallet_dir)
    again.start(args=args)
    assert target.read_bytes() == headers.read_bytes()
    assert again.terminate() == 0
