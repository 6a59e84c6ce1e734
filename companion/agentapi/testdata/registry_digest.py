# Known answer for the registry digest, written from the digest's definition:
# SHA-256 over the label, one zero byte, the document length as a 64-bit
# big-endian integer and the document bytes. Run from this directory.
import hashlib, struct
doc = open('../registry.json', 'rb').read()
label = b'QS canonical agent registry digest v1'
assert len(label) == 37
print(hashlib.sha256(label + b'\0' + struct.pack('>Q', len(doc)) + doc).hexdigest())
