#!/bin/sh
# A private CA certificate padded to about 3440 bytes (a long comment extension),
# so a relay endpoint's TLS profile can bring a route publication to its size
# limits. Output: route_ca.der. Run from this directory.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pad=$(head -c 3000 /dev/zero | tr '\0' 'a')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -subj "/CN=route test CA" -days 36500 -outform DER -out "$tmp/ca.der" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "nsComment=$pad" 2>/dev/null
cp "$tmp/ca.der" route_ca.der
