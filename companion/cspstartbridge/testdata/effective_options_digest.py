#!/usr/bin/env python3
"""Effective-options digest of the worked example, written independently of
the C++ code. Prints the hex input and the unpadded base64url SHA-256."""
import base64
import hashlib
import struct


def field(s):
    b = s.encode("utf-8")
    return struct.pack(">I", len(b)) + b


def flag(v):
    return b"\x01" if v else b"\x00"


caps = ["operation.observe"]
data = (b"QS-CSP-1/effective-options/v1\x00" + field("windows") + flag(False) + flag(True)
        + field("automatic") + field("automatic") + field("") + flag(False) + field("bounded")
        + struct.pack(">I", len(caps)) + b"".join(field(c) for c in caps)
        + struct.pack(">Q", 3600) + flag(False))
assert len(data) == 119, len(data)
print("input_hex", data.hex())
print("digest", base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode())
