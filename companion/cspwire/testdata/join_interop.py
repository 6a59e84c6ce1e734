#!/usr/bin/env python3
"""Independent peer for the join intent and offer: cbor2 and python3-cryptography.

  join_interop.py make    prints a signed intent and offer made here, one "name hex" per line
  join_interop.py check   reads "name hex" lines (intent_envelope, offer_envelope) made by the
                          companion, checks them here and prints the decoded values the same way
"""
import hashlib
import sys

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PROFILE = "link_join_v1"
SUITE = ("QS-LINK-JOIN-V1/Noise_NN_25519_ChaChaPoly_SHA256/Ed25519/HKDF-SHA256/HMAC-SHA256/"
         "CBOR-RFC8949-DET/SAS40")
FINGERPRINT_LABEL = b"QS link_join_v1 Ed25519 identity\x00"
INTENT_LABEL = b"QS link_join_v1 join_intent\x00"
OFFER_LABEL = b"QS link_join_v1 join_offer\x00"


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def fingerprint(pub):
    return hashlib.sha256(FINGERPRINT_LABEL + pub).digest()


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def make():
    agent = Ed25519PrivateKey.generate()
    companion = Ed25519PrivateKey.generate()
    agent_pub, companion_pub = raw_public(agent), raw_public(companion)
    now = 1767225600000
    intent = {
        1: 1, 2: PROFILE, 3: SUITE, 4: "realm.example", 5: bytes(range(32)), 6: now,
        7: now + 300000, 8: "000000042", 9: "555000111", 10: "Caf\u00e9 Phone", 11: "controller",
        12: agent_pub, 13: fingerprint(agent_pub), 14: bytes([7]) * 32, 15: bytes([9]) * 32,
        16: 2, 17: now - 1000, 18: "ENROLL", 20: bytes([3]) * 32, 21: 1,
    }
    intent_body = dumps(intent)
    intent_env = dumps({1: intent_body, 2: agent.sign(INTENT_LABEL + intent_body)})
    offer = {
        1: 1, 2: PROFILE, 3: SUITE, 4: "realm.example", 5: bytes(range(32)), 6: bytes([1]) * 32,
        7: now + 10, 8: now + 300000, 9: "000000042", 10: "555000111", 11: "Office PC",
        12: "target", 13: companion_pub, 14: fingerprint(companion_pub), 15: bytes([4]) * 32,
        16: bytes([6]) * 16, 17: bytes([9]) * 32, 18: bytes([8]) * 32,
        19: hashlib.sha256(intent_body).digest(), 20: 5, 21: now - 2000, 22: "ENROLL",
    }
    offer_body = dumps(offer)
    offer_env = dumps({1: offer_body, 2: companion.sign(OFFER_LABEL + offer_body)})
    print("intent_envelope", intent_env.hex())
    print("offer_envelope", offer_env.hex())
    print("agent_public_key", agent_pub.hex())
    print("companion_public_key", companion_pub.hex())


def check():
    lines = dict(line.split() for line in sys.stdin if line.strip())
    intent_env_bytes = bytes.fromhex(lines["intent_envelope"])
    offer_env_bytes = bytes.fromhex(lines["offer_envelope"])
    intent_env = cbor2.loads(intent_env_bytes)
    offer_env = cbor2.loads(offer_env_bytes)
    assert dumps(intent_env) == intent_env_bytes, "intent envelope is not canonical"
    assert dumps(offer_env) == offer_env_bytes, "offer envelope is not canonical"
    intent = cbor2.loads(intent_env[1])
    offer = cbor2.loads(offer_env[1])
    assert dumps(intent) == intent_env[1], "intent body is not canonical"
    assert dumps(offer) == offer_env[1], "offer body is not canonical"
    Ed25519PublicKey.from_public_bytes(intent[12]).verify(intent_env[2], INTENT_LABEL + intent_env[1])
    Ed25519PublicKey.from_public_bytes(offer[13]).verify(offer_env[2], OFFER_LABEL + offer_env[1])
    assert intent[13] == fingerprint(intent[12])
    assert offer[14] == fingerprint(offer[13])
    assert offer[19] == hashlib.sha256(intent_env[1]).digest()
    assert intent[2] == PROFILE and intent[3] == SUITE and offer[3] == SUITE
    print("ok")
    print("realm", intent[4].encode().hex())
    print("agent_display_name", intent[10].encode().hex())
    print("companion_display_name", offer[11].encode().hex())
    print("intent_keys", "".join("%02x" % k for k in sorted(intent)))
    print("offer_keys", "".join("%02x" % k for k in sorted(offer)))
    print("offer_id", offer[6].hex())
    print("boot_generation", offer[16].hex())
    print("issued_at", "%x" % intent[6])


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]]()
