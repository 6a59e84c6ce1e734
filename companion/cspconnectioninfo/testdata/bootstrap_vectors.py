#!/usr/bin/python3
"""Known answers for registry bootstraps and account delegations, computed with
cbor2 (canonical), hashlib, base64 and python3-cryptography from the record
tables alone: the account registry scope, the stable root claim, the registry
candidate descriptor of a delegated registry and its digest, the customer
runtime scope digests of a manufacturer and a delegated bootstrap, the
security node signature label, and a whole delegated bootstrap (manifest and
bundle update envelopes signed by the account authority key, and the compact
delegation document with its 21 claims) that the companion must accept. Keys
are the test trust factory's (seed = SHA-256(b"testkit trust factory key" +
0x00 + name)). Prints "name value" lines; the output is committed as
bootstrap_vectors.txt."""
import base64
import hashlib
import json

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key(name):
    seed = hashlib.sha256(b"testkit trust factory key\x00" + name.encode()).digest()
    private = Ed25519PrivateKey.from_private_bytes(seed)
    return private, private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def registry_key_id(audience, public):
    return hashlib.sha256(b"QS public identity Registry signing key id v1\x00" +
                          dumps([audience, public])).digest()


T0 = 1767225600000
DAY = 86400000
ISSUER = "https://account.example"
COMPANY = "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b"
REGISTRATION = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"
AUDIENCE = "registry.company"
REALM = "company.realm"

# The account registry scope.
scope_description = dumps({1: "Telvora Registry trust scope v1", 2: "account_delegated",
                           3: AUDIENCE, 4: ISSUER, 5: COMPANY, 6: REGISTRATION})
scope_id = hashlib.sha256(scope_description).digest()
print("account_scope_description", scope_description.hex())
print("account_scope_id", scope_id.hex())

# The stable root: the account authority key "account-a" as update root.
account_private, account_public = key("account-a")
authority_key_id = hashlib.sha256(b"Telvora Account authority key id v1\x00" +
                                  dumps([ISSUER, 1, account_public])).digest()
root_id = hashlib.sha256(b"QS Registry bundle update root key id v1\x00" +
                         dumps([AUDIENCE, 1, account_public])).digest()
stable_root = dumps({1: "QS artifact Registry update root v1", 2: AUDIENCE, 3: 1, 4: root_id,
                     5: account_public, 6: T0 - DAY, 7: T0 + 60 * DAY})
print("stable_root", b64(stable_root))

# The registry endpoint of the endpoint vectors.
tls = {1: "Telvora endpoint TLS profile v1", 2: "system", 3: "registry.example", 4: [], 5: b""}
targets = [{1: "ipv4", 2: bytes(4), 3: 0}, {1: "ipv6", 2: bytes(16), 3: 0}]
id_input = dumps(["public_identity_service_v2", "dns_a_label", "registry.example", 443,
                  "public_global", targets, "QS carrier v1", "https",
                  "Telvora endpoint TLS profile v1", tls])
endpoint = {1: "QS fixed service endpoint v1",
            2: hashlib.sha256(b"QS fixed service endpoint id v1\x00" + id_input).digest(),
            3: "public_identity_service_v2", 4: "dns_a_label", 5: "registry.example", 6: 443,
            7: "public_global", 8: targets, 10: "https", 11: tls}

_, registry_public = key("registry-c")
registry_id = registry_key_id(AUDIENCE, registry_public)
candidate = dumps({1: "Telvora Registry candidate descriptor v1", 2: 1, 3: AUDIENCE, 4: REALM,
                   5: registry_public, 6: registry_id, 7: endpoint})
print("candidate_descriptor", candidate.hex())
print("candidate_descriptor_sha256", b64(hashlib.sha256(candidate).digest()))

# Customer runtime scope digests.
manufacturer_scope = hashlib.sha256(dumps({1: "Telvora Registry trust scope v1",
                                           2: "manufacturer", 3: "registry.test"})).digest()
_, registry_a = key("registry-a")
runtime_manufacturer = dumps(["Telvora customer runtime registry v1", "manufacturer",
                              manufacturer_scope, None, "test.realm",
                              registry_key_id("registry.test", registry_a)])
runtime_delegated = dumps(["Telvora customer runtime registry v1", "account_delegated", scope_id,
                           REGISTRATION, REALM, registry_id])
print("runtime_digest_manufacturer", hashlib.sha256(runtime_manufacturer).hexdigest())
print("runtime_digest_delegated", hashlib.sha256(runtime_delegated).hexdigest())

label = b"QS Security Relay node trust signature v1\x00"
assert len(label) == 42
print("node_signature_label", label.hex())

# A whole delegated bootstrap, signed by the account authority key.
bundle = dumps({1: "QS public identity Registry trust bundle v1", 2: AUDIENCE, 3: 7,
                4: registry_id,
                5: [{1: "QS public identity Registry trust key v1", 2: AUDIENCE, 3: registry_id,
                     4: registry_public, 5: T0 - DAY, 6: T0 + 40 * DAY}]})
manifest = dumps({1: "QS service routing manifest v1", 2: 1, 3: AUDIENCE, 4: REALM, 5: 1,
                  6: root_id, 7: 7, 8: T0, 9: T0, 10: T0 + DAY, 11: [endpoint]})
update = dumps({1: "QS Registry bundle update v1", 2: 1, 3: AUDIENCE, 4: 1, 5: root_id,
                6: bundle, 7: hashlib.sha256(bundle).digest(), 8: T0, 9: T0, 10: T0 + DAY})
manifest_envelope = dumps({1: manifest, 2: account_private.sign(
    b"QS service routing manifest v1\x00" + manifest)})
update_envelope = dumps({1: update, 2: account_private.sign(
    b"QS Registry bundle update v1\x00" + update)})
print("delegated_manifest_envelope", manifest_envelope.hex())
print("delegated_update_envelope", update_envelope.hex())

claims = {
    "version": 1, "iss": ISSUER, "aud": "telvora-registry-bootstrap",
    "jti": "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b", "company_id": COMPANY,
    "registry_registration_id": REGISTRATION, "authority_key_epoch": 1, "bootstrap_revision": 7,
    "trust_scope": b64(scope_id), "stable_root": b64(stable_root), "registry_audience": AUDIENCE,
    "registry_realm": REALM, "registry_key_id": b64(registry_id),
    "registry_public_key": b64(registry_public),
    "candidate_descriptor_sha256": b64(hashlib.sha256(candidate).digest()),
    "manifest_envelope_sha256": b64(hashlib.sha256(manifest_envelope).digest()),
    "bundle_envelope_sha256": b64(hashlib.sha256(update_envelope).digest()),
    "product_roles": ["qs-companion", "qs-desktop", "qs-link", "qs-mobile", "qs-relay"],
    "iat": T0 // 1000, "nbf": T0 // 1000, "exp": T0 // 1000 + 86400,
}
assert len(claims) == 21
header = {"alg": "EdDSA", "kid": b64(authority_key_id), "typ": "telvora-registry-bootstrap+jwt"}
signing_input = (b64(json.dumps(header, separators=(",", ":")).encode()) + "." +
                 b64(json.dumps(claims, separators=(",", ":"), sort_keys=True).encode()))
compact = signing_input + "." + b64(account_private.sign(signing_input.encode()))
print("delegation_compact", compact)
