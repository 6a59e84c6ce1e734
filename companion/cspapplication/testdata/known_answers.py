#!/usr/bin/python3
"""Independent known answers for the application wire records, written from
their descriptions: the canonical request digest record and its SHA-256, and
two link application envelopes. Writes known_answers.txt (name, hex)."""
import hashlib

import cbor2


def enc(value):
    return cbor2.dumps(value, canonical=True)


lines = []
attachment = bytes(range(1, 33))
arguments = b'{"a":[1,2.5,"\xc3\xa9"],"b":{"c":null}}'
record = {
    1: "QS-CSP-OPERATION-REQUEST-1",
    2: "quorvel-stack-agent-v1",
    3: "companion_desktop_click",
    4: arguments,
    5: attachment,
    6: 7,
    7: 2,
    8: 1767225600000,
}
digest_input = enc(record)
lines.append(("digest_operation", b"companion_desktop_click".hex()))
lines.append(("digest_arguments", arguments.hex()))
lines.append(("digest_attachment", attachment.hex()))
lines.append(("digest_input", digest_input.hex()))
lines.append(("digest", hashlib.sha256(digest_input).hexdigest()))

request = enc({1: 1, 2: "link_application_v1", 3: 1, 4: "req-1", 5: 3, 6: b'{"x":1}'})
lines.append(("envelope_request", request.hex()))
error = enc({1: 1, 2: "link_application_v1", 3: 2, 4: "req-1", 5: 3, 6: None,
             7: "BACKPRESSURE", 8: "Channel is busy; retry later."})
lines.append(("envelope_error", error.hex()))

with open("known_answers.txt", "w") as out:
    for name, value in lines:
        out.write(f"{name} {value}\n")
