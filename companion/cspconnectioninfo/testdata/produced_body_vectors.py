#!/usr/bin/python3
"""Known answers for a produced connection information.

Builds the connection-information body from the table of the produced
connection information over the producer trust's fields in
produced_body_fields.txt, as a deterministic CBOR map with integer keys:
 1 "QS phone-free Link connection information v1", 2 version 1,
 3 "link_join_v1", 4 the identifier, 5 now, 6 the expiry (the least of the
 trust's maximum connection expiry and now + 300000), 7 the companion binding,
 8 the service manifest reference {1 "QS service manifest reference v1",
   2 root audience, 3 root epoch, 4 root key id, 5 manifest revision,
   6 SHA-256 of the manifest envelope's body bytes},
 9 {1 relay endpoint id}, 10 the route handle, 11 {1 registry endpoint id},
 12 the registry trust reference {1 "QS Registry trust reference v1",
   2 audience, 3 epoch, 4 root key id, 5 bundle revision,
   6 SHA-256 of the bundle bytes carried by the update, 7 preferred key id},
 13 and 14 the two envelopes {1 body, 2 signature}, 15 build id, 16 channel,
 17 product release, 18 {1 "unavailable"}, 19 the node statement, 20 the
 compact delegation text only when the trust is account-delegated.
Two producer trusts: manufacturer (produced_body_fields.txt) and
account-delegated (produced_body_fields_delegated.txt, names ending in
"_delegated" in the output).
The bundle's revision and preferred key come from decoding the update's bundle
bytes here; the manifest revision from decoding the manifest body. The
envelope {1 body, 2 signature} is signed with Ed25519 (python3-cryptography)
by the trust factory's key "companion-a" (seed SHA-256("testkit trust factory
key" 0x00 "companion-a")) over "QS phone-free Link connection information v1"
0x00 body. Output: produced_body_vectors.txt ("name hex" lines).
"""
import hashlib
import os

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))


def enc(value):
    return cbor2.dumps(value, canonical=True)


def vectors(fields_file, suffix):
    f = {}
    with open(os.path.join(HERE, fields_file)) as src:
        for line in src:
            name, value = line.split()
            f[name] = value
    h = lambda name: bytes.fromhex(f[name])

    companion = cbor2.loads(h("companion"))
    root = cbor2.loads(h("root"))
    manifest_envelope = cbor2.loads(h("manifest_envelope"))
    update_envelope = cbor2.loads(h("registry_bundle_envelope"))
    manifest = cbor2.loads(manifest_envelope[1])
    update = cbor2.loads(update_envelope[1])
    bundle_bytes = update[6]
    bundle = cbor2.loads(bundle_bytes)

    now = int(f["now_ms"])
    expires = min(int(f["maximum_connection_expiry_ms"]), now + 300000)
    audience, epoch, root_key_id = root[2], root[3], root[4]

    body = {
        1: "QS phone-free Link connection information v1",
        2: 1,
        3: "link_join_v1",
        4: h("connection_info_id"),
        5: now,
        6: expires,
        7: companion,
        8: {1: "QS service manifest reference v1", 2: audience, 3: epoch, 4: root_key_id,
            5: manifest[7], 6: hashlib.sha256(manifest_envelope[1]).digest()},
        9: {1: h("relay_endpoint_id")},
        10: h("route_handle"),
        11: {1: h("registry_endpoint_id")},
        12: {1: "QS Registry trust reference v1", 2: audience, 3: epoch, 4: root_key_id,
             5: bundle[3], 6: hashlib.sha256(bundle_bytes).digest(), 7: bundle[4]},
        13: {1: manifest_envelope[1], 2: manifest_envelope[2]},
        14: {1: update_envelope[1], 2: update_envelope[2]},
        15: h("artifact_build_id"),
        16: f["channel"],
        17: h("product_release"),
        18: {1: "unavailable"},
        19: h("security_node_statement"),
    }
    if "public_delegation" in f:
        body[20] = f["public_delegation"]
    body_bytes = enc(body)

    seed = hashlib.sha256(b"testkit trust factory key\x00companion-a").digest()
    key = Ed25519PrivateKey.from_private_bytes(seed)
    signature = key.sign(b"QS phone-free Link connection information v1\x00" + body_bytes)
    envelope = enc({1: body_bytes, 2: signature})

    out = [
        ("body", body_bytes.hex()),
        ("envelope", envelope.hex()),
        ("envelope_sha256", hashlib.sha256(envelope).hexdigest()),
        ("companion_binding_sha256", hashlib.sha256(enc(companion)).hexdigest()),
        ("root_sha256", hashlib.sha256(enc(root)).hexdigest()),
        ("bundle_sha256", hashlib.sha256(bundle_bytes).hexdigest()),
        ("manifest_sha256", hashlib.sha256(manifest_envelope[1]).hexdigest()),
    ]
    return [(name + suffix, value) for name, value in out]


def main():
    out = vectors("produced_body_fields.txt", "")
    out += vectors("produced_body_fields_delegated.txt", "_delegated")
    with open(os.path.join(HERE, "produced_body_vectors.txt"), "w") as dst:
        for name, value in out:
            dst.write(f"{name} {value}\n")


if __name__ == "__main__":
    main()
