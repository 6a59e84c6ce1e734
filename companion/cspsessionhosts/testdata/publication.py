#!/usr/bin/env python3
"""Known answer for the curl publication's copy text.

The publication's members in order (version, profile, route_mode,
endpoint_host, spki_pin, expires_at, fallback_before_request_only,
candidates, descriptor), compact JSON; expires_at as RFC 3339 UTC with the
fractional seconds of the instant, trailing zeros left out. A candidate is
(transport, "https://" + H + ":" + P, H + ":" + P + ":" + A), where A is the
route's address and P its port; the LAN address of an IPv6 host is
"[" + host + "]:" + port. The descriptor's members are those of the curl
descriptor JSON, in order.

Writes the JSON text (one line) to standard output.
"""
import base64
import datetime
import hashlib
import json


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def rfc3339(ms):
    t = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    frac = ms % 1000
    if frac:
        text += ("." + "%03d" % frac).rstrip("0")
    return text + "Z"


def candidate(transport, host, address):
    port = address.rsplit(":", 1)[1]
    return {"transport": transport, "url": "https://" + host + ":" + port,
            "connect_to": host + ":" + port + ":" + address}


CAPS = ["companion.desktop.capture", "companion.desktop.configure", "companion.desktop.ocr",
        "companion.desktop.read", "companion.exec", "companion.files.read",
        "companion.files.write", "companion.input.keyboard", "companion.input.pointer",
        "companion.observe.act", "companion.privilege.control", "companion.privilege.exec",
        "companion.privilege.read", "companion.process.control", "companion.process.read",
        "companion.system.read", "companion.transfer", "endpoint.catalog.confirm",
        "endpoint.catalog.read"]

route = "ab" * 32
host = route + ".relay.invalid"
pin = "sha256//" + base64.b64encode(hashlib.sha256(b"spki").digest()).decode()
expires_ms = 1750003600120
lan = "[fd00::20]:43123"

publication = {
    "version": 1,
    "profile": "raw_tls_pinned_v1",
    "route_mode": "auto",
    "endpoint_host": host,
    "spki_pin": pin,
    "expires_at": rfc3339(expires_ms),
    "fallback_before_request_only": True,
    "candidates": [candidate("lan", host, lan), candidate("relay", host, "relay.example:443")],
    "descriptor": {
        "version": 1,
        "profile": "raw_tls_pinned_v1",
        "secret": b64url(bytes(range(1, 33))),
        "attachment_id": b64url(bytes(range(0x21, 0x41))),
        "identity_kind": "descriptor_bearer",
        "endpoint_id": "companion:123456789",
        "spki_pin": pin,
        "audience": "quorvel-stack-companion",
        "route": route,
        "requested_capabilities": CAPS,
        "capability_ceiling": CAPS,
        "issued_at_ms": 1750003000000,
        "redeem_by_ms": 1750003300000,
        "absolute_expires_at_ms": expires_ms,
        "boot_generation": b64url(bytes(range(0x40, 0x50))),
    },
}
print(json.dumps(publication, separators=(",", ":")))
