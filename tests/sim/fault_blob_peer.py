#!/usr/bin/python3
"""A blob-exchange peer for tests that answers every request with one scripted fault.

It holds one blob (the bytes of --blob, named by their hex SHA-384) and listens on
127.0.0.1 only. Modes:

    good            the correct answer: header, then exactly the blob's bytes
    wrong_hash      the right header, then bytes of the right length that do not hash to it
    extra_bytes     the right header and bytes, then garbage, all in one write
    stall           the header and half the bytes, then silence
    close_mid       the header and half the bytes, then a clean close
    reset_mid       the header and half the bytes, then a reset (RST)
    rate_too_low    the blob is available but the rate is RATE_TOO_LOW, and no download
    endless_header  a JSON header that never ends, until the client hangs up

    /usr/bin/python3 tests/sim/fault_blob_peer.py --blob FILE --mode MODE [--port 0]

prints the port once it listens, then one line "answered MODE BYTES" for each request it
answered (BYTES: what it sent for it), and serves until killed or until the process that
started it goes away. A bug in the script ends the process, so a test can tell it apart
from a fault it was asked for.
"""

import argparse
import asyncio
import hashlib
import json
import os
import socket
import struct
import sys
import traceback

HOST = "127.0.0.1"
MAX_BLOB_SIZE = 2 * 1024 * 1024
MAX_REQUEST_SIZE = 1200  # the real server's limit
ENDLESS_LIMIT = 64 * 1024 * 1024  # a client that never hangs up still gets no more than this
GARBAGE = b"\x00GARBAGE{\"not\": \"a response\"}" * 64
MODES = ("good", "wrong_hash", "extra_bytes", "stall", "close_mid", "reset_mid", "rate_too_low", "endless_header")


class Peer:
    def __init__(self, blob, mode):
        self.blob = blob
        self.blob_hash = hashlib.sha384(blob).hexdigest()
        self.mode = mode
        # Same length, every byte changed: only the hash check can tell.
        self.wrong_blob = bytes(b ^ 0x5A for b in blob) if mode == "wrong_hash" else b""

    def header(self, rate="RATE_ACCEPTED", download=True):
        # Keys in the order the real server writes them.
        response = {}
        if download:
            response["incoming_blob"] = {"blob_hash": self.blob_hash, "length": len(self.blob)}
        response["blob_data_payment_rate"] = rate
        response["available_blobs"] = [self.blob_hash]
        response["vorncrd_address"] = "bFaultPeerAddress"
        return json.dumps(response).encode()

    def not_here(self):
        return json.dumps({"blob_data_payment_rate": "RATE_ACCEPTED", "available_blobs": []}).encode()

    async def answer(self, writer):
        """Writes the scripted answer; returns (bytes sent, whether the connection stays usable)."""
        half = len(self.blob) // 2
        mode = self.mode
        if mode == "good":
            data = self.header() + self.blob
        elif mode == "wrong_hash":
            data = self.header() + self.wrong_blob
        elif mode == "extra_bytes":
            data = self.header() + self.blob + GARBAGE
        elif mode in ("stall", "close_mid", "reset_mid"):
            data = self.header() + self.blob[:half]
        elif mode == "rate_too_low":
            data = self.header(rate="RATE_TOO_LOW", download=False)
        else:
            return await self.endless(writer), False
        writer.write(data)
        await writer.drain()
        if mode == "close_mid":
            writer.close()
            return len(data), False
        if mode == "reset_mid":
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            return len(data), False
        return len(data), mode in ("good", "extra_bytes")

    async def endless(self, writer):
        sent = 0
        chunk = b'{"available_blobs": ["' + b"a" * 4096
        try:
            while sent < ENDLESS_LIMIT:
                writer.write(chunk)
                sent += len(chunk)
                await writer.drain()
                chunk = b"a" * 4096
        except ConnectionError:
            pass
        return sent


async def read_request(reader, buffer):
    """The next JSON object from the client, and the bytes after it; None at the end."""
    decoder = json.JSONDecoder()
    while True:
        text = buffer.lstrip().decode("latin-1")
        if text:
            try:
                request, end = decoder.raw_decode(text)
                return request, text[end:].encode("latin-1")
            except json.JSONDecodeError:
                pass  # incomplete, or garbage the size limit ends
        if len(buffer) > MAX_REQUEST_SIZE:
            return None, b""
        data = await reader.read(4096)
        if not data:
            return None, b""
        buffer += data


async def serve(peer, reader, writer):
    buffer = b""
    try:
        while True:
            request, buffer = await read_request(reader, buffer)
            if not isinstance(request, dict):
                break
            if request.get("requested_blob", peer.blob_hash) != peer.blob_hash:
                writer.write(peer.not_here())
                await writer.drain()
                continue
            sent, usable = await peer.answer(writer)
            print("answered", peer.mode, sent, flush=True)
            if not usable:
                break
        # Silent until the client hangs up (nothing left to do after close or abort).
        if not writer.is_closing():
            while await reader.read(4096):
                pass
    except ConnectionError:
        pass
    except Exception:  # a bug here must not pass for a fault
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(70)
    finally:
        writer.transport.abort()


async def main(options):
    with open(options.blob, "rb") as f:
        blob = f.read(MAX_BLOB_SIZE + 1)
    if not blob or len(blob) > MAX_BLOB_SIZE:
        sys.exit("a blob holds 1 to %d bytes" % MAX_BLOB_SIZE)
    peer = Peer(blob, options.mode)
    server = await asyncio.start_server(lambda r, w: serve(peer, r, w), HOST, options.port)
    print(server.sockets[0].getsockname()[1], flush=True)
    parent = os.getppid()
    while os.getppid() == parent:  # a test that died leaves no peer behind
        await asyncio.sleep(0.5)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blob", required=True, help="file holding the blob's bytes")
    parser.add_argument("--mode", required=True, choices=MODES, help="the fault to follow")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any)")
    return parser.parse_args(argv)


if __name__ == "__main__":
    try:
        asyncio.run(main(parse_args(sys.argv[1:])))
    except KeyboardInterrupt:
        pass
