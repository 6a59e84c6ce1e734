#!/usr/bin/env python3
"""Reads one stored status-2 recovery record body with cbor2, independently
of the companion's codec, and derives its record identifier with hashlib.

usage: status2_recovery_record.py <body hex> <attachment id hex>

Prints "name value" lines: the map's keys in the order they were read, each
field's CBOR form, whether cbor2's canonical encoding gives the same bytes,
and SHA-256 of the label, one zero byte and the attachment identifier.
"""
import hashlib
import sys

import cbor2

LABEL = b"QS Companion status-2 recovery state v1"


def form(value):
    if value is None:
        return "null"
    if isinstance(value, bytes):
        return "bytes:%d" % len(value)
    if isinstance(value, str):
        return "text:" + value
    if isinstance(value, int):
        return "uint:%d" % value
    return "other:" + type(value).__name__


def main():
    body = bytes.fromhex(sys.argv[1])
    attachment = bytes.fromhex(sys.argv[2])
    record = cbor2.loads(body)
    print("keys", ",".join(str(k) for k in record))
    for key, value in record.items():
        print("key%d %s" % (key, form(value)))
    print("canonical", "yes" if cbor2.dumps(record, canonical=True) == body else "no")
    print("attachment_matches", "yes" if record.get(3) == attachment else "no")
    print("record_id", hashlib.sha256(LABEL + b"\x00" + attachment).hexdigest())


if __name__ == "__main__":
    main()
