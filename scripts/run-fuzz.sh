#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time:
#   scripts/run-fuzz.sh BINARY SEEDS WORK SECONDS [OPTIONS]
# OPTIONS is the target's options file ("key = value" lines under a [libfuzzer]
# section, as OSS-Fuzz reads them); each becomes -key=value, so a target's
# max_len is kept beside its source rather than here.
# The seeds are copied into a fresh WORK/corpus, so the checked-in seeds are
# never modified; a missing or empty SEEDS directory starts from nothing.
# Findings (crash, leak, timeout, out-of-memory) are written into WORK and make
# the script exit non-zero.
set -euo pipefail

if [[ $# -ne 4 && $# -ne 5 ]]; then
  echo "usage: scripts/run-fuzz.sh BINARY SEEDS WORK SECONDS [OPTIONS]" >&2
  exit 2
fi
binary=$1 seeds=$2 work=$3 seconds=$4 options=${5:-}

flags=()
if [[ -n $options ]]; then
  section=
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    [[ $line =~ ^[[:space:]]*$ ]] && continue
    if [[ $line =~ ^[[:space:]]*\[([a-z_]+)\][[:space:]]*$ ]]; then
      section=${BASH_REMATCH[1]}
    elif [[ $section == libfuzzer && $line =~ ^[[:space:]]*([a-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]+)[[:space:]]*$ ]]; then
      flags+=("-${BASH_REMATCH[1]}=${BASH_REMATCH[2]}")
    else
      echo "run-fuzz: unreadable line in $options: $line" >&2
      exit 2
    fi
  done <"$options"
fi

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
# Findings print with symbols only through the symbolizer of the compiler's
# own LLVM (CTest passes it; else the clang-19 one, else any on PATH).
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for candidate in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer-19 || true)" \
      "$(command -v llvm-symbolizer || true)"; do
    if [[ -n $candidate && -x $candidate ]]; then
      export ASAN_SYMBOLIZER_PATH=$candidate
      break
    fi
  done
fi
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  echo "run-fuzz: no llvm-symbolizer (scripts/setup.sh installs llvm-19); findings print without symbols" >&2
fi
status=0
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 "${flags[@]}" -artifact_prefix="$work/" "$work/corpus" </dev/null || status=$?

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
