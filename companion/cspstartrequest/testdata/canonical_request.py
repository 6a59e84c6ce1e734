#!/usr/bin/python3
"""Known answer for the start request digest, written from the record layout
alone: the canonical request (the request without its digest, keys 1 to 9)
in deterministic CBOR, and its SHA-256. Then the vault record identifiers of
that request's start record and of its owner's quota record, and the encoding
of that quota record holding the one entry (operation id 0x40 * 16) under
limit 2. Prints each in hex, one per line; canonical_request.txt holds the
output."""
import hashlib
import struct

import cbor2

requester = {
    1: bytes([0x11] * 32),  # attachment id
    2: 123456789,  # public id
    3: "Agent One",  # display name
    4: bytes([0x22] * 32),  # fingerprint
    5: "maintenance",  # profile
}
options = {
    1: "linux",
    2: True,
    3: False,
    4: "lan",
    5: "direct_lan",
    6: "office",
    7: False,
    8: "bounded",
    9: ["exec.run", "fs.read"],
    10: 3600,
    11: True,
}
canonical = {
    1: "QS external Companion start request v1",
    2: requester,
    3: bytes([0x33] * 32),  # idempotency key
    4: 7,  # grant version
    5: bytes([0x44] * 32),  # consent record hash
    6: options,
    7: 1750000000000,  # issued
    8: 1750000300000,  # expires
    9: "accept_by",
}
encoded = cbor2.dumps(canonical, canonical=True)
print(encoded.hex())
print(hashlib.sha256(encoded).hexdigest())

owner = bytes([0x11] * 32)
key = bytes([0x33] * 32)
be64 = lambda n: struct.pack(">Q", n)
start_label = b"QS external Companion start operation vault id v1"
quota_label = b"QS external Companion start prompt quota vault id v1"
assert len(start_label) == 49 and len(quota_label) == 52
print(hashlib.sha256(start_label + b"\0" + be64(len(owner)) + owner + be64(len(key)) + key).hexdigest())
print(hashlib.sha256(quota_label + b"\0" + be64(32) + owner).hexdigest())
quota = {
    1: "QS external Companion start prompt quota v1",
    2: owner,
    3: 2,
    4: [{1: key, 2: bytes([0x40] * 16)}],
}
print(cbor2.dumps(quota, canonical=True).hex())
