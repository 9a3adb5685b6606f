"""Settings commands persisting to and clearing from the settings file."""

import yaml


def read_settings(node):
    return yaml.safe_load(node.config_path.read_text()) or {}


def test_set_and_clear_persist_in_settings_file(node):
    assert node.rpc("settings_set", {"key": "blob_lru_cache_size", "value": "64"})["result"] == \
        {"blob_lru_cache_size": 64}
    assert read_settings(node)["blob_lru_cache_size"] == 64
    assert node.rpc("settings_get")["result"]["blob_lru_cache_size"] == 64

    assert node.rpc("settings_clear", [["blob_lru_cache_size"], {}])["result"] == {"blob_lru_cache_size": 32}
    assert "blob_lru_cache_size" not in read_settings(node)
    assert node.rpc("settings_get")["result"]["blob_lru_cache_size"] == 32


def test_set_values_read_as_json_and_kind_parsers(node):
    reply = node.rpc("settings_set", {"key": "max_key_fee", "value": "null"})
    assert reply["result"] == {"max_key_fee": None}
    reply = node.rpc("settings_set", {"key": "max_key_fee", "value": '{"amount": 1.5, "currency": "BTC"}'})
    assert reply["result"] == {"max_key_fee": {"amount": 1.5, "currency": "BTC"}}
    reply = node.rpc("settings_set", {"key": "reflector_servers", "value": '["127.0.0.1:5566", "bad", "h:x"]'})
    assert reply["result"] == {"reflector_servers": [["127.0.0.1", 5566]]}
    assert read_settings(node)["reflector_servers"] == ["127.0.0.1:5566"]


def test_refused_values_leave_the_file_unchanged(node):
    before = node.config_path.read_bytes()
    assert node.rpc("settings_set", {"key": "no_such_setting", "value": "1"})["error"]["code"] == -32500
    reply = node.rpc("settings_set", {"key": "max_key_fee", "value": "1 EUR"})
    assert reply["error"]["data"]["name"] == "InvalidCurrencyError"
    assert reply["error"]["message"] == "Invalid currency: EUR is not a supported currency."
    assert node.config_path.read_bytes() == before
