"""The running node: components start stage by stage, report their status and stop in reverse."""

import json
import re
import socket

import pytest

STAGES = [
    {"database", "exchange_rate_manager", "libtorrent_component", "upnp"},
    {"blob_manager", "dht", "wallet"},
    {"disk_space", "file_manager", "hash_announcer", "peer_protocol_server", "wallet_server_payments"},
    {"background_downloader", "tracker_announcer_component"},
]
ALL = set().union(*STAGES)


def log_messages(node):
    return [line.split(": ", 1)[-1] for line in node.log_path.read_text(errors="replace").splitlines()]


def test_every_component_starts_reports_and_stops(make_node):
    node = make_node().start()
    status = node.wait_running()
    assert status["is_running"] is True
    assert status["startup_status"] == {name: True for name in ALL}
    assert status["skipped_components"] == []
    expected = {
        "blob_manager": {"finished_blobs": 0, "connections": status["blob_manager"]["connections"]},
        "hash_announcer": {"announce_queue_size": 0},
        "background_downloader": {"running": True, "available_free_space_mb": status["background_downloader"][
            "available_free_space_mb"], "ongoing_download": False},
    }
    for name, value in expected.items():
        assert status[name] == value, name
    dht = status["dht"]
    assert re.fullmatch(r"[0-9a-f]{96}", dht["node_id"]) and dht["peers_in_routing_table"] == 0
    disk = status["disk_space"]
    assert set(disk) == {"total_used_mb", "published_blobs_storage_used_mb", "content_blobs_storage_used_mb",
                         "seed_blobs_storage_used_mb", "running"} and disk["running"] is True
    assert status["wallet"]["connected"] == node.wallet_server.address
    assert status["wallet_server_payments"] == {"max_fee": "0.0", "running": False}
    assert status["file_manager"] == {"managed_files": 0}
    for placeholder in ("exchange_rate_manager", "libtorrent_component"):
        assert placeholder not in status  # nothing to report until their subsystems arrive

    # The node id persists across starts; the revision file was written.
    assert (node.data_dir / "db_revision").read_text().strip() == "15"
    assert node.terminate() == 0
    node.start()
    assert node.wait_running()["dht"]["node_id"] == dht["node_id"]
    assert node.terminate() == 0


def test_stages_start_in_order_and_stop_in_reverse(make_node):
    node = make_node().start()
    assert node.wait_running()["is_running"] is True
    assert node.terminate() == 0
    messages = log_messages(node)
    started = [set(m.split(": ", 1)[1].split(", ")) for m in messages if m.startswith("Starting components: ")]
    stopped = [set(m.split(": ", 1)[1].split(", ")) for m in messages if m.startswith("Stopping components: ")]
    assert started == STAGES
    assert stopped == STAGES[::-1]


@pytest.mark.parametrize("case", ["port_in_use", "udp_port_in_use", "unwritable_data_dir", "unwritable_download_dir",
                                  "newer_database", "bad_revision"])
def test_start_up_failures_end_with_one_line_and_exit_1(make_node, case):
    node = make_node()
    args = node.start_args()
    holder = None
    if case == "port_in_use":
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        args[args.index("--tcp-port") + 1] = str(holder.getsockname()[1])
    elif case == "udp_port_in_use":
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.0.0.1", 0))
        args[args.index("--udp-port") + 1] = str(holder.getsockname()[1])
    elif case == "unwritable_data_dir":
        blocked = node.root / "blocked"
        blocked.write_text("a file where a folder should be")
        args[args.index("--data-dir") + 1] = str(blocked / "data")
    elif case == "unwritable_download_dir":
        blocked = node.root / "blocked"
        blocked.write_text("a file where a folder should be")
        args[args.index("--download-dir") + 1] = str(blocked / "downloads")
    elif case == "newer_database":
        (node.data_dir / "db_revision").write_text("16")
    else:
        (node.data_dir / "db_revision").write_text("fifteen")
    try:
        node.start(wait=False, args=args)
        assert node.wait_exit() == 1
    finally:
        if holder:
            holder.close()
    output = node.output().decode(errors="replace").strip().splitlines()
    assert output, "no message"
    if case == "newer_database":
        assert "This version of vornnet is not compatible with the database" in "\n".join(output)
        assert (node.data_dir / "db_revision").read_text() == "16"  # untouched
    if case == "bad_revision":
        assert (node.data_dir / "db_revision").read_text() == "fifteen"


@pytest.mark.parametrize("skip, running", [
    (["upnp", "dht", "hash_announcer", "peer_protocol_server"], ALL - {"upnp", "dht", "hash_announcer",
                                                                       "peer_protocol_server"}),
    (["background_downloader", "tracker_announcer_component"], ALL - {"background_downloader",
                                                                      "tracker_announcer_component"}),
])
def test_skipped_components_leave_the_rest_running(make_node, skip, running):
    node = make_node(extra_settings="components_to_skip: [%s]\n" % ", ".join(skip)).start()
    status = node.wait_running()
    assert set(status["startup_status"]) == running
    assert status["is_running"] is True
    assert status["skipped_components"] == skip
    assert node.terminate() == 0


def test_skipping_upnp_alone_cannot_order_the_components(make_node):
    node = make_node(extra_settings="components_to_skip: [upnp]\n")
    node.start(wait=False)
    assert node.wait_exit() == 1


def test_a_node_id_that_is_not_48_bytes_is_replaced(make_node):
    node = make_node()
    (node.data_dir / "node_id").write_text("not base58 at all!")
    node.start()
    node_id = node.wait_running()["dht"]["node_id"]
    assert re.fullmatch(r"[0-9a-f]{96}", node_id)
    assert "does not hold a 48-byte identifier" in node.log_path.read_text(errors="replace")
    assert node.terminate() == 0
    node.start()
    assert node.wait_running()["dht"]["node_id"] == node_id  # the new one was kept
    assert node.terminate() == 0


@pytest.mark.parametrize("limit_mb, free_mb", [(0, 0), (50, 50)])
def test_network_storage_limit_bounds_the_background_downloader(make_node, limit_mb, free_mb):
    node = make_node(extra_settings=f"network_storage_limit: {limit_mb}\n").start()
    downloader = node.wait_running()["background_downloader"]
    assert downloader["available_free_space_mb"] == free_mb
    assert downloader["ongoing_download"] is False
    assert node.terminate() == 0
