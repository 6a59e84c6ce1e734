#!/usr/bin/env python3
"""Expected record identifiers of the registry trust store, computed from the
layout alone: label, zero byte, 32-byte scope id, zero byte, audience (current);
the bare v1 label; the v2 label, zero byte, audience. Output: record_ids.txt."""
import hashlib

scope = bytes(range(1, 33))
audience = b"registry.example"
current = hashlib.sha256(b"Telvora scoped Registry authority high-water v3" + b"\x00" + scope + b"\x00" + audience).hexdigest()
v1 = hashlib.sha256(b"QS portable Registry trust high-water v1").hexdigest()
v2 = hashlib.sha256(b"QS portable Registry authority high-water v2" + b"\x00" + audience).hexdigest()
print("current", current)
print("v1", v1)
print("v2", v2)
