#!/usr/bin/python3
"""Independent known answers for consent records built from a consent request.

Written from the consent record's key table (keys 1 to 31, every key present,
an empty list written as null, windows in whole milliseconds truncated toward
zero, times as Unix milliseconds) with hashlib and cbor2 only. Prints one
"name hex" line per value; consent_records.txt holds its output.

  consent record digest = SHA-256("QS local consent record v1" || 00 || record)
  effective grant digest = SHA-256("QS canonical effective grant v1" || 00 || grant)
"""
import hashlib

import cbor2


def fill(n, b):
    return bytes([b]) * n


def whole_ms(ns):
    return ns // 1_000_000 if ns > 0 else 0


def or_null(items):
    return list(items) if items else None


ATTACHMENT = bytes(range(1, 33))
BOOT = bytes(range(0x40, 0x50))
TRANSCRIPT = fill(32, 0x5A)

PROPOSAL = {
    "controller_name": "Field Laptop",
    "controller_public_id": 123456789,
    "controller_identity": fill(32, 0x33),
    "profile": "link_login_v1",
    "requested_grant_hash": fill(32, 0x66),
}

COMMON = {
    "endpoint_identity": fill(32, 0x44),
    "companion_identity": fill(32, 0x55),
    "companion_public_id": 987654321,
    "companion_name": "Workstation",
    "realm": "example.test",
    "quota": [4, 16, 1048576, 67108864],
    "privilege_level": "standard",
    "workspace": "default",
    "authorized_at_ms": 1750000000123,
}

# No list at all, no expiry, windows with fractions of a millisecond.
MINIMAL = dict(COMMON,
               capabilities=[], grant_version=7, roots=[], lifetime="until_local_revocation",
               expiry_ms=0,
               idle_ns=1_900_000,               # 1.9 ms
               reconnect_ns=300_000_000_000,    # 300 s
               resumption_ns=899_999_999_999,   # just under 900 s
               supervisor=[], revocation=[], global_rights=[], classifications=[],
               grant=b'{"grant":"minimal"}')

FULL = dict(COMMON,
            capabilities=["exec.run", "fs.read"], grant_version=3,
            roots=["/srv/data", "/var/log"], lifetime="bounded", expiry_ms=1750003600000,
            idle_ns=600_000_500_000, reconnect_ns=120_000_900_000, resumption_ns=0,
            supervisor=["status"], revocation=["revoke.self"], global_rights=["display"],
            classifications=[["exec.run", "free_execution"], ["fs.read", "workspace_structured"]],
            grant=bytes(range(256)) * 3)


def grant_digest(grant):
    return hashlib.sha256(b"QS canonical effective grant v1\x00" + grant).digest()


def record(req):
    return {
        1: "QS local consent record v1",
        2: ATTACHMENT,
        3: BOOT,
        4: PROPOSAL["controller_name"],
        5: PROPOSAL["controller_identity"],
        6: req["endpoint_identity"],
        7: req["companion_identity"],
        8: PROPOSAL["profile"],
        9: PROPOSAL["requested_grant_hash"],
        10: or_null(req["capabilities"]),
        11: req["grant_version"],
        12: req["workspace"],
        13: or_null(req["roots"]),
        14: req["quota"],
        15: req["privilege_level"],
        16: req["lifetime"],
        17: req["expiry_ms"],
        18: whole_ms(req["idle_ns"]),
        19: whole_ms(req["reconnect_ns"]),
        20: whole_ms(req["resumption_ns"]),
        21: or_null(req["supervisor"]),
        22: or_null(req["revocation"]),
        23: or_null(req["global_rights"]),
        24: or_null(req["classifications"]),
        25: grant_digest(req["grant"]),
        26: TRANSCRIPT,
        27: req["authorized_at_ms"],
        28: req["realm"],
        29: PROPOSAL["controller_public_id"],
        30: req["companion_public_id"],
        31: req["companion_name"],
    }


def main():
    for name, req in (("minimal", MINIMAL), ("full", FULL)):
        encoded = cbor2.dumps(record(req), canonical=True)
        digest = hashlib.sha256(b"QS local consent record v1\x00" + encoded).digest()
        print(f"{name}_record {encoded.hex()}")
        print(f"{name}_record_digest {digest.hex()}")
        print(f"{name}_grant_digest {grant_digest(req['grant']).hex()}")


if __name__ == "__main__":
    main()
