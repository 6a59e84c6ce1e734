#!/usr/bin/python3
"""Known answers for curl attachment records, written from the record layout.

Prints "name hex" lines: the descriptor digest of a fixed descriptor and its
JSON form, the
deterministic CBOR of a fixed ISSUED record and of its authorised successor,
and the vault record identifier of the fixed attachment identifier.
"""
import hashlib
import json

import cbor2

ATTACHMENT = bytes(range(1, 33))
DESCRIPTOR_SECRET = bytes(range(0x40, 0x60))
BEARER_SECRET = bytes(range(0xC0, 0xE0))
CONSENT_HASH = bytes(range(0x80, 0xA0))
BOOT = bytes(range(0x10, 0x20))
ENDPOINT = "endpoint-1"
PIN = "sha256//" + "A" * 43 + "="
AUDIENCE = "qs-agent"
ROUTE = "lan"
REQUESTED = ["companion.desktop.read", "companion.exec"]
CEILING = ["companion.desktop.read", "companion.exec", "companion.files"]
ISSUED = 1750000000000
REDEEM_BY = ISSUED + 300000
EXPIRES = ISSUED + 28800000


def b64url(b):
    import base64
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def enc(value):
    return cbor2.dumps(value, canonical=True)


descriptor = {
    1: 1, 2: "raw_tls_pinned_v1", 3: "", 4: b64url(ATTACHMENT), 5: "descriptor_bearer",
    6: ENDPOINT, 7: PIN, 8: AUDIENCE, 9: ROUTE, 10: REQUESTED, 11: CEILING,
    12: ISSUED, 13: REDEEM_BY, 14: EXPIRES, 15: b64url(BOOT),
}
digest = hashlib.sha256(enc(descriptor)).digest()

binding = {1: ENDPOINT, 2: PIN, 3: AUDIENCE, 4: ROUTE, 5: BOOT}
issued = {
    1: "QS raw Curl attachment v1", 2: ATTACHMENT,
    3: hashlib.sha256(DESCRIPTOR_SECRET).digest(), 4: digest, 5: binding,
    6: REQUESTED, 7: CEILING, 8: ISSUED, 9: REDEEM_BY, 10: EXPIRES, 11: "ISSUED", 12: 1,
    13: None, 14: 0, 15: None, 16: None, 17: 0, 18: ISSUED,
}
authorized = dict(issued)
authorized.update({
    11: "AUTHORIZED_AWAITING_CHANNEL", 12: 3, 13: ["companion.exec"], 14: 7,
    15: CONSENT_HASH, 16: hashlib.sha256(BEARER_SECRET).digest(), 17: ISSUED + 1000,
    18: ISSUED + 1000,
})
vault_id = hashlib.sha256(b"QS raw Curl attachment vault id v1" + b"\x00" + ATTACHMENT).digest()

print("descriptor_digest", digest.hex())
print("issued_record", enc(issued).hex())
print("authorized_record", enc(authorized).hex())
print("vault_record_id", vault_id.hex())

# The descriptor's JSON form, members in the table's order.
print("descriptor_json", json.dumps({
    "version": 1, "profile": "raw_tls_pinned_v1", "secret": b64url(DESCRIPTOR_SECRET),
    "attachment_id": b64url(ATTACHMENT), "identity_kind": "descriptor_bearer",
    "endpoint_id": ENDPOINT, "spki_pin": PIN, "audience": AUDIENCE, "route": ROUTE,
    "requested_capabilities": REQUESTED, "capability_ceiling": CEILING,
    "issued_at_ms": ISSUED, "redeem_by_ms": REDEEM_BY, "absolute_expires_at_ms": EXPIRES,
    "boot_generation": b64url(BOOT)}, separators=(",", ":")).encode().hex())
