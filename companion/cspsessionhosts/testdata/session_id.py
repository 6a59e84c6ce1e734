#!/usr/bin/env python3
"""Known answers for the curl application's session identifier.

"curl-" followed by the unpadded base64url of SHA-256 over the label
"QS product Curl application session id v1", one zero byte, the attachment
identifier (32 bytes), the boot generation (16 bytes), the channel slot
identifier (32 bytes) and the channel generation as 8 bytes big-endian.

Inputs: attachment bytes 1..32, boot bytes 0x40..0x4f, slot 32 bytes of 0x51.
Writes one line per generation: "<generation> <identifier>".
"""
import base64
import hashlib

LABEL = b"QS product Curl application session id v1"
attachment = bytes(range(1, 33))
boot = bytes(range(0x40, 0x50))
slot = bytes([0x51]) * 32

for generation in (1, 7, (1 << 44) - 1):
    digest = hashlib.sha256(
        LABEL + b"\x00" + attachment + boot + slot + generation.to_bytes(8, "big")
    ).digest()
    ident = "curl-" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
    print(generation, ident)
