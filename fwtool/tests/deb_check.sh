#!/usr/bin/env bash
# make deb: the package holds the installed tree (and no tests), owned by root;
# dpkg installs it into a clean root, where fwtool runs the demo, and removes it
# without leaving anything behind. Exits 77 (skipped) where no package can be made.
#   deb_check.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "deb_check: $*" >&2; exit 1; }
skip() { echo "deb_check: skipped: $*"; exit 77; }

python=$(sed -n 's/^FW_INSTALL_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
[ "$python" = /usr/bin/python3 ] || skip "the build's modules are not for /usr/bin/python3"
command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
deb=$(bash "$source_dir/tools/make-deb.sh" "$build" "$scratch") || fail "make deb failed"
[[ $(basename "$deb") =~ ^fwtool_[0-9]+\.[0-9]+\.[0-9]+_[a-z0-9]+\.deb$ ]] || fail "package named $deb"

info=$(dpkg-deb -I "$deb")
grep -q "^ Package: fwtool$" <<<"$info" || fail "no package name in: $info"
grep -q "^ Depends: python3 (>= 3\.[0-9]*), python3 (<< 3\.[0-9]*)," <<<"$info" || fail "no Python dependency in: $info"
listing=$(dpkg-deb -c "$deb")
suffix=$(/usr/bin/python3 -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))")
for path in ./usr/bin/fwtool ./usr/lib/fwtool/bin/fwtool ./usr/lib/fwtool/fwtool/__main__.py \
            ./usr/lib/fwtool/modules/Production.so "./usr/lib/fwtool/modules/Production$suffix" \
            ./usr/lib/fwtool/native/libfwhost.so ./usr/lib/fwtool/native/python/hostsim.py \
            ./usr/lib/fwtool/sample/sample.fw ./usr/share/man/man1/fwtool.1 \
            ./usr/share/bash-completion/completions/fwtool; do
  awk '{print $6}' <<<"$listing" | grep -qx -- "$path" || fail "the package lacks $path"
done
if grep -q "/tests/" <<<"$listing"; then fail "the package holds tests"; fi
if awk '{print $2}' <<<"$listing" | grep -vqx root/root; then fail "files not owned by root"; fi

[ "$(id -u)" = 0 ] || { echo "deb_check: ok (contents only: installing needs root)"; exit 0; }
root=$scratch/root
home=$scratch/home
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$home"
touch "$root/var/lib/dpkg/status"
# The clean root has no python3 package of its own: the host's interpreter runs it.
dpkg --root="$root" --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
out=$(env -u FW_BUILD_DIR -u PYTHONPATH ${FW_PYTHON_ENV:-} HOME="$home" XDG_DATA_HOME="$home/data" \
        XDG_CACHE_HOME="$home/cache" "$root/usr/bin/fwtool" demo 2>&1) ||
  { echo "$out" >&2; fail "fwtool demo failed in the installed root"; }
grep -q "^demo done: " <<<"$out" || { echo "$out" >&2; fail "the demo did not finish"; }
dpkg --root="$root" -r fwtool >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
[ ! -e "$root/usr/lib/fwtool" ] || fail "dpkg -r left $(find "$root/usr/lib/fwtool" | head -n 3)"
echo "deb_check: ok"
