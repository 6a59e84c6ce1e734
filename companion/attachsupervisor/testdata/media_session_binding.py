#!/usr/bin/python3
"""Known answer for the media session binding: the SHA-256 of the
deterministic CBOR map (integer keys 1 to 12) that binds a TURN credential
scope to one application channel. Written from the record's description, not
from the C++ code. Output: one "name hex" line per value."""
import hashlib

import cbor2


def filled(n, b):
    return bytes([b]) * n


def binding(generation=1):
    return {
        1: "QS committed Application Media session v1",
        2: filled(32, 0x07),   # attachment
        3: filled(16, 0x07),   # channel
        4: filled(32, 0x5A),   # transcript
        5: filled(32, 0x55),   # target fingerprint
        6: filled(32, 0x33),   # controller fingerprint
        7: filled(16, 0xB0),   # boot generation
        8: filled(32, 0x07),   # channel slot
        9: generation,         # channel generation
        10: filled(32, 0xC1),  # consent record hash
        11: filled(32, 0xC2),  # effective grant hash
        12: 1,                 # grant version
    }


def main():
    for name, record in (("binding", binding()),):
        encoded = cbor2.dumps(record, canonical=True)
        print(f"{name}_encoding {encoded.hex()}")
        print(f"{name}_sha256 {hashlib.sha256(encoded).hexdigest()}")


if __name__ == "__main__":
    main()
