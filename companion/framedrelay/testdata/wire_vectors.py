#!/usr/bin/env python3
"""Known answers for the framed relay's wire bytes, written from the protocol
text alone: registration lines and framed envelopes (4-byte big-endian length,
then the compact JSON envelope with members version, kind, payload)."""
import json
import struct

hexloc = "0123456789abcdef" * 4

def line(role, route, locator=""):
    out = "QS-RELAY/1 frame %s %s" % (role, route)
    if locator:
        out += " " + (locator if locator.startswith("public:") else "sha256:" + locator)
    return out + "\n"

def frame(kind, payload):
    body = json.dumps({"version": 1, "kind": kind, "payload": payload},
                      separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body

vectors = [
    ("line endpoint", line("endpoint", "route-1").encode()),
    ("line public", line("endpoint", "route-1", "public:" + hexloc).encode()),
    ("line bare", line("controller", "route-1", hexloc).encode()),
    ("keepalive", frame("keepalive", {})),
    ("offer", frame("offer", {"a": 1, "b": "x"})),
]
for name, data in vectors:
    print("%s|%s" % (name, data.hex()))
