#!/usr/bin/env bash
# Measures what each compile unit costs: builds the normal variant from scratch
# into build-weight/ (no compiler cache), with /usr/bin/time wrapped around
# every compiler call, and prints the ten heaviest units by peak memory and by
# compiler time. QS_JOBS sets the compile jobs (default: as scripts/build.sh
# chooses them). Extra arguments are ninja targets (default: everything).
#   scripts/compile-weight.sh                 # the whole tree
#   scripts/compile-weight.sh qs_cspvault     # one library
# Internally the same script is the compiler launcher, and prints what a log
# holds (scripts/build.sh records every build it runs, cache hits included):
#   compile-weight.sh --record LOG COMPILER ARGS...
#   compile-weight.sh --report LOG
set -euo pipefail

# The ten heaviest units of a log by peak memory and by compiler time.
report() {
  local log=$1
  echo "the ten heaviest units by peak memory (MB, compiler s, object):"
  # awk reads the whole sort (head would end it with SIGPIPE, a failure under pipefail).
  sort -k1,1nr "$log" | awk 'NR <= 10 {printf "  %6.0f MB %6.1f s  %s\n", $1 / 1024, $2, $3}'
  echo "the ten slowest units by compiler time (MB, compiler s, object):"
  sort -k2,2nr "$log" | awk 'NR <= 10 {printf "  %6.0f MB %6.1f s  %s\n", $1 / 1024, $2, $3}'
}

if [[ ${1:-} == --report ]]; then
  report "$2"
  exit 0
fi

if [[ ${1:-} == --record ]]; then
  log=$2
  shift 2
  out=
  for ((i = 1; i <= $#; i++)); do
    if [[ ${!i} == -o ]]; then
      j=$((i + 1))
      out=${!j}
    fi
  done
  # Without /usr/bin/time (a machine scripts/setup.sh has not prepared) the
  # compiler still runs; its unit is logged with no weight.
  if [[ ! -x /usr/bin/time ]]; then
    printf '0 0.0 %s\n' "$out" >>"$log"
    exec "$@"
  fi
  stats=$(mktemp)
  status=0
  /usr/bin/time -q -f '%M %U %S' -o "$stats" "$@" || status=$?
  read -r peak_kb user_s sys_s <"$stats" || true
  rm -f "$stats"
  # One line per unit: peak KB, compiler CPU seconds, object file. Appends of
  # one short line are atomic, so parallel jobs do not interleave.
  printf '%s %s %s\n' "${peak_kb:-0}" "$(awk -v u="${user_s:-0}" -v s="${sys_s:-0}" 'BEGIN{printf "%.1f", u + s}')" "$out" >>"$log"
  exit "$status"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$root/build-weight
log=$dir/compile-weight.log
launcher=$root/scripts/compile-weight.sh

if [[ ! -x /usr/bin/time ]]; then
  echo "compile-weight: /usr/bin/time is missing (scripts/setup.sh installs the time package)" >&2
  exit 1
fi

mkdir -p "$dir"
if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQS_TEST_TRUST=ON -DQS_PRODUCT_TRUST_FILE= \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher;--record;$log" \
  "-DCMAKE_C_COMPILER_LAUNCHER=$launcher;--record;$log" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  exit 1
fi
# Every unit compiles again, so every one is measured.
ninja -C "$dir" -t clean >/dev/null
: >"$log"

started=$SECONDS
ninja -C "$dir" -j "$("$root/scripts/compile-jobs.sh" normal)" --quiet "$@"
wall=$((SECONDS - started))

units=$(wc -l <"$log")
cpu=$(awk '{s += $2} END {printf "%.0f", s}' "$log")
printf 'compile weight: %d units, %d s wall, %s s compiler CPU\n' "$units" "$wall" "$cpu"
report "$log"
