#!/usr/bin/python3
"""An account service grant and an account presentation carrying it, minted by
PyJWT with python3-cryptography from the text of the document rules, sharing no
code with the companion. Keys are the test trust factory's ("account-authority"
signs, "controller" holds; seed = SHA-256(b"testkit trust factory key" + 0x00 +
name)); the bootstrap is the test stand-in's (manufacturer scope of
"registry.test", realm "test.realm", preferred registry key id 32 x 0x4B). The
avatar is ../../internal/rasterimage/testdata/rgba_64x64.png. Prints "name
value" lines; the output is presentation_vectors.txt."""
import base64
import hashlib
import os

import cbor2
import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

T0 = 1767225600  # seconds, 2026-01-01
ISSUER = "https://accounts.example.test"
SUB = "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"
COMPANY = "8c7b6a59-4837-4261-9f0e-d1c2b3a49586"


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def key(name):
    seed = hashlib.sha256(b"testkit trust factory key\x00" + name.encode()).digest()
    return Ed25519PrivateKey.from_private_bytes(seed)


def public(k):
    return k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


signer = key("account-authority")
holder = public(key("controller"))
kid = b64(hashlib.sha256(b"Telvora Account authority key id v1\x00" +
                         cbor2.dumps([ISSUER, 1, public(signer)], canonical=True)).digest())
scope = hashlib.sha256(cbor2.dumps({1: "Telvora Registry trust scope v1", 2: "manufacturer",
                                    3: "registry.test"}, canonical=True)).digest()
context = {"kind": "company", "id": COMPANY}

grant = {
    "version": 1, "iss": ISSUER, "aud": "registry.test",
    "jti": "0b7d2c4e-1a3f-4e5d-8c9b-2a1f3e4d5c6b",
    "principal_issuer": "https://login.example.test", "sub": SUB, "principal_kind": "user",
    "context": context, "instance_jkt": b64(b"\x4a" * 32),
    "request_id": "7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928",
    "assignment_id": "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9",
    "assignment_sha256": b64(b"\x41" * 32), "config_revision": 4,
    "bootstrap_mode": "manufacturer", "trust_scope": b64(scope),
    "registry_registration_id": None, "registry_realm": "test.realm",
    "registry_key_id": b64(b"\x4b" * 32), "endpoint_public_key": b64(holder),
    "product_role": "qs-desktop", "operation": "rendezvous_controller",
    "admission_proof_sha256": b64(b"\x22" * 32),
    "iat": T0, "nbf": T0, "exp": T0 + 900,
}
grant_jws = jwt.encode(grant, signer, algorithm="EdDSA",
                       headers={"kid": kid, "typ": "telvora-service-grant+jwt"})

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "../../internal/rasterimage/testdata/rgba_64x64.png"), "rb") as f:
    avatar = f.read()
iat, exp = T0 + 60, T0 + 60 + 7 * 86400
presentation = {
    "version": 1, "iss": ISSUER, "aud": "telvora.presentation.v1",
    "jti": "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b",
    "request_id": "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c",
    "principal_issuer": "https://login.example.test", "sub": SUB,
    "instance_jkt": b64(b"\x4a" * 32), "context": context,
    "holder_public_key": b64(holder), "product_role": "qs-desktop", "trust_scope": b64(scope),
    "iat": iat, "nbf": iat, "exp": exp,
    "card": {
        "version": 1, "valid_until_s": exp,
        "display": {"name": "Zoë Exämple", "company_name": "Example Works AG",
                    "contact_email": "zoe@example.test", "phone": "+41 44 000 00 00",
                    "show_contact": True, "export_contact": True, "email_confirmed": False},
        "avatar": {"kind": "avatar", "sha256": b64(hashlib.sha256(avatar).digest()),
                   "media_type": "image/png", "width": 64, "height": 64,
                   "size_bytes": len(avatar)},
        "company_logo": None,
        "extensions": {"identity_verification.v1": {"verified": True, "verified_at_s": T0 - 86400},
                       "org.example.tags": [["a", 1], {"k": [True, None]}]},
        "critical": [],
    },
    "permissions": {"version": 1, "valid_until_s": T0 + 900,
                    "controller_service_grant": grant_jws, "extensions": {}, "critical": []},
}
print("holder", holder.hex())
print("grant", grant_jws)
print("presentation", jwt.encode(presentation, signer, algorithm="EdDSA",
                                 headers={"kid": kid, "typ": "telvora-presentation+jwt"}))
