#!/bin/sh
# Writes servers.tsv: `type: vexa` servers made by openssl, the reference
# the decryption is checked against. Run by hand; the output is committed so
# that the tests need no openssl binary (the MIPS runs have none).
#
# Columns: salt, protocol-param, server, then what the entry decrypts to:
# host and port, or the refusal after "parse vexa server error: ".
set -eu
salt='vexa-test-salt-ü'
other_salt='another-salt'

key() {  # domain, protocol-param, salt
  printf '%s%s%s' "$1" "$2" "$3" | openssl dgst -sha256 -hex | sed 's/.* //'
}
# The IV and ciphertext of a plaintext given in printf form, in hex. With
# "nopad" the plaintext is taken as whole blocks, its padding as written.
encrypt() {  # domain, protocol-param, salt, plaintext, [nopad]
  k=$(key "$1" "$2" "$3")
  iv=$(openssl rand -hex 16)
  pad=
  [ "${5:-}" = nopad ] && pad=-nopad
  ct=$(printf "$4" | openssl enc -aes-256-cbc $pad -K "$k" -iv "$iv" | od -An -v -tx1 | tr -d ' \n')
  printf '%s%s' "$iv" "$ct"
}
b64() { xxd -r -p | openssl base64 -A; }
# A server made under one key (its domain, protocol-param and salt), whose
# decryption under another ends in a byte that is no padding count (0 or
# above 16), as openssl decrypts it without removing padding.
mismatched() {  # domain, made with protocol-param and salt, read with protocol-param and salt
  while :; do
    data=$(encrypt "$1" "$2" "$3" 'h.example:80')
    iv=$(printf '%s' "$data" | cut -c1-32)
    last=$(printf '%s' "$data" | cut -c33- | xxd -r -p |
      openssl enc -d -aes-256-cbc -nopad -K "$(key "$1" "$4" "$5")" -iv "$iv" | tail -c1 | od -An -tu1 | tr -d ' ')
    if [ "$last" -eq 0 ] || [ "$last" -gt 16 ]; then
      printf '%s' "$data"
      return
    fi
  done
}
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4"; }

{
  # Hex, the domain after a second '-' (it may hold more of them).
  row "$salt" "" "p-$(encrypt example.com '' "$salt" '203.0.113.7:8443')-example.com" "203.0.113.7	8443"
  row "$salt" "" "relay-$(encrypt x-y.example '' "$salt" 'h.example:80')-x-y.example" "h.example	80"
  # Upper-case hex digits are hex too.
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'up.example:1' | tr a-f A-F)-example.com" "up.example	1"
  # Base64, the domain after the first '.'; protocol-param enters the key.
  row "$salt" "auth_aes128_md5:x" "p-$(encrypt example.net 'auth_aes128_md5:x' "$salt" 'host.example:443' | b64).example.net" "host.example	443"
  row "$salt" "" "p-$(encrypt a.b.example '' "$salt" '10.0.0.1:+53' | b64).a.b.example" "10.0.0.1	53"
  # An empty host is a host.
  row "$salt" "" "p-$(encrypt example.com '' "$salt" ':443')-example.com" "	443"
  # Invalid UTF-8 in the plaintext is replaced, not refused.
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'h\377:80')-example.com" "h�	80"
  # Plaintexts that are no host:port.
  row "$salt" "" "p-$(encrypt example.com '' "$salt" '[2001:db8::1]:443')-example.com" \
    "invalid decrypted server format: [2001:db8::1]:443 (expected host:port)"
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'host:')-example.com" \
    "invalid decrypted server format: host: (expected host:port)"
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'host:65536')-example.com" \
    "invalid decrypted server format: host:65536 (expected host:port)"
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'host')-example.com" \
    "invalid decrypted server format: host (expected host:port)"
  # Padding as written: a count of 0, one above the block, and one whose
  # bytes disagree.
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'host:1\0\0\0\0\0\0\0\0\0\0' nopad)-example.com" \
    "decrypt server error: unpad error: invalid padding"
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'host:1\21\21\21\21\21\21\21\21\21\21' nopad)-example.com" \
    "decrypt server error: unpad error: invalid padding"
  row "$salt" "" "p-$(encrypt example.com '' "$salt" 'host:1\3\3\3\3\3\3\3\3\2\3' nopad)-example.com" \
    "decrypt server error: unpad error: invalid padding bytes"
  # A server made under another salt, or another protocol-param, decrypts
  # to no padding.
  row "$other_salt" "" "p-$(mismatched example.com '' "$salt" '' "$other_salt")-example.com" \
    "decrypt server error: unpad error: invalid padding"
  row "$salt" "x" "p-$(mismatched example.com '' "$salt" x "$salt")-example.com" \
    "decrypt server error: unpad error: invalid padding"
} > "$(dirname "$0")/servers.tsv"
