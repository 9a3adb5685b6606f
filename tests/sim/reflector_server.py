#!/usr/bin/python3
"""A reflector server on loopback for tests: takes stream uploads and keeps their blobs.

    /usr/bin/python3 tests/sim/reflector_server.py --blob-dir DIR [--mode MODE] [--fault FAULT]
                     [--needed HASH ...] [--port 0]
    /usr/bin/python3 tests/sim/reflector_server.py --blob-dir DIR --report

It listens on 127.0.0.1 only, prints its port as its first line, then one JSON line per event,
and serves until killed or until the process that started it goes away. Blobs it keeps are
files in DIR named by their hash.

Checks: every message a client sends must be exactly the bytes of json.dumps(obj,
sort_keys=True) for the object it decodes to, with nothing sent before the answer; every blob
must be as long as offered and hash (SHA-384) to the name it was offered under.

Modes (how offers are answered):
    normal     by its folder: wants the sd blob unless it holds it; once it holds it, needs
               the listed blobs it lacks (empty folder: needs all; seeded folder: needs some;
               full folder: holds everything)
    holds_all  says it holds every stream, whatever its folder holds
    needs_all  wants the sd blob and every blob, whatever its folder holds
    version0   answers the handshake with version 0

Faults:
    refuse_sd       takes the sd blob's bytes, answers received_sd_blob false, keeps nothing
    close_mid_blob  accepts the first content blob, reads half of it and closes
    garbage         answers the sd blob offer with bytes that are not JSON, then says nothing
    oversized       answers the handshake with 2,100,000 bytes of an unfinished JSON object
    silent          reads the handshake and never answers
    silent_receipt  takes the sd blob's bytes and never acknowledges them
    foreign_needed  answers the sd blob offer: send_sd_blob false, needed_blobs the --needed hashes
    keeps_nothing   acknowledges every blob it wants (as needs_all) and keeps none
    one_blob        keeps one content blob a connection, then closes

Events, one JSON object a line on standard output:
    {"event": "received", "message": {...}}             a client message that passed the checks
    {"event": "stored", "blob_hash": H}                 a blob kept in the folder
    {"event": "rejected", "blob_hash": H, "reason": R}  a blob that failed the checks
    {"event": "error", "reason": R}                     the client broke the protocol (closed)
    {"event": "silent"}                                 it stopped answering on purpose
    {"event": "closed"}                                 a connection ended

Control: --report prints {"held": [...], "misnamed": [...]} for the folder (every file hashed;
misnamed: files whose bytes do not hash to their name) and exits.
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import sys
import traceback

HOST = "127.0.0.1"
MAX_BLOB_SIZE = 2 * 1024 * 1024
MAX_MESSAGE_SIZE = 64 * 1024
OVERSIZED = 2_100_000
GARBAGE = b"\x00\xffNOT JSON <html>reflector error</html>"
HASH = re.compile(r"[0-9a-f]{96}\Z")
MODES = ("normal", "holds_all", "needs_all", "version0")
FAULTS = ("none", "refuse_sd", "close_mid_blob", "garbage", "oversized", "silent", "silent_receipt",
          "foreign_needed", "keeps_nothing", "one_blob")


def event(name, **fields):
    fields = dict(event=name, **fields)
    print(json.dumps(fields, sort_keys=True), flush=True)


class ProtocolError(Exception):
    pass


class Closed(Exception):
    pass


class Connection:
    def __init__(self, server, reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.buffer = b""
        self.content_blobs = 0

    async def fill(self):
        data = await self.reader.read(65536)
        if not data:
            raise Closed()
        self.buffer += data

    async def message(self):
        decoder = json.JSONDecoder()
        while True:
            if self.buffer:
                try:
                    text = self.buffer.decode("ascii")
                except UnicodeDecodeError:
                    raise ProtocolError("message is not ASCII")
                try:
                    obj, end = decoder.raw_decode(text)
                except json.JSONDecodeError:
                    obj = None
                if obj is not None:
                    if end != len(text):
                        raise ProtocolError("bytes after a message, before the answer")
                    if not isinstance(obj, dict):
                        raise ProtocolError("message is not an object")
                    if text.encode() != json.dumps(obj, sort_keys=True).encode():
                        raise ProtocolError("message bytes %r differ from json.dumps(sort_keys=True)" % text)
                    self.buffer = b""
                    event("received", message=obj)
                    return obj
                if len(self.buffer) > MAX_MESSAGE_SIZE:
                    raise ProtocolError("message too long")
            await self.fill()

    async def exactly(self, size):
        while len(self.buffer) < size:
            await self.fill()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    async def answer(self, obj):
        self.writer.write(json.dumps(obj).encode())
        await self.writer.drain()

    async def silence(self, announce=True):
        if announce:
            event("silent")
        while await self.reader.read(65536):
            pass
        raise Closed()

    async def take_blob(self, blob_hash, size):
        """The blob's bytes; whether they passed the checks."""
        data = await self.exactly(size)
        if hashlib.sha384(data).hexdigest() != blob_hash:
            event("rejected", blob_hash=blob_hash, reason="bytes do not hash to the name")
            return data, False
        return data, True

    async def serve(self):
        server = self.server
        hello = await self.message()
        if not isinstance(hello.get("version"), int) or hello["version"] != 1:
            raise ProtocolError("handshake is not version 1")
        if server.fault == "silent":
            await self.silence()
        if server.fault == "oversized":
            self.writer.write(b'{"version": "' + b"a" * (OVERSIZED - 13))
            await self.writer.drain()
            await self.silence(announce=False)
        await self.answer({"version": 0 if server.mode == "version0" else 1})
        while True:
            offer = await self.message()
            if "sd_blob_hash" in offer:
                await self.sd_offer(offer)
            elif "blob_hash" in offer:
                await self.blob_offer(offer)
            else:
                raise ProtocolError("unknown message")

    @staticmethod
    def check_offer(offer, hash_key, size_key):
        blob_hash, size = offer.get(hash_key), offer.get(size_key)
        if set(offer) != {hash_key, size_key} or not isinstance(blob_hash, str) or not HASH.match(blob_hash):
            raise ProtocolError("malformed offer")
        if not isinstance(size, int) or isinstance(size, bool) or not 0 < size <= MAX_BLOB_SIZE:
            raise ProtocolError("offered size out of range")
        return blob_hash, size

    async def sd_offer(self, offer):
        server = self.server
        sd_hash, size = self.check_offer(offer, "sd_blob_hash", "sd_blob_size")
        if server.fault == "garbage":
            self.writer.write(GARBAGE)
            await self.writer.drain()
            await self.silence(announce=False)
        if server.fault == "foreign_needed":
            return await self.answer({"send_sd_blob": False, "needed_blobs": server.needed})
        if server.mode == "holds_all":
            return await self.answer({"send_sd_blob": False, "needed_blobs": []})
        held = server.read(sd_hash)
        if held is not None and server.mode == "normal" and server.fault != "keeps_nothing":
            return await self.answer({"send_sd_blob": False, "needed_blobs": server.missing_of(held)})
        await self.answer({"send_sd_blob": True, "needed_blobs": []})
        data, good = await self.take_blob(sd_hash, size)
        if server.fault == "silent_receipt":
            await self.silence()
        if server.fault == "refuse_sd" or not good:
            return await self.answer({"received_sd_blob": False})
        if server.fault != "keeps_nothing":
            server.store(sd_hash, data)
        await self.answer({"received_sd_blob": True})

    async def blob_offer(self, offer):
        server = self.server
        blob_hash, size = self.check_offer(offer, "blob_hash", "blob_size")
        self.content_blobs += 1
        if server.mode == "holds_all":
            wanted = False
        elif server.mode == "needs_all" or server.fault == "keeps_nothing":
            wanted = True
        else:
            wanted = server.read(blob_hash) is None
        await self.answer({"send_blob": wanted})
        if not wanted:
            return
        if server.fault == "close_mid_blob" and self.content_blobs == 1:
            await self.exactly(size // 2)
            raise Closed()
        data, good = await self.take_blob(blob_hash, size)
        if good and server.fault != "keeps_nothing":
            server.store(blob_hash, data)
        await self.answer({"received_blob": good})
        if server.fault == "one_blob":
            raise Closed()


class Server:
    def __init__(self, options):
        self.folder = options.blob_dir
        self.mode = options.mode
        self.fault = options.fault
        self.needed = options.needed or []

    def read(self, blob_hash):
        try:
            with open(os.path.join(self.folder, blob_hash), "rb") as f:
                return f.read(MAX_BLOB_SIZE + 1)
        except FileNotFoundError:
            return None

    def store(self, blob_hash, data):
        temporary = os.path.join(self.folder, ".incoming-" + blob_hash)
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, os.path.join(self.folder, blob_hash))
        event("stored", blob_hash=blob_hash)

    def missing_of(self, sd_bytes):
        try:
            listed = [entry["blob_hash"] for entry in json.loads(sd_bytes)["blobs"] if "blob_hash" in entry]
        except (ValueError, KeyError, TypeError):
            return []
        return [blob_hash for blob_hash in listed if self.read(blob_hash) is None]

    async def handle(self, reader, writer):
        connection = Connection(self, reader, writer)
        try:
            await connection.serve()
        except ProtocolError as e:
            event("error", reason=str(e))
        except (Closed, ConnectionError):
            pass
        except Exception:  # a bug here must not pass for a fault
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(70)
        finally:
            writer.transport.abort()
            event("closed")


def report(folder):
    held, misnamed = [], []
    for name in sorted(os.listdir(folder)):
        if name.startswith("."):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            digest = hashlib.sha384(f.read()).hexdigest()
        (held if digest == name else misnamed).append(name)
    print(json.dumps({"held": held, "misnamed": misnamed}, sort_keys=True), flush=True)


async def main(options):
    server = Server(options)
    listener = await asyncio.start_server(server.handle, HOST, options.port)
    print(listener.sockets[0].getsockname()[1], flush=True)
    parent = os.getppid()
    while os.getppid() == parent:  # a test that died leaves no server behind
        await asyncio.sleep(0.5)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blob-dir", required=True, help="folder of the blobs it keeps")
    parser.add_argument("--mode", default="normal", choices=MODES)
    parser.add_argument("--fault", default="none", choices=FAULTS)
    parser.add_argument("--needed", action="append", help="a hash foreign_needed asks for (repeatable)")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any)")
    parser.add_argument("--report", action="store_true", help="print what the folder holds and exit")
    return parser.parse_args(argv)


if __name__ == "__main__":
    arguments = parse_args(sys.argv[1:])
    if not os.path.isdir(arguments.blob_dir):
        sys.exit("no such folder: " + arguments.blob_dir)
    if arguments.report:
        report(arguments.blob_dir)
        sys.exit(0)
    try:
        asyncio.run(main(arguments))
    except KeyboardInterrupt:
        pass
