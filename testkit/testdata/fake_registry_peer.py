#!/usr/bin/python3
"""An outside client of the fake registry, written from the exchange's text
alone (cbor2 and cryptography, nothing of ours).

  fake_registry_peer.py connect HOST PORT BUNDLE   talk to a running fake
  fake_registry_peer.py spawn PROGRAM              start qs-fake-registry,
                                                   read what it prints, talk
                                                   to it, stop it

Frames one "challenge" request (prefix, 64 lower-case hex digits, LF, 4-byte
big-endian length, the canonical CBOR request), reads the answer to the end
of the stream, and checks the block layout, the envelope, the body and the
Ed25519 signature with the preferred key of the trust bundle. Then sends a
request whose nonce has upper-case digits, which must get no answer at all.
Prints one "name value" line per check; exits 1 on the first failure.
"""

import hashlib
import os
import secrets
import socket
import struct
import subprocess
import sys
import time

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

PREFIX = b"QS-REGISTRY/2 client "
REQUEST_DOMAIN = "QS public identity service request v2"
RESPONSE_LABEL = b"QS public identity service response v2\x00"
CHALLENGE_DOMAIN = "QS public identity challenge v2"
BLOCK = 8192


def fail(what):
    print("failed", what)
    sys.exit(1)


def check(name, ok):
    if not ok:
        fail(name)
    print(name, "ok")


def exchange(host, port, stream):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(stream)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def frame(encoded, nonce_hex):
    return PREFIX + nonce_hex.encode() + b"\n" + struct.pack(">I", len(encoded)) + encoded


def run(host, port, bundle_path):
    with open(bundle_path, "rb") as f:
        bundle = cbor2.loads(f.read())
    audience = bundle[2]
    preferred = bundle[4]
    keys = {k[3]: k[4] for k in bundle[5]}
    check("bundle_has_preferred_key", preferred in keys)

    now = int(time.time() * 1000)
    payload = cbor2.dumps({1: "test.realm", 2: "register", 3: 123456789}, canonical=True)
    request = cbor2.dumps({1: REQUEST_DOMAIN, 2: 2, 3: "challenge", 4: audience,
                           5: os.urandom(32), 6: payload, 7: now, 8: now + 30000},
                          canonical=True)
    stream = frame(request, secrets.token_bytes(32).hex())
    check("request_stream_length", len(stream) == len(request) + 90)

    reply = exchange(host, port, stream)
    check("reply_length", len(reply) == 4 + BLOCK)
    (length,) = struct.unpack(">I", reply[:4])
    check("response_length_in_block", 1 <= length <= BLOCK)
    envelope_bytes = reply[4:4 + length]
    envelope = cbor2.loads(envelope_bytes)
    check("envelope_canonical", cbor2.dumps(envelope, canonical=True) == envelope_bytes)
    check("envelope_fields", sorted(envelope) == [1, 2] and len(envelope[2]) == 64)
    body_bytes, signature = envelope[1], envelope[2]
    body = cbor2.loads(body_bytes)
    check("body_canonical", cbor2.dumps(body, canonical=True) == body_bytes)
    check("body_fields", sorted(body) == list(range(1, 11)))
    check("body_domain", body[1] == "QS public identity service response v2" and body[2] == 2)
    check("body_operation", body[3] == "challenge" and body[4] == "ok" and body[5] == audience)
    check("body_key_id", body[6] == preferred)
    check("body_request_digest", body[7] == hashlib.sha256(request).digest())
    check("body_window", now <= body[8] < body[9] <= now + 30000)
    Ed25519PublicKey.from_public_bytes(keys[preferred]).verify(signature,
                                                               RESPONSE_LABEL + body_bytes)
    print("signature ok")
    challenge = cbor2.loads(body[10])
    check("challenge", challenge[1] == CHALLENGE_DOMAIN and challenge[2] == audience and
          challenge[3] == "test.realm" and challenge[4] == "register" and
          challenge[5] == 123456789 and len(challenge[6]) == 32 and
          body[8] <= challenge[7] <= body[8] + 300000)

    upper = frame(request, secrets.token_bytes(32).hex().upper())
    check("upper_case_nonce_unanswered", exchange(host, port, upper) == b"")


def spawn(program):
    proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    printed = {}
    while "ready" not in printed:
        line = proc.stdout.readline()
        if not line:
            fail("program_output")
        name, _, value = line.strip().partition(" ")
        printed[name] = value
    try:
        for name in ("bundle", "endpoint", "manifest", "artifact-root"):
            check("printed_" + name, os.path.isfile(printed.get(name, "")))
        with open(printed["bundle"], "rb") as f:
            check("printed_key_id", cbor2.loads(f.read())[4].hex() == printed["preferred-key-id"])
        run(printed["host"], int(printed["port"]), printed["bundle"])
    finally:
        proc.stdin.close()  # the program stops at the end of its input
        proc.wait(timeout=10)
    check("program_exit", proc.returncode == 0)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "connect":
        run(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "spawn":
        spawn(sys.argv[2])
    else:
        fail("usage")
    print("done ok")
