#!/usr/bin/python3
"""Known answers for media sessions, computed with hashlib, cbor2 and
python3-cryptography from the written rules, not from our code:

  - the session binding: SHA-256 of the deterministic CBOR map (integer keys
    1 to 12) that binds a TURN credential scope to one application channel;
  - the permit this companion signs for a grant: the body map (keys 1 to 12),
    its Ed25519 signature over label, one zero byte, body, and the permit map
    {1: body, 2: signature}.

  /usr/bin/python3 media_session.py > media_session.txt

Prints one "name hex" line per answer. The inputs are the fixtures the C++
tests build; the two release envelopes are the test trust factory's (its keys
come from fixed seeds), copied here as given.
"""
import hashlib

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SESSION_DOMAIN = "QS committed Application Media session v1"
GRANT_DOMAIN = "QS admitted TURN credential scope v1"
BODY_DOMAIN = "QS authenticated Media session permit v1"
PERMIT_LABEL = b"QS authenticated Media session permit signature v1"
BINDING_DOMAIN = "QS public identity binding v1"
FINGERPRINT_LABEL = b"QS link_join_v1 Ed25519 identity\x00"

TARGET_RELEASE = bytes.fromhex("a2015885a701781b51532070726f647563742072656c6561736520636c61696d2076310201036c71732d636f6d70616e696f6e0407055820de38ec7049e972a8691b6f83f9f71fdc15c6e9ce6186ae615b4ed130092870650681a2016771732d6c696e6b0203075820821be4a1a80dc4b789fa241d03331b3bd63c4a2ff7996d396e3c01f280ebcdf60258402ccba09019f29d66fcd9d7dbfe4c58e5658a22a3d7d89aa2f386f58d525209d9ca765dcab33d45634d11d1334b3b55167927a99de33809433d73c24af1033209")
CONTROLLER_RELEASE = bytes.fromhex("a2015885a701781b51532070726f647563742072656c6561736520636c61696d2076310201036771732d6c696e6b0404055820831f523caba59e81a70a9ea4b78744f1dc26dc3fe84eb75116eff78de8187d390681a2016c71732d636f6d70616e696f6e0202075820821be4a1a80dc4b789fa241d03331b3bd63c4a2ff7996d396e3c01f280ebcdf60258404fd0f2fd1e5ccf3bd6f6e80607a3734331a8c845269870925e517c6e1895667622653616df89259d566b2930b968433190e019c38001844ed5b360fdf756b802")

NOW_SECONDS = 1750000100


def filled(n, b):
    return bytes([b]) * n


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def session_binding(channel, target, controller, generation=1):
    return {
        1: SESSION_DOMAIN,
        2: filled(32, channel),  # attachment
        3: filled(16, channel),  # channel
        4: filled(32, 0x5A),     # transcript
        5: target,               # target fingerprint
        6: controller,           # controller fingerprint
        7: filled(16, 0xB0),     # boot generation
        8: filled(32, channel),  # channel slot
        9: generation,           # channel generation
        10: filled(32, 0xC1),    # consent record hash
        11: filled(32, 0xC2),    # effective grant hash
        12: 1,                   # grant version
    }


def key(seed_byte):
    private = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return private, public


def identity(public, kind, public_id, name):
    return {1: BINDING_DOMAIN, 2: "example.test", 3: kind, 4: public_id, 5: name, 6: public,
            7: hashlib.sha256(FINGERPRINT_LABEL + public).digest(), 8: 1, 9: 1750000000000}


def main():
    answers = []

    encoded = dumps(session_binding(0x07, filled(32, 0x55), filled(32, 0x33)))
    answers += [("binding_encoding", encoded.hex()),
                ("binding_sha256", hashlib.sha256(encoded).hexdigest())]

    # The permit: attachment and channel 0x09 of a companion and an agent.
    target_key, target_public = key(0x11)
    _, controller_public = key(0x22)
    target = identity(target_public, "companion", 987654321, "Workstation")
    controller = identity(controller_public, "agent", 123456789, "Field Laptop")
    binding = hashlib.sha256(dumps(session_binding(0x09, target[7], controller[7]))).digest()
    # Keys 6 and 7: expiry first, then the issue time.
    grant = {1: GRANT_DOMAIN, 2: "turn-1.eu", 3: binding, 4: controller[7], 5: filled(32, 0x77),
             6: NOW_SECONDS + 290, 7: NOW_SECONDS - 10}
    # No activation time: from now for 30 seconds.
    body = {1: BODY_DOMAIN, 2: "media.qs.test", 3: filled(32, 0x44), 4: grant, 5: target,
            6: controller, 7: "qs-companion", 8: TARGET_RELEASE, 9: "qs-link",
            10: CONTROLLER_RELEASE, 11: NOW_SECONDS * 1000, 12: NOW_SECONDS * 1000 + 30000}
    body_bytes = dumps(body)
    signature = target_key.sign(PERMIT_LABEL + b"\x00" + body_bytes)
    answers += [("permit_grant", dumps(grant).hex()),
                ("permit_body", body_bytes.hex()),
                ("permit_signature", signature.hex()),
                ("permit", dumps({1: body_bytes, 2: signature}).hex()),
                ("target_release", TARGET_RELEASE.hex()),
                ("controller_release", CONTROLLER_RELEASE.hex())]
    for name, value in answers:
        print(name, value)


if __name__ == "__main__":
    main()
