#!/usr/bin/python3
"""Known answers for the values the supervisor derives from a curl record.

Written from the label table: SHA-256 over the ASCII label, one zero byte
where the table says so, and the record's byte strings back to back; the
requested grant hash over the deterministic CBOR map {1: label, 2: list}.
The record fields are fixed bytes, the same as in the C++ test.
"""
import hashlib

import cbor2

ATTACHMENT = bytes(range(1, 33))
SECRET_HASH = bytes([0x5A] * 32)
DIGEST = bytes([0x6B] * 32)
BOOT = bytes(range(0x10, 0x20))
BEARER_HASH = bytes([0x7C] * 32)


def h(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def grant(caps):
    return hashlib.sha256(cbor2.dumps(
        {1: "QS raw Curl requested grant v1", 2: caps if caps else None},
        canonical=True)).digest()


ident = h(b"QS raw Curl descriptor bearer identity v1\x00", SECRET_HASH, DIGEST)
transcript = h(b"QS raw Curl authenticated descriptor transcript v1\x00",
               ATTACHMENT, SECRET_HASH, DIGEST, BOOT)
channel = h(b"QS raw Curl Supervisor channel id v1\x00", ATTACHMENT, BEARER_HASH)[:16]
slot = h(b"QS raw Curl Supervisor channel slot v1\x00", ATTACHMENT, BEARER_HASH)
names = ["cap%02d" % i for i in range(24)]

print("descriptor_bearer_identity", ident.hex())
print("descriptor_transcript", transcript.hex())
print("channel_id", channel.hex())
print("channel_slot", slot.hex())
print("requested_grant_two", grant(["companion.desktop.read", "companion.exec"]).hex())
print("requested_grant_empty", grant([]).hex())
print("requested_grant_24", grant(names).hex())
