#!/usr/bin/env python3
"""Known answers for the mobile detach record ids, the target set digest and
the stored record encodings, written from the record layouts alone.

Run: python3 mobile_detach_vectors.py > mobile_detach_vectors.txt
"""
import hashlib
import cbor2

A1 = bytes([0x11]) * 32
A2 = bytes([0x12]) * 32
B = bytes([0x22]) * 16
ATTEMPT = bytes([0x33]) * 32
SLOT = bytes([0x44]) * 32
CDIGEST = bytes([0x55]) * 32
EPOCH = bytes([0x66]) * 32
T = 1700000000000


def enc(obj):
    return cbor2.dumps(obj, canonical=True)


def sha(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def record_id(label, *parts):
    out = label.encode() + b"\0"
    for p in parts:
        out += len(p).to_bytes(8, "big") + p
    return sha(out)


def target(att, seq):
    return {1: att, 2: B, 3: SLOT, 4: 7, 5: 3, 6: CDIGEST, 7: EPOCH, 8: seq}


def target_digest(targets):
    return sha(b"DA roroza detach target set v1", b"\0", enc(targets))


out = []


def emit(name, value):
    out.append(f"{name} {value.hex()}")


emit("id_state", record_id("DA roroza detach state record id v1"))
emit("id_index", record_id("DA roroza detach audit index id v1"))
audit_a = record_id("DA roroza detach audit record id v1", ATTEMPT, b"DETACH_COMMITTED")
audit_b = record_id("DA roroza detach audit record id v1", ATTEMPT, b"CLEANUP_COMPLETED")
emit("id_audit_detach", audit_a)
emit("id_audit_cleanup", audit_b)
emit("id_consumption", record_id("DA roroza detach consumption record id v1", A1, B))

targets = [target(A1, 5), target(A2, 9)]
digest = target_digest(targets)
emit("digest_empty", target_digest([]))
emit("digest_two", digest)

emit("state_pending", enc({1: "DA roroza detach state v1", 2: "COMMITTED_CLEANUP_PENDING",
                           3: B, 4: ATTEMPT, 5: targets, 6: digest, 7: 1, 8: T, 9: 1,
                           10: 0}))
emit("audit_detach", enc({1: "DA roroza detach audit v1", 2: ATTEMPT, 3: B,
                          4: "DETACH_COMMITTED", 5: digest, 6: T}))
entries = sorted([
    [audit_a, ATTEMPT, "DETACH_COMMITTED", "committed", T, T + 7776000000],
    [audit_b, ATTEMPT, "CLEANUP_COMPLETED", "reserved", 0, 0],
], key=lambda e: e[0])
emit("index_one_detach", enc({1: "DA roroza detach audit index v1", 2: 1, 3: entries}))
emit("consumption", enc({1: "DA roroza detach consumption v1", 2: A1, 3: B, 4: 5,
                         5: ATTEMPT, 6: digest, 7: T}))

print("\n".join(out))
