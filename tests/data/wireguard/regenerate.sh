#!/bin/sh
# Writes key pairs made by wireguard-tools to keys.txt (header kept): four
# fresh `wg genkey` private keys, then fixed private keys whose bits a
# generator would have cleared, each with what `wg pubkey` derives from it.
set -eu
cd "$(dirname "$0")"
out=keys.txt
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
grep '^#' "$out" > "$tmp"
pair() { printf '%s %s\n' "$1" "$(printf '%s\n' "$1" | wg pubkey)" >> "$tmp"; }
for i in 1 2 3 4; do pair "$(wg genkey)"; done
# Every bit set; the low three and the top bit set, the second-top clear;
# one byte repeated.
pair "$(printf '\377%.0s' $(seq 32) | base64 -w0)"
pair "$(printf '\007\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\277' | base64 -w0)"
pair "$(printf '\011%.0s' $(seq 32) | base64 -w0)"
mv "$tmp" "$out"
