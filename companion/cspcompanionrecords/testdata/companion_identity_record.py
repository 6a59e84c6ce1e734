#!/usr/bin/python3
# Reads a stored companion identity plaintext (hex, argument 1) with cbor2 and
# reports its layout: the map's keys, the types of keys 2 and 3, the domain,
# the key length, the nested binding's keys and whether the binding's key
# (key 6) is the second half of the private key.
import sys
import cbor2

record = cbor2.loads(bytes.fromhex(sys.argv[1]))
print("keys", ",".join(str(k) for k in record))
print("binding_type", type(record[2]).__name__)
print("key_type", type(record[3]).__name__)
print("domain", record[1].replace(" ", "_"))
print("key_length", len(record[3]))
print("created", record[4])
binding = cbor2.loads(record[2])
print("binding_keys", ",".join(str(k) for k in binding))
print("binding_kind", binding[3])
print("binding_registered", binding[9])
print("key_halves_equal", binding[6] == record[3][32:])
