#!/usr/bin/python3
"""Known answers of the phone owner's detach control, written from the message
layouts alone:

- the clean-up idempotency key: unpadded base64url of SHA-256 over
  "DA Roroza detach cleanup v1" 0x00 attempt 0x00 digest 0x00 "1" 0x00 step,
  attempt and digest in unpadded base64url;
- the clean-up request of each step and two control answers: compact JSON,
  members in their fixed order, optional texts left out when empty.

Inputs: attempt ID bytes 0x01..0x20, target digest bytes 0xE0..0xFF, session
ID "phone-7.owner:1", control epoch 32 bytes of 0x5A.

Run: /usr/bin/python3 mobile_detach_known_answers.py > mobile_detach_known_answers.txt
Each output line is a name, one tab and the value."""
import base64
import hashlib
import json

LABEL = b"DA Roroza detach cleanup v1"
STEPS = ["retire_discovery", "stop_dispatch", "close_via_mobile", "publish_indicators"]
ATTEMPT = bytes(range(0x01, 0x21))
DIGEST = bytes(range(0xE0, 0x100))
SESSION = "phone-7.owner:1"
EPOCH = bytes([0x5A]) * 32


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def key(step):
    text = b"\x00".join([LABEL, b64u(ATTEMPT).encode(), b64u(DIGEST).encode(), b"1",
                         step.encode()])
    return b64u(hashlib.sha256(text).digest())


def compact(members):
    # Every value here is ASCII without characters the writer escapes.
    return json.dumps(dict(members), separators=(",", ":"), ensure_ascii=True)


def cleanup_request(step):
    return compact([
        ("version", 1),
        ("type", "mobile_detach_cleanup_v1"),
        ("session_id", SESSION),
        ("control_epoch", b64u(EPOCH)),
        ("cleanup_version", 1),
        ("detach_attempt", b64u(ATTEMPT)),
        ("target_digest", b64u(DIGEST)),
        ("step", step),
        ("idempotency_key", key(step)),
    ])


def answer(sequence, action, ok, state, committed, generation, ref="", code="",
           direct="", local_access=None):
    members = [
        ("version", 1),
        ("type", "mobile_detach_control_result_v1"),
        ("session_id", SESSION),
        ("control_epoch", b64u(EPOCH)),
        ("sequence", sequence),
        ("action", action),
        ("ok", ok),
        ("state", state),
        ("committed", committed),
        ("gate_generation", generation),
    ]
    if ref:
        members.append(("confirmation_ref", ref))
    if code:
        members.append(("code", code))
    if direct:
        members.append(("direct_session_id", direct))
    if local_access is not None:
        members.append(("local_access", local_access))
    return compact(members)


def main():
    print("control_epoch\t" + b64u(EPOCH))
    for step in STEPS:
        print("key_" + step + "\t" + key(step))
    for step in STEPS:
        print("request_" + step + "\t" + cleanup_request(step))
    print("answer_prepared\t" + answer(18446744073709551615, "prepare", True, "PREPARED", False,
                                        3, ref=b64u(bytes([0x42]) * 32)))
    print("answer_handover\t" + answer(7, "handover_media", True, "OPEN", False, 0,
                                        code="HANDOVER_MEDIA_APPROVED", direct="direct-1",
                                        local_access={"agent": True, "media": "interactive",
                                                      "connection_label": "Desk 1"}))


main()
