#!/usr/bin/env python3
"""Writes dpop_claims.txt: the exact claims text of two DPoP proofs for fixed
inputs, from the proof rules (members in ascending byte order of their names,
compact, "<", ">" and "&" written as \\u003c, \\u003e, \\u0026; digests as unpadded
base64url SHA-256; "jti" the base64url of 32 random bytes, here 32 bytes of 0x07).

Lines: "api_post <claims>" and "token <claims>".
"""
import base64, hashlib, json

def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def claims(members):
    text = json.dumps(dict(sorted(members.items())), separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")

jti = b64(bytes([7]) * 32)
api = claims({
    "ath": b64(hashlib.sha256(b"access<token>").digest()),
    "htm": "POST",
    "htu": "https://api.example.test/api/native/v1/a&b",
    "iat": 1767225600,
    "jti": jti,
    "nonce": "n<o>n&ce",
    "urn:telvora:request-sha256": b64(hashlib.sha256(b"").digest()),
})
token = claims({
    "htm": "POST",
    "htu": "https://issuer.example.test/realms/telvora-stage/protocol/openid-connect/token",
    "iat": 1,
    "jti": jti,
})
with open("dpop_claims.txt", "w") as f:
    f.write("api_post %s\ntoken %s\n" % (api, token))
