#!/usr/bin/python3
# Known answers for the bootstrap identifiers, digests, offer and handshake
# binding, computed from the format's text with hashlib, hmac and Python's json
# module plus the writer's HTML-safe replacements (html_safe_json.py).
# Run from this directory: /usr/bin/python3 bootstrap_vectors.py > bootstrap_vectors.txt
import hashlib
import hmac

from html_safe_json import b64url, dumps

REALM = "relay.example:443"          # already normalised
COMPUTER = "123456789"
ROUTE = "route-handle-0123456789abcdef"
PASSWORD = "00112233445566778899aabbccddeeff0011223344556677"
SESSION = "session-<&>"


def digest(label, *parts):
    return hashlib.sha256(b"\0".join([label.encode()] + [p.encode() for p in parts])).hexdigest()


locator = digest("QS public locator v1", REALM, "companion", COMPUTER)
realm_digest = digest("QS relay realm v1", REALM)
route_binding = digest("QS route binding v1", ROUTE)
temporary = hmac.new(bytes.fromhex(PASSWORD),
                     b"\0".join([b"QS temporary Companion bootstrap route v1", REALM.encode(),
                                 COMPUTER.encode()]), hashlib.sha256).hexdigest()
credential = hashlib.sha512(b"QS companion credential\0" + SESSION.encode()).digest()[:32]

print("realm", REALM)
print("computer_id", COMPUTER)
print("route_handle", ROUTE)
print("password", PASSWORD)
print("session_id", SESSION.encode().hex())
print("locator", locator)
print("relay_realm_digest", realm_digest)
print("route_binding", route_binding)
print("temporary_route", temporary)
print("credential_id", credential.hex())

server_nonce = bytes(range(32))
client_nonce = bytes(range(100, 132))
offer = {
    "version": 2,
    "profile": "companion_opaque_relative_session_v2",
    "suite": "QS-COMPANION-OPAQUE-RELATIVE-SESSION-V2/OPAQUE-RISTRETTO255-SHA512",
    "session_id": SESSION,
    "credential_id": b64url(credential),
    "password_generation": 7,
    "native_sequence_base": 0,
    "server_nonce": b64url(server_nonce),
    "companion_key_id": "key:1",
    "capability_categories": ["bootstrap", "exec"],
    "product_release": b64url(b"server release"),
    "expires_at_unix_ms": 1767225900000,
    "session_lifetime_ms": 3600000,
    "endpoint_type": "companion",
    "endpoint_id": "key:1",
    "locator": locator,
    "relay_realm_digest": realm_digest,
    "route_binding": route_binding,
}
binding = {"offer": offer, "client_nonce": b64url(client_nonce),
           "client_product_release": b64url(b"client release")}
print("server_nonce", server_nonce.hex())
print("client_nonce", client_nonce.hex())
print("server_release", b64url(b"server release"))
print("client_release", b64url(b"client release"))
print("offer_json", dumps(offer).hex())
print("binding_json", dumps(binding).hex())
print("transcript_hash", hashlib.sha512(dumps(binding)).hexdigest())

# A version-1 offer without releases: "product_release", "session_lifetime_ms"
# and "client_product_release" are left out.
offer_v1 = {
    "version": 1,
    "profile": "companion_e2ee_v1",
    "suite": "QS-COMPANION-E2EE-V1/OPAQUE-RISTRETTO255-SHA512/HKDF-SHA512/AES-256-GCM",
    "session_id": SESSION,
    "credential_id": b64url(credential),
    "password_generation": 18446744073709551615,
    "native_sequence_base": 0,
    "server_nonce": b64url(server_nonce),
    "companion_key_id": "key:1",
    "capability_categories": ["input.safety", "mobile.annotation", "bootstrap"],
    "expires_at_unix_ms": 9223372036854775807,
    "endpoint_type": "companion",
    "endpoint_id": "key:1",
    "locator": locator,
    "relay_realm_digest": realm_digest,
    "route_binding": route_binding,
}
binding_v1 = {"offer": offer_v1, "client_nonce": b64url(client_nonce)}
print("v1_offer_json", dumps(offer_v1).hex())
print("v1_binding_json", dumps(binding_v1).hex())
print("v1_transcript_hash", hashlib.sha512(dumps(binding_v1)).hexdigest())
