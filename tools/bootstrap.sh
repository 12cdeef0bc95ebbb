#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick and silent when
# everything is already there; installs only when run as root (otherwise it names
# what is missing and stops).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libsqlite3-dev sqlite3      # package reader, in-memory configuration copies, `sqlite3 -A`
  zlib1g-dev                  # compressed archive members
  libgtest-dev                # C++ unit tests
  dosfstools mtools           # independent checks of the cards we make
  chromium chromium-driver    # the report page's test in a real headless browser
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
