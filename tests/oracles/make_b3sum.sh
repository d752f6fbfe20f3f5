#!/bin/sh
# Writes ../data/crypto/oracles/b3sum-derive-key.txt: the key derivation of
# the Shadowsocks 2022 session subkeys as the b3sum tool computes it, over
# random key material (a 16- or 32-byte key followed by a salt of the same
# length). Run by hand; the tests read the committed output.
set -eu
cd "$(dirname "$0")"
out=../data/crypto/oracles/b3sum-derive-key.txt
context="shadowsocks 2022 session subkey"
{
  echo "# Made by tests/oracles/make_b3sum.sh with $(b3sum --version)."
  for len in 32 32 64 64 64 48; do
    material=$(head -c "$len" /dev/urandom | od -An -v -tx1 | tr -d ' \n')
    for outlen in 32 16; do
      echo
      echo "Context = $context"
      echo "Material = $material"
      echo "Output = $(printf '%s' "$material" | xxd -r -p | b3sum --derive-key "$context" -l "$outlen" --no-names)"
    done
  done
} >"$out"
