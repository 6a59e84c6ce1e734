#!/usr/bin/python3
# The public locator of a relay bootstrap registration, computed from its
# definition: "public:" + hex SHA-256 over the label, a zero byte, the
# normalised realm, a zero byte and the normalised computer ID. Writes
# public_locator.txt ("realm computer-id locator" per line).
import hashlib, os

LABEL = b"QS public Companion bootstrap locator v1"
CASES = [("relay.example:443", "123456789"), ("127.0.0.1:47000", "987654321")]

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "public_locator.txt"), "w") as out:
    for realm, cid in CASES:
        digest = hashlib.sha256(LABEL + b"\0" + realm.encode() + b"\0" + cid.encode()).hexdigest()
        out.write(f"{realm} {cid} public:{digest}\n")
