#!/usr/bin/python3
# The login label of a fixed login, from the hash inputs as written down:
# boot 16 x 0x11, attachment 32 x 0xA1, slot 32 x 0xB1, generation 2.
import base64, hashlib

def login_label(boot, attachment, slot, generation):
    digest = hashlib.sha256(b"telvora/local-login-label\x00" + boot + attachment + slot +
                            generation.to_bytes(8, "big")).digest()
    label = hashlib.sha256(b"telvora/local-connection-label/v1\x00" + digest).digest()
    text = base64.b32encode(label).decode().rstrip("=")
    return text[:5] + "-" + text[5:10]

print(login_label(b"\x11" * 16, b"\xa1" * 32, b"\xb1" * 32, 2))
