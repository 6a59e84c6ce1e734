#!/usr/bin/env bash
# Makes the relay tests' CA and relay certificate with the openssl command
# line, both valid from 2000-01-01 to 2099-12-31 (the registry client's tests
# run at fixed times in 2026). Run from this directory; the outputs are
# checked in. Keys are throwaway.
#   relay-ca.der          the test CA
#   relay-leaf.pem/.der   names relay.test and 127.0.0.1
#   relay-leaf-key.pem
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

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
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:relay.test,IP:127.0.0.1
CNF
: >"$work/index.txt"
echo 10 >"$work/serial"

key "$work/ca-key.pem"
openssl req -new -key "$work/ca-key.pem" -subj "/CN=QS relay test CA" -out "$work/ca.csr"
openssl ca -batch -selfsign -config "$work/ca.cnf" -extensions root -keyfile "$work/ca-key.pem" \
  -startdate 20000101000000Z -enddate 20991231235959Z -notext -in "$work/ca.csr" \
  -out "$work/ca.pem" 2>/dev/null
openssl x509 -in "$work/ca.pem" -outform DER -out relay-ca.der

key relay-leaf-key.pem
openssl req -new -key relay-leaf-key.pem -subj "/CN=relay.test" -out "$work/leaf.csr"
openssl ca -batch -config "$work/ca.cnf" -extensions server -cert "$work/ca.pem" \
  -keyfile "$work/ca-key.pem" -startdate 20000101000000Z -enddate 20991231235959Z -notext \
  -in "$work/leaf.csr" -out relay-leaf.pem 2>/dev/null
openssl x509 -in relay-leaf.pem -outform DER -out relay-leaf.der
