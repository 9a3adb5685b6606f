"""Hostile and careless setting values, settings files and cache files: each is refused with a
message, and none stops the service, the next start or the command line."""

import json
import os
import subprocess

import pytest

from framework import VORNNET

NESTED = "[" * 80_000 + "]" * 80_000
NESTED_ENV = "[" * 60_000 + "]" * 60_000  # one environment string holds at most 128 KiB
TOO_BIG_FOR_THE_FILE = "v" * (17 * 1024 * 1024)


def read_settings(node):
    return node.config_path.read_bytes()


def settings_set_raw(node, key, value_json):
    """settings_set with the value written as raw JSON (numbers beyond what Python would send)."""
    body = '{"method": "settings_set", "params": {"key": %s, "value": %s}}' % (json.dumps(key), value_json)
    status, _, answer = node.rpc_raw(body)
    assert status == 200, (status, answer[:200])
    return json.loads(answer)


@pytest.mark.parametrize("key, value, message", [
    ("wallets", json.dumps(NESTED), "Value for 'wallets': JSON text nested deeper than 64 levels."),
    ("vornum_servers", json.dumps(NESTED), "Value for 'vornum_servers': JSON text nested deeper than 64 levels."),
    ("max_key_fee", json.dumps('{"amount": 1, "currency": %s}' % NESTED),
     "Value for 'max_key_fee': JSON text nested deeper than 64 levels."),
    ("allowed_origin", json.dumps("http://a\r\nSet-Cookie: x=1"),
     "Setting 'allowed_origin' must not contain control characters."),
    ("prometheus_port", "70000", "Setting 'prometheus_port' must be a port number from 0 to 65535."),
    ("prometheus_port", '"-1"', "Setting 'prometheus_port' must be a port number from 0 to 65535."),
    ("api", '"127.0.0.1:99999"', "Setting 'api' must be HOST:PORT with a port from 0 to 65535."),
    ("streaming_server", '"x"', "Setting 'streaming_server' must be HOST:PORT with a port from 0 to 65535."),
    ("volume_filter", json.dumps(TOO_BIG_FOR_THE_FILE),
     "The settings would make the settings file larger than 16777216 bytes."),
    ("tcp_port", "-9223372036854775809", "Setting 'tcp_port' must be an integer."),
    ("tcp_port", '"-9223372036854775809"', "Setting 'tcp_port' must be an integer."),
], ids=["wallets-nested", "servers-nested", "key-fee-nested", "origin-crlf", "port-70000", "port-minus-1",
        "api-port", "streaming-server", "file-too-big", "int-below-range", "int-text-below-range"])
def test_values_that_would_crash_or_stop_the_next_start_are_refused(node, key, value, message):
    before = read_settings(node)
    reply = settings_set_raw(node, key, value)
    assert "error" in reply, str(reply)[:300]
    assert reply["error"]["message"] == message
    assert read_settings(node) == before
    assert node.rpc("status")["result"]["is_running"] is True
    if key == "prometheus_port":  # and the service still starts as it is
        node.rpc("stop")
        assert node.wait_exit() == 0
        node.start()


def start_output(make_node, env=None, extra_settings="", prepare=None):
    node = make_node(extra_settings=extra_settings)
    if prepare:
        prepare(node)
    with open(node.output_path, "ab") as output:
        node.process = subprocess.Popen(node.start_args(), stdout=output, stderr=subprocess.STDOUT,
                                        env={**os.environ, **(env or {})})
    status = node.wait_exit(timeout=20)  # a start that blocks fails here
    return status, node.output().decode(errors="replace")


def fifo_at_settings_path(node):
    node.config_path.unlink()
    os.mkfifo(node.config_path)


@pytest.mark.parametrize("env, extra_settings, prepare, expected", [
    ({"VORN_WALLETS": NESTED_ENV}, "", None,
     "Setting 'wallets': JSON text nested deeper than 64 levels. (environment variable VORN_WALLETS)"),
    ({"VORN_KNOWN_DHT_NODES": NESTED_ENV}, "", None, "Setting 'known_dht_nodes': JSON text nested deeper"),
    ({}, f"wallets: '{NESTED}'\n", None, "Setting 'wallets': JSON text nested deeper than 64 levels. (settings file"),
    ({"VORN_ALLOWED_ORIGIN": "http://a\r\nSet-Cookie: x=1"}, "", None,
     "Setting 'allowed_origin' must not contain control characters. (environment variable VORN_ALLOWED_ORIGIN)"),
    ({}, 'allowed_origin: "http://a\\r\\n\\r\\nHTTP/1.1 200 OK"\n', None,
     "Setting 'allowed_origin' must not contain control characters. (settings file"),
    ({}, "tcp_port: [\n", None, "Failed to parse the configuration file"),
    ({}, "", fifo_at_settings_path, "Cannot find provided configuration file"),
], ids=["env-wallets-nested", "env-servers-nested", "file-wallets-nested", "env-origin-crlf", "file-origin-crlf",
        "file-unparsable", "file-is-fifo"])
def test_start_refuses_hostile_sources_with_a_message(make_node, env, extra_settings, prepare, expected):
    status, output = start_output(make_node, env, extra_settings, prepare)
    assert status == 1, output[-2000:]
    assert expected in output, output[-2000:]


def test_why_the_settings_file_failed_is_told(make_node):
    status, output = start_output(make_node, extra_settings="tcp_port: [\n")
    assert status == 1
    assert "Failed to parse '" in output and "at line" in output, output
    status, output = start_output(make_node, prepare=fifo_at_settings_path)
    assert status == 1
    assert "not a regular file" in output, output


def test_a_damaged_hubs_cache_stops_no_command(node, tmp_path):
    home = tmp_path / "home"
    (home / ".vornum").mkdir(parents=True)
    hubs = home / ".vornum" / "known_hubs.yml"
    hubs.write_bytes(b"h1:50001: [\n\xff")
    env = {**os.environ, "HOME": str(home)}
    result = subprocess.run([VORNNET, "--version"], capture_output=True, timeout=30, env=env)
    assert result.returncode == 0 and result.stdout == b"vornnet 0.113.0\n", result
    result = subprocess.run([VORNNET, "--api", node.api, "status"], capture_output=True, timeout=30, env=env)
    assert result.returncode == 0 and json.loads(result.stdout)["is_running"] is True, result
    assert hubs.read_bytes() == b"h1:50001: [\n\xff"  # neither needs it, neither reads it


def test_a_read_only_settings_file_is_left_alone(node):
    before = read_settings(node)
    os.chmod(node.config_path, 0o444)
    reply = node.rpc("settings_set", {"key": "tcp_port", "value": "4446"})
    assert reply["error"]["message"] == f"Cannot write configuration file '{node.config_path}'."
    assert read_settings(node) == before
    assert os.stat(node.config_path).st_mode & 0o777 == 0o444
    assert node.rpc("settings_get")["result"]["tcp_port"] != 4446  # the change is undone


def test_a_linked_settings_file_is_written_at_its_target(make_node, tmp_path):
    node = make_node()
    target = tmp_path / "dotfiles" / "vornnet.yml"
    target.parent.mkdir()
    target.write_bytes(node.config_path.read_bytes())
    node.config_path.unlink()
    node.config_path.symlink_to(target)
    node.start()
    assert node.rpc("settings_set", {"key": "blob_lru_cache_size", "value": "12"})["result"] == \
        {"blob_lru_cache_size": 12}
    assert node.config_path.is_symlink()
    assert b"blob_lru_cache_size: 12\n" in target.read_bytes()
    assert sorted(p.name for p in target.parent.iterdir()) == ["vornnet.yml"]
