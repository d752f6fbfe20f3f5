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
libpcre2-dev libzstd-dev
libmaxmind-db-writer-perl mmdb-bin libmaxminddb-dev protobuf-compiler geoip-database
clang libclang-rt-14-dev
iproute2 procps
libssl-dev openssl curl nginx-light libnginx-mod-stream ngtcp2-client
dante-client dante-server socat unbound dnsutils tinyproxy microsocks libldns-dev libnghttp2-dev python3-websockets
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
