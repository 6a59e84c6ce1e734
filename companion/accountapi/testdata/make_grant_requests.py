#!/usr/bin/env python3
"""Writes the expected service grant and presentation request bodies, one per
line, from the requests' rules: compact JSON, members in order, 32-byte
values and the SHA-256 of the assignment's compact text as unpadded
base64url. Run from this directory; the output is checked in and the tests
only read it."""
import base64
import hashlib
import json

REQUEST_ID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93"
ASSIGNMENT_ID = "3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"
# Any text stands for the assignment here: the bodies carry only its digest.
ASSIGNMENT_COMPACT = "eyJhbGciOiJFZERTQSIsImtpZCI6ImEiLCJ0eXAiOiJ4In0.eyJ2ZXJzaW9uIjoxfQ.c2lnbmF0dXJl"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sha256(data):
    return hashlib.sha256(data).digest()


def compact(body):
    return json.dumps(body, separators=(",", ":"))


GRANTS = [
    (bytes(range(1, 33)), sha256(b"the endpoint's admission proof"), "qs-companion", "rendezvous_endpoint"),
    (bytes([0xFB] * 32), sha256(b"a controller's admission proof"), "qs-mobile", "rendezvous_controller"),
]

PRESENTATIONS = [
    ("company", "7e2a0b3c-4d5e-4f60-9b1c-2d3e4f5a6b7c", "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
    ("private", "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a", "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93"),
]

assignment_sha256 = b64url(sha256(ASSIGNMENT_COMPACT.encode("ascii")))

with open("service_grant_requests.txt", "w") as out:
    for key, proof_sha256, role, operation in GRANTS:
        out.write(compact({
            "version": 1,
            "request_id": REQUEST_ID,
            "assignment_id": ASSIGNMENT_ID,
            "assignment_sha256": assignment_sha256,
            "endpoint_public_key": b64url(key),
            "product_role": role,
            "operation": operation,
            "admission_proof_sha256": b64url(proof_sha256),
        }) + "\n")

with open("presentation_requests.txt", "w") as out:
    for kind, ident, grant_request_id in PRESENTATIONS:
        out.write(compact({
            "version": 1,
            "request_id": REQUEST_ID,
            "context": {"kind": kind, "id": ident},
            "assignment_id": ASSIGNMENT_ID,
            "assignment_sha256": assignment_sha256,
            "service_grant_request_id": grant_request_id,
        }) + "\n")
