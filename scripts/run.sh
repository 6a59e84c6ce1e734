#!/usr/bin/env bash
# Sets up the machine, builds and runs qs-companion with the given arguments.
# The build is a test build (scripts/build.sh: QS_TEST_TRUST=ON, or the product
# trust file that QS_PRODUCT_TRUST_FILE names).
# Setup and build messages go to standard error so the program's output stays clean.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" normal >&2
exec "$root/build/companion/cmd/qs-companion/qs-companion" "$@"
