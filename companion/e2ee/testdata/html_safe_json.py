# What the companion's JSON writer emits, for the vector scripts beside this
# file: Python's json module in compact form plus the writer's HTML-safe
# replacements, and unpadded base64url.
import base64
import json


def dumps(obj):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(a, b)
    return text.encode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
