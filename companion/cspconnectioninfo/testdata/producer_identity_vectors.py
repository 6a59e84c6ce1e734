#!/usr/bin/python3
"""Known answers for the producer authority identity.

The identity is SHA-256 over the deterministic CBOR map with integer keys 1 to
17: 1 the domain text "QS verified producer authority identity v1", 2 the
version 1, 3 the role "qs-companion", 4 the 32-byte artifact build id, 5 the
channel, 6 the companion binding map, 7 the artifact root map, 8 the manifest
body map, 9 the registry trust bundle map, 10 the registry endpoint map, 11 the
relay endpoint map, 12 the manifest envelope {1 body, 2 signature}, 13 the
bundle update envelope, 14 the maximum expiry in ms, 15 the bound node's
signed statement bytes (left out when empty), 16 the 32-byte trust scope id,
17 the compact delegation text (left out without a delegation).

The nested maps are taken from producer_identity_fields.txt and
producer_identity_fields_delegated.txt (the encodings of two fixed producer
trusts, manufacturer and account-delegated); each is decoded and re-encoded here with cbor2 so the
outer record, its keys, order and omissions, come from this script alone.
Output: producer_identity_vectors.txt ("name hex" lines).
"""
import hashlib
import os

import cbor2

HERE = os.path.dirname(os.path.abspath(__file__))


def read_fields(name):
    fields = {}
    with open(os.path.join(HERE, name)) as f:
        for line in f:
            name, value = line.split()
            fields[name] = value
    return fields


def nested(hex_text):
    encoded = bytes.fromhex(hex_text)
    value = cbor2.loads(encoded)
    # The field encodings must already be deterministic.
    assert cbor2.dumps(value, canonical=True) == encoded
    return value


def identity(fields, maximum_expires_at_ms):
    record = {
        1: "QS verified producer authority identity v1",
        2: 1,
        3: "qs-companion",
        4: bytes.fromhex(fields["artifact_build_id"]),
        5: fields["channel"],
        6: nested(fields["companion"]),
        7: nested(fields["root"]),
        8: nested(fields["manifest"]),
        9: nested(fields["registry_bundle"]),
        10: nested(fields["registry_endpoint"]),
        11: nested(fields["relay_endpoint"]),
        12: nested(fields["manifest_envelope"]),
        13: nested(fields["registry_bundle_envelope"]),
        14: maximum_expires_at_ms,
        16: bytes.fromhex(fields["trust_scope_id"]),
    }
    statement = bytes.fromhex(fields["security_node_statement"])
    if statement:
        record[15] = statement
    delegation = fields.get("public_delegation", "")
    if delegation:
        record[17] = delegation
    encoded = cbor2.dumps(record, canonical=True)
    return encoded, hashlib.sha256(encoded).hexdigest()


def main():
    fields = read_fields("producer_identity_fields.txt")
    expiry = int(fields["maximum_expires_at_ms"])
    _, digest = identity(fields, expiry)
    _, earlier = identity(fields, expiry - 1)
    delegated = read_fields("producer_identity_fields_delegated.txt")
    encoded, with_delegation = identity(delegated, int(delegated["maximum_expires_at_ms"]))
    assert encoded[0] == 0xB1  # a map of 17 entries: key 17 present
    lines = [
        ("authority_identity", digest),
        ("authority_identity_expiry_minus_1", earlier),
        ("authority_identity_delegated", with_delegation),
    ]
    with open(os.path.join(HERE, "producer_identity_vectors.txt"), "w") as f:
        for name, value in lines:
            f.write(f"{name} {value}\n")


if __name__ == "__main__":
    main()
