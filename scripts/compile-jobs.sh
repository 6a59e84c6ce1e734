#!/usr/bin/env bash
# Prints how many compile jobs to run for a variant (normal, sanitize, tsan,
# fuzz): QS_JOBS when set, else one per processor as far as the available
# memory holds the heaviest compile unit of that variant (its peak as
# scripts/compile-weight.sh measures it, with a quarter more as margin). Says
# what it chose on standard error.
set -euo pipefail

variant=${1:-normal}
# Measured peaks of each tree's heaviest unit, rounded up: the heaviest test
# units (0.81 GB at -O2 -g; ASan + UBSan at -O1 -g1 0.90 GB, ThreadSanitizer
# 0.65 GB); the fuzz tree (clang, libraries and fuzz targets only) peaks at the
# program library's product host (0.52 GB).
case $variant in
  normal)   unit_peak_kb=820000 ;;
  sanitize) unit_peak_kb=910000 ;;
  tsan)     unit_peak_kb=660000 ;;
  *)        unit_peak_kb=600000 ;;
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
