#!/usr/bin/python3
# SPAKE2_Symmetric of Debian's python3-spake2 with fixed entropy, as the
# wormhole client runs it (password = the code text, id = the appid). Prints
# "name hex" lines: the blinding point S, both sides' entropy, messages and
# keys. Output checked in as spake2_oracle.txt.
import hashlib
from spake2 import SPAKE2_Symmetric
from spake2.parameters.ed25519 import ParamsEd25519

password = b"7-adroitness-absurd-aftermath-accrue-aardvark"
appid = b"example.invalid/quorvel-stack/companion-invitation-v2"

def entropy(label):
    data = hashlib.sha512(label).digest()
    return lambda n: data[:n]

ea, eb = entropy(b"side a"), entropy(b"side b")
a = SPAKE2_Symmetric(password, idSymmetric=appid, entropy_f=ea)
b = SPAKE2_Symmetric(password, idSymmetric=appid, entropy_f=eb)
ma, mb = a.start(), b.start()
ka, kb = a.finish(mb), b.finish(ma)
assert ka == kb
print("password", password.hex())
print("id", appid.hex())
print("S", ParamsEd25519.S.to_bytes().hex())
print("entropy_a", ea(64).hex())
print("entropy_b", eb(64).hex())
print("message_a", ma.hex())
print("message_b", mb.hex())
print("key", ka.hex())
c = SPAKE2_Symmetric(b"7-wrong", idSymmetric=appid, entropy_f=eb)
mc = c.start()
print("message_c", mc.hex())
a2 = SPAKE2_Symmetric(password, idSymmetric=appid, entropy_f=ea)
a2.start()
print("key_a_with_c", a2.finish(mc).hex())
