#!/usr/bin/python3
# The fixed vault record identifiers, from the labels as written down: the
# companion identity record (the 46-byte label alone) and the OPAQUE server
# setup record of setup ID 32 x 0x5A (label, one zero byte, the length 32 as
# 8 big-endian bytes, the ID).
import hashlib

identity = hashlib.sha256(b"QS Companion portable local identity record v1").hexdigest()
setup = hashlib.sha256(b"QS vault OPAQUE server setup id v1" + b"\x00" +
                       (32).to_bytes(8, "big") + b"\x5a" * 32).hexdigest()
print("identity", identity)
print("opaque_setup", setup)
