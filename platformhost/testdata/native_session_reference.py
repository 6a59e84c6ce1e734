#!/usr/bin/python3
"""The native session file a non-Mobile descriptor must give, computed with
Python's json module from the rules alone:

  native_session_reference.py DESCRIPTOR WORKSPACE ENDPOINT TOKEN OUT

reads DESCRIPTOR (repeated names: the last wins; every number a double),
sets "workspace" to WORKSPACE and "platform_host" to {"endpoint", "token"},
and writes to OUT: members sorted by name at every level, no white space,
json.dumps(ensure_ascii=False) strings with "<", ">", "&", U+2028 and U+2029
as \\u003c, \\u003e, \\u0026, \\u2028 and \\u2029, doubles in the digits of
repr() (the shortest that read back), plain decimals when
1e-6 <= |x| < 1e21 (so whole doubles below 1e21 are integers), else
mantissa "e" sign exponent.
"""
import decimal
import json
import sys


def number(x):
    if x == 0:
        return "-0" if repr(x).startswith("-") else "0"
    d = decimal.Decimal(repr(x))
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
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, float):
        return number(v)
    if isinstance(v, dict):
        return "{" + ",".join(encode(k) + ":" + encode(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(encode(x) for x in v) + "]"
    text = json.dumps(v, ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text


def main():
    descriptor, workspace, endpoint, token, out = sys.argv[1:6]
    with open(descriptor, encoding="utf-8") as f:
        session = json.loads(f.read(), parse_int=float)
    session["workspace"] = workspace
    session["platform_host"] = {"endpoint": endpoint, "token": token}
    with open(out, "w", encoding="utf-8") as f:
        f.write(encode(session))


if __name__ == "__main__":
    main()
