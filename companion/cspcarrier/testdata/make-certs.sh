#!/usr/bin/env bash
# Makes the test CA and server certificates with the openssl command line.
# Run from this directory; the outputs are checked in. Keys are throwaway.
#   ca.pem/ca.der       test CA, 2000-01-01 .. 2099-12-31
#   other-ca.der        a second CA that signed nothing here
#   leaf.pem            names relay.test, registry.test, localhost, 127.0.0.1, ::1; 2000 .. 2099
#   wrong-name.pem      names other.test only; 2000 .. 2099
#   future.pem          names relay.test; valid only in 2040
#   expired.pem         names relay.test, registry.test; valid only in 2001
#   other-key.pem       names relay.test, 127.0.0.1, with a different key (a pin mismatch)
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca-key.pem
openssl req -x509 -new -key ca-key.pem -sha256 -subj "/CN=QS carrier test CA" -days 36500 \
  -set_serial 1 -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem
openssl x509 -in ca.pem -outform DER -out ca.der
key "$work/other-ca-key.pem"
openssl req -x509 -new -key "$work/other-ca-key.pem" -sha256 -subj "/CN=QS carrier other CA" \
  -days 36500 -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -outform DER -out other-ca.der

cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = \${ENV::SAN}
CNF
: >"$work/index.txt"
echo 10 >"$work/serial"

leaf() {  # name key san start end
  local name=$1 keyfile=$2 san=$3 start=$4 end=$5
  openssl req -new -key "$keyfile" -subj "/CN=$name" -out "$work/$name.csr"
  SAN=$san openssl ca -batch -config "$work/ca.cnf" -extensions server -cert ca.pem \
    -keyfile ca-key.pem -startdate "$start" -enddate "$end" -notext \
    -in "$work/$name.csr" -out "$name.pem" 2>/dev/null
}

key leaf-key.pem
leaf leaf leaf-key.pem "DNS:relay.test,DNS:registry.test,DNS:localhost,IP:127.0.0.1,IP:::1" \
  20000101000000Z 20991231235959Z
leaf wrong-name leaf-key.pem "DNS:other.test" 20000101000000Z 20991231235959Z
leaf future leaf-key.pem "DNS:relay.test" 20400101000000Z 20401231235959Z
leaf expired leaf-key.pem "DNS:relay.test,DNS:registry.test" 20010101000000Z 20011231235959Z
key other-key-key.pem
leaf other-key other-key-key.pem "DNS:relay.test,DNS:registry.test,IP:127.0.0.1" \
  20000101000000Z 20991231235959Z
for c in leaf wrong-name future expired other-key; do
  openssl x509 -in $c.pem -outform DER -out $c.der
done
