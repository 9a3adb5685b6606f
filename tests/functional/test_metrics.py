"""The metrics listener serves text that promtool parses."""

import shutil
import subprocess
import urllib.request

import pytest

from framework import free_port


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is installed by scripts/setup")
def test_metrics_parse_with_promtool(make_node):
    port = free_port()
    node = make_node(extra_settings=f"prometheus_port: {port}\n").start()
    node.rpc("status")
    node.rpc("nope")
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as response:
        assert response.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = response.read()
    assert b'daemon_api_requests_count_total{method="status"}' in text
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=60)
    # Naming lints forced by the metric names are fine; a parse error is not.
    assert b"error while linting" not in check.stderr.lower() and b"parse" not in check.stderr.lower(), check.stderr
