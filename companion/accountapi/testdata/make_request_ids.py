#!/usr/bin/env python3
"""Known answers for account request identifiers: 16 random bytes, the
version nibble set to 4 and the variant bits to 10, written as the canonical
lower-case UUID text. Output lines: "<16 bytes in hex> <identifier>"."""
import uuid

inputs = [
    bytes(16),
    bytes([0xFF] * 16),
    bytes(range(16)),
    bytes.fromhex("a1b2c3d4e5f60718293a4b5c6d7e8f90"),
]
for raw in inputs:
    b = bytearray(raw)
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    ident = str(uuid.UUID(bytes=bytes(b)))
    assert uuid.UUID(ident).version == 4
    print(raw.hex(), ident)
