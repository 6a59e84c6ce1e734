#!/usr/bin/python3
"""Known answers for the initialization packets, written from the packet
description alone: a deterministic CBOR map {1: domain, 2: phase, 3: body}
with integer keys, for the registered and the installation domain label.

Run: /usr/bin/python3 initialization_vectors.py > initialization_vectors.txt
"""
import hashlib

import cbor2

REGISTERED = "Telvora customer runtime application initialization v1"
INSTALLATION = "Telvora installation runtime application initialization v1"
assert len(REGISTERED.encode()) == 54 and len(INSTALLATION.encode()) == 58

lease = b"eyJhbGciOiJFZERTQSJ9.e30.c2ln"
cases = [
    ("registered_target_commit", REGISTERED, "target_commit", b'{"version":1}'),
    ("registered_active_ack", REGISTERED, "active_ack", hashlib.sha256(lease).digest()),
    ("installation_active_lease", INSTALLATION, "active_lease", lease),
    ("installation_target_commit_300", INSTALLATION, "target_commit", bytes(range(256)) + b"x" * 44),
]
for name, domain, phase, body in cases:
    packet = cbor2.dumps({1: domain, 2: phase, 3: body}, canonical=True)
    print(f"{name}_body {body.hex()}")
    print(f"{name} {packet.hex()}")
