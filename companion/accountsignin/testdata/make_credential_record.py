#!/usr/bin/env python3
"""The stored form of one account credential record, written independently of
the C++ writer: one compact JSON object with the eleven members in this order
(version, issuer, client_id, subject, key, access, refresh, id, login_nonce,
expires, refresh_pending), numbers as JSON numbers, the key as padded
standard base64. Prints the record on one line."""
import base64
import json

record = [
    ("version", 1),
    ("issuer", "https://127.0.0.1:8443/realms/telvora-stage"),
    ("client_id", "telvora-stage-link"),
    ("subject", "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a"),
    ("key", base64.b64encode(bytes(range(1, 8))).decode()),  # 7 bytes: padded
    ("access", "eyJhbGciOiJSUzI1NiJ9.a\"b\\c.sig"),
    ("refresh", "r-token_1"),
    ("id", ""),
    ("login_nonce", "n0nce"),
    ("expires", 1767225600),
    ("refresh_pending", True),
]
print("".join(["{", ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":")) for k, v in record), "}"]))
