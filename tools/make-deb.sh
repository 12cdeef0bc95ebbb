#!/usr/bin/env bash
# make deb: a Debian package of what make install installs, built with dpkg-deb.
#   tools/make-deb.sh BUILD [OUT-FOLDER]      (OUT-FOLDER defaults to BUILD)
# Prints the package's path. The package installs under /usr and runs on the
# system's /usr/bin/python3, so the build must have made its modules for that
# interpreter's ABI (the configure step then chose it for the install).
set -euo pipefail
build=$(cd "${1:?usage: make-deb.sh BUILD [OUT-FOLDER]}" && pwd)
out=$(cd "${2:-$build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
die() { echo "make-deb: $*" >&2; exit 2; }

python=$(sed -n 's/^FW_INSTALL_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
[ "$python" = /usr/bin/python3 ] ||
  die "the build's modules are not for the system's /usr/bin/python3 (the install runs on ${python:-nothing}); build with it as python3 on PATH"
command -v dpkg-deb >/dev/null || die "dpkg-deb not found (package dpkg)"
version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source_dir/fwtool/__init__.py")
[ -n "$version" ] || die "no __version__ in fwtool/__init__.py"
arch=$(dpkg --print-architecture)
read -r major minor < <(/usr/bin/python3 -c 'import sys; print("%d %d" % sys.version_info[:2])')

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
# Stripped of debug information, as Debian ships programs.
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
mkdir -p "$root/DEBIAN"
size=$(du -sk "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: fwtool
Version: $version
Architecture: $arch
Maintainer: Firmware engine developers <firmware-engine@localhost>
Installed-Size: $size
Depends: python3 (>= $major.$minor), python3 (<< $major.$((minor + 1))), libc6, libgcc-s1, libstdc++6, libsqlite3-0, zlib1g
Recommends: dosfstools
Section: utils
Priority: optional
Description: firmware engine and its command-line host
 The firmware engine's Python modules (Halvick, brix, Production, Tolvane) for
 Python 2.7 and 3, the stand-in native libraries, and fwtool: produce simulated
 devices, make boot cards, build and check firmware packages, and report on the
 station record.
CONTROL
deb=$out/fwtool_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
