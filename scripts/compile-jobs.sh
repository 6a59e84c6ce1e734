#!/usr/bin/env bash
# Prints how many compile jobs to run for a variant (normal, sanitize, tsan,
# fuzz): QS_JOBS when set, else one per processor as far as the available
# memory holds the heaviest compile unit of that variant (its peak as
# scripts/compile-weight.sh measures it, with a quarter more as margin). Says
# what it chose on standard error.
set -euo pipefail

variant=${1:-normal}
# Measured peaks of each tree's heaviest unit, rounded up: test units of the
# program library and the runtime (1.44 GB at -O2 -g; ASan + UBSan at -O1 -g1
# 1.65 GB, ThreadSanitizer 1.15 GB). The fuzz tree (clang, -O2 -g, ASan +
# UBSan, libraries and fuzz targets only) is unmeasured and keeps a wider bound.
case $variant in
  normal)   unit_peak_kb=1500000 ;;
  sanitize) unit_peak_kb=1750000 ;;
  tsan)     unit_peak_kb=1200000 ;;
  *)        unit_peak_kb=1800000 ;;
esac
available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
memory_jobs=$((available_kb * 4 / 5 / unit_peak_kb))
((memory_jobs < 1)) && memory_jobs=1
if [[ -n ${QS_JOBS:-} ]]; then
  jobs=$QS_JOBS
else
  jobs=$(nproc)
  ((jobs > memory_jobs)) && jobs=$memory_jobs
fi
echo "build: $variant with $jobs compile jobs ($((available_kb / 1024)) MB available, up to $((unit_peak_kb / 1000)) MB a unit)" >&2
echo "$jobs"
