#!/usr/bin/python3
"""A yardstick for the stream download benchmark: one file moved between two BitTorrent
sessions (python3-libtorrent) over loopback TCP.

The seeder runs in this process; the leecher is a child process (this script with --leech), so
its peak RSS is its own. Both listen on 127.0.0.1 only, with DHT, local peer discovery, UPnP,
NAT-PMP, uTP, peer exchange and trackers all off; the leecher gets the metadata from the
.torrent file and is pointed at the seeder. The torrent is v1 only (SHA-1 piece hashes).

Prints `name value` lines (torrent_reference.*) on stdout; chatter goes to stderr.

    torrent_reference.py [--file PATH] [--dir SCRATCH] [--piece-size BYTES]

Without --file, a 1 GiB file of random bytes is made in the scratch folder (--dir, else a new
folder under VORN_BENCH_DIR or the temp dir). What the script makes is deleted at the end.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import libtorrent as lt

MiB = 1024 * 1024
SIZE = 1024 * MiB
TIMEOUT = 240.0  # seconds for the whole transfer

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def settings():
    return {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "dht_bootstrap_nodes": "",
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    }


def new_session():
    # No default plugins: that leaves out peer exchange (and metadata exchange, unneeded here).
    return lt.session(settings(), 0)


def torrent_flags():
    return lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd | lt.torrent_flags.disable_pex


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def write_source(path):
    # Pseudo-random bytes without Python-speed loops: urandom in 1 MiB pieces.
    with open(path, "wb") as f:
        for _ in range(SIZE // MiB):
            f.write(os.urandom(MiB))


def make_torrent(file_path, piece_size, torrent_path):
    fs = lt.file_storage()
    lt.add_files(fs, str(file_path))
    ct = lt.create_torrent(fs, piece_size, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, str(file_path.parent))
    torrent_path.write_bytes(lt.bencode(ct.generate()))


def leech(torrent_path, save_dir, port):
    """The child: downloads, then prints one JSON line with its figures."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    session = new_session()
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(str(torrent_path))
    params.save_path = str(save_dir)
    params.flags = torrent_flags()
    start = time.monotonic()
    handle = session.add_torrent(params)
    handle.connect_peer(("127.0.0.1", port))
    peak_anon = 0
    first_piece = None
    deadline = start + TIMEOUT
    while True:
        status = handle.status()
        peak_anon = max(peak_anon, status_kib("RssAnon"))
        if first_piece is None and status.num_pieces > 0:
            first_piece = time.monotonic() - start
        if status.is_seeding:
            break
        if time.monotonic() > deadline:
            raise SystemExit("leecher timed out at %d of %d bytes" % (status.total_wanted_done, status.total_wanted))
        for alert in session.pop_alerts():
            if alert.category() & lt.alert.category_t.error_notification:
                log("leecher:", alert.message())
        time.sleep(0.01)
    seconds = time.monotonic() - start
    print(json.dumps({
        "seconds": seconds,
        "first_piece_seconds": first_piece or seconds,
        "peak_rss_kib": status_kib("VmHWM"),
        "peak_rss_anon_kib": peak_anon,
    }), flush=True)


def reference(file_path, scratch, piece_size):
    seed_dir = scratch / "seed"
    leech_dir = scratch / "leech"
    seed_dir.mkdir(parents=True, exist_ok=True)
    leech_dir.mkdir(parents=True, exist_ok=True)
    seeded = seed_dir / file_path.name
    if not seeded.exists():
        os.link(file_path, seeded)
    torrent_path = scratch / "reference.torrent"
    started = time.monotonic()
    make_torrent(seeded, piece_size, torrent_path)
    log("torrent made in %.1f s" % (time.monotonic() - started))

    seeder = new_session()
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(str(torrent_path))
    params.save_path = str(seed_dir)
    params.flags = torrent_flags() | lt.torrent_flags.seed_mode
    seeder.add_torrent(params)
    port = seeder.listen_port()
    log("seeder on 127.0.0.1:%d" % port)

    child = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--leech", str(torrent_path), str(leech_dir), str(port)],
        stdout=subprocess.PIPE, text=True)
    try:
        # The seeder's alerts are drained while the leecher works, so they do not pile up.
        while child.poll() is None:
            for alert in seeder.pop_alerts():
                if alert.category() & lt.alert.category_t.error_notification:
                    log("seeder:", alert.message())
            time.sleep(0.05)
        out = child.stdout.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        raise SystemExit("leecher failed")
    figures = json.loads(out.strip().splitlines()[-1])
    size = file_path.stat().st_size
    if (leech_dir / file_path.name).stat().st_size != size:
        raise SystemExit("leecher's file has the wrong size")
    return {
        "mb_per_s": size / figures["seconds"] / 1e6,
        "seconds": figures["seconds"],
        "first_piece_ms": figures["first_piece_seconds"] * 1e3,
        "leecher_peak_rss_mb": figures["peak_rss_kib"] * 1024 / 1e6,
        "leecher_peak_rss_anon_mb": figures["peak_rss_anon_kib"] * 1024 / 1e6,
        "piece_size_mib": piece_size / MiB,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", type=Path)
    parser.add_argument("--dir", type=Path)
    parser.add_argument("--piece-size", type=int, default=2 * MiB)
    parser.add_argument("--leech", nargs=3, metavar=("TORRENT", "SAVE_DIR", "PORT"))
    args = parser.parse_args()
    if args.leech:
        torrent_path, save_dir, port = args.leech
        leech(Path(torrent_path), Path(save_dir), int(port))
        return 0

    base = os.environ.get("VORN_BENCH_DIR") or tempfile.gettempdir()
    scratch = args.dir or Path(base) / ("vorn_torrent_reference_%d" % os.getpid())
    made_scratch = not scratch.exists()
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        file_path = args.file
        if file_path is None:
            file_path = scratch / "source.bin"
            write_source(file_path)
        figures = reference(file_path.resolve(), scratch, args.piece_size)
    finally:
        # Only what this script made goes.
        if made_scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            for made in ("seed", "leech", "reference.torrent", "source.bin" if args.file is None else None):
                if made:
                    target = scratch / made
                    shutil.rmtree(target, ignore_errors=True) if target.is_dir() else target.unlink(missing_ok=True)
    for name, value in figures.items():
        print("torrent_reference.%s %.6g" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
