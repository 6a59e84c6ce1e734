#!/usr/bin/python3
"""Known answers for the post-join endpoint registration, from the protocol text.

Registration: the deterministic CBOR map {1 Domain "QS post-Join Relay
registration v1", 2 Version 1, 3 RequesterRole, 4 RouteRole, 5 Proof,
6 Ticket, 7 CapabilitySHA256, 8 RetryReleaseSHA256 (32 zero bytes)}.
Prelude: "QS-RELAY/2 post-join " role " " base64url(route) LF, the
registration's 4-byte big-endian length, the registration. Possession input
(105 bytes): "QS post-Join Relay channel possession v1" NUL, SHA-256(prelude),
challenge. Completion identity: SHA-256("QS post-Join Relay possession
completion v1" NUL, SHA-256(prelude), challenge, SHA-256(ticket)).
"""
import base64
import hashlib
import struct

import cbor2

route = bytes([0x42] * 32)
capability = bytes([0x43] * 32)
proof = b"post-join proof"
ticket = b"post-join ticket"
challenge = bytes(range(32))

registration = cbor2.dumps(
    {
        1: "QS post-Join Relay registration v1",
        2: 1,
        3: "endpoint",
        4: "primary_login",
        5: proof,
        6: ticket,
        7: capability,
        8: bytes(32),
    },
    canonical=True,
)
line = b"QS-RELAY/2 post-join endpoint " + base64.urlsafe_b64encode(route).rstrip(b"=") + b"\n"
prelude = line + struct.pack(">I", len(registration)) + registration
digest = hashlib.sha256(prelude).digest()
possession = b"QS post-Join Relay channel possession v1\0" + digest + challenge
assert len(possession) == 105
completion = hashlib.sha256(
    b"QS post-Join Relay possession completion v1\0"
    + digest
    + challenge
    + hashlib.sha256(ticket).digest()
).digest()

print("registration", registration.hex())
print("prelude", prelude.hex())
print("prelude_digest", digest.hex())
print("possession_input", possession.hex())
print("completion_identity", completion.hex())
