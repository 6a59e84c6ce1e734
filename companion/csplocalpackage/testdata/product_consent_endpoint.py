#!/usr/bin/python3
# The application endpoint identity of companion 123456789, from its text:
# SHA-256 over the 36-byte label, one zero byte and "companion:" followed by
# the public ID as nine decimal digits.
import hashlib

label = b"QS Companion Application endpoint v1"
assert len(label) == 36
endpoint = b"companion:" + b"%09d" % 123456789
print(hashlib.sha256(label + b"\x00" + endpoint).hexdigest())
