#!/usr/bin/env bash
# A real install: a copy of the source is built and installed into a scratch
# prefix, the copy (with its build) is deleted, and the installed fwtool then runs
# the demo, keeping its files in the user's folders, not in the installed tree.
#   install_standalone.sh SOURCE        (FW_COPY_JOBS: build jobs, default 4)
set -euo pipefail
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/source
prefix=$scratch/prefix
home=$scratch/home
log=$scratch/log
fail() { echo "install_standalone: $*" >&2; [ -f "$log" ] && tail -n 40 "$log" >&2; exit 1; }

mkdir -p "$copy" "$home"
tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=__pycache__ -cf - . |
  tar -C "$copy" -xf -
cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || fail "the copy does not configure"
cmake --build "$copy/build" -j "${FW_COPY_JOBS:-4}" --target installable >>"$log" 2>&1 || fail "the copy does not build"
cmake --install "$copy/build" --prefix "$prefix" >>"$log" 2>&1 || fail "the copy does not install"
rm -rf "$copy"

# Nothing installed points back at the source or its build (compiled modules keep
# their debug information's source paths; only the texts run anything).
if refs=$(grep -rIl -- "$copy" "$prefix"); then fail "installed files name the deleted source: $refs"; fi

run() {   # the installed fwtool in a clean environment of its own
  env -u FW_BUILD_DIR -u PYTHONPATH HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    "$prefix/bin/fwtool" "$@"
}
out=$(run demo 2>&1) || { echo "$out" >&2; fail "the installed fwtool demo failed"; }
last=$(tail -n 1 <<<"$out")
[[ $last == "demo done: package $home/cache/fwtool/demo/sample.fw, card image $home/cache/fwtool/demo/card.img" ]] ||
  { echo "$out" >&2; fail "the demo ended with '$last'"; }
[ ! -e "$prefix/lib/fwtool/demo" ] || fail "the demo wrote into the installed tree"
if cached=$(find "$prefix" -name __pycache__ | head -n 1) && [ -n "$cached" ]; then
  fail "bytecode written into the installed tree: $cached"
fi
echo "install_standalone: ok"
