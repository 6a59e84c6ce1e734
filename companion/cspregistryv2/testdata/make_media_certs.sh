#!/bin/sh
# Certificates of a media credential service for "media.registry.test"
# (self-signed P-256, valid for 100 years from when they were made): media.pem/.der with server
# authentication and its key media-key.pem; media-noeku.der without an
# extended key usage; media-client-only.der with client authentication only.
# Run from this directory.
set -eu
name=media.registry.test
gen() {  # out-stem, extra -addext arguments...
  out=$1; shift
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out-key.pem" \
    -subj "/CN=$name" -addext "subjectAltName=DNS:$name" "$@" -out "$out.pem" 2>/dev/null
  openssl x509 -in "$out.pem" -outform DER -out "$out.der"
}
gen media -days 36500 -addext "extendedKeyUsage=serverAuth"
gen media-noeku -days 36500
gen media-client-only -days 36500 -addext "extendedKeyUsage=clientAuth"
rm -f media-noeku-key.pem media-client-only-key.pem media-noeku.pem media-client-only.pem
