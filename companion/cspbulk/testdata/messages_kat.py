#!/usr/bin/python3
# Known answers for the bulk message encoding, written independently of the
# C++ codec: each line is "<name> <hex of the CBOR bytes>". The map keys are
# 1 version, 2 profile, 3 kind, 4 transfer id, 5 direction, 6 offset,
# 7 total size, 8 digest, 9 data, 10 cancel code; optional keys (6..10) are
# left out when zero or empty. Run: /usr/bin/python3 messages_kat.py > messages_kat.txt
import hashlib
import cbor2

PROFILE = "link_bulk_v1"


def msg(kind, tid, direction, offset=0, total=0, sha=b"", data=b"", code="",
        version=1, profile=PROFILE, force_offset=False):
    m = {1: version, 2: profile, 3: kind, 4: tid, 5: direction}
    if offset or force_offset:
        m[6] = offset
    if total:
        m[7] = total
    if sha:
        m[8] = sha
    if data:
        m[9] = data
    if code:
        m[10] = code
    return cbor2.dumps(m, canonical=True)


ID16 = "abcdefghijklmnop"
ID = "transfer-0001.x:y_z"
HELLO = hashlib.sha256(b"hello").digest()
EMPTY = hashlib.sha256(b"").digest()
CHUNK = bytes(i % 251 for i in range(300))

vectors = [
    ("cancel_worked", msg(4, ID16, 1, code="io_failed")),
    ("open", msg(1, ID, 2, total=1 << 40, sha=HELLO)),
    ("open_empty", msg(1, ID, 1, total=0, sha=EMPTY)),
    ("chunk", msg(2, ID, 1, offset=49152, data=CHUNK)),
    ("chunk_first", msg(2, ID, 2, offset=0, data=b"x")),
    ("finish", msg(3, ID, 2, total=5, sha=HELLO)),
    ("ack", msg(5, ID, 1, total=5, sha=HELLO)),
    ("ready", msg(6, ID, 2, total=5, sha=HELLO)),
    # Refused by Decode:
    ("bad_key6_zero", msg(4, ID16, 1, code="io_failed", force_offset=True)),
    ("bad_profile", msg(4, ID16, 1, code="io_failed", profile="link_bulk_v2")),
    ("bad_version2", msg(4, ID16, 1, code="io_failed", version=2)),
]

# The worked example spelled out byte by byte.
worked = (bytes([0xA6, 0x01, 0x01, 0x02, 0x6C]) + PROFILE.encode() + bytes([0x03, 0x04, 0x04, 0x70])
          + ID16.encode() + bytes([0x05, 0x01, 0x0A, 0x69]) + b"io_failed")
assert vectors[0][1] == worked

for name, data in vectors:
    print(name, data.hex())
