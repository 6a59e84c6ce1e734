#!/usr/bin/env python3
# The participant's JSON form for fixed values, written from the format's
# description (member order, compact, "roots_pem" as standard padded base64),
# independently of the companion's writer. Run: python3 participant.py > participant.json
import base64, json

credentials = {
    "node_id": "turn-1.eu",
    "urls": ["turn:198.51.100.7:3478?transport=udp"],
    "username": "1767226200:grant",
    "password": "cGFzc3dvcmQtcGFzc3dvcmQ=",
    "expires_at_seconds": 1767226200,
    "renew_after_seconds": 1767226000,
}
roots = b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
participant = {
    "mode": "relay-udp",
    "credentials": credentials,
    "time": {"registry_unix_ns": 1767225610000000000, "continuous_ns": 5000000000,
             "valid_for_ns": 600000000000},
    "roots_pem": base64.b64encode(roots).decode(),
}
print(json.dumps(participant, separators=(",", ":")), end="")
