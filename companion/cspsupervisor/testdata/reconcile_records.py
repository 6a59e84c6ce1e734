#!/usr/bin/python3
"""Independent known answers for the reconciliation records: hashlib and cbor2.

Prints one "name hex" line per value; reconcile_records.txt holds its output.

  intent id = vaultRecordID("QS prepared reconciliation cleanup id v1", [request digest])
  audit id  = vaultRecordID("QS prepared reconciliation audit id v1", [request digest])
  intent    {1 domain, 2 request digest, 3 attachments (null when none), 4 created ms,
             5 tombstones [{1 record id, 2 purpose}] (left out when none)}
  audit     {1 domain, 2 request digest, 3 SHA-256(head before), 4 SHA-256(head after),
             5 closed through, 6 [{1 candidate digest, 2 state}], 7 committed ms}
"""
import hashlib
import os
import sys

sys.dont_write_bytecode = True

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_ids import det, fill, record_id  # noqa: E402

REQUEST = fill(32, 0x5A)
NOW_MS = 1750000000123


def main():
    out = []
    out.append(("intent_id", record_id("QS prepared reconciliation cleanup id v1", [REQUEST])))
    out.append(("audit_id", record_id("QS prepared reconciliation audit id v1", [REQUEST])))
    out.append(("intent", det({
        1: "QS prepared reconciliation cleanup v1",
        2: REQUEST,
        3: [fill(32, 0x01), fill(32, 0x02)],
        4: NOW_MS,
        5: [{1: fill(32, 0x03), 2: "consent_record"}, {1: fill(32, 0x04), 2: "audit_log"}],
    })))
    out.append(("intent_empty", det({
        1: "QS prepared reconciliation cleanup v1",
        2: REQUEST,
        3: None,
        4: NOW_MS,
    })))
    out.append(("audit", det({
        1: "QS prepared reconciliation audit v1",
        2: REQUEST,
        3: hashlib.sha256(b"before").digest(),
        4: hashlib.sha256(b"after").digest(),
        5: 3,
        6: [{1: fill(32, 0x0C), 2: "DEFINITELY_NOT_APPLIED"},
            {1: fill(32, 0x0D), 2: "ACTIVE_COMMITTED"}],
        7: NOW_MS,
    })))
    for name, value in out:
        print(name, value.hex())


if __name__ == "__main__":
    main()
