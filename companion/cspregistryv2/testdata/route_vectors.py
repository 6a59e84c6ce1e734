#!/usr/bin/python3
"""Known answers for target routes and the media credential exchange's
records, computed here with cbor2 (canonical) and python3-cryptography from
the record tables alone, sharing no code with the companion.

Keys and bindings are those of wire_vectors.py (the test trust factory's
named keys). Prints one "name hex" line per value; the output is committed as
route_vectors.txt.
"""
import hashlib

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

T0 = 1767225600000  # 2026-01-01T00:00:00Z
AUDIENCE = "registry.test"
REALM = "test.realm"
FINGERPRINT_LABEL = b"QS link_join_v1 Ed25519 identity\x00"
ENDPOINT_ID_LABEL = b"QS fixed service endpoint id v1\x00"
PUBLICATION_LABEL = b"QS target route publication v1\x00"
assert len(PUBLICATION_LABEL) == 31


def key(name):
    seed = hashlib.sha256(b"testkit trust factory key\x00" + name.encode()).digest()
    private = Ed25519PrivateKey.from_private_bytes(seed)
    return private, private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def sha256(data):
    return hashlib.sha256(data).digest()


def out(name, data):
    print(name, data.hex())


def binding(name, kind, public_id, display, generation, registered):
    _, public = key(name)
    return {1: "QS public identity binding v1", 2: REALM, 3: kind, 4: public_id, 5: display,
            6: public, 7: sha256(FINGERPRINT_LABEL + public), 8: generation, 9: registered}


def relay(host):
    """A relay endpoint over "wss" with a system TLS profile for host."""
    e = {1: "QS fixed service endpoint v1", 3: "relay_frame_service_v2", 4: "dns_a_label",
         5: host, 6: 443, 7: "public_global",
         8: [{1: "ipv4", 2: bytes(4), 3: 0}, {1: "ipv6", 2: bytes(16), 3: 0}],
         10: "wss",
         11: {1: "Telvora endpoint TLS profile v1", 2: "system", 3: host, 4: [], 5: b""}}
    items = [e[3], e[4], e[5], e[6], e[7], e[8], "QS carrier v1", e[10],
             "Telvora endpoint TLS profile v1", e[11]]
    e[2] = sha256(ENDPOINT_ID_LABEL + dumps(items))
    return e


def main():
    companion_key, _ = key("companion")
    companion = binding("companion", "companion", 123456789, "Workstation", 1, T0 - 3600000)

    # The first route of the companion, through relay.example, signed at T0.
    route = {1: "QS prepared target route v1", 2: companion, 3: "test",
             4: relay("relay.example"), 5: {1: "unavailable"}, 6: 1, 7: T0}
    out("target_route", dumps(route))
    body = dumps({1: "QS target route publication v1", 2: AUDIENCE, 3: route, 4: 0})
    out("target_route_publication_body", body)
    signing_input = PUBLICATION_LABEL + body
    out("target_route_publication_signing_input", signing_input)
    out("target_route_publication",
        dumps({1: body, 2: companion_key.sign(signing_input)}))
    out("target_route_lookup",
        dumps({1: "QS target route lookup v1", 2: REALM, 3: 123456789, 4: "test"}))


if __name__ == "__main__":
    main()
