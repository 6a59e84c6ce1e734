#!/usr/bin/env python3
"""Writes the expected assignment request bodies, one per line, from the
request's rules: compact JSON with the members version (1), request_id,
context {kind, id} and expected_revision (the revision, or null for 0), in
this order. Run from this directory; the output is checked in and the tests
only read it."""
import json

REQUEST_ID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93"
CASES = [
    ("company", "7e2a0b3c-4d5e-4f60-9b1c-2d3e4f5a6b7c", 7),
    ("private", "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d", 0),
    ("company", "8f3b1c4d-5e6f-4071-8c2d-3e4f5a6b7c8d", 9223372036854775807),
]

with open("assignment_requests.txt", "w") as out:
    for kind, ident, revision in CASES:
        body = {
            "version": 1,
            "request_id": REQUEST_ID,
            "context": {"kind": kind, "id": ident},
            "expected_revision": revision if revision != 0 else None,
        }
        out.write(json.dumps(body, separators=(",", ":")) + "\n")
