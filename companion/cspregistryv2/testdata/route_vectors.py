#!/usr/bin/python3
"""Known answers for target routes and the media credential exchange's
records, computed here with cbor2 (canonical) and python3-cryptography from
the record tables alone, sharing no code with the companion.

Keys, bindings and the CBOR helpers come from wire_vectors.py (the test
trust factory's named keys). Prints one "name hex" line per value; the output
is committed as route_vectors.txt.
"""
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# The shared helpers of this directory's other script: the trust factory's
# keys, canonical CBOR, bindings.
from wire_vectors import FINGERPRINT_LABEL, T0, AUDIENCE, REALM, binding, dumps, key, out, sha256

ENDPOINT_ID_LABEL = b"QS fixed service endpoint id v1\x00"
PUBLICATION_LABEL = b"QS target route publication v1\x00"
assert len(PUBLICATION_LABEL) == 31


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

    # The media credential exchange: the "media_transport" payload, the
    # service's description (the certificate is media.der), and a reply
    # issuing credentials for a grant to the controller of seed 0x22 * 32.
    out("media_transport_request", dumps({1: "QS Registry Media transport request v1"}))
    with open(__file__.rsplit("/", 1)[0] + "/media.der", "rb") as f:
        certificate = f.read()
    out("media_transport_description",
        dumps({1: "QS Registry Media TLS transport v1", 2: "media.registry.test",
               3: "qs-media-access/1", 4: certificate, 5: "turn-1.eu"}))
    controller = Ed25519PrivateKey.from_private_bytes(bytes([0x22]) * 32)
    controller_public = controller.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    issued, expires = 1767225600, 1767225900
    grant = {1: "QS admitted TURN credential scope v1", 2: "turn-1.eu", 3: bytes([0x31]) * 32,
             4: sha256(FINGERPRINT_LABEL + controller_public), 5: bytes([0x33]) * 32,
             6: expires, 7: issued}
    username = "%d:qs-%s" % (expires, sha256(dumps(grant)).hex())
    request = b"media session request"
    out("media_request_frame", len(request).to_bytes(4, "big") + request)
    credentials = {1: "turn-1.eu", 2: ["turn:turn-1.eu:3478?transport=udp"], 3: username,
                   4: "AAECAwQFBgcICQoLDA0ODxAREhM=", 5: expires,
                   6: issued + (2 * (expires - issued)) // 3}
    out("media_session_reply", dumps({1: sha256(request), 2: "", 3: credentials}))


if __name__ == "__main__":
    main()
