#!/usr/bin/python3
"""Prints the case table of base/json_string_test.cpp: for each input, the
JSON string base::AppendJSONString must write, worked out here from the rules
in base/json_string.h and checked against Python's json module.

Run from this directory: ./make_cases.py
and paste its output as the table's rows.
"""
import codecs
import json

# A byte that does not begin a well-formed sequence becomes one U+FFFD, and
# decoding resumes at the next byte.
codecs.register_error("one_byte", lambda e: ("\ufffd", e.start + 1))

SHORT = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
MARKUP = {"<", ">", "&", "\u2028", "\u2029"}


def by_rules(data):
    out = ['"']
    for ch in data.decode("utf-8", errors="one_byte"):
        if ch in SHORT:
            out.append(SHORT[ch])
        elif ord(ch) < 0x20 or ch in MARKUP:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out).encode("utf-8")


def by_json_module(data):
    text = json.dumps(data.decode("utf-8", errors="one_byte"), ensure_ascii=False)
    for ch in sorted(MARKUP):
        text = text.replace(ch, "\\u%04x" % ord(ch))
    return text.encode("utf-8")


CASES = [
    ("empty", b""),
    ("plain ASCII", b"plain ASCII text 0123 ~"),
    ("quote, backslash, solidus", b'q " b \\ s /'),
    ("markup characters", b"<script>a && b</script>"),
    ("line and paragraph separators", "x\u2028y\u2029z".encode()),
    ("neighbours of the separators", "\u2027\u202a\u2018".encode()),
    ("short escapes", b"\b\f\n\r\t"),
    ("other control characters", b"\x00\x01\x0b\x0e\x1b\x1f"),
    ("DEL stays", b"a\x7fb"),
    ("two-byte characters", "caf\u00e9 \u00fc\u00df \u0080\u07ff".encode()),
    ("three-byte characters", "\u0800 \u20ac \u4e2d \ufeff \ufffd \uffff".encode()),
    ("four-byte characters", "\U00010000 \U0001F600 \U0010FFFF".encode()),
    ("lone continuation byte", b"a\x80b"),
    ("run of continuation bytes", b"\x80\xbf"),
    ("truncated two-byte sequence at the end", b"ok\xc3"),
    ("truncated three-byte sequence before ASCII", b"\xe2\x82a"),
    ("truncated four-byte sequence", b"\xf0\x9f\x98"),
    ("truncated separator", b"\xe2\x80"),
    ("overlong two-byte form", b"\xc0\xaf"),
    ("overlong two-byte form of DEL", b"\xc1\xbf"),
    ("overlong three-byte form", b"\xe0\x80\xaf"),
    ("overlong four-byte form", b"\xf0\x80\x80\xaf"),
    ("high surrogate", b"\xed\xa0\x80"),
    ("low surrogate", b"\xed\xbf\xbf"),
    ("above U+10FFFF", b"\xf4\x90\x80\x80"),
    ("lead byte past F4", b"\xf5\x80\x80\x80"),
    ("bytes that never occur", b"\xfe\xff"),
    ("invalid bytes inside a plain run", b"ab\xffcd<e\xc3\xa9f\x80"),
    ("valid character after a bad lead", b"\xe2\xe2\x80\xa8"),
]


def literal(data):
    """A C++ string literal of the bytes; printable ASCII as itself."""
    parts, hex_before = ['"'], False
    for b in data:
        ch = chr(b)
        if 0x20 <= b < 0x7f and ch not in '"\\':
            if hex_before and ch in "0123456789abcdefABCDEF":
                parts.append('" "')
            parts.append(ch)
            hex_before = False
        else:
            parts.append({0x22: '\\"', 0x5c: "\\\\"}.get(b, "\\x%02x" % b))
            hex_before = b not in (0x22, 0x5c)
    parts.append('"sv')
    return "".join(parts)


for name, data in CASES:
    want = by_rules(data)
    assert want == by_json_module(data), name
    print('    {"%s", %s, %s},' % (name, literal(data), literal(want)))
