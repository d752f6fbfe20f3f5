#!/bin/sh
# Captures the first bytes real clients send, for the sniffer tests:
# ClientHellos of curl and openssl s_client, curl's HTTP request head, and
# the first QUIC Initial packets of gtlsclient (ngtcp2-client), version 1 and
# version 2 (this gtlsclient sends the name "localhost" for an address host
# whatever --sni says). Each client talks to a local listener that records what arrives
# and then hangs up. Run from anywhere; the files land next to this script.
set -eu
cd "$(dirname "$0")"

record() {  # record tcp|udp FILE COMMAND...: runs COMMAND against a recorder
  proto=$1 out=$2
  shift 2
  python3 - "$proto" "$out" <<'PY' &
import socket, sys, time
proto, out = sys.argv[1], sys.argv[2]
if proto == "tcp":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0)); s.listen(1)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
open(out + ".port", "w").write(str(s.getsockname()[1]))
s.settimeout(10)
if proto == "tcp":
    c, _ = s.accept(); c.settimeout(2); data = b""
    # A TLS record is complete at 5 + its length; an HTTP head at its blank line.
    while True:
        try:
            chunk = c.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        if data[:1] == b"\x16" and len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            break
        if data[:1] != b"\x16" and b"\r\n\r\n" in data:
            break
    c.close()
else:
    data, _ = s.recvfrom(65536)
open(out, "wb").write(data)
PY
  while [ ! -s "$out.port" ]; do sleep 0.1; done
  port=$(cat "$out.port")
  rm -f "$out.port"
  # shellcheck disable=SC2046
  eval "$(echo "$@" | sed "s/PORT/$port/g")" >/dev/null 2>&1 </dev/null || true
  wait
}

record tcp curl_client_hello.bin "curl -sk --max-time 3 --resolve example.com:PORT:127.0.0.1 https://example.com:PORT/"
record tcp openssl_client_hello.bin "timeout 3 openssl s_client -connect 127.0.0.1:PORT -servername Example.COM"
record tcp curl_http_head.bin "curl -s --max-time 3 -H 'Host: Example.COM:8080' http://127.0.0.1:PORT/"
record udp gtlsclient_initial_v1.bin "timeout 3 gtlsclient -q --sni=example.com 127.0.0.1 PORT"
record udp gtlsclient_initial_v2.bin "timeout 3 gtlsclient -q -v 0x6b3343cf --sni=example.com 127.0.0.1 PORT"
ls -l ./*.bin
