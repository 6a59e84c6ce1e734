#!/usr/bin/python3
# Decodes a connection issuance record (hex, first argument) with cbor2 and
# prints its key order, the nested maps' key orders and which keys hold null.
import sys

import cbor2


def keys(m):
    return ",".join(str(k) for k in m.keys())


def nulls(m):
    return ",".join(str(k) for k, v in m.items() if v is None) or "-"


record = cbor2.loads(bytes.fromhex(sys.argv[1]))
print("keys", keys(record))
print("nulls", nulls(record))
for name, key in (("authority", 18), ("stop", 19), ("paired", 20)):
    print(name + "_keys", keys(record[key]))
    print(name + "_nulls", nulls(record[key]))
print("domain", record[1].replace(" ", "_"))
print("state", record[4])
print("reason", repr(record[22]))
