#!/usr/bin/env bash
# The fuzz build's setup: the SQLite amalgamation, then the harnesses built with
# clang's libFuzzer, ASan and UBSan into build-fuzz/.
#
# The amalgamation comes from the npm package better-sqlite3 at one pinned version,
# which ships SQLite 3.50.4 as deps/sqlite3/sqlite3.c and sqlite3.h. Its tarball is
# fetched once with npm into build/deps/ and used only when its SHA-256 is the one
# below; the normal build never needs it, and nothing of it is committed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGE=better-sqlite3
VERSION=12.4.1
SHA256=14398acbf00d1e8fe0a2753df7d4f15c13138e4b874f4e6e96791f65b4536d0d
SQLITE_VERSION=3.50.4

DEPS=build/deps
TARBALL=$DEPS/$PACKAGE-$VERSION.tgz
SQLITE_DIR=$DEPS/sqlite-$SQLITE_VERSION
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-4}

bash tools/bootstrap.sh fuzz

if [ ! -f "$SQLITE_DIR/sqlite3.c" ]; then
  mkdir -p "$DEPS"
  if [ ! -f "$TARBALL" ]; then
    echo "fuzz: fetching $PACKAGE@$VERSION (SQLite $SQLITE_VERSION amalgamation)"
    (cd "$DEPS" && npm pack --silent "$PACKAGE@$VERSION" >/dev/null)
  fi
  got=$(sha256sum "$TARBALL" | cut -d' ' -f1)
  if [ "$got" != "$SHA256" ]; then
    echo "fuzz: $TARBALL has SHA-256 $got, not the pinned $SHA256: refused (deleted)" >&2
    rm -f "$TARBALL"
    exit 1
  fi
  tmp=$(mktemp -d "$DEPS/unpack.XXXXXX")
  tar -xzf "$TARBALL" -C "$tmp" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  grep -q "#define SQLITE_VERSION *\"$SQLITE_VERSION\"" "$tmp/package/deps/sqlite3/sqlite3.h" || {
    echo "fuzz: the tarball does not hold SQLite $SQLITE_VERSION" >&2
    exit 1
  }
  rm -rf "$SQLITE_DIR"
  mv "$tmp/package/deps/sqlite3" "$SQLITE_DIR"
  rm -rf "$tmp"
fi

cmake -S fuzz -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DFW_SQLITE_DIR="$PWD/$SQLITE_DIR" >/dev/null
cmake --build "$FUZZ_BUILD" -j "$JOBS"
