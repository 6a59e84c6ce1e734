#!/usr/bin/env python3
"""Writes the card images of the local access tests (built from the PNG
specification with zlib and struct only) and prints known answers computed
from the design's text, independently of the C++ code:

  label.<n>.digest / label.<n>.label   connection labels: SHA-256 over
      "telvora/local-connection-label/v1", 0x00 and the digest, RFC 4648
      base32 without padding, five characters, "-", five characters
  request.json                         the compact request written for the
      request described below: members in the request table's order, absent
      optional members left out, "<", ">", "&", U+2028, U+2029 escaped
  card.json                            the same for a card with both images

Run from this directory:  python3 make_fixtures.py > vectors.txt
"""
import base64
import hashlib
import json
import random
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, rows, extra=b"", level=9):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return SIGNATURE + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b"")


def solid(width, height):
    return [bytes([10, 20, 30, 255]) * width for _ in range(height)]


def noisy(width, height, seed):
    rnd = random.Random(seed)
    return [bytes(rnd.randrange(256) for _ in range(width * 4)) for _ in range(height)]


def padded(total):
    """A valid 128 x 128 PNG of exactly `total` bytes: stored noise and a tEXt chunk."""
    base = png(128, 128, noisy(128, 128, 7), level=0)
    text = b"pad\x00"
    filler = total - len(base) - 12 - len(text)
    assert filler >= 0
    image = png(128, 128, noisy(128, 128, 7), extra=chunk(b"tEXt", text + b"x" * filler), level=0)
    assert len(image) == total
    return image


files = {
    "avatar_8x8.png": png(8, 8, solid(8, 8)),
    "logo_128x128.png": png(128, 128, solid(128, 128)),
    "wide_129x1.png": png(129, 1, solid(129, 1)),
    "image_71680.png": padded(71680),
    "image_71681.png": padded(71681),
}
files["truncated.png"] = files["avatar_8x8.png"][:-20]
for name, data in files.items():
    with open(name, "wb") as f:
        f.write(data)

digests = [bytes(range(32)), b"\xff" * 32, b"\x01" + b"\x00" * 31]
for n, digest in enumerate(digests):
    h = hashlib.sha256(b"telvora/local-connection-label/v1" + b"\x00" + digest).digest()
    text = base64.b32encode(h).decode().rstrip("=")
    print(f"label.{n}.digest={digest.hex()}")
    print(f"label.{n}.label={text[:5]}-{text[5:10]}")


def compact(value):
    out = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    # Outside strings JSON has none of these characters.
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


avatar = base64.b64encode(files["avatar_8x8.png"]).decode()
logo = base64.b64encode(files["logo_128x128.png"]).decode()
card = {
    "name": "Ada <Admin> & Co\u00e9",
    "company": "Quorvel GmbH",
    "contact_email": "ada@example.test",
    "phone": "+49 30 1234",
    "email_confirmed": True,
    "issued_at": "2026-01-02T03:04:05.123Z",
    "valid_until": "2026-01-09T03:04:05Z",
    "avatar_png": avatar,
    "company_logo_png": logo,
    "identity_verified_at": "2025-12-31T23:59:59Z",
}
print("card.json=" + compact(card))

# The action's arguments as the caller holds them: raw text with white space
# and a "<" in a string, written compacted.
request = {
    "request_id": "0123456789abcdef0123456789abcdef",
    "mode": "action",
    "language": "en",
    "connection_label": "ABCDE-23456",
    "access_expiry": "2026-02-03T04:05:06.7Z",
    "maximum_access_ms": 28800000,
    "decision_window": {"anchor_ns": 5000000000, "duration_ns": 60000000000},
    "other_connections": 2,
    "action": {"operation": "companion_exec_run",
               "arguments": {"mode": "shell", "command": "echo <a> & b \u2028"},
               "individual": True},
    "card": card,
}
print("request.json=" + compact(request))
