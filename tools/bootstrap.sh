#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick and silent when
# everything is already there; installs only when run as root (otherwise it names
# what is missing and stops).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  binutils                    # nm: the test that Halvick's SQLite stays its own
  libsqlite3-dev sqlite3      # package reader, in-memory configuration copies, `sqlite3 -A`
  zlib1g-dev                  # compressed archive members
  libgtest-dev                # C++ unit tests
  dosfstools mtools           # independent checks of the cards we make
  e2fsprogs                   # mkfs.ext4: the tests' file system on a loop device a card must not overwrite
  chromium chromium-driver    # the report page's test in a real headless browser
  postgresql python3-psycopg  # the line server in the line tests, and its client
)
# `bootstrap.sh fuzz` (make fuzz): clang's libFuzzer and sanitizer runtimes, and npm,
# which fetches the pinned SQLite amalgamation of the fuzz build.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Another apt (an unattended upgrade, a second terminal) may hold apt's locks:
# wait for it instead of failing at once. apt waits for the dpkg lock itself
# (DPkg::Lock::Timeout); a lock it does not wait for is retried here.
LOCK_WAIT=${BOOTSTRAP_LOCK_WAIT:-600}
apt_wait() {
  local waited=0 out rc
  while :; do
    out=$(apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT" "$@" 2>&1) && rc=0 || rc=$?
    if [ $rc -eq 0 ]; then
      return 0
    fi
    if ! grep -qi "could not get lock\|unable to lock\|is another process using it" <<<"$out" ||
       [ "$waited" -ge "$LOCK_WAIT" ]; then
      printf '%s\n' "$out" >&2
      return $rc
    fi
    [ "$waited" -eq 0 ] && echo "bootstrap: another apt holds its lock; waiting (up to ${LOCK_WAIT}s)" >&2
    sleep 5
    waited=$((waited + 5))
  done
}
apt_wait update -qq
apt_wait install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
