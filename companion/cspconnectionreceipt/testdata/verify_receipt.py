"""Checks a connection receipt file with tools the companion did not write.

Usage: verify_receipt.py RECEIPT WORKDIR

Prints "name value" lines: the header's length and whether it is the fixed
text, whether each block is laid out as json.dumps(indent=2) lays it out, then for each signed block whether OpenSSL verifies its signature over
label, zero byte and the compact statement, and for an end block whether
"signed_start_sha256" is the SHA-256 of the start bytes.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys

HEADER = ("Telvora Verbindungsnachweis v1\n"
          "Dieser Nachweis wurde lokal vom Ziel-Companion erstellt.\n"
          "Die Signatur bestätigt die Angaben für den angegebenen Companion-Schlüssel.\n"
          "Die Zuordnung dieses Schlüssels zur Companion-ID muss separat anhand des Registry-Bindings geprüft werden.\n"
          "Dies ist keine Fernattestierung und kein Nachweis ueber Wartungsinhalte.\n"
          "\n"
          "-----BEGIN TELVORA SIGNED START-----\n").encode()
START_END = b"\n-----END TELVORA SIGNED START-----\n"
END_BEGIN = b"\n-----BEGIN TELVORA SIGNED END-----\n"
END_END = b"\n-----END TELVORA SIGNED END-----\n"
# Ed25519 SubjectPublicKeyInfo before the 32 key bytes (RFC 8410).
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value, indent=None):
    # The statement as the receipt signs it: no white space, members in file
    # order, "<", ">" and "&" and the two separators escaped. With `indent`,
    # the block's layout in the file instead.
    if indent:
        text = json.dumps(value, indent=indent, separators=(",", ": "), ensure_ascii=False)
    else:
        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


def openssl_verifies(work, tag, key, label, statement, signature):
    pem = os.path.join(work, tag + ".pem")
    msg = os.path.join(work, tag + ".msg")
    sig = os.path.join(work, tag + ".sig")
    with open(pem, "w") as f:
        f.write("-----BEGIN PUBLIC KEY-----\n")
        f.write(base64.b64encode(SPKI_PREFIX + key).decode() + "\n")
        f.write("-----END PUBLIC KEY-----\n")
    with open(msg, "wb") as f:
        f.write(label + b"\x00" + compact(statement))
    with open(sig, "wb") as f:
        f.write(signature)
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin",
                        "-in", msg, "-sigfile", sig], capture_output=True)
    return r.returncode == 0


def main():
    path, work = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    print("header_length", len(HEADER))
    print("header_ok", int(data[:387] == HEADER))
    end = data.index(START_END) + len(START_END)
    start_bytes = data[:end]
    start_text = data[387:end - len(START_END)]
    start_block = json.loads(start_text)
    print("start_layout_ok", int(start_text == compact(start_block, 2)))
    key = b64url(start_block["signer_public_key_ed25519"])
    print("start_verifies", int(openssl_verifies(
        work, "start", key, b"QS connection receipt start v1", start_block["statement"],
        b64url(start_block["signature_ed25519"]))))
    print("start_sha256", hashlib.sha256(start_bytes).hexdigest())
    rest = data[end:]
    if not rest:
        print("end_present", 0)
        return
    print("end_present", 1)
    print("end_framed", int(rest.startswith(END_BEGIN) and rest.endswith(END_END)))
    body = rest[len(END_BEGIN):-len(END_END)]
    end_block = json.loads(body)
    print("end_layout_ok", int(body == compact(end_block, 2)))
    print("end_verifies", int(openssl_verifies(
        work, "end", key, b"QS connection receipt end v1", end_block["statement"],
        b64url(end_block["signature_ed25519"]))))
    print("end_sha256_ok", int(end_block["statement"]["signed_start_sha256"] ==
                               hashlib.sha256(start_bytes).hexdigest()))
    print("end_reason", end_block["statement"]["reason"])


main()
