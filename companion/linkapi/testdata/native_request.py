#!/usr/bin/env python3
"""Known answers for the native request, written from the request's layout
alone: header members in order (version, profile, session_id, request_id,
category, deadline_unix_ms, type, companion_message), the companion message
(version, session_id, message_id, sequence, type, payload) and the payload
(operation, arguments, then idempotency_key and expected_target_binding when
set). Strings escape <, >, &, U+2028 and U+2029; no white space.

The native arguments are the translation of the canonical exec.run arguments:
timeout_ms becomes timeout_seconds (divided by 1000), environment moves to
env, the stdout policy becomes output_overflow / output_limit, stdout goes.
Each rewrite removes the old member and adds the new one at the end.

Identifiers are "r-" / "m-" and the unpadded base64url of 18 bytes.
Output: one line per vector, "name request-bytes".
"""
import base64
import json


def dumps(v):
    s = json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s


def rid(prefix, data):
    return prefix + base64.urlsafe_b64encode(data).decode().rstrip("=")


def translate_exec_run(args):
    args = dict(args)
    if isinstance(args.get("timeout_ms"), (int, float)):
        v = args.pop("timeout_ms")
        args["timeout_seconds"] = v / 1000
    if "environment" in args:
        args["env"] = args.pop("environment")
    if "stdout" in args:
        pol = args["stdout"]
        if "overflow" in pol:
            args["output_overflow"] = pol["overflow"]
        if "inline_max_bytes" in pol:
            args["output_limit"] = pol["inline_max_bytes"]
        if "artifact_max_bytes" in pol:
            args["output_artifact_max_bytes"] = pol["artifact_max_bytes"]
        del args["stdout"]
    return args


def request(session, request_id, category, deadline_ns, message_id, sequence,
            operation, arguments, idem="", binding=""):
    payload = {"operation": operation, "arguments": arguments}
    if idem:
        payload["idempotency_key"] = idem
    if binding:
        payload["expected_target_binding"] = binding
    message = {"version": 1, "session_id": session, "message_id": message_id,
               "sequence": sequence, "type": "request", "payload": payload}
    top = {"version": 1, "profile": "companion_e2ee_v1", "session_id": session,
           "request_id": request_id, "category": category,
           "deadline_unix_ms": deadline_ns // 1_000_000, "type": "request",
           "companion_message": message}
    return dumps(top)


r = rid("r-", bytes(range(18)))
m = rid("m-", bytes(range(0x20, 0x32)))
canonical = {"command": "ls", "timeout_ms": 1500, "environment": {"A": "<b>&"},
             "stdout": {"overflow": "artifact", "inline_max_bytes": 4096}}
print("ids", r, m)
print("exec_run", request("s-1", r, "exec", 1767323045123456789, m, 1048577,
                          "exec.run", translate_exec_run(canonical)))
print("hybrid", request("s-1", r, "desktop", 1767323045999999999, m, 7,
                        "desktop.artifact_read", {"artifact_ref": "companion:abc"},
                        "idem-1", "binding-1"))
