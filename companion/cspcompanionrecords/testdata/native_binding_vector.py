#!/usr/bin/python3
"""Known answer of the customer runtime native binding digest, written from
the layout alone: SHA-256 over the deterministic CBOR array of eight items
(label, attachment, consent record hash, effective grant hash, boot
generation, channel slot, grant version, authorization expiry in Unix ms)."""
import base64
import hashlib

import cbor2

LABEL = "Telvora customer runtime native binding v1"


def digest(attachment, consent, grant, boot, slot, version, expiry_ms):
    item = [LABEL, attachment, consent, grant, boot, slot, version, expiry_ms]
    return hashlib.sha256(cbor2.dumps(item, canonical=True)).digest()


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


rows = [
    ("base", bytes([1]) * 32, bytes([2]) * 32, bytes([3]) * 32, bytes([4]) * 16, bytes([5]) * 32,
     7, 1767225900000),
    ("grant_version_8", bytes([1]) * 32, bytes([2]) * 32, bytes([3]) * 32, bytes([4]) * 16,
     bytes([5]) * 32, 8, 1767225900000),
    ("expiry_1ms", bytes([1]) * 32, bytes([2]) * 32, bytes([3]) * 32, bytes([4]) * 16,
     bytes([5]) * 32, 1, 1),
]
for name, *values in rows:
    print(f"{name} {digest(*values).hex()}")
print(f"lease_response {b64(hashlib.sha256(b'a.lease.text').digest())}")

# The installation service-grant request payload: compact JSON, members in order.
import json
request = {
    "version": 1,
    "operation_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "iat": 1767225600,
    "exp": 1767225630,
    "registry_scope_sha256": b64(bytes([0x5A]) * 32),
    "product_release": b64(bytes(range(40))),
    "admission_proof": b64(bytes([0xA7]) * 90),
}
print("service_grant_request " + json.dumps(request, separators=(",", ":")))
