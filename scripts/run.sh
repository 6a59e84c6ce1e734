#!/usr/bin/env bash
# Sets up the machine, builds and runs the companion.
#
#   scripts/run.sh            the companion of this test build against the
#                             repository's fake registry, fake relay and a
#                             wormhole mailbox, all on loopback
#   scripts/run.sh ARGS...    qs-companion itself with ARGS
#
# The build is a test build (scripts/build.sh: QS_TEST_TRUST=ON, or the product
# trust file that QS_PRODUCT_TRUST_FILE names). Setup and build messages go to
# standard error so the program's output stays clean.
#
# Without arguments: qs-fake-relay, qs-fake-registry naming that relay and the
# mailbox (twist3 wormhole-mailbox) start on 127.0.0.1, each awaited until it
# is ready; then qs-companion-loopback-console runs "product-host" in the
# foreground with the registry's embedded test set and the mailbox's address,
# on the test runtime package without a dialog renderer (build/
# test-runtime-console/), so a controller's Join or Login is asked on this
# terminal. When a companion already runs, only that command runs: it asks
# the running one to reopen its window and ends. The helpers
# are stopped by their process ids however the companion ends (Ctrl-C too),
# their temporary files are removed, and the script exits with the
# companion's status.
#
# The fakes keep their state in build/testkit/fakes/ beside the companion's
# vault (build/testkit/data/), so that a later run on the same vault finds the
# registry it trusts: the registry's port, embedded set and the identities and
# routes it stored (qs-fake-registry --keep), and the relay's port.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
programs=$root/build/testkit
kept=$programs/fakes
testdata=$root/companion/cspcarrier/testdata
# The test runtime package without a dialog renderer, so the person is asked
# on this terminal, and the loopback companion built for it.
manifest=$root/build/test-runtime-console/QS_NATIVE_RUNTIME.json
companion=$programs/qs-companion-loopback-console

# Whether a companion holds this user's single-instance lease: its byte lock
# (one byte at offset 4096 of the lock file) is held by another process.
# Only asked, never taken, so a start that races this check is not disturbed.
instance_running() {
  local cache=${XDG_CACHE_HOME:-}
  [[ $cache == /* ]] || cache=$HOME/.cache
  local lock=$cache/QuorvelStack/companion/instance.lock
  [[ -f $lock && ! -L $lock ]] || return 1
  python3 - "$lock" <<'PY'
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
# struct flock: type, whence, start, length, pid (and padding).
query = struct.pack("hhqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 4096, 1, 0)
held = struct.unpack("hhqqixxxx", fcntl.fcntl(fd, fcntl.F_GETLK, query))[0] != fcntl.F_UNLCK
sys.exit(0 if held else 1)
PY
}

# A companion already runs: this start only asks it to bring its window to
# the front (and ends), so no helper is started and the running one's fakes
# and their kept state stay as they are. It is asked before the build, so a
# rebuild never rewrites the package under the running companion.
if (($# == 0)) && [[ -x $companion ]] && instance_running; then
  exec "$companion" product-host --native-manifest "$manifest" --lan-bind 127.0.0.1
fi

"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" normal >&2
if (($# > 0)); then
  exec "$root/build/companion/cmd/qs-companion/qs-companion" "$@"
fi

# How long a helper may take to say it is ready, in tenths of a second.
ready_bound=600

work=$(mktemp -d "${TMPDIR:-/tmp}/qs-run-XXXXXX")
pids=()

stop_helpers() {
  local pid tries
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # A helper that has not stopped within five seconds is killed.
    for ((tries = 0; tries < 50; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  rm -rf -- "$work"
}
trap stop_helpers EXIT
# The companion takes these signals itself; the script outlives it only to
# clean up (its EXIT trap), so they must not end the script first.
trap ':' INT TERM HUP

fail() {
  echo "run: $*" >&2
  exit 1
}

# Waits until the helper `pid` has written a line matching `pattern` into
# `log`; fails with its output when it stops first or is not ready in time.
await_line() {
  local name=$1 pid=$2 log=$3 pattern=$4 tries
  for ((tries = 0; tries < ready_bound; tries++)); do
    grep -qE -- "$pattern" "$log" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      cat -- "$log" "$log.err" >&2 2>/dev/null || true
      fail "$name stopped before it was ready"
    fi
    sleep 0.1
  done
  cat -- "$log" "$log.err" >&2 2>/dev/null || true
  fail "$name was not ready in time"
}

# The value of the "NAME value" line a helper printed into `log`.
printed() {
  local log=$1 name=$2
  sed -n "s/^$name //p" "$log" | head -n 1
}

# The helpers serve until their standard input ends: each reads a pipe this
# script holds open and never writes.
mkfifo "$work/hold"
exec 7<>"$work/hold"
mkdir -p -m 700 "$kept/registry"

# The relay listens where it did last time when that port is free.
relay_port_option=()
if [[ -s $kept/relay-port ]]; then
  relay_port_option=(--port "$(head -c 5 "$kept/relay-port" | tr -cd 0-9)")
  ((${#relay_port_option[1]} > 0)) || relay_port_option=()
fi
relay_arguments=()
mapfile -t relay_arguments < <("$programs/qs-fake-registry" --relay-arguments)
((${#relay_arguments[@]} > 0)) || fail "qs-fake-registry gave no relay arguments"
"$programs/qs-fake-relay" --websocket "$testdata/leaf.pem" "$testdata/leaf-key.pem" "${relay_arguments[@]}" \
  "${relay_port_option[@]}" \
  <&7 >"$work/relay.log" 2>"$work/relay.log.err" &
pids+=($!)
await_line qs-fake-relay "${pids[-1]}" "$work/relay.log" '^ready$'
relay_port=$(printed "$work/relay.log" port)
echo "$relay_port" >"$kept/relay-port"

# The registry's node statements name the relay; the all-zero digest binds
# them to the manifest of the embedded set the registry writes.
# It keeps its port, embedded set and stored identities in its --dir.
"$programs/qs-fake-registry" --dir "$kept/registry" --keep \
  --relay-node "$relay_port" "$(printf '0%.0s' {1..64})" "$testdata/ca.der" "$testdata/leaf.der" \
  <&7 >"$work/registry.log" 2>"$work/registry.log.err" &
pids+=($!)
await_line qs-fake-registry "${pids[-1]}" "$work/registry.log" '^ready$'
trust_file=$(printed "$work/registry.log" embedded-trust)
[[ -s $trust_file ]] || fail "qs-fake-registry wrote no embedded trust"

mkdir "$work/mailbox"
/usr/bin/twist3 wormhole-mailbox --port=tcp:0:interface=127.0.0.1 \
  "--channel-db=$work/mailbox/channel.sqlite" "--usage-db=$work/mailbox/usage.sqlite" \
  <&7 >"$work/mailbox.log" 2>&1 &
pids+=($!)
# Logged once its listening socket is bound, with the port the system chose.
await_line "the wormhole mailbox" "${pids[-1]}" "$work/mailbox.log" 'Site starting on [0-9]+'
mailbox_port=$(grep -oE 'Site starting on [0-9]+' "$work/mailbox.log" | head -n 1 | grep -oE '[0-9]+$')

status=0
QS_LOOPBACK_TRUST_FILE=$trust_file QS_LOOPBACK_MAILBOX_URL="ws://127.0.0.1:$mailbox_port/v1" \
  "$companion" product-host --native-manifest "$manifest" --lan-bind 127.0.0.1 7<&- ||
  status=$?
exit "$status"
