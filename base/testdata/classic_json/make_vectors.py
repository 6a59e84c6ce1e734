#!/usr/bin/python3
"""Writes vectors.txt: documents and how the classic JSON writer must re-write
them, computed with Python's json module as the independent reference.

Rules applied on top of json.dumps(sort_keys=True, separators=(",", ":"),
ensure_ascii=False):
  - every number is a double (json.loads with parse_int=float);
  - a double is written with the digits of repr() (the shortest that read
    back), as plain decimals when 1e-6 <= |x| < 1e21, else as mantissa, "e",
    sign and exponent without leading zeros;
  - "<", ">", "&", U+2028 and U+2029 are written as \\u003c, \\u003e,
    \\u0026, \\u2028 and \\u2029.
Each line is the input and the expected output, both hex, separated by a tab.
Run from this directory: ./make_vectors.py > vectors.txt
"""
import decimal
import json
import sys

INPUTS = [
    '{}',
    '{"b":1,"a":2}',
    '{"a":1,"a":2}',
    '{"z":{"y":[1,{"d":true,"c":null}],"x":"s"},"a":[]}',
    '{"n":[10,1.0,1.5,1e21,1e20,-0.5,123456789012345678,1152921504606846976]}',
    '{"n":[0.000001,0.0000001,1e-7,2.5e-8,1.7976931348623157e308,5e-324,0.1,100,3.14159]}',
    '{"s":"<tag> & \\u2028 \\u2029 \\" \\\\ / \\b\\f\\n\\r\\t \\u0001 \\u001f \\u007f"}',
    '{"s":"caf\\u00e9 \\ud83d\\ude00 \u00fc\u20ac"}',
    '{"\u00e9":1,"e":2,"E":3,"\u00c9":4,"&":5}',
    '  {"a" : [ 1 , 2 ] , "b" : { } }  \n',
    '{"deep":[[[[{"k":[{"j":"v"}]}]]]],"rep":{"x":1,"x":{"y":2}}}',
]


def number(x):
    d = decimal.Decimal(repr(x))
    if x == 0:
        return "-0" if repr(x).startswith("-") else "0"
    if 1e-6 <= abs(x) < 1e21:
        text = format(d, "f")
        if "." in text:
            text = text.rstrip("0").rstrip(".")
        return text
    sign, digits, exp = d.normalize().as_tuple()
    mantissa = "".join(str(g) for g in digits)
    exponent = exp + len(digits) - 1
    if len(mantissa) > 1:
        mantissa = mantissa[0] + "." + mantissa[1:]
    return ("-" if sign else "") + mantissa + "e" + ("-" if exponent < 0 else "+") + str(abs(exponent))


def encode(v):
    if isinstance(v, float):
        return number(v)
    if isinstance(v, dict):
        return "{" + ",".join(encode(k) + ":" + encode(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(encode(x) for x in v) + "]"
    text = json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text


def main():
    for text in INPUTS:
        value = json.loads(text, parse_int=float)
        out = encode(value)
        sys.stdout.write(text.encode().hex() + "\t" + out.encode().hex() + "\n")


if __name__ == "__main__":
    main()
