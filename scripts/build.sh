#!/usr/bin/env bash
# Configures (first time only) and builds one variant under the project root:
#   normal   -> build/           g++, tests and benchmarks
#   sanitize -> build-sanitize/  g++ with AddressSanitizer + UBSan, tests only
#   tsan     -> build-tsan/      g++ with ThreadSanitizer, tests only
#   fuzz     -> build-fuzz/      clang-19 with libFuzzer targets
# Extra arguments are passed to ninja (e.g. a target name). QS_JOBS sets the
# number of parallel compile jobs (default: one per processor, as far as the
# available memory holds them).
# Every variant is a test build and embeds the trust factory's publicly
# signable test trust (QS_TEST_TRUST=ON); with QS_PRODUCT_TRUST_FILE set in the
# environment it embeds that product trust file instead.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
variant=${1:-normal}
shift || true

# ccache (CMake's compiler launcher) keys its results on paths relative to the
# root, so a clone in a new folder, as CI makes for every run, reuses the cache.
# CMakeLists.txt sets the same for builds run with ninja directly.
export CCACHE_BASEDIR=$root

# Every compiler call's peak memory and time go to this log (a cache hit's
# too, which weighs little); the build ends with its heaviest units.
weight_log=compile-weight.log
options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case $variant in
  normal)   dir=$root/build ;;
  sanitize) dir=$root/build-sanitize; options+=(-DQS_SANITIZE=ON -DQS_BENCH=OFF) ;;
  tsan)     dir=$root/build-tsan; options+=(-DQS_TSAN=ON -DQS_BENCH=OFF) ;;
  fuzz)     dir=$root/build-fuzz
            options+=(-DQS_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19) ;;
  *) echo "usage: scripts/build.sh [normal|sanitize|tsan|fuzz] [ninja targets...]" >&2; exit 2 ;;
esac

if [[ -n ${QS_PRODUCT_TRUST_FILE:-} ]]; then
  trust_file=$(realpath -m -- "$QS_PRODUCT_TRUST_FILE")
  options+=(-DQS_TEST_TRUST=OFF "-DQS_PRODUCT_TRUST_FILE=$trust_file")
  trust_line="QS_PRODUCT_TRUST_FILE:FILEPATH=$trust_file"
else
  options+=(-DQS_TEST_TRUST=ON -DQS_PRODUCT_TRUST_FILE=)
  trust_line="QS_TEST_TRUST:BOOL=ON"
fi

options+=("-DQS_COMPILE_LOG=$dir/$weight_log")

# Configured once; again when the trust chosen or the compile log differs from
# the one the build folder was configured with (as in one configured before
# the choice existed).
if [[ ! -f $dir/build.ninja ]] || ! grep -qxF "$trust_line" "$dir/CMakeCache.txt" ||
  ! grep -qxF "QS_COMPILE_LOG:FILEPATH=$dir/$weight_log" "$dir/CMakeCache.txt"; then
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" "${options[@]}" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    echo "build: configuring $variant failed (log: $dir/configure.log)" >&2
    exit 1
  fi
fi

# Compile jobs by memory unless QS_JOBS is set; links run in a pool of their
# own (QS_LINK_JOBS, CMakeLists.txt).
jobs=$("$root/scripts/compile-jobs.sh" "$variant")
# Ninja's one-line progress on a terminal; elsewhere (CI, logs) only what the
# compiler says.
ninja_flags=(-C "$dir" -j "$jobs")
[[ -t 1 ]] || ninja_flags+=(--quiet)
: >"$dir/$weight_log"
started=$SECONDS
# The heaviest units are printed when the build fails too (the first place to
# look when the compiler ran out of memory).
status=0
ninja "${ninja_flags[@]}" "$@" || status=$?
units=$(wc -l <"$dir/$weight_log")
if ((units > 0)); then
  cpu=$(awk '{s += $2} END {printf "%.0f", s}' "$dir/$weight_log")
  echo "build: $variant: $units compile units (cache hits included) in $((SECONDS - started)) s, $cpu s of compiler CPU"
  "$root/scripts/compile-weight.sh" --report "$dir/$weight_log"
fi
exit "$status"
