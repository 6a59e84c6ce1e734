#!/usr/bin/env python3
"""Known answers for the Mobile finalization target digest.

SHA-256 over the label in ASCII, one zero byte, then for each target sorted
ascending by attachment id: attachment id (32 bytes), boot (16), slot (32),
generation (8, big-endian). No count, no length prefix.
Writes finalization_digest.txt: one "name hex" line per case.
"""
import hashlib
import os

DETACH = b"DA Roroza detach finalization target digest v1"
RETURN = b"DA Roroza return finalization target digest v1"


def target(a, boot, slot, gen):
    return (bytes([a]) * 32, bytes([boot]) * 16, bytes([slot]) * 32, gen)


def digest(label, targets):
    h = hashlib.sha256()
    h.update(label)
    h.update(b"\x00")
    for a, b, s, g in sorted(targets, key=lambda t: t[0]):
        h.update(a + b + s + g.to_bytes(8, "big"))
    return h.hexdigest()


cases = [
    ("detach_one", digest(DETACH, [target(0x01, 0xB0, 0x11, 1)])),
    ("detach_two", digest(DETACH, [target(0x02, 0xB0, 0x12, 0x0102030405060708),
                                   target(0x01, 0xB0, 0x11, 1)])),
    ("return_empty", digest(RETURN, [])),
    ("return_one", digest(RETURN, [target(0x01, 0xB0, 0x11, 7)])),
]
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "finalization_digest.txt")
with open(out, "w") as f:
    for name, hexd in cases:
        f.write(f"{name} {hexd}\n")
