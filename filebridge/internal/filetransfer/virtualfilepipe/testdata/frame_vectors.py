#!/usr/bin/python3
"""Known answers for the helper pipe's byte layout, written from the protocol's
text with the struct module alone: little-endian, a 12-byte header (magic
"QSF1", kind, three zero bytes, 32-bit length), the offer's 16-bit count and
38-byte entry records followed by the UTF-8 name.

Prints one line per case: "name hex <bytes>" for small cases and
"name sha256 <length> <digest>" for large ones. The output is checked in as
frame_vectors.txt.
"""
import hashlib
import struct


def frame(kind, payload):
    return b"QSF1" + struct.pack("<B3xI", kind, len(payload)) + payload


def entry(name, size, attributes, created, accessed, modified):
    raw = name.encode("utf-8")
    return struct.pack("<HQIQQQ", len(raw), size, attributes, created, accessed, modified) + raw


def offer(entries):
    return struct.pack("<H", len(entries)) + b"".join(entry(*e) for e in entries)


def pattern(n):
    return bytes(i % 251 for i in range(n))


def small(name, data):
    print(name, "hex", data.hex())


def large(name, data):
    print(name, "sha256", len(data), hashlib.sha256(data).hexdigest())


small("frame_reply_empty", frame(3, b""))
small("frame_cancel_empty", frame(5, b""))
small("frame_read_failed", frame(4, "Lesefehler ü".encode("utf-8")))
large("frame_max_payload", frame(3, pattern(1048576)))
small("offer_two", offer([
    ("Docs", 0, 0x10, 133000000000000000, 0, 133000000001234567),
    ("Docs\\r\u00e9sum\u00e9.txt", 1234567890123, 0x80 | 0, 1, 2, 0xFFFFFFFFFFFFFFFF),
]))
large("offer_1000", offer([("f%04d.bin" % i, i * 1000, 0x80, i, i + 1, i + 2) for i in range(1000)]))
large("offer_name_4096", offer([("\u00e9" * 2048, 5, 0x3, 0, 0, 0)]))
small("read_request", struct.pack("<IQI", 7, 0x0102030405060708, 65536))
