"""UPnP in a running node, against the fake gateway of tests/sim on loopback."""

import json
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

GATEWAY = Path(__file__).resolve().parents[1] / "sim" / "upnp_gateway.py"


@pytest.fixture
def gateway():
    """Starts the fake gateway with the given flags; yields its root-description URL and mapping list."""
    processes = []

    def start(*flags):
        process = subprocess.Popen([sys.executable, str(GATEWAY), *flags], stdout=subprocess.PIPE, text=True)
        processes.append(process)
        url = process.stdout.readline().strip()
        base = url.rsplit("/", 1)[0]

        def mappings():
            with urllib.request.urlopen(base + "/control/mappings", timeout=10) as answer:
                return sorted((m["protocol"], m["external_port"], m["internal_port"], m["description"])
                              for m in json.load(answer))
        return url, mappings

    yield start
    for process in processes:
        process.kill()
        process.wait()


def upnp_node(make_node, url):
    node = make_node(extra_settings=f"use_upnp: true\nupnp_root_description_url: '{url}'\n")
    args = node.start_args()
    ports = {"TCP": int(args[args.index("--tcp-port") + 1]), "UDP": int(args[args.index("--udp-port") + 1])}
    node.start(args=args)
    return node, ports


def test_redirects_live_from_start_to_stop(make_node, gateway):
    url, mappings = gateway()
    node, ports = upnp_node(make_node, url)
    status = node.wait_running()
    upnp = status["upnp"]
    assert upnp["gateway"] == "Vorn Test Gateway"
    assert upnp["redirects"] == ports
    assert upnp["dht_redirect_set"] is True and upnp["peer_redirect_set"] is True
    assert upnp["external_ip"] == "1.2.3.4"
    assert mappings() == [("TCP", ports["TCP"], ports["TCP"], "VORN peer port"),
                          ("UDP", ports["UDP"], ports["UDP"], "VORN DHT port")]
    assert node.terminate() == 0
    assert mappings() == []
    assert "Removing upnp redirects" in node.log_path.read_text(errors="replace")


@pytest.mark.parametrize("flags, external_ip, redirects, logged", [
    # An address no peer could reach is not taken: discovery runs instead (and finds nothing here).
    (["--external-ip", "0.0.0.0"], None, True, "0.0.0.0"),
    (["--external-ip", "192.168.1.1"], None, True, "192.168.1.1"),
    # A gateway that refuses every mapping: the node runs on its internal ports.
    (["--error", "AddPortMapping"], "1.2.3.4", False, "failed to setup upnp"),
])
def test_gateway_faults_are_tolerated(make_node, gateway, flags, external_ip, redirects, logged):
    url, mappings = gateway(*flags)
    node, ports = upnp_node(make_node, url)
    status = node.wait_running()
    assert status["is_running"] is True
    assert status["upnp"]["external_ip"] == external_ip
    assert status["upnp"]["redirects"] == (ports if redirects else {})
    assert logged in node.log_path.read_text(errors="replace")
    assert node.terminate() == 0
    assert mappings() == []


def test_upnp_off_reports_no_gateway(node):
    upnp = node.wait_running()["upnp"]
    assert upnp["gateway"] == "No gateway found"
    assert upnp["redirects"] == {}
    assert upnp["external_ip"] is None
