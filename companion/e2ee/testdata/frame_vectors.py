#!/usr/bin/python3
# Bootstrap channel frames for fixed secrets, built from the format's own text
# with python3-cryptography (HKDF-SHA512, AES-256-GCM) and Python's json module
# plus the writer's HTML-safe replacements (html_safe_json.py), as an independent peer.
# Run from this directory: /usr/bin/python3 frame_vectors.py > frame_vectors.txt
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from html_safe_json import b64url, dumps

SECRET = bytes(range(1, 65))                    # the OPAQUE session key
TRANSCRIPT = bytes((7 * i + 3) % 256 for i in range(64))
SESSION = "session-<1>"


def expand(label, length):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=TRANSCRIPT,
                info=label.encode() + TRANSCRIPT).derive(SECRET)


keys = {
    "controller_to_target": expand("QS companion e2ee v1 controller to target", 36),
    "target_to_controller": expand("QS companion e2ee v1 target to controller", 36),
}
print("secret", SECRET.hex())
print("transcript", TRANSCRIPT.hex())
print("session_id", SESSION.encode().hex())

frames = [
    ("controller_to_target", 0, "req-1", "bootstrap", 1767225600000, b'{"op":"connection_info"}'),
    ("controller_to_target", 1, "req-2 & <more>", "exec", 1767225601234, b""),
    ("target_to_controller", 0, "req-1", "bootstrap", 1767225600000, b'{"ok":true}'),
    ("target_to_controller", 1, "req-2 & <more>", "exec", 9007199254740993, bytes(range(256))),
]
for i, (direction, sequence, request, category, deadline, plaintext) in enumerate(frames):
    material = keys[direction]
    key, prefix = material[:32], material[32:]
    nonce = prefix + sequence.to_bytes(8, "big")
    metadata = {
        "version": 1,
        "profile": "companion_e2ee_v1",
        "session_id": SESSION,
        "request_id": request,
        "direction": direction,
        "sequence": sequence,
        "category": category,
        "deadline_unix_ms": deadline,
        "ciphertext_length": len(plaintext) + 16,
    }
    aad = dumps(metadata)
    sealed = AESGCM(key).encrypt(nonce, plaintext, aad)
    frame = dict(metadata, ciphertext=b64url(sealed))
    print(f"frame{i}_direction", direction)
    print(f"frame{i}_request_id", request.encode().hex())
    print(f"frame{i}_category", category)
    print(f"frame{i}_deadline", deadline)
    print(f"frame{i}_plaintext", plaintext.hex() or "-")  # "-": the empty plaintext
    print(f"frame{i}_nonce", nonce.hex())
    print(f"frame{i}_aad", aad.hex())
    print(f"frame{i}_ciphertext", frame["ciphertext"])
    print(f"frame{i}_json", dumps(frame).hex())
