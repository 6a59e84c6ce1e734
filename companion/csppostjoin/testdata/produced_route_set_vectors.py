#!/usr/bin/python3
"""Known answer for route set production: the route set, enrollment context
and artifact service authority a companion produces for one fixed enrollment,
computed here from the production rules alone (which snapshot and input field
fills which record field, the lifetime cap, the identifier order), with cbor2
canonical encoding, hashlib and python3-cryptography.

  /usr/bin/python3 produced_route_set_vectors.py > produced_route_set_vectors.txt

The inputs mirror producer_vectors_test.cpp: byte fields are one repeated
byte, keys come from 32-byte seeds of one repeated byte, and the four route
identifiers are 32 bytes of 0xD1, 0xD2, 0xD3 and 0xD4 in the order drawn.
"""
import hashlib

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def fill(b, n=32):
    return bytes([b]) * n


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def sha256(data):
    return hashlib.sha256(data).digest()


def labelled(label, data):
    return sha256(label.encode() + b"\x00" + data)


def out(name, value):
    print(name, value.hex())


def public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def fingerprint(pub):
    return sha256(b"QS link_join_v1 Ed25519 identity\x00" + pub)


T0 = 1767225600000
APPROVED, REQUEST = T0 + 1000, T0 + 2000
agent_key = Ed25519PrivateKey.from_private_bytes(fill(0xB1))
companion_key = Ed25519PrivateKey.from_private_bytes(fill(0xB2))


def binding(kind, public_id, name, key):
    pub = public(key)
    return dumps({1: "QS public identity binding v1", 2: "example.test", 3: kind, 4: public_id,
                  5: name, 6: pub, 7: fingerprint(pub), 8: 1, 9: 1700000000000})


agent = binding("agent", 123456789, "Help desk", agent_key)
companion = binding("companion", 987654321, "Front office", companion_key)

# The issued connection information's snapshot.
snapshot = dict(envelope=fill(0x61), info_id=fill(0x62), route_handle=fill(0x63),
                companion=sha256(companion), issued=T0, expires=T0 + 3600000,
                audience="artifacts.test", root_epoch=3, root_key=fill(0x64),
                update=fill(0x65), build=fill(0x66), channel="test", manifest_rev=9,
                manifest=fill(0x67), bundle_rev=7, bundle=fill(0x68), preferred=fill(0x69),
                registry=fill(0x6A), relay=fill(0x6B))
s = snapshot

prepared_binding = dumps({
    1: "QS post-Join prepared binding context v1", 2: "QS Link OPAQUE binding v1",
    3: "link_opaque_pop_v1",
    4: "QS-LINK-OPAQUE-POP-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/SHA512/"
       "KSF-IDENTITY",
    5: fill(4), 6: fill(0x11), 7: "example.test", 8: 123456789, 9: 987654321,
    10: "Help desk", 11: "Front office", 12: fingerprint(public(agent_key)),
    13: fingerprint(public(companion_key)), 14: 1, 15: fill(0x14), 16: fill(0x15, 40),
    17: fill(0x16, 40), 18: fill(0x17, 48), 19: fill(3), 20: fill(0x18, 16), 21: fill(8),
    22: fill(9), 23: fill(0x19), 24: 1, 25: fill(0x1A)})

# Enrollment context: parent from the snapshot, enrollment from the input.
enrollment = dumps({1: "QS post-Join enrollment context v1", 2: s["info_id"], 3: s["envelope"],
                    4: fill(3), 5: fill(4), 6: fill(5), 7: sha256(agent), 8: s["companion"],
                    9: fill(8), 10: fill(9)})
# Artifact service authority: all from the snapshot.
authority = dumps({
    1: "QS post-Join artifact service authority v1", 2: s["audience"], 3: s["root_epoch"],
    4: s["root_key"], 5: s["update"], 6: s["build"], 7: s["channel"], 8: s["bundle_rev"],
    9: s["bundle"], 10: s["preferred"], 11: s["manifest_rev"], 12: s["manifest"],
    13: s["registry"], 14: s["relay"]})

expires = min(s["expires"], REQUEST + 120000)


def capability(role, authority_id, handle):
    return dumps({
        1: "QS post-Join Relay route capability v1", 2: 1, 3: s["audience"], 4: authority_id,
        5: handle, 6: role, 7: 1, 8: s["info_id"], 9: s["envelope"], 10: fill(3), 11: fill(4),
        12: fill(5), 13: sha256(agent), 14: s["companion"],
        15: labelled("QS post-Join enrollment context v1", enrollment), 16: fill(9),
        17: s["bundle_rev"], 18: s["bundle"], 19: s["manifest_rev"], 20: s["manifest"],
        21: s["relay"], 22: s["registry"], 23: s["root_epoch"], 24: s["root_key"],
        25: s["update"], 26: s["preferred"], 27: s["build"], 28: s["channel"],
        29: labelled("QS post-Join prepared binding context v1", prepared_binding),
        30: REQUEST, 31: expires})


LABEL = b"QS post-Join Relay route capability v1\x00"


def envelope(body):
    return {1: body, 2: companion_key.sign(LABEL + body)}


route_set = dumps({1: "QS post-Join Relay route set v1", 2: 1,
                   3: envelope(capability("primary_login", fill(0xD1), fill(0xD2))),
                   4: envelope(capability("status2_normal_retry", fill(0xD3), fill(0xD4)))})
out("produced_route_set", route_set)
out("produced_enrollment_context", enrollment)
out("produced_artifact_authority", authority)
out("produced_prepared_binding", prepared_binding)
