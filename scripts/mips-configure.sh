#!/bin/sh
# mips-configure.sh <build folder> [cmake options...]: configures the tree for
# the MIPS target against the cross-built dependency prefixes (built first if
# this machine has none yet).
set -eu
build=$1
shift
deps=$(JOBS=${JOBS:-4} "$(dirname "$0")/mips-deps.sh")
# A different set of prefixes (a new Debian version, another toolchain) must
# not meet library paths cached from the old ones.
if [ -f "$build/mips-deps" ] && [ "$(cat "$build/mips-deps")" != "$deps" ]; then
  rm -f "$build/CMakeCache.txt"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mips-toolchain.cmake" \
  -DVEXA_MIPS_DEPS="$deps" "$@" >/dev/null
echo "$deps" >"$build/mips-deps"
