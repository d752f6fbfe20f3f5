#!/bin/sh
# Writes fresh keys made by openssl to keys.txt (header kept).
set -eu
cd "$(dirname "$0")"
out=keys.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep '^#' "$out" > "$tmp/new"
line() {  # label, private key file (PEM), private key form
  if [ "$3" = sec1 ]; then openssl ec -in "$2" -outform DER -out "$tmp/priv.der" 2>/dev/null
  else openssl pkcs8 -topk8 -nocrypt -in "$2" -outform DER -out "$tmp/priv.der"; fi
  openssl pkey -in "$2" -pubout -outform DER -out "$tmp/pub.der"
  printf '%s %s %s\n' "$1" "$(base64 -w0 "$tmp/priv.der")" "$(base64 -w0 "$tmp/pub.der")" >> "$tmp/new"
}
gen() { openssl genpkey "$@" -out "$tmp/key.pem" 2>/dev/null; }
gen -algorithm EC -pkeyopt ec_paramgen_curve:P-256
line p256 "$tmp/key.pem" pkcs8
line p256-sec1 "$tmp/key.pem" sec1
gen -algorithm EC -pkeyopt ec_paramgen_curve:P-384
line p384 "$tmp/key.pem" pkcs8
gen -algorithm EC -pkeyopt ec_paramgen_curve:P-521
line p521 "$tmp/key.pem" pkcs8
gen -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -pkeyopt ec_param_enc:named_curve
line secp256k1 "$tmp/key.pem" pkcs8
gen -algorithm ED25519
line ed25519 "$tmp/key.pem" pkcs8
gen -algorithm X25519
line x25519 "$tmp/key.pem" pkcs8
gen -algorithm RSA -pkeyopt rsa_keygen_bits:2048
line rsa2048 "$tmp/key.pem" pkcs8
mv "$tmp/new" "$out"
