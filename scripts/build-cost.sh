#!/bin/bash
# build-cost.sh [--cold] [--stages a,b,...] [-j N] [--build DIR] [--mips-build DIR]
#
# Runs the stages of `make test` one after another and prints the wall time
# and the CPU time (user + system, every child process included) of each.
# CPU time is the figure to compare between runs: it bounds a run on a
# machine with fewer cores and moves little when the machine is busy, while
# the wall time follows the load.
#
# Stages, in order: bootstrap, host-configure, host-build, host-tests,
# mips-deps, mips-build (configure and build), mips-tests. --stages runs only
# those named, in that order, so one lever can be measured on its own stage.
#
# Warm (the default) uses the usual build folders (build, build-mips), the
# compiler cache and the cross-built libraries in ~/.cache/vexa, as `make
# test` does. --cold starts from empty build folders (<build>-cold,
# <mips-build>-cold, removed first), with the compiler cache disabled and a
# private, empty dependency cache, as a fresh machine would: mips-deps then
# cross-builds every library again.
#
# Each stage's output goes to <build folder>/build-cost/<stage>.log.
set -uo pipefail

ALL_STAGES="bootstrap host-configure host-build host-tests mips-deps mips-build mips-tests"
cold=0
stages=$ALL_STAGES
jobs=$(nproc)
build=build
mips_build=build-mips
# The host and MIPS test builds' flags, as in the Makefile.
host_flags="-O2 -g1 -DNDEBUG"
mips_flags="-O2 -DNDEBUG"

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --cold) cold=1 ;;
    --warm) cold=0 ;;
    --stages) stages=${2//,/ }; shift ;;
    --stages=*) stages=${1#--stages=}; stages=${stages//,/ } ;;
    -j) jobs=$2; shift ;;
    -j*) jobs=${1#-j} ;;
    --build) build=$2; shift ;;
    --mips-build) mips_build=$2; shift ;;
    -h|--help) usage ;;
    *) echo "build-cost: unknown argument '$1'" >&2; usage ;;
  esac
  shift
done

for s in $stages; do
  case " $ALL_STAGES " in
    *" $s "*) ;;
    *) echo "build-cost: unknown stage '$s' (stages: $ALL_STAGES)" >&2; exit 2 ;;
  esac
done

cd "$(dirname "$0")/.." || exit 1
src=$(pwd)

if [ $cold = 1 ]; then
  build=$build-cold
  mips_build=$mips_build-cold
  export CCACHE_DISABLE=1
  export VEXA_CACHE=$src/$build/vexa-cache
  # Only the folders this script names for itself are removed, and only
  # when a stage that builds into them runs.
  case " $stages " in *" host-configure "*) rm -rf "$build" ;; esac
  case " $stages " in *" mips-deps "*|*" mips-build "*) rm -rf "$mips_build" ;; esac
  mkdir -p "$VEXA_CACHE"
fi
logs=$src/$build/build-cost
mkdir -p "$logs"
# The stages run in a child shell under time(1); it sees these.
export build mips_build jobs mips_flags

# The commands of each stage, as the Makefile runs them.
stage_bootstrap() { ./scripts/bootstrap.sh; }
stage_host-configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$host_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$host_flags"
}
stage_host-build() { cmake --build "$build" -j "$jobs"; }
stage_host-tests() { ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300; }
stage_mips-deps() { JOBS=$jobs ./scripts/mips-deps.sh; }
stage_mips-build() {
  JOBS=$jobs ./scripts/mips-configure.sh "$mips_build" -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELEASE="$mips_flags" -DCMAKE_CXX_FLAGS_RELEASE="$mips_flags" &&
    cmake --build "$mips_build" -j "$jobs"
}
stage_mips-tests() { ctest --test-dir "$mips_build" --output-on-failure -j "$jobs" --timeout 600; }

mode=warm
[ $cold = 1 ] && mode=cold
echo "build-cost: $mode, -j $jobs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), logs in $logs"
printf '%-15s %9s %9s %8s  %s\n' stage wall_s cpu_s cpu_min status

total_wall=0
total_cpu=0
failed=0
for s in $stages; do
  times=$logs/$s.time
  # /usr/bin/time counts every descendant the stage waited for (compilers
  # under ninja, tests under ctest), which `times` in this shell would too,
  # but per stage rather than since the script started.
  /usr/bin/time -f '%e %U %S' -o "$times" bash -c "$(declare -f "stage_$s"); stage_$s" \
    >"$logs/$s.log" 2>&1
  rc=$?
  read -r wall user sys <"$times" 2>/dev/null || { wall=0 user=0 sys=0; }
  # A failing command makes time(1) write a status line first.
  if [ "$(wc -l <"$times")" -gt 1 ]; then
    read -r wall user sys < <(tail -n 1 "$times")
  fi
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  status=ok
  [ $rc != 0 ] && status="FAILED (rc $rc, see $logs/$s.log)"
  printf '%-15s %9.1f %9.1f %8.2f  %s\n' "$s" "$wall" "$cpu" "$(awk -v c="$cpu" 'BEGIN { print c / 60 }')" "$status"
  total_wall=$(awk -v a="$total_wall" -v b="$wall" 'BEGIN { print a + b }')
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
  if [ $rc != 0 ]; then
    failed=1
    # Tests may fail and the next stage still run; a failed build stops it.
    case $s in *-tests) ;; *) break ;; esac
  fi
done
printf '%-15s %9.1f %9.1f %8.2f\n' total "$total_wall" "$total_cpu" "$(awk -v c="$total_cpu" 'BEGIN { print c / 60 }')"
exit $failed
