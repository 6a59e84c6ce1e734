#!/usr/bin/python3
"""Reference for the JSON writer, from Python's own json module.

  json_writer_vectors.py > json_writer_vectors.txt

Each "string" line is the input bytes and the expected JSON string, both hex.
The expected text is json.dumps(..., ensure_ascii=False, separators=(",", ":"))
with "<", ">", "&", U+2028 and U+2029 then replaced by their \\u escapes. Input
that is not UTF-8 is decoded one byte at a time: a byte that does not begin a
well-formed sequence becomes U+FFFD and decoding resumes at the next byte.
The "object" line is a whole document written in insertion order.
"""
import codecs
import json

codecs.register_error("one_byte", lambda e: ("\ufffd", e.start + 1))

REPLACEMENTS = [("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                ("\u2028", "\\u2028"), ("\u2029", "\\u2029")]


def encode(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in REPLACEMENTS:
        text = text.replace(raw, escaped)
    return text.encode("utf-8")


CASES = [
    b"",
    b"plain ASCII text 0123",
    bytes(range(0x00, 0x20)),
    b"\x7f",
    b'quote " backslash \\ slash /',
    b"<script>&amp;</script>",
    "line\u2028para\u2029end".encode(),
    "\u2027\u202a".encode(),
    "caf\u00e9 \u00fc\u00df \u20ac \u4e2d\u6587".encode(),
    "\U0001F600 astral \U0010FFFF \U00010000".encode(),
    "\u0080\u009f\u00a0\ufeff\ufffd".encode(),
    b"\x80",
    b"a\xffb",
    b"\xc0\x80",
    b"\xc1\xbf",
    b"\xe0\x80\x80",
    b"\xed\xa0\x80",
    b"\xed\xbf\xbf",
    b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80",
    b"\xe2\x82",
    b"\xe2\x82a",
    b"\xf0\x9f\x98",
    b"\xf0\x9f\x98\x80\xf0",
    b"ok\xc3",
    b"\xe2\x80\xa8\xe2\x80",
]

for case in CASES:
    text = case.decode("utf-8", errors="one_byte")
    print("string", case.hex() or "-", encode(text).hex())

document = {
    "kind": "offer",
    "seq": 18446744073709551615,
    "neg": -9223372036854775808,
    "zero": 0,
    "ok": True,
    "no": False,
    "none": None,
    "names": ["a<b", "\u2028", ""],
    "inner": {"x": 1, "y": {"z": []}},
    "empty_array": [],
    "empty_object": {},
    "\u00e9&": "last",
}
print("object", encode(document).hex())
