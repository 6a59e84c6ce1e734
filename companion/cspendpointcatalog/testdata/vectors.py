#!/usr/bin/env python3
"""Known answers for the endpoint catalog digests, record ids, confirmation
keys and stored record encodings, written from the record layouts alone.

Run: python3 vectors.py > vectors.txt
"""
import hashlib
import cbor2

A = bytes([0x11]) * 32
B = bytes([0x22]) * 16


def enc(obj):
    return cbor2.dumps(obj, canonical=True)


def sha(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def be8(n):
    return n.to_bytes(8, "big")


def entry(name, state, reason):
    return {1: name, 2: state, 3: reason}


def catalog_body(version, entries):
    return enc({1: "QS endpoint catalog v1", 2: A, 3: B, 4: version,
                5: entries})


def catalog_digest(version, entries):
    # An empty catalog is hashed as null, never as an empty array.
    return sha(b"QS endpoint catalog digest v1", b"\0",
               catalog_body(version, entries if entries else None))


def event_body(seq, name, state, reason, digest, emitted):
    return enc({1: 1, 2: "endpoint_availability_changed", 3: A, 4: B, 5: seq,
                6: name, 7: state, 8: reason, 9: seq - 1, 10: seq,
                11: digest, 12: emitted})


def event_digest(body):
    return sha(b"QS endpoint availability event v1", b"\0", body)


def record_id(label, *parts):
    out = label.encode() + b"\0"
    for p in parts:
        out += be8(len(p)) + p
    return sha(out)


out = []


def emit(name, value):
    out.append(f"{name} {value.hex() if isinstance(value, bytes) else value}")


two = [entry("companion", "available", "transport_restored"),
       entry("mobile", "detached", "user_put_away")]
emit("catalog_empty_v0", catalog_digest(0, []))
emit("catalog_empty_array_v0",
     sha(b"QS endpoint catalog digest v1", b"\0", catalog_body(0, [])))
emit("catalog_two_v2", catalog_digest(2, two))

one = [entry("companion", "available", "transport_restored")]
d1 = catalog_digest(1, one)
body1 = event_body(1, "companion", "available", "transport_restored", d1,
                   1700000000000)
emit("event1_body", body1)
emit("event1_digest", event_digest(body1))

emit("id_catalog", record_id("QS endpoint catalog Vault record id v1", A, B))
emit("id_chunk3",
     record_id("QS endpoint catalog Vault chunk slot id v1", A, B, be8(3)))
emit("id_lifecycle", record_id("QS endpoint catalog Vault lifecycle record id v1"))
emit("id_journal",
     record_id("QS endpoint catalog confirmation receipt id v1", A, B))
emit("id_cursor", record_id("QS endpoint catalog Vault client cursor id v1", A, B))

epoch = sha(b"QS endpoint confirmation epoch v1", b"\0", A, B)
emit("epoch", epoch)
key5 = "epc1:" + sha(b"QS endpoint confirmation idempotency key v2", b"\0", A, B,
                     epoch, be8(5)).hex()
ack5 = "epa1:" + sha(b"QS endpoint confirmation ack idempotency key v1", b"\0", A,
                     B, epoch, be8(5)).hex()
emit("key5", key5)
emit("ack5", ack5)
emit("receipt_key5", sha(b"QS endpoint confirmation receipt key digest v1", b"\0",
                         be8(len(key5)), key5.encode()))

# Stored records after the first publication of "companion".
state = {1: "QS endpoint catalog vault state v1", 2: A, 3: B, 4: 1, 5: 1, 6: 1,
         7: d1, 8: one, 9: [[0, 1, 1, 1700000000000]], 10: 1700000000000}
emit("state_after_event1", enc(state))
chunk = {1: "QS endpoint catalog vault event chunk v1", 2: A, 3: B, 4: 0, 5: 1,
         6: [[["companion", 1, 6, d1, 1700000000000]]], 7: None, 8: False}
emit("chunk_after_event1", enc(chunk))
registry = {1: "QS endpoint catalog vault lifecycle v1", 2: B, 3: [[A, False]],
            4: 1700000000000}
emit("lifecycle_one", enc(registry))
retired = {1: "QS endpoint catalog vault event chunk v1", 2: A, 3: B, 4: 2, 5: 0,
           6: [], 7: [], 8: True}
emit("chunk_retired_slot2", enc(retired))

# A new stream's empty state: Entries and Chunks are empty arrays here (only
# the hashed catalog body carries the empty catalog as null).
empty_state = {1: "QS endpoint catalog vault state v1", 2: A, 3: B, 4: 1, 5: 0,
               6: 0, 7: catalog_digest(0, []), 8: [], 9: [],
               10: 1700000000000}
emit("state_empty", enc(empty_state))


# Confirmation journals: a new one (no entries, no authority yet), and one
# with 7 reserved, 3 committed and 5 finalised as the latest authority.
def receipt_key_digest(seq):
    key = "epc1:" + sha(b"QS endpoint confirmation idempotency key v2", b"\0", A,
                        B, epoch, be8(seq)).hex()
    return sha(b"QS endpoint confirmation receipt key digest v1", b"\0",
               be8(len(key)), key.encode())


slot_id = bytes([0x0C]) * 32
operation = bytes([0x0D]) * 32


def journal_entry(seq, authoritative, committed):
    return [seq, receipt_key_digest(seq), operation, slot_id, 1, 1, d1,
            "direct_companion", True, authoritative,
            ('{"sequence":%d}' % seq).encode(), committed]


journal_new = {1: "QS endpoint catalog confirmation receipt v3", 2: A, 3: B,
               4: epoch, 5: 1, 6: 0, 7: [], 8: None, 9: 1700000000000}
emit("journal_new", enc(journal_new))
journal = {1: "QS endpoint catalog confirmation receipt v3", 2: A, 3: B,
           4: epoch, 5: 7, 6: 0,
           7: [journal_entry(3, False, 1700000000010),
               journal_entry(5, True, 1700000000011)],
           8: [5, receipt_key_digest(5), operation, slot_id, 1, 1, d1,
               "direct_companion", True, 1700000000012],
           9: 1700000000012}
emit("journal_3_5", enc(journal))

print("\n".join(out))
