#!/usr/bin/env python3
"""Writes the display profile test fixtures: small RGBA PNG files, one valid
company-context answer with its expected fields, and the request body for a
fixed identifier and context. Run from this directory; the output is checked
in and the tests only read it."""
import base64
import json
import struct
import zlib


def png(width, height, pixel):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter: none
        for x in range(width):
            raw.extend(pixel(x, y))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    return data, bytes(raw[i] for y in range(height) for i in range(y * (width * 4 + 1) + 1, (y + 1) * (width * 4 + 1)))


def gradient(x, y):
    return bytes([(x * 7) & 0xFF, (y * 5) & 0xFF, (x * y) & 0xFF, 0xFF - ((x + y) & 0x7F)])


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


files = {}
for name, (w, h) in {"png_128x128.png": (128, 128), "png_129x1.png": (129, 1), "png_64x64.png": (64, 64),
                     "png_32x32.png": (32, 32), "png_2x3.png": (2, 3)}.items():
    data, pixels = png(w, h, gradient)
    files[name] = (data, pixels)
    with open(name, "wb") as f:
        f.write(data)



def padded_to(data, total):
    """`data` with a tEXt chunk after IHDR that brings it to `total` bytes."""
    text_len = total - len(data) - 12
    body = b"tEXt" + b"pad\0" + b"x" * (text_len - 4)
    chunk = struct.pack(">I", text_len) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return data[:33] + chunk + data[33:]


for total in (65536, 65537):
    with open(f"png_128x128_{total}.png", "wb") as f:
        f.write(padded_to(files["png_128x128.png"][0], total))

avatar, avatar_pixels = files["png_2x3.png"]
logo, _ = files["png_32x32.png"]

selection = {
    "request_id": "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93",
    "principal_id": "5b0c1e4a-user",
    "instance_jkt": "n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg",
    "kind": "company",
    "id": "1a2b3c4d-0000-4000-8000-00000000000a",
    "label": "Bl\u00e5b\u00e6r Service GmbH",
}
answer = {
    "version": 2,
    "request_id": selection["request_id"],
    "principal_id": selection["principal_id"],
    "instance_jkt": selection["instance_jkt"],
    "context": {"kind": selection["kind"], "id": selection["id"]},
    "display": {
        "name": "J\u00f6rg \u00c5str\u00f6m",
        "company_name": selection["label"],
        "contact_email": "joerg@example.com",
        "phone": "+49 30 1234567",
        "show_contact": True,
        "export_contact": True,
        "email_confirmed": False,
    },
    "avatar": {"media_type": "image/png", "width": 2, "height": 3, "data_base64url": b64url(avatar)},
    "company_logo": {"media_type": "image/png", "width": 32, "height": 32, "data_base64url": b64url(logo)},
    "sampled_at_s": 1766102400,
    "identity_verified_at_s": 1700000000,
}
with open("profile_company.json", "w", encoding="utf-8") as f:
    json.dump(answer, f, ensure_ascii=False, indent=1)

# "key value" lines; texts with spaces are written as JSON strings.
with open("profile_company.txt", "w", encoding="utf-8") as f:
    for k, v in selection.items():
        f.write(f"selection.{k} {json.dumps(v, ensure_ascii=False)}\n")
    for k, v in answer["display"].items():
        f.write(f"display.{k} {json.dumps(v, ensure_ascii=False)}\n")
    f.write(f"sampled_at_ms {answer['sampled_at_s'] * 1000}\n")
    f.write(f"identity_verified_at_ms {answer['identity_verified_at_s'] * 1000}\n")
    f.write(f"avatar_rgba {avatar_pixels.hex()}\n")

body = json.dumps({"version": 2, "request_id": selection["request_id"],
                   "context": {"kind": selection["kind"], "id": selection["id"]}}, separators=(",", ":"))
with open("request_body.txt", "w") as f:
    f.write(body)
