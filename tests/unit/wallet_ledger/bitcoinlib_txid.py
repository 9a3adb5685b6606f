#!/usr/bin/python3
"""Reads raw transactions as hex, one a line, and prints for each the id python3-bitcoinlib
computes and its own serialisation of what it parsed: an oracle for our transaction bytes."""

import sys

from bitcoin.core import CTransaction, b2lx

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    tx = CTransaction.deserialize(bytes.fromhex(line))
    print(b2lx(tx.GetTxid()), tx.serialize().hex())
