"""The JSON-RPC API over real HTTP: envelope bytes, errors, origins, bad input."""

import json
import socket

import pytest


def envelope_bytes(obj):
    return (json.dumps(obj, sort_keys=True, indent=2) + "\n").encode()


def test_envelope_bytes_sorted_indented_ascii(node):
    text = "Jürisdiction ✓ 😀"
    status, headers, body = node.rpc_raw({"method": "settings_set", "params": {"key": "jurisdiction", "value": text}})
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert body == envelope_bytes({"jsonrpc": "2.0", "result": {"jurisdiction": text}})
    assert b"\\u00fc" in body and b"\\ud83d\\ude00" in body

    status, _, body = node.rpc_raw({"method": "status"})
    assert body == envelope_bytes(json.loads(body))
    result = json.loads(body)["result"]
    assert result["is_running"] is True
    assert all(result["startup_status"].values()) and result["skipped_components"] == []
    assert len(result["installation_id"]) > 60
    # The installation id persists in the data folder.
    assert (node.data_dir / "install_id").read_text().strip() == result["installation_id"]


@pytest.mark.parametrize("request_body, code, message", [
    ({"method": "nope"}, -32601, "Command 'nope' does not exist."),
    ({"params": {}}, -32601, "Missing 'method' value in request."),
    ({"method": "status", "params": "x"}, -32602, "Invalid parameters format: x"),
    ({"method": "status", "params": [1, 2, 3]}, -32602, "Invalid parameters format: [1,2,3]"),
    ({"method": "settings_set"}, -32602, "Missing required parameters for settings_set command: key, value"),
    ({"method": "settings_set", "params": [["tcp_port"], {"key": "tcp_port", "value": 1}]}, -32602,
     "Duplicate parameters for settings_set command: key"),
    ({"method": "status", "params": {"bogus": 1}}, -32602, "Extraneous parameters for status command: bogus"),
    ({"method": "settings_clear", "params": [["a", "b"], {}]}, -32602,
     "Extraneous parameters for settings_clear command: #2"),
])
def test_dispatch_errors(node, request_body, code, message):
    reply = node.rpc(request_body.get("method"), request_body.get("params")) if "method" in request_body else \
        json.loads(node.rpc_raw(request_body)[2])
    assert "result" not in reply
    assert reply["error"]["code"] == code
    assert reply["error"]["message"] == message


@pytest.mark.parametrize("params", [[], [{}], {}, [[], {}]])
def test_accepted_parameter_forms(node, params):
    assert node.rpc("version", params)["result"]["version"] == "0.113.0"


def test_positional_parameters_and_command_failure(node):
    reply = node.rpc("settings_set", [["blob_lru_cache_size", 7], {}])
    assert reply["result"] == {"blob_lru_cache_size": 7}
    reply = node.rpc("settings_set", {"key": "tcp_port", "value": "abc"})
    error = reply["error"]
    assert error["code"] == -32500
    assert error["message"] == "Setting 'tcp_port' must be an integer."
    assert error["data"]["name"] == "ValueError"
    assert error["data"]["command"] == "settings_set"
    assert error["data"]["kwargs"] == {"key": "tcp_port", "value": "abc"}
    assert error["data"]["args"] == []
    assert isinstance(error["data"]["traceback"], list)
    reply = node.rpc("settings_set", {"key": "not_a_setting", "value": "1"})
    assert reply["error"]["code"] == -32500


def test_routes_and_origins(node):
    assert node.http("GET", "/vornapi", b'{"method": "version"}')[0] == 200
    assert node.http("POST", "/vornapi", b'{"method": "version"}')[0] == 200
    assert node.http("GET", "/", b'{"method": "version"}')[0] == 405
    assert node.http("POST", "/elsewhere", b'{"method": "version"}')[0] == 404
    status, headers, body = node.rpc_raw({"method": "version"}, headers={"Origin": "http://evil.example"})
    assert status == 403 and body == b""
    assert "Access-Control-Allow-Origin" not in headers
    assert node.http("OPTIONS", "/")[0] == 403


@pytest.mark.parametrize("allowed", ["http://app.example", "*"])
def test_allowed_origin_gets_cors_headers(make_node, allowed):
    node = make_node(extra_settings=f"allowed_origin: '{allowed}'\n").start()
    status, headers, body = node.rpc_raw({"method": "version"}, headers={"Origin": "http://app.example"})
    assert status == 200
    for name in ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"):
        assert headers[name] == allowed
    status, headers, _ = node.http("OPTIONS", "/")
    assert status == 200 and headers["Access-Control-Allow-Origin"] == allowed
    if allowed != "*":
        assert node.rpc_raw({"method": "version"}, headers={"Origin": "http://other.example"})[0] == 403


@pytest.mark.parametrize("body", [
    b"not json",
    b"[1, 2]",
    b'{"method": "status"',
    b'{"method": "st\xff\xfeatus"}',
    b"[" * 100000 + b"]" * 100000,
    b'{"method": "settings_set", "params": {"key": "x", "value": ' + b"[" * 200 + b"]" * 200 + b"}}",
], ids=["text", "array", "truncated", "invalid-utf8", "deep-100000", "deep-params"])
def test_bad_bodies_answered_and_service_survives(node, body):
    status, _, text = node.rpc_raw(body)
    assert status == 500
    assert text.startswith(b"Invalid request")
    assert node.rpc("version")["result"]["version"] == "0.113.0"


def test_huge_numbers_and_types_fail_clearly(node):
    for value in (10 ** 30, -(10 ** 30), 2 ** 64, 1e308, 30.5, "abc"):
        reply = node.rpc("settings_set", {"key": "blob_lru_cache_size", "value": value})
        assert reply["error"]["code"] == -32500
        assert reply["error"]["message"] == "Setting 'blob_lru_cache_size' must be an integer."
    assert node.rpc("settings_get")["result"]["blob_lru_cache_size"] == 32
    assert node.rpc("settings_set", {"key": 5, "value": 1})["error"]["code"] == -32500


def test_oversized_body_and_broken_http(node):
    big = b'{"method": "status", "params": {"x": "' + b"a" * (65 * 1024 * 1024) + b'"}}'
    try:
        status, _, _ = node.rpc_raw(big)
        assert status == 413
    except (ConnectionResetError, BrokenPipeError):
        pass  # the server may hang up while the body is still being sent
    for raw in (b"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"meth", b"GARBAGE\r\n\r\n", b"\x00\xff" * 100):
        with socket.create_connection(("127.0.0.1", node.api_port), timeout=5) as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            s.recv(4096)
    assert node.rpc("version")["result"]["version"] == "0.113.0"


def test_keep_alive_connection_serves_many_requests(node):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", node.api_port, timeout=10)
    for _ in range(20):
        conn.request("POST", "/", body=b'{"method": "version"}')
        response = conn.getresponse()
        assert response.status == 200
        assert json.loads(response.read())["result"]["build"] == "release"
    conn.close()
