#!/usr/bin/python3
# Known answers of the maintenance continuation, from the byte layouts as
# written down:
#   1. the source claim record: one compact JSON object, "version" 1 then
#      the string members type, session_id, control_epoch, claim_id,
#      source_session_id, source_generation, handover_attempt, intent_digest,
#      stage, destination_digest, in that order;
#   2. the destination digest: SHA-256 over 219 bytes, the label
#      "telvora/maintenance-destination/v1" and a zero byte, the channel id
#      (16), attachment id (32), boot generation (16), channel slot id (32),
#      consent record hash (32), effective grant hash (32), then grant
#      version and channel generation as unsigned 64-bit big-endian and the
#      authorisation expiry as signed 64-bit big-endian Unix milliseconds.
# Prints the claim JSON, the destination input's length and its digest.
import hashlib
import json
import struct

claim = {
    "version": 1,
    "type": "maintenance_continuation_source_claim_v1",
    "session_id": "mobile-session.1",
    "control_epoch": "epoch:7",
    "claim_id": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",
    "source_session_id": "source-0",
    "source_generation": "00000000000000000000000000000000",
    "handover_attempt": "QEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEA",
    "intent_digest": "ab" * 32,
    "stage": "adoption",
    "destination_digest": "cd" * 32,
}
print(json.dumps(claim, separators=(",", ":")))

data = b"telvora/maintenance-destination/v1\x00"
data += bytes([0x01] * 16)   # channel id
data += bytes([0x02] * 32)   # attachment id
data += bytes([0x03] * 16)   # boot generation
data += bytes([0x04] * 32)   # channel slot id
data += bytes([0x05] * 32)   # consent record hash
data += bytes([0x06] * 32)   # effective grant hash
data += struct.pack(">Q", 4)                    # grant version
data += struct.pack(">Q", 0x0102030405060708)   # channel generation
data += struct.pack(">q", 1767229200123)        # authorisation expiry
print(len(data))
print(hashlib.sha256(data).hexdigest())
