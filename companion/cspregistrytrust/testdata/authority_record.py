#!/usr/bin/python3
"""Expected bytes of one stored authority record, built from the record's key
table alone: a map of integer keys 1 to 16, every key present, text for the
domain and audience, unsigned integers for epochs, revisions and times, byte
strings for identifiers, digests and the bundle. Encoded as deterministic CBOR
(definite lengths, shortest forms, keys ascending). Run with Debian's python3
(python3-cbor2). Output: authority_record.txt."""
import cbor2

record = {
    1: "Telvora scoped Registry authority high-water v3",
    2: "registry.example",
    3: 7,
    4: bytes(range(1, 33)),
    5: bytes([0xA5]) * 32,
    6: 1700000000000,
    7: 1900000000000,
    8: 24,
    9: bytes(range(32, 64)),
    10: 1700000000001,
    11: 0xFFFFFFFFFFFFFFFF,
    12: 256,
    13: bytes(range(64, 96)),
    14: bytes([0xA2, 0x01, 0x61, 0x78, 0x02, 0x01]),
    15: 1800000000000,
    16: bytes(range(96, 128)),
}
print(cbor2.dumps(record, canonical=True).hex())
