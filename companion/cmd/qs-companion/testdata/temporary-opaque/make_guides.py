#!/usr/bin/python3
# Writes the agent guide goldens from the guide's fixed lines, with Python's
# own JSON encoder for the route descriptor. Run from this directory.
import json

CATALOG = "CATALOG_BASE/"
M = dict(relay="relay.example:443", computer="012345678",
         endpoint="00112233445566778899aabbccddeeff",
         session="temporary-companion-ffeeddccbbaa99887766554433221100",
         handle="a1" * 32, expires="2027-01-02T03:04:05.06Z",
         password="0f" * 24, lankey="5a" * 32, discovery="192.0.2.7:40123")

def descriptor(mode):
    d = {"version": 1, "profile": "companion_e2ee_v1", "endpoint_type": "companion",
         "endpoint_id": M["endpoint"], "computer_id": M["computer"],
         "session_id": M["session"], "relay_address": M["relay"],
         "route_handle": M["handle"], "route_mode": "automatic" if mode == "auto" else "lan",
         "expires_at": M["expires"], "grant_version": 1, "password_generation": 1,
         "credential_kind": "temporary"}
    return json.dumps(d, separators=(",", ":"), ensure_ascii=False)

def forms(u, w):
    return ["macOS/Linux: " + u, "Windows PowerShell: " + w]

def guide(mode):
    if mode == "relay":
        args = "--relay %s --endpoint-type companion --computer-id %s" % (M["relay"], M["computer"])
    else:
        args = ("--descriptor-file ./companion-connection.json --lan-discovery " + M["discovery"] +
                " --lan-auth-file ./lan-authentication")
        if mode == "auto":
            args += " --lan-fallback-relay"
    L = ["QS_AGENT_HAPPY_PATH_V1 / STANDALONE TEMPORARY OPAQUE COMPANION",
         "Goal: connect to this running Companion without DA Roroza and run shell commands through its normal Companion API catalog. Keep process A open for the whole maintenance session; do not reconnect for each call.",
         "Timing points: T0=start, T1=package ready, T2=connected, T3=discovery verified, T4=shell result, T5=session_end confirmed, T6=process exit and cleanup.",
         "",
         "1. Detect the OS and CPU and take exactly one artifact from the QS Link download catalog " + CATALOG + "catalog.json: macos-universal for macOS on Intel or Apple Silicon, windows-amd64 for Windows x64, windows-arm64 for Windows ARM64, linux-amd64 for Linux x86-64, linux-arm64 for Linux ARM64. Verify its file name, byte count and SHA-256 against catalog.json and extract it into a new private directory QS_RUN; run every command below inside QS_RUN. In production also require the documented Hollin & Tennimore GmbH platform signature.",
         ""]
    if mode != "relay":
        L += ["Write the two values below as owner-only UTF-8 files in QS_RUN without printing them: byte for byte, with no byte order mark and no trailing line end. Before any network request check that lan-authentication is exactly 64 bytes; a different length is a local error: stop there."]
        L += forms('test "$(wc -c <./lan-authentication)" -eq 64',
                   "if((Get-Item -LiteralPath .\\lan-authentication).Length -ne 64){throw 'LAN key serialization rejected'}")
        L += ["companion-connection.json:", descriptor(mode), "lan-authentication:", M["lankey"],
              "The LAN key authenticates only the short-lived route descriptor; OPAQUE separately authenticates the Companion. Relay fallback is never used after an identity, integrity or downgrade error."]
    L += ['2. Start process A with writable standard input and wait for the exact text "input hidden"; check that no password echo came before it, then send the password and one newline on standard input, never in arguments, environment, address, log or response.']
    L += forms("./VererodEdidoZizu connect %s --password-stdin" % args,
               ".\\VererodEdidoZizu.exe connect %s --password-stdin" % args)
    L += ["Password for this one temporary session: %s" % M["password"], ""]
    L += ["3. When process A reports state=connected, run discovery in a separate process:"]
    L += forms("./VererodEdidoZizu discover >./discovery.json", ".\\VererodEdidoZizu.exe discover >.\\discovery.json")
    L += ["Check that endpoint.type is companion and that the fast-start operations include companion_exec_run and session_end; catalog_list and catalog_get give further operations.", ""]
    L += ["4. Run each requested shell command once, with a new request id and idempotency key and a deadline at least 60 s ahead, by piping this request into the call command:",
          '{"request_id":"shell-UNIQUE","idempotency_key":"shell-UNIQUE","deadline":"FUTURE_RFC3339_UTC","operation":"companion_exec_run","arguments":{"mode":"shell","command":"echo QS_FRESH_AGENT_SHELL_OK","timeout_ms":30000,"stdout":{"inline_max_bytes":65536,"overflow":"truncate"}}}']
    L += forms("./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call")
    L += ["Success needs HTTP success, state completed, the same request id and the command's result. On state accepted use operation_wait or operation_status; never resubmit an outcome-unknown mutating call with a new key.", ""]
    L += ["5. Keep process A open for follow-up calls. At the very end call session_end once, in the same call form, with this request:",
          '{"request_id":"end-UNIQUE","idempotency_key":"end-UNIQUE","deadline":"FUTURE_RFC3339_UTC","operation":"session_end","arguments":{"reason":"maintenance complete"}}']
    L += forms("./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call")
    L += ["Success needs state completed, the same request id and ended=true. Process A then exits by itself and removes its private IPC endpoint; send a signal only after a bounded 10 s wait. Then delete only QS_RUN."]
    return "\n".join(L) + "\n"

for mode in ("relay", "lan", "auto"):
    with open("guide-%s.txt" % mode, "w", newline="\n") as f:
        f.write(guide(mode))
