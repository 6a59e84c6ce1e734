#!/bin/bash
# Runs a command inside a private D-Bus session bus with an unlocked
# gnome-keyring Secret Service, for the tests of the protected record store's
# Secret Service backend:
#
#   scripts/with-keyring.sh build/companion/accountnative/accountnative_test --gtest_filter='*SecretService*'
#
# HOME and the XDG folders point into a scratch directory, so neither the
# user's own keyring nor their data folder is touched; the scratch directory,
# the bus and the daemon go away when the command ends. QS_PRIVATE_KEYRING=1
# tells the tests that the keyring they reach is this private one.
# Needs: dbus (dbus-run-session), gnome-keyring.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [arguments...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring.sh: $tool not found (install dbus and gnome-keyring)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/with-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The store refuses a data folder that is not a clean absolute path, which a
# TMPDIR with a trailing "/" or a link on the way would give.
scratch=$(cd "$scratch" && pwd -P)
mkdir -m 0700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
export QS_PRIVATE_KEYRING=1
# No display: the keyring can never show an unlock prompt.
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL 2>/dev/null || true

set +e
# Inside the private bus: the password given on standard input creates and
# unlocks the login keyring, which becomes the default collection. The daemon
# runs in the foreground of this shell so it can be stopped by its own pid; the
# command starts once the daemon owns the Secret Service name. dbus-daemon's
# note that it may not raise its descriptor limit is dropped.
dbus-run-session -- sh -c '
  printf "%s\n" "private-test-keyring" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 400 ] || ! kill -0 "$daemon" 2>/dev/null; then
      echo "with-keyring.sh: the Secret Service did not start" >&2
      kill "$daemon" 2>/dev/null
      exit 125
    fi
    sleep 0.025
  done
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$status"
' with-keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
status=$?
set -e
exit "$status"
