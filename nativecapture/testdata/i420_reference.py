#!/usr/bin/env python3
"""Independent BGRA to I420 conversion (integer BT.709, limited range), written
from the stream's rules, for the conversion's known answers.

Input file: one picture per line, "name width height bgra-hex".
Output: one line per picture, "name i420-hex" (Y plane, U plane, V plane).

usage: i420_reference.py INPUT
"""
import sys


def convert(width, height, bgra):
    def pixel(x, y):
        at = 4 * (y * width + x)
        return bgra[at + 2], bgra[at + 1], bgra[at]  # red, green, blue

    luma = bytearray(width * height)
    for y in range(height):
        for x in range(width):
            r, g, b = pixel(x, y)
            # Python's >> on ints is the floor of the division: the rule's shift.
            luma[y * width + x] = ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16
    cb = bytearray((width // 2) * (height // 2))
    cr = bytearray(len(cb))
    for i in range(height // 2):
        for j in range(width // 2):
            block = [pixel(2 * j + dx, 2 * i + dy) for dy in (0, 1) for dx in (0, 1)]
            r, g, b = ((sum(p[c] for p in block) + 2) >> 2 for c in range(3))
            u = ((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128
            v = ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128
            assert 0 <= u <= 255 and 0 <= v <= 255
            cb[i * (width // 2) + j] = u
            cr[i * (width // 2) + j] = v
    return bytes(luma + cb + cr)


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            name, width, height, data = line.split()
            width, height = int(width), int(height)
            bgra = bytes.fromhex(data)
            assert len(bgra) == 4 * width * height
            print(name, convert(width, height, bgra).hex())


main()
