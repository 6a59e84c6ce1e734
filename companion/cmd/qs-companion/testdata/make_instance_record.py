#!/usr/bin/python3
# Writes instance_record.json: the instance record of an owner, members in the
# documented order, compact, one line feed (the known answer of the record's
# encoding).
import json

record = {
    "format": "quorvel-stack-companion-instance-v1",
    "artifact_set": "0123456789abcdef" * 4,
    "token": "fedcba9876543210" * 4,
    "endpoint": "127.0.0.1:40123",
    "pid": 4242,
}
with open("instance_record.json", "w") as f:
    f.write(json.dumps(record, separators=(",", ":")) + "\n")
