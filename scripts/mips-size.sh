#!/bin/bash
# mips-size.sh: builds the static MIPS daemon as shipped and prints its
# stripped size and the bytes each library adds to it (from the link's map,
# see size-table.py).
# mips-size.sh --router: the same build, and prints the stripped daemon's path.
# mips-size.sh --variants: builds the daemon with each candidate set of
# release flags and prints its stripped size; the shipped set is marked.
#
# Environment: JOBS (default 4), SIZE_BUILD (default build-size).
set -euo pipefail
# The builds run inside $(...): a failed one must stop the script, not
# report the size of the binary an earlier build left.
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SIZE_BUILD:-$root/build-size}
export JOBS=${JOBS:-4}

# name | compile flags | link flags | link-time optimisation
variants=(
  "O2|-O2||OFF"
  "Os|-Os||OFF"
  "Os-gc|-Os -ffunction-sections -fdata-sections|-Wl,--gc-sections|OFF"
  "Os-gc-lto|-Os -ffunction-sections -fdata-sections|-Wl,--gc-sections|ON"
  "Os-gc-lto1|-Os -ffunction-sections -fdata-sections|-Wl,--gc-sections -flto-partition=one|ON"
  "O2-gc-lto|-O2 -ffunction-sections -fdata-sections|-Wl,--gc-sections|ON"
)
# The flags the router build ships with: the smallest set. The relay's bulk
# path is the kernel's (splice) and its copy path is libc's, so -Os costs it
# little; link-time optimisation takes a further 5% off, and optimising the
# whole program as one partition (a slower, single-threaded link) takes a
# further sixth off our code and Asio's (2.08 to 1.77 MB for ours).
shipped=Os-gc-lto1
goal=$((8 * 1024 * 1024))

build_variant() {
  local name=$1 cflags=$2 ldflags=$3 lto=$4
  local dir=$out/$name
  "$root/scripts/mips-configure.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF \
    -DVEXA_BUILD_BENCH=OFF -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=$lto \
    -DCMAKE_C_FLAGS_RELEASE="$cflags -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$cflags -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="-static -no-pie $ldflags -Wl,-Map=$dir/vexa.map"
  cmake --build "$dir" -j "$JOBS" --target vexa >&2
  mips-linux-gnu-strip -o "$dir/bin/vexa.stripped" "$dir/bin/vexa"
  # Setting the linker flags replaces the toolchain's; a router has no
  # dynamic loader for this binary, so a dynamic one is a failed build.
  if mips-linux-gnu-readelf -l "$dir/bin/vexa.stripped" | grep -q INTERP; then
    echo "mips-size: $name: the daemon is not statically linked" >&2
    exit 1
  fi
  echo "$dir/bin/vexa.stripped"
}

report() {
  local name=$1 bin=$2
  local bytes mark=""
  bytes=$(stat -c %s "$bin")
  [ "$name" = "$shipped" ] && mark=" (shipped)"
  [ "$bytes" -le "$goal" ] || mark="$mark OVER THE 8 MiB GOAL"
  awk -v n="$name" -v b="$bytes" -v m="$mark" 'BEGIN { printf "size-%s: %d bytes (%.2f MiB)%s\n", n, b, b / 1048576, m }'
}

mode=${1:-}
case $mode in
  "" | --router | --variants) ;;
  *) echo "usage: mips-size.sh [--router | --variants]" >&2; exit 2 ;;
esac
for v in "${variants[@]}"; do
  IFS='|' read -r name cflags ldflags lto <<<"$v"
  if [ "$mode" != --variants ]; then
    [ "$name" = "$shipped" ] || continue
    bin=$(build_variant "$name" "$cflags" "$ldflags" "$lto")
    if [ "$mode" = --router ]; then
      echo "router build ($name): $bin"
    else
      report "$name" "$bin"
      python3 "$root/scripts/size-table.py" "$out/$name/vexa.map" "$bin"
    fi
    exit 0
  fi
  bin=$(build_variant "$name" "$cflags" "$ldflags" "$lto")
  report "$name" "$bin"
done
