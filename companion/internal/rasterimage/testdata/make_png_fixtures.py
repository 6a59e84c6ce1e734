#!/usr/bin/env python3
"""Writes the PNG fixtures of the picture decoder and the presentation tests,
built from the PNG specification with zlib and struct only, and prints the
expected decoded RGBA (8-bit, not premultiplied) of each decodable one as
"name.width", "name.height" and "name.rgba_sha256" lines.

Run from this directory:  python3 make_png_fixtures.py > png_fixtures.txt
"""
import hashlib
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, crc=None):
    if crc is None:
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png(width, height, depth, colour, rows, extra=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (SIGNATURE + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


fixtures = {}
expected = {}

# RGBA 8-bit, 64 x 64.
w, h = 64, 64
pixels = [bytes([x * 4, y * 4, (x + y) & 0xFF, 255 - x]) for y in range(h) for x in range(w)]
rows = [b"".join(pixels[y * w:(y + 1) * w]) for y in range(h)]
fixtures["rgba_64x64"] = png(w, h, 8, 6, rows)
expected["rgba_64x64"] = (w, h, b"".join(pixels))

# RGB 8-bit, 64 wide and 63 high: no alpha, so the decoder adds 255.
w, h = 64, 63
rgb = [bytes([x, y, 7]) for y in range(h) for x in range(w)]
fixtures["rgb_64x63"] = png(w, h, 8, 2, [b"".join(rgb[y * w:(y + 1) * w]) for y in range(h)])
expected["rgb_64x63"] = (w, h, b"".join(p + b"\xff" for p in rgb))

# Palette of four colours, 2 bits per pixel, entry 0 fully transparent (tRNS).
w, h = 32, 32
palette = [(10, 20, 30), (200, 0, 0), (0, 200, 0), (0, 0, 200)]
alpha = [0, 255, 255, 128]
index = [[(x + y) % 4 for x in range(w)] for y in range(h)]
packed = []
for y in range(h):
    row = bytearray()
    for x in range(0, w, 4):
        b = 0
        for i in range(4):
            b = (b << 2) | index[y][x + i]
        row.append(b)
    packed.append(bytes(row))
plte = chunk(b"PLTE", b"".join(bytes(c) for c in palette))
trns = chunk(b"tRNS", bytes(alpha))
fixtures["palette_32x32"] = png(w, h, 2, 3, packed, plte + trns)
expected["palette_32x32"] = (w, h, b"".join(bytes(palette[i]) + bytes([alpha[i]])
                                            for y in range(h) for i in index[y]))

# Grey 16-bit, 16 x 16: reduced to its high byte, grey copied to R, G and B.
w, h = 16, 16
grey = [[(x * 4096 + y * 17) & 0xFFFF for x in range(w)] for y in range(h)]
fixtures["grey16_16x16"] = png(w, h, 16, 0, [b"".join(struct.pack(">H", v) for v in row)
                                             for row in grey])
expected["grey16_16x16"] = (w, h, b"".join(bytes([v >> 8] * 3 + [255])
                                           for row in grey for v in row))

# Refused ones.
good = fixtures["rgba_64x64"]
idat_at = good.index(b"IDAT") - 4
idat_len = struct.unpack(">I", good[idat_at:idat_at + 4])[0]
crc_at = idat_at + 8 + idat_len
fixtures["bad_crc"] = good[:crc_at] + bytes([good[crc_at] ^ 1]) + good[crc_at + 1:]
fixtures["truncated"] = good[:crc_at - 10]
fixtures["wide_129x1"] = png(129, 1, 8, 6, [b"\x01\x02\x03\xff" * 129])
# An ancillary chunk (tEXt) whose CRC is wrong: damaged data, though the
# pixels themselves are intact.
fixtures["bad_text_crc"] = (good[:idat_at] + chunk(b"tEXt", b"Comment\x00x", crc=0) +
                            good[idat_at:])

for name, data in fixtures.items():
    with open(name + ".png", "wb") as f:
        f.write(data)
for name, (w, h, rgba) in sorted(expected.items()):
    print(f"{name}.width {w}")
    print(f"{name}.height {h}")
    print(f"{name}.rgba_sha256 {hashlib.sha256(rgba).hexdigest()}")
