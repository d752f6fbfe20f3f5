#!/bin/sh
# Writes four fresh X25519 public keys to x25519_public_keys.txt (header kept).
set -eu
cd "$(dirname "$0")"
out=x25519_public_keys.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep '^#' "$out" > "$tmp/new"
for i in 1 2 3 4; do
  openssl genpkey -algorithm X25519 -out "$tmp/key.pem"
  openssl pkey -in "$tmp/key.pem" -pubout -outform DER | tail -c 32 > "$tmp/pub.bin"
  printf '%s %s\n' "$(basenc --base64url -w0 "$tmp/pub.bin" | tr -d '=')" "$(xxd -p -c 64 "$tmp/pub.bin")" >> "$tmp/new"
done
mv "$tmp/new" "$out"
