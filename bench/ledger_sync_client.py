#!/usr/bin/python3
"""The least a wallet must ask a wallet server to sync: the yardstick of the ledger sync
benchmark (ledger_bench). Standard library only, one loopback connection.

    ledger_sync_client.py PORT ADDRESS_FILE

Asks, as the ledger does: the headers from 0 to the tip, the addresses subscribed 1000 a
request, the history of every address with a status, and every transaction of those histories
with its merkle proof, 100 a request. Each round is sent at once (the requests of a round do
not depend on each other) and read back before the next. Keeps nothing, checks nothing beyond
the counts. Prints one JSON line: seconds in all and per round, requests, transactions."""

import json
import socket
import sys
import time

SUBSCRIBE_BATCH = 1000
TRANSACTION_BATCH = 100
HEADERS_PER_CALL = 10_000


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.file = self.sock.makefile("rb")
        self.next_id = 0
        self.requests = 0

    def round(self, calls):
        """Sends every (method, params) at once; their results in the same order."""
        first = self.next_id + 1
        lines = []
        for method, params in calls:
            self.next_id += 1
            lines.append(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}))
        self.sock.sendall(("\n".join(lines) + "\n").encode())
        self.requests += len(calls)
        results = {}
        while len(results) < len(calls):
            message = json.loads(self.file.readline())
            if "id" not in message:
                continue  # a notification
            if "error" in message:
                raise RuntimeError(f"{message['error']}")
            results[message["id"]] = message["result"]
        return [results[i] for i in range(first, first + len(calls))]


def main():
    port, address_file = int(sys.argv[1]), sys.argv[2]
    with open(address_file) as f:
        addresses = [line.strip() for line in f if line.strip()]
    times = {}
    began = time.perf_counter()
    c = Connection(port)
    c.round([("server.version", ["ledger_sync_client", "0.113.0"])])

    mark = time.perf_counter()
    tip, = c.round([("blockchain.headers.subscribe", [])])
    headers = 0
    while headers <= tip["height"]:
        answer, = c.round([("blockchain.block.headers", [headers, HEADERS_PER_CALL])])
        if answer["count"] == 0:
            break
        headers += answer["count"]
    times["headers"] = time.perf_counter() - mark

    mark = time.perf_counter()
    batches = [addresses[i:i + SUBSCRIBE_BATCH] for i in range(0, len(addresses), SUBSCRIBE_BATCH)]
    statuses = [s for answer in c.round([("blockchain.address.subscribe", b) for b in batches]) for s in answer]
    times["subscribe"] = time.perf_counter() - mark

    mark = time.perf_counter()
    used = [a for a, s in zip(addresses, statuses) if s is not None]
    histories = c.round([("blockchain.address.get_history", [a]) for a in used])
    times["history"] = time.perf_counter() - mark

    mark = time.perf_counter()
    heights = {}
    for history in histories:
        for item in history:
            heights[item["tx_hash"]] = item["height"]
    txids = sorted(heights, key=lambda t: heights[t])
    answers = c.round([("blockchain.transaction.get_batch", txids[i:i + TRANSACTION_BATCH])
                       for i in range(0, len(txids), TRANSACTION_BATCH)])
    fetched = sum(len(a) for a in answers)
    times["transactions"] = time.perf_counter() - mark

    times["seconds"] = time.perf_counter() - began
    print(json.dumps(dict(times, requests=c.requests, header_count=headers, address_count=len(addresses),
                          used_address_count=len(used), transaction_count=fetched)))
    return 0 if fetched == len(txids) else 1


if __name__ == "__main__":
    sys.exit(main())
