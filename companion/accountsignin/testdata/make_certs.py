#!/usr/bin/env python3
"""Writes the test CA and two server certificates for IP 127.0.0.1 and the name
localhost (P-256 keys):
   ca.pem / ca.der          the test CA, valid 2020-2080
   issuer.pem / issuer.key  valid 2020-2080 (the local issuer peers)
   future.pem / future.key  valid only from 2040-01-01 to 2041-01-01 (TLS time tests)
"""
import datetime, ipaddress
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

def key(): return ec.generate_private_key(ec.SECP256R1())
def name(cn): return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def t(y, m=1, d=1): return datetime.datetime(y, m, d, tzinfo=datetime.timezone.utc)

ca_key = key()
ca = (x509.CertificateBuilder().subject_name(name("account test CA")).issuer_name(name("account test CA"))
      .public_key(ca_key.public_key()).serial_number(1).not_valid_before(t(2020)).not_valid_after(t(2080))
      .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
      .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
      .sign(ca_key, hashes.SHA256()))

def leaf(serial, start, end):
    k = key()
    c = (x509.CertificateBuilder().subject_name(name("127.0.0.1")).issuer_name(ca.subject)
         .public_key(k.public_key()).serial_number(serial).not_valid_before(start).not_valid_after(end)
         .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                       x509.DNSName("localhost")]), critical=False)
         .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .sign(ca_key, hashes.SHA256()))
    return c, k

def write(path, data):
    with open(path, "wb") as f: f.write(data)

write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
write("ca.der", ca.public_bytes(serialization.Encoding.DER))
for stem, serial, start, end in (("issuer", 2, t(2020), t(2080)), ("future", 3, t(2040), t(2041))):
    c, k = leaf(serial, start, end)
    write(stem + ".pem", c.public_bytes(serialization.Encoding.PEM))
    write(stem + ".key", k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
