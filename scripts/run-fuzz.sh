#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time:
#   scripts/run-fuzz.sh BINARY SEEDS WORK SECONDS
# The seeds are copied into a fresh WORK/corpus, so the checked-in seeds are
# never modified; a missing or empty SEEDS directory starts from nothing.
# Findings (crash, leak, timeout, out-of-memory) are written into WORK and make
# the script exit non-zero.
set -euo pipefail

if [[ $# -ne 4 ]]; then
  echo "usage: scripts/run-fuzz.sh BINARY SEEDS WORK SECONDS" >&2
  exit 2
fi
binary=$1 seeds=$2 work=$3 seconds=$4

mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
if [[ -d $seeds ]]; then
  cp -R "$seeds/." "$work/corpus/"
fi

# Findings from an earlier run stay for inspection; only new ones count.
stamp=$work/.started
: >"$stamp"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$work/" "$work/corpus" </dev/null || status=$?

mapfile -t findings < <(find "$work" -maxdepth 1 -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
if ((status != 0 || ${#findings[@]} > 0)); then
  echo "run-fuzz: $(basename "$binary") failed (exit status $status)" >&2
  for f in "${findings[@]}"; do
    echo "run-fuzz: finding $f" >&2
  done
  ((status != 0)) || status=1
  exit "$status"
fi
echo "run-fuzz: $(basename "$binary") ran ${seconds}s, no findings"
