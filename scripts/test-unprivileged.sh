#!/usr/bin/env bash
# Runs the tests of owner-only files, the platform layer, the vault root, the
# protected record store, the bulk workspace, the portable package
# directories, the file bridge and its transfer packages, the platform host
# (its private X server and message boxes), the audio tap (its private audio
# server) and, of the companion program's library, the entries of its private
# files (the instance lease, the customer state root, the customer account
# file) again as an unprivileged user: root passes every permission check, so
# run as root those tests never see a refusal.
#   scripts/test-unprivileged.sh [BUILD_DIR]     (default: build/)
# As root it creates the system user qs-test once (QS_TEST_USER names another)
# and runs each CTest test of those labels as that user through setpriv, with
# HOME, the XDG folders and TMPDIR in a scratch folder the user owns. Run by any
# other user there is nothing to do: the suite itself already ran unprivileged.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
user=${QS_TEST_USER:-qs-test}
# Package labels, then the program library's entries by their file labels
# (its other entries need no second run), then the whole-product road.
labels='^(ownerfile|platform|cspvault|accountnative|cspbulk|processloopback|filetransfer|virtualfilepipe|virtualfilebridge|platformhost|portablepackage|instance_lease|customer_state|customer_account|direct_stage_status|mobile_product_host_command|whole_product_e2e)$'

if [[ $(id -u) -ne 0 ]]; then
  echo "test-unprivileged: running as $(id -un), the suite already ran unprivileged"
  exit 0
fi

if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
          --shell /usr/sbin/nologin "$user"
fi
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups)

# A tree cloned below a folder closed to others (such as /root) is opened to
# the test user alone, for this run: an ACL entry lets it search (not list)
# each such folder; the folder's ACL as it was comes back at the end.
opened=()
cleanup() {
  local i
  for ((i = ${#opened[@]} - 1; i >= 0; i--)); do
    setfacl --restore="${opened[i]}" || true
  done
  rm -rf "$scratch"
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/test-unprivileged.XXXXXX")
trap cleanup EXIT
chmod 0755 "$scratch"
mkdir "$scratch/acls"
for top in "$root" "$build" "$scratch"; do
  IFS=/ read -ra elements <<<"${top#/}"
  dir=
  for element in "${elements[@]}"; do
    dir=$dir/$element
    if ! "${as_user[@]}" test -x "$dir"; then
      saved=$scratch/acls/${#opened[@]}
      getfacl --absolute-names -p "$dir" >"$saved"
      opened+=("$saved")
      setfacl -m "u:$uid:x" "$dir"
    fi
  done
done

# Each test as CTest would run it: name, time-out, environment, working
# directory and command, one shell-quoted line per test.
mapfile -t tests < <(
  ctest --test-dir "$build" --show-only=json-v1 -L "$labels" | python3 -c '
import json, shlex, sys
for test in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    words = [test["name"], str(int(props.get("TIMEOUT", 1500))),
             props.get("WORKING_DIRECTORY", "/"), *props.get("ENVIRONMENT", []), "--",
             *test["command"]]
    print(" ".join(shlex.quote(w) for w in words))
')
if ((${#tests[@]} == 0)); then
  echo "test-unprivileged: no tests labelled $labels in $build" >&2
  exit 1
fi

failed=()
for line in "${tests[@]}"; do
  eval "words=($line)"
  name=${words[0]} timeout=${words[1]} workdir=${words[2]}
  words=("${words[@]:3}")
  env_vars=()
  while [[ ${words[0]} != -- ]]; do
    env_vars+=("${words[0]}")
    words=("${words[@]:1}")
  done
  command=("${words[@]:1}")

  # A fresh home for every test, as a new user's would be.
  home=$scratch/$name
  mkdir -p "$home/home" "$home/tmp" "$home/runtime"
  chown -R "$uid:$gid" "$home"
  chmod 0700 "$home" "$home/home" "$home/tmp" "$home/runtime"
  if ! "${as_user[@]}" test -x "${command[0]}" -a -r "${command[0]}"; then
    echo "test-unprivileged: $user cannot run ${command[0]}; the build and source" \
         "folders must be readable by other users" >&2
    exit 1
  fi

  started=$SECONDS
  status=0
  output=$(cd "$workdir" && timeout "$timeout" "${as_user[@]}" env -i \
      PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 ${CI:+CI=$CI} \
      USER="$user" LOGNAME="$user" HOME="$home/home" TMPDIR="$home/tmp" \
      XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/home/.local/share" \
      XDG_CONFIG_HOME="$home/home/.config" XDG_CACHE_HOME="$home/home/.cache" \
      "${env_vars[@]}" "${command[@]}" 2>&1) || status=$?
  if ((status == 0)); then
    printf 'test-unprivileged: %-30s passed as %s (%ds)\n' "$name" "$user" $((SECONDS - started))
  else
    printf '%s\n' "$output"
    printf 'test-unprivileged: %-30s FAILED as %s (exit status %d)\n' "$name" "$user" "$status"
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "test-unprivileged: ${#failed[@]} of ${#tests[@]} failed as $user: ${failed[*]}" >&2
  exit 1
fi
echo "test-unprivileged: all ${#tests[@]} tests passed as $user"
