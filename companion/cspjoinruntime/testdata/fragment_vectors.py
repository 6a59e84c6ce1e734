#!/usr/bin/python3
"""Known answers for prepared reconciliation fragments, written from the
framing's description alone: each fragment is a deterministic CBOR map with
integer keys 1..9 (domain, version, kind, request SHA-256, blob SHA-256, total
bytes, index, count, payload), payloads cut at 12288 bytes.

Prints one line per fragment: name, length of the encoding, SHA-256 of the
encoding, and (for short encodings) the encoding in hex.
"""
import hashlib

import cbor2

DOMAIN = "QS prepared reconciliation fragment v1"
PIECE = 12288


def fragments(kind, request_sha, blob):
    blob_sha = hashlib.sha256(blob).digest()
    if kind == "request" and request_sha == bytes(32):
        request_sha = blob_sha
    count = (len(blob) + PIECE - 1) // PIECE
    out = []
    for i in range(count):
        m = {
            1: DOMAIN,
            2: 1,
            3: kind,
            4: request_sha,
            5: blob_sha,
            6: len(blob),
            7: i,
            8: count,
            9: blob[i * PIECE:(i + 1) * PIECE],
        }
        out.append(cbor2.dumps(m, canonical=True))
    return out


CASES = [
    ("request5", "request", bytes(32), bytes(range(5))),
    ("response12289", "response", b"\x5a" * 32, bytes(i % 251 for i in range(12289))),
    ("evidence28672", "evidence", b"\xa5" * 32, bytes((i * 7) % 256 for i in range(28672))),
]

for name, kind, req, blob in CASES:
    for i, enc in enumerate(fragments(kind, req, blob)):
        line = f"{name}/{i} {len(enc)} {hashlib.sha256(enc).hexdigest()}"
        if len(enc) <= 256:
            line += " " + enc.hex()
        print(line)
