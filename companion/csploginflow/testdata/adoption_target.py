#!/usr/bin/env python3
"""Known answer for the application adoption target the login flow puts into
the companion's committed message (keys 11 and 12), written from the record
layout: a deterministic CBOR map with integer keys 1..10, the companion
binding hashed as its own deterministic CBOR map (keys 1..9), the supervisor
channel identifier as the first 16 bytes of SHA-256(label || 0x00 || login
channel id), and the digest as SHA-256(domain || 0x00 || encoded target).

Inputs are fixed below; output: adoption_target.txt (hex lines).
"""
import hashlib
import pathlib

import cbor2

binding = {
    1: "QS public identity binding v1",
    2: "example.test",
    3: "companion",
    4: 234567891,
    5: "Workstation",
    6: bytes([0x61]) * 32,
    7: bytes([0x62]) * 32,
    8: 1,
    9: 1700000000000,
}
channel_id = bytes([0x42]) * 32
supervisor = hashlib.sha256(b"QS supervisor login channel id v1" + b"\x00" + channel_id).digest()[:16]
domain = "QS Link Application adoption target v1"
target = {
    1: domain,
    2: 1,
    3: hashlib.sha256(cbor2.dumps(binding, canonical=True)).digest(),
    4: bytes([0xA1]) * 32,
    5: supervisor,
    6: bytes([0xB2]) * 32,
    7: 3,
    8: bytes([0x07]) * 16,
    9: "endpoint.main",
    10: 5,
}
encoded = cbor2.dumps(target, canonical=True)
digest = hashlib.sha256(domain.encode() + b"\x00" + encoded).digest()
out = pathlib.Path(__file__).with_name("adoption_target.txt")
out.write_text(f"encoded {encoded.hex()}\ndigest {digest.hex()}\n")
