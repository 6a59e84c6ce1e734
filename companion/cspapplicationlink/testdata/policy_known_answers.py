#!/usr/bin/python3
"""Independent known answer for the request digest a channel's action policy
recomputes for each call, written from the description of the digest record:
a deterministic CBOR map with keys 1 to 8 (label, API version, operation,
canonical arguments as bytes, attachment, grant version, deadline kind,
deadline Unix milliseconds), hashed with SHA-256. Writes policy_known_answers.txt
(name, value)."""
import hashlib

import cbor2

attachment = bytes([1] * 32)
arguments = b'{"command":["ls","-l"],"mode":"argv"}'
deadline_ms = 1_700_000_000_000 + 60_000
record = {
    1: "QS-CSP-OPERATION-REQUEST-1",
    2: "quorvel-stack-agent-v1",
    3: "companion_exec_run",
    4: arguments,
    5: attachment,
    6: 3,
    7: 2,  # execute_by
    8: deadline_ms,
}
digest = hashlib.sha256(cbor2.dumps(record, canonical=True)).hexdigest()
lines = [
    ("operation", "companion_exec_run"),
    ("arguments", arguments.decode()),
    ("attachment_byte", "01"),
    ("grant_version", "3"),
    ("deadline_kind", "2"),
    ("deadline_ms", str(deadline_ms)),
    ("digest", digest),
]
with open(__file__.replace("known_answers.py", "known_answers.txt"), "w") as out:
    for name, value in lines:
        out.write(f"{name} {value}\n")
