"""The vornnet command line against a running service, and stopping it."""

import json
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
    assert b"RPC server failed to bind TCP" in node.process.stderr.read()
    blocker.close()
