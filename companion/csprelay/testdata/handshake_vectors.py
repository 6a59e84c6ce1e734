#!/usr/bin/env python3
"""Known answers for the relay registration exchange, from the protocol text.

Prelude: "QS-RELAY/2 frame " role " " base64url(route) LF, then the proof
and the ticket, each after a 4-byte big-endian length. Possession input:
label "QS Relay channel possession v2" NUL, SHA-256(prelude), challenge.
Completion identity: SHA-256("QS Relay possession completion v2" NUL,
SHA-256(prelude), challenge, SHA-256(ticket)).
"""
import base64
import hashlib
import struct

route = bytes([0x42] * 32)
proof = b"proof"
ticket = b"ticket-bytes"
challenge = bytes(range(32))

line = b"QS-RELAY/2 frame endpoint " + base64.urlsafe_b64encode(route).rstrip(b"=") + b"\n"
prelude = line + struct.pack(">I", len(proof)) + proof + struct.pack(">I", len(ticket)) + ticket
digest = hashlib.sha256(prelude).digest()
possession = b"QS Relay channel possession v2\0" + digest + challenge
completion = hashlib.sha256(
    b"QS Relay possession completion v2\0" + digest + challenge + hashlib.sha256(ticket).digest()
).digest()

print("prelude", prelude.hex())
print("prelude_digest", digest.hex())
print("possession_input", possession.hex())
print("completion_identity", completion.hex())
