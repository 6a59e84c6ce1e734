#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite. The build is a
# test build (scripts/build.sh configures it with QS_TEST_TRUST=ON). QS_JOBS
# limits the parallel compile and test jobs (default: one per processor).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal
exec ctest --test-dir "$root/build" --output-on-failure -j"${QS_JOBS:-$(nproc)}"
