#!/usr/bin/env python3
"""Known answers for signed installation requests, written from the request
format's description alone: the five-item CBOR signing input, both Ed25519
signatures and the JSON envelope, for fixed keys and payloads.

Run: python3 installation_request.py > installation_request.txt
(one "name value" line each; the values of case N are named <field>.N)
"""
import base64
import hashlib
import json

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

OPS = {
    "service-grant": ("/api/native/v1/anonymous/service-grant",
                      "Telvora anonymous service install proof v1",
                      "Telvora anonymous service endpoint proof v1"),
    "renew": ("/api/native/v1/anonymous/runtime/renew",
              "Telvora anonymous runtime install proof v1",
              "Telvora anonymous runtime controller proof v1"),
}


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def case(op, install_seed, endpoint_seed, payload):
    path, install_label, endpoint_label = OPS[op]
    ipub, epub = pub(install_seed), pub(endpoint_seed)
    digest = hashlib.sha256(payload).digest()
    install_input = cbor2.dumps([install_label, path, ipub, epub, digest], canonical=True)
    endpoint_input = cbor2.dumps([endpoint_label, path, ipub, epub, digest], canonical=True)
    isig = Ed25519PrivateKey.from_private_bytes(install_seed).sign(install_input)
    esig = Ed25519PrivateKey.from_private_bytes(endpoint_seed).sign(endpoint_input)
    envelope = ('{"version":1,"installation_public_key":"%s","endpoint_public_key":"%s",'
                '"payload":"%s","installation_signature":"%s","endpoint_signature":"%s"}') % (
        b64(ipub), b64(epub), b64(payload), b64(isig), b64(esig))
    # The envelope parses back to the members in the table's order.
    assert list(json.loads(envelope).keys()) == [
        "version", "installation_public_key", "endpoint_public_key", "payload",
        "installation_signature", "endpoint_signature"]
    return {
        "operation": op,
        "installation_seed": install_seed.hex(),
        "endpoint_seed": endpoint_seed.hex(),
        "payload": payload.decode(),
        "installation_input": install_input.hex(),
        "endpoint_input": endpoint_input.hex(),
        "envelope": envelope,
    }


cases = [
    case("service-grant", bytes([0x42] * 32), bytes([0x17] * 32),
         b'{"version":1,"operation_id":"op-1","iat":1700000000,"exp":1700000300,'
         b'"registry_scope_sha256":"AA","product_release":"r1","admission_proof":"p"}'),
    case("renew", bytes(range(32)), bytes(range(32, 64)),
         b'{"exp":2,"iat":1,"operation_id":"x","version":1,"lease":"l","expected_sequence":3}'),
]
assert len(bytes.fromhex(cases[0]["installation_input"])) == 187
assert len(bytes.fromhex(cases[0]["endpoint_input"])) == 188
for n, c in enumerate(cases):
    for k, v in c.items():
        print("%s.%d %s" % (k, n, v))
