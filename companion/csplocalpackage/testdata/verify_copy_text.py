#!/usr/bin/python3
# Reads a connection information copy text on its own, from the published
# format: "QS-LINK-JOIN-1:" and the unpadded base64url of the envelope, a
# deterministic CBOR map {1: body bytes, 2: 64-byte signature}; the signature
# is Ed25519 by the body's companion identity key (body key 7, binding key 6)
# over "QS phone-free Link connection information v1", one zero byte and the
# body bytes. Prints one "name value" line per finding.
import base64
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

PREFIX = "QS-LINK-JOIN-1:"
LABEL = b"QS phone-free Link connection information v1" + b"\x00"


def main():
    text = sys.argv[1]
    if not text.startswith(PREFIX):
        print("prefix missing")
        return 1
    payload = text[len(PREFIX):]
    if "=" in payload:
        print("padding present")
        return 1
    raw = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))
    if base64.urlsafe_b64encode(raw).rstrip(b"=").decode() != payload:
        print("base64url not canonical")
        return 1
    envelope = cbor2.loads(raw)
    print("envelope_keys", ",".join(str(k) for k in sorted(envelope)))
    print("envelope_canonical", "yes" if cbor2.dumps(envelope, canonical=True) == raw else "no")
    body_bytes, signature = envelope[1], envelope[2]
    print("signature_size", len(signature))
    body = cbor2.loads(body_bytes)
    print("body_canonical", "yes" if cbor2.dumps(body, canonical=True) == body_bytes else "no")
    key = body[7][6]
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(signature, LABEL + body_bytes)
        print("signature valid")
    except InvalidSignature:
        print("signature invalid")
    print("domain", body[1].replace(" ", "_"))
    print("version", body[2])
    print("profile", body[3])
    print("connection_info_id", body[4].hex())
    print("issued_at_ms", body[5])
    print("expires_at_ms", body[6])
    print("companion_key", key.hex())
    print("route_handle", body[10].hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
