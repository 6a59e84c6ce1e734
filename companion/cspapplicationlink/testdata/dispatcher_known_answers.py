#!/usr/bin/env python3
"""Known answers for the link dispatcher's derived values, written from the
description of the journal key and of the operation reference alone.

  journal key:  SHA-256( "QS-CSP-1/IDEMPOTENCY-KEY" || 0x00 || key text bytes )
  reference:    "op_" || base64url(16-byte operation identifier), no padding

Output lines: "key <text> <hex digest>" and "ref <hex id> <reference>".
"""
import base64
import hashlib

LABEL = b"QS-CSP-1/IDEMPOTENCY-KEY"

KEYS = [
    "0123456789abcdef",
    "key-with.all_the:allowed-characters",
    "K" * 128,
]

IDS = [
    bytes(16),
    bytes(range(16)),
    bytes([0xFB, 0xFF, 0xBF] * 5 + [0xFE]),
]

for key in KEYS:
    digest = hashlib.sha256(LABEL + b"\x00" + key.encode("ascii")).hexdigest()
    print(f"key {key} {digest}")
for op in IDS:
    ref = "op_" + base64.urlsafe_b64encode(op).decode("ascii").rstrip("=")
    print(f"ref {op.hex()} {ref}")
