#!/usr/bin/python3
"""Independent known answers for customer runtime access.

Written from the document and byte-layout rules alone: PyJWT mints the
reservations and leases, cbor2 encodes the installation session array,
hashlib hashes, python3-cryptography signs the target commit.
Run: /usr/bin/python3 runtime_vectors.py > runtime_vectors.txt
"""
import base64
import hashlib
import json

import cbor2
import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

T0 = 1767225600
ISSUER = "https://account.example.test"
LEASE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
SUBJECT = "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def sha(b):
    return hashlib.sha256(b).digest()


def key(name):
    return Ed25519PrivateKey.from_private_bytes(sha(b"runtime vectors " + name))


def raw_public(k):
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


out = []


def emit(name, value):
    out.append(f"{name} {value}")


authority = key(b"authority")
authority_public = raw_public(authority)
controller = raw_public(key(b"controller"))
target_key = key(b"target")
target = raw_public(target_key)
scope = bytes([0x5A]) * 32
intent = bytes([0x6B]) * 32
installation_key = bytes([0x11]) * 32
nonce = bytes([0x22]) * 32
native = bytes([0x7C]) * 32

emit("authority_public_key", authority_public.hex())
emit("controller_key", controller.hex())
emit("target_key", target.hex())
emit("registry_scope", scope.hex())
emit("join_intent", intent.hex())
emit("installation_key_sha256", installation_key.hex())
emit("start_nonce", nonce.hex())
emit("native_binding", native.hex())

# The key identifier: SHA-256 of the label (with its zero byte) and the CBOR
# array [issuer, epoch, key].
kid = b64(sha(b"Telvora Account authority key id v1\x00" +
              cbor2.dumps([ISSUER, 1, authority_public], canonical=True)))

# Registered session binding: label, zero byte, join intent, SHA-256 of each
# key, registry scope.
session_input = (b"Telvora customer runtime session v1\x00" + intent + sha(controller) +
                 sha(target) + scope)
assert len(session_input) == 164
session = sha(session_input)
emit("session_input", session_input.hex())
emit("session_digest", session.hex())

# Installation session binding: a CBOR array of the label and six byte strings.
installation_input = cbor2.dumps(
    ["Telvora installation session v1", installation_key, sha(controller), sha(target), scope,
     intent, nonce], canonical=True)
assert len(installation_input) == 238
installation_session = sha(installation_input)
emit("installation_session_input", installation_input.hex())
emit("installation_session_digest", installation_session.hex())

rights = {"max_streaming_bitrate_kbps": 2500, "file_transfer_allowed": True,
          "agent_api_allowed": True}


def registered(aud, iat, lifetime, sequence):
    return {
        "version": 1, "iss": ISSUER, "aud": aud, "iat": iat, "nbf": iat, "exp": iat + lifetime,
        "lease_id": LEASE_ID, "generation": 1, "sequence": sequence,
        "principal_issuer": "https://login.example.test", "sub": SUBJECT,
        "context": {"kind": "private", "id": SUBJECT},
        "controller_key_sha256": b64(sha(controller)), "target_key_sha256": b64(sha(target)),
        "registry_scope_sha256": b64(scope), "session_binding_sha256": b64(session),
        "policy_revision": 1, "user_epoch": 1, "company_epoch": 0, "rights": rights,
    }


def installation(aud, iat, lifetime, sequence):
    return {
        "version": 1, "iss": ISSUER, "aud": aud, "principal_kind": "installation", "iat": iat,
        "nbf": iat, "exp": iat + lifetime, "lease_id": LEASE_ID, "generation": 1,
        "sequence": sequence, "policy_revision": 1,
        "installation_key_sha256": b64(installation_key),
        "controller_key_sha256": b64(sha(controller)), "target_key_sha256": b64(sha(target)),
        "registry_scope_sha256": b64(scope), "session_binding_sha256": b64(installation_session),
        "start_nonce": b64(nonce), "rights": rights,
    }


def mint(claims, typ):
    return jwt.encode(claims, authority, algorithm="EdDSA", headers={"kid": kid, "typ": typ})


reservation = mint(registered("telvora.session-reservation.v1", T0, 120, 0),
                   "telvora-runtime-reservation+jwt")
emit("reservation", reservation)
emit("lease", mint(registered("telvora.session-runtime.v1", T0, 60, 1),
                   "telvora-runtime-lease+jwt"))
installation_reservation = mint(
    installation("telvora.installation-reservation.v1", T0, 120, 0),
    "telvora-installation-runtime-reservation+jwt")
emit("installation_reservation", installation_reservation)
emit("installation_lease", mint(installation("telvora.installation-runtime.v1", T0, 60, 1),
                                "telvora-installation-runtime-lease+jwt"))


def commit(reservation_token, session_digest, lower_s):
    # Back-dated 3 s from the lower bound, at most 60 s, never after the
    # reservation's exp (T0 + 120).
    iat = lower_s - 3
    exp = min(T0 + 120, iat + 60)
    payload = (
        '{"version":1,"reservation_sha256":"%s","session_binding_sha256":"%s",'
        '"native_binding_sha256":"%s","agent_allowed":true,"media":"interactive",'
        '"iat":%d,"exp":%d}' % (b64(sha(reservation_token.encode())), b64(session_digest),
                                b64(native), iat, exp)).encode()
    message = b"Telvora customer runtime target commit v1\x00" + sha(payload)
    assert len(message) == 74
    signature = target_key.sign(message)
    target_key.public_key().verify(signature, message)
    envelope = json.dumps({"version": 1, "payload": b64(payload),
                           "target_public_key": b64(target), "signature": b64(signature)},
                          separators=(",", ":")).encode()
    return payload, message, signature, envelope


for name, token, digest in (("registered", reservation, session),
                            ("installation", installation_reservation, installation_session)):
    payload, message, signature, envelope = commit(token, digest, T0 + 5)
    emit(f"{name}_commit_payload", payload.hex())
    emit(f"{name}_commit_message", message.hex())
    emit(f"{name}_commit_signature", signature.hex())
    emit(f"{name}_commit_envelope", envelope.hex())

print("\n".join(out))
