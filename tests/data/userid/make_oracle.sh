#!/bin/sh
# Writes oracle.txt: name-based ids from python's uuid.uuid5 under the nil
# namespace, command keys from md5sum over the id and the salt text. Each
# line: kind, the text as hex of its UTF-8 bytes ("-" for the empty text),
# the expected 16 bytes as hex.
set -eu
salt=c48619fe-8f02-49e0-b9e9-edf763e17e21
{
  for t in "" "{" "a" "URN:UUID:b831381d-6324-4d53-ad4f-8cda48b30811" " b831381d-6324-4d53-ad4f-8cda48b30811" \
           "b831381d-6324-4d53-ad4f-8cda48b3081g" "vexa-user" "用户"; do
    T="$t" python3 -c 'import os,uuid;t=os.environ["T"];print("uuid5", t.encode().hex() or "-", uuid.uuid5(uuid.UUID(int=0), t).bytes.hex())'
  done
  for t in b831381d-6324-4d53-ad4f-8cda48b30811 vexa-user; do
    key=$({ T="$t" python3 -c 'import os,sys,uuid
t=os.environ["T"]
try: b=uuid.UUID(t).bytes
except ValueError: b=uuid.uuid5(uuid.UUID(int=0), t).bytes
sys.stdout.buffer.write(b)'; printf %s "$salt"; } | md5sum | cut -d" " -f1)
    printf 'cmdkey %s %s\n' "$(printf %s "$t" | od -An -tx1 | tr -d ' \n')" "$key"
  done
} >"$(dirname "$0")/oracle.txt"
