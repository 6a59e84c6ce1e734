#!/usr/bin/python3
"""Independent known answers for the enrollment records: hashlib and cbor2.

Prints one "name hex" line per value; enrollment_records.txt holds its output.

  vaultRecordID(label, parts) = SHA-256(label || 00 || for each part: len as 8 bytes BE || part)
  enrollment state: CBOR map, keys 1..13 always (a byte string holding nothing
  yet as null), keys 14..19 only when not empty.
  channel slot: CBOR map, keys 1..12 (domain, login handle, attachment, slot,
  generation, boot, transcript hash, consent hash, grant digest, intent ID,
  offer ID, commit time in Unix milliseconds).
"""
import os
import sys

sys.dont_write_bytecode = True

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_ids import det, fill, record_id  # noqa: E402


ATTACHMENT = fill(32, 0x11)
BOOT = fill(16, 0x22)


def state(name, request=None, response=None, route=None):
    m = {
        1: "QS attachment enrollment state v1",
        2: ATTACHMENT,
        3: BOOT,
        4: fill(32, 0xE1),
        5: fill(32, 0x0F),
        6: name,
        7: fill(32, 0xC0),
        8: bytes(32),
        9: bytes(32),
        10: 0,
        11: fill(32, 0x88),
        12: request,
        13: response,
    }
    if route:
        m.update(route)
    return det(m)


def main():
    out = []
    out.append(("enrollment_state_id",
                record_id("QS vault attachment enrollment state id v1", [ATTACHMENT, BOOT])))
    out.append(("server_setup_id", record_id("QS vault OPAQUE server setup id v1", [fill(32, 0x5E)])))
    out.append(("registration_record_id",
                record_id("QS vault OPAQUE registration record id v1", [fill(32, 0xC1)])))
    out.append(("binding_record_id",
                record_id("QS vault OPAQUE binding record id v1", [fill(32, 0xC1)])))
    out.append(("receipt_id", record_id("QS vault authorized receipt id v1", [fill(32, 0xE1)])))
    out.append(("channel_slot_id", record_id("QS vault channel slot id v1", [fill(32, 0x51)])))
    out.append(("state_plain", state("CONSENT_CONFIRMED_PENDING_ENROLMENT")))
    out.append(("state_answered", state("CONSENT_CONFIRMED_PENDING_ENROLMENT",
                                        b"\xa1\x01\x01", b"\xa1\x01\x02")))
    out.append(("state_route", state("PRIMARY_ENDPOINT_WAITING", route={
        14: b"route set", 15: fill(32, 0x15), 16: b"context", 17: b"binding",
        18: b"authority", 19: b"waiting"})))
    out.append(("channel_slot", det({
        1: "QS channel slot state v1",
        2: fill(32, 0x4C),
        3: ATTACHMENT,
        4: fill(32, 0x51),
        5: 5,
        6: BOOT,
        7: fill(64, 0x7A),
        8: fill(32, 0xC0),
        9: fill(32, 0x9D),
        10: fill(32, 0x1A),
        11: fill(32, 0x2B),
        12: 1767225600123,
    })))
    for name, value in out:
        print(name, value.hex())


if __name__ == "__main__":
    main()
