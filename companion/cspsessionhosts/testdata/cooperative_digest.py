#!/usr/bin/python3
"""Known answers of the cooperative admission digest, written from the layout
alone: SHA-256 over the deterministic CBOR map {1: domain, 2: boot, 3: settings
revision, 4: candidate map (keys 1 to 30), 5: array of active maps (keys 1 to
10)}. Every key is written; empty lists and absent byte strings are null,
durations whole milliseconds, times Unix milliseconds (0 when unset), the
quota an array of four integers, classifications arrays [capability, class].

Run: /usr/bin/python3 cooperative_digest.py > cooperative_digest.txt"""
import hashlib

import cbor2

DOMAIN = "QS cooperative admission v1"


def b(v, n):
    return bytes([v]) * n


def listed(x):
    return x if x else None


def candidate(consent):
    c = {
        1: "Field Laptop",
        2: 123456789,
        3: b(0x33, 32),
        4: "example.test",
        5: "link_join_v1",
        6: b(0x66, 32),
        7: 120000,  # 120000.9 ms, remainder dropped
        8: 0,
    }
    if consent is None:
        c.update({9: None, 10: None, 11: 0, 12: None, 13: 0, 14: "", 15: None, 16: None,
                  17: None, 18: None, 19: "", 20: 0, 21: None, 22: None, 23: 0, 24: "",
                  25: "", 26: None, 27: [0, 0, 0, 0], 28: 0, 29: 0, 30: None})
    else:
        c.update(consent)
    return c


FULL_CONSENT = {
    9: b(0xC1, 32),
    10: b(0xC2, 32),
    11: 3,
    12: b(0x5A, 32),
    13: 1750000000123,
    14: "standard",
    15: ["exec.run", "fs.read"],
    16: ["status"],
    17: ["revoke.self"],
    18: None,  # no global rights
    19: "bounded",
    20: 1750003600000,
    21: b(0x44, 32),
    22: b(0x55, 32),
    23: 987654321,
    24: "Workstation",
    25: "default",
    26: ["/srv/data", "/var/log"],
    27: [4, 16, 1048576, 67108864],
    28: 600000,  # 600000.5 ms
    29: 899999,  # 899999.999999 ms
    30: [["exec.run", "free_execution"], ["fs.read", "workspace_structured"]],
}


def active(i, state, caps, privilege="standard"):
    return {1: b(i, 32), 2: state, 3: "Desk %d" % i, 4: 100000000 + i, 5: "link_login_v1",
            6: privilege, 7: listed(caps), 8: None, 9: ["revoke.self"], 10: None}


def digest(revision, consent, actives):
    envelope = {1: DOMAIN, 2: bytes(range(0x40, 0x50)), 3: revision, 4: candidate(consent),
                5: actives}
    return hashlib.sha256(cbor2.dumps(envelope, canonical=True)).hexdigest()


rows = [
    ("full_two_active", digest(7, FULL_CONSENT,
                               [active(0xA1, "CONNECTED", ["exec.run"]),
                                active(0xA2, "AUTHORIZED_AWAITING_CHANNEL", [], "")])),
    ("no_consent_one_active", digest(1, None, [active(0xA1, "DETACHED", ["exec.run"])])),
]
for name, hexdigest in rows:
    print(name, hexdigest)
