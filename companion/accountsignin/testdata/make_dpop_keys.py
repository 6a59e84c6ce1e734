#!/usr/bin/env python3
"""Writes dpop_keys.txt: stored DPoP key forms for the key tests, one per line
as "<name> <hex of the PKCS#8 DER> [<RFC 7638 thumbprint>]".

Keys are fixed (derived from fixed scalars) so the output is reproducible. The
thumbprint is computed here from RFC 7638 (SHA-256 over the JSON of crv, kty, x,
y in that order, no white space), independently of the code under test.
"""
import base64, hashlib, json
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives import serialization

def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def pkcs8(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())

def thumbprint(pub):
    n = pub.public_numbers()
    jwk = '{"crv":"P-256","kty":"EC","x":"%s","y":"%s"}' % (
        b64(n.x.to_bytes(32, "big")), b64(n.y.to_bytes(32, "big")))
    return b64(hashlib.sha256(jwk.encode()).digest())

def der(tag, body):
    n = len(body)
    if n < 0x80: return bytes([tag, n]) + body
    if n < 0x100: return bytes([tag, 0x81, n]) + body
    return bytes([tag, 0x82, n >> 8, n & 0xff]) + body

P256_OID = bytes.fromhex("06082a8648ce3d030107")
EC_OID = bytes.fromhex("06072a8648ce3d0201")

def p256_pkcs8(scalar, pub_point):
    """PKCS#8 of an RFC 5915 key with the given scalar and public point, built by hand."""
    ec_key = der(0x30, bytes.fromhex("020101") + der(0x04, scalar.to_bytes(32, "big")) +
                 der(0xa0, P256_OID) + der(0xa1, der(0x03, b"\x00" + pub_point)))
    return der(0x30, bytes.fromhex("020100") + der(0x30, EC_OID + P256_OID) + der(0x04, ec_key))

def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)

a = ec.derive_private_key(0x1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988, ec.SECP256R1())
b = ec.derive_private_key(0x0102030405060708090a0b0c0d0e0f100102030405060708090a0b0c0d0e0f10, ec.SECP256R1())
p384 = ec.derive_private_key(0x1234567890abcdef, ec.SECP384R1())
ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))

lines = [
    "p256 %s %s" % (pkcs8(a).hex(), thumbprint(a.public_key())),
    "p256_handbuilt %s %s" % (p256_pkcs8(a.private_numbers().private_value, point(a)).hex(),
                              thumbprint(a.public_key())),
    "p256_foreign_point %s" % p256_pkcs8(a.private_numbers().private_value, point(b)).hex(),
    "p384 %s" % pkcs8(p384).hex(),
    "ed25519 %s" % pkcs8(ed).hex(),
]
with open("dpop_keys.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
