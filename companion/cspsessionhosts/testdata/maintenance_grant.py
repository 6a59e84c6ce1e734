#!/usr/bin/python3
# The maintenance grant's canonical text and its effective grant digest, from
# the capability list and the grant form as written down: "cap=" and the
# capabilities joined by ",", then ";workspace=agent-maintenance;version=4";
# the digest is SHA-256 over "QS canonical effective grant v1", one zero byte
# and the text. Prints the length, the text and the hexadecimal digest.
import hashlib

capabilities = [
    "companion.desktop.capture", "companion.desktop.configure", "companion.desktop.ocr",
    "companion.desktop.read", "companion.exec", "companion.files.read",
    "companion.files.write", "companion.input.keyboard", "companion.input.pointer",
    "companion.observe.act", "companion.privilege.control", "companion.privilege.exec",
    "companion.privilege.read", "companion.process.control", "companion.process.read",
    "companion.system.read", "companion.transfer", "endpoint.catalog.confirm",
    "endpoint.catalog.read",
]
grant = ("cap=" + ",".join(capabilities) + ";workspace=agent-maintenance;version=4").encode()
digest = hashlib.sha256(b"QS canonical effective grant v1\x00" + grant).hexdigest()
print(len(grant))
print(grant.decode())
print(digest)
