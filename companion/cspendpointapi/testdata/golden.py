#!/usr/bin/env python3
"""Writes the golden responses of the endpoint catalog operations from the
documented member order and value forms, independently of the C++ writer.

Values that depend on the vault's catalog or on random bytes stay as
{{name}} placeholders, which the tests fill in: catalog_digest, event_digest,
token, epoch (and low, high for the snapshot-required page).

Run from this folder: python3 golden.py
"""
import base64
import json


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def dump(members):
    # Compact, members in the given order; the writer's escapes for < > &.
    text = json.dumps(members, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


ATTACHMENT = b64(b"\x01" * 32)
BOOT = b64(b"\x02" * 16)
TIME = "2026-01-02T03:04:05Z"  # Unix ms 1767323045000
EVIDENCE = {"kind": "endpoint_catalog", "observed_at": TIME}
FIRST_DELTA = {"state_revision": 1, "observed_at": TIME, "endpoint": "companion", "route": "direct"}
LATER_DELTA = {"state_revision": 1, "observed_at": TIME}


def envelope(request_id, result, delta):
    return {"request_id": request_id, "state": "completed", "result": result,
            "evidence": EVIDENCE, "context_delta": delta}


def entry(endpoint, state, reason):
    return {"endpoint": endpoint, "state": state, "reason": reason}


snapshot = {
    "attachment_id": ATTACHMENT, "boot_generation": BOOT, "high_watermark": 3,
    "catalog_version": 3, "catalog_digest": "{{catalog_digest}}",
    "entries": [entry("agent", "degraded", "user_put_away"),
                entry("desktop", "available", "transport_restored"),
                entry("mobile", "detached", "revoked")],
    "confirmation_challenge": "{{token}}", "confirmation_epoch": "{{epoch}}",
    "confirmation_sequence": 1,
}
event = {
    "event_version": 1, "event": "endpoint_availability_changed",
    "attachment_id": ATTACHMENT, "boot_generation": BOOT, "event_sequence": 3,
    "endpoint": "agent", "state": "degraded", "reason": "user_put_away",
    "previous_catalog_version": 2, "catalog_version": 3,
    "catalog_digest": "{{catalog_digest}}", "event_digest": "{{event_digest}}",
    "emitted_at_unix_ms": 1767323045000,
}
poll = {
    "events": [event], "retained_low_watermark": 1, "current_high_watermark": 3,
    "current_catalog_version": 3, "current_catalog_digest": "{{catalog_digest}}",
    "snapshot_required": False, "confirmation_challenge": "{{token}}",
    "confirmation_epoch": "{{epoch}}", "confirmation_sequence": 1,
}
confirm = {
    "catalog_version": 1, "catalog_digest": "{{catalog_digest}}", "channel_generation": 4,
    "confirmation_epoch": "{{epoch}}", "confirmation_sequence": 1, "mobile_detach_ready": True,
}
ack = {"confirmation_epoch": "{{epoch}}", "acknowledged_confirmation_sequence": 1}

files = {
    "snapshot.json": dump(envelope("req-1", snapshot, FIRST_DELTA)),
    "poll.json": dump(envelope("req-1", poll, FIRST_DELTA)),
    "confirm.json": dump(envelope("req-3", confirm, LATER_DELTA)),
    "ack.json": dump(envelope("req-4", ack, LATER_DELTA)),
    # The result alone; its integers are placeholders too.
    "poll_snapshot_required.json": dump({
        "events": [], "retained_low_watermark": "{{low}}", "current_high_watermark": "{{high}}",
        "current_catalog_version": "{{high}}", "current_catalog_digest": "{{catalog_digest}}",
        "snapshot_required": True,
    }).replace('"{{low}}"', "{{low}}").replace('"{{high}}"', "{{high}}"),
}
for name, text in files.items():
    with open(name, "w") as f:
        f.write(text)
