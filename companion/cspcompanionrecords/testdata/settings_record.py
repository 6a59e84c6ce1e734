#!/usr/bin/env python3
"""Reads one stored settings record body with cbor2, independently of the
companion's codec, and derives the record identifier with hashlib.

usage: settings_record.py <body hex>

Prints "name value" lines: the map's keys in the order they were read, each
field's CBOR form (spaces in texts shown as "_"), whether cbor2's canonical
encoding gives the same bytes, and SHA-256 of the 39-byte label alone.
"""
import hashlib
import sys

import cbor2

LABEL = b"QS Companion runtime settings record v1"


def form(value):
    if isinstance(value, bool):
        return "bool:" + ("true" if value else "false")
    if isinstance(value, int):
        return "uint:%d" % value
    if isinstance(value, str):
        return "text:" + value.replace(" ", "_")
    return "other:" + type(value).__name__


def main():
    body = bytes.fromhex(sys.argv[1])
    record = cbor2.loads(body)
    print("keys", ",".join(str(k) for k in record))
    for key, value in record.items():
        print("key%d %s" % (key, form(value)))
    print("canonical", "yes" if cbor2.dumps(record, canonical=True) == body else "no")
    print("label_bytes", len(LABEL))
    print("record_id", hashlib.sha256(LABEL).hexdigest())


if __name__ == "__main__":
    main()
