#!/usr/bin/env bash
# tools/bootstrap.sh waits while another apt holds apt's lock, and still fails at
# once on any other apt failure. apt-get, dpkg-query, id and sleep are stand-ins
# on PATH: nothing is installed and the real apt is never run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bootstrap="$here/../bootstrap.sh"
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT

cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$fake/id" <<'SH'
#!/bin/sh
echo 0
SH
cat >"$fake/sleep" <<'SH'
#!/bin/sh
echo "slept $1" >>"$FAKE_LOG"
SH
# Fails with the lock message FAKE_LOCKED times, then does what FAKE_THEN says.
cat >"$fake/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
n=$(cat "$FAKE_COUNT" 2>/dev/null || echo 0)
echo $((n + 1)) >"$FAKE_COUNT"
if [ "$n" -lt "$FAKE_LOCKED" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
[ "$FAKE_THEN" = ok ] && exit 0
echo "E: Unable to locate package nothing-like-it" >&2
exit 100
SH
chmod +x "$fake"/*

run() {   # FAKE_LOCKED FAKE_THEN -> the exit status; the log in $fake/log
  rm -f "$fake/log" "$fake/count"
  FAKE_LOG="$fake/log" FAKE_COUNT="$fake/count" FAKE_LOCKED=$1 FAKE_THEN=$2 PATH="$fake:$PATH" \
    bash "$bootstrap" >"$fake/out" 2>&1 && return 0 || return $?
}
fail() { echo "bootstrap_lock: $*" >&2; cat "$fake/out" >&2; exit 1; }

run 2 ok || fail "did not wait for the lock"
[ "$(grep -c '^slept' "$fake/log")" -eq 2 ] || fail "expected two waits"
grep -q "another apt holds its lock; waiting" "$fake/out" || fail "did not say it waits"
grep -q "DPkg::Lock::Timeout=" "$fake/log" || fail "apt itself is not asked to wait for dpkg's lock"
grep -q "apt-get .* install" "$fake/log" || fail "did not go on to install"

if run 0 broken; then fail "a failure that is no lock passed"; fi
! grep -q '^slept' "$fake/log" || fail "waited on a failure that is no lock"
grep -q "Unable to locate package" "$fake/out" || fail "apt's own message was not shown"

BOOTSTRAP_LOCK_WAIT=10 run 99 ok && fail "waited for ever" || true
[ "$(grep -c '^slept' "$fake/log")" -eq 2 ] || fail "did not give up after BOOTSTRAP_LOCK_WAIT"
echo "bootstrap_lock: ok"
