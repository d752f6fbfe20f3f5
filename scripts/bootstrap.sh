#!/bin/sh
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent and non-interactive: apt-get runs only when something is missing.
set -eu

PACKAGES="
build-essential g++ cmake ninja-build ccache make pkg-config m4
libboost1.81-dev libboost-url1.81-dev
libgtest-dev googletest libgmock-dev libbenchmark-dev
g++-mips-linux-gnu qemu-user-static
libfyaml-dev libfyaml-utils nlohmann-json3-dev libfmt-dev
libpcre2-dev libzstd-dev libpsl-dev libunistring-dev publicsuffix meson
libmaxmind-db-writer-perl mmdb-bin libmaxminddb-dev protobuf-compiler geoip-database
clang libclang-rt-14-dev
iproute2 procps
libssl-dev openssl curl nginx-light libnginx-mod-stream ngtcp2-client
dante-client dante-server socat unbound dnsutils tinyproxy microsocks libldns-dev libnghttp2-dev python3-websockets python3-msgpack wrk dnsperf chromium
wireguard-tools
libsodium-dev libbrotli-dev shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin v2ray trojan python3-cryptography-vectors b3sum autoconf automake libtool
iperf3 iputils-ping python3-scapy gnutls-bin
valgrind nghttp2-proxy python3-h2 nftables ethtool
golang-go golang-github-xtaci-smux-dev golang-github-hashicorp-yamux-dev golang-github-klauspost-reedsolomon-dev
libargon2-dev argon2
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "bootstrap: installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# msgpack-c's C++ headers, for bench-cache-file's comparison only. Debian's
# package depends on libboost-dev (1.74), which conflicts with the 1.81 set
# above, so its headers are unpacked into the user's cache instead of
# installed; they are used with MSGPACK_NO_BOOST.
MSGPACK_CXX_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/vexa/msgpack-cxx"
if [ ! -f "$MSGPACK_CXX_DIR/usr/include/msgpack.hpp" ]; then
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq libmsgpack-cxx-dev >/dev/null 2>&1); then
    mkdir -p "$MSGPACK_CXX_DIR"
    dpkg-deb -x "$tmp"/libmsgpack-cxx-dev_*.deb "$MSGPACK_CXX_DIR"
  else
    echo "bootstrap: libmsgpack-cxx-dev could not be fetched; bench-cache-file runs without its comparison"
  fi
  rm -rf "$tmp"
fi
