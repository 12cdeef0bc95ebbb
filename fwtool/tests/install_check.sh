#!/usr/bin/env bash
# The install step into a scratch prefix: launcher, man page and completion land
# where the system looks for them, the launcher runs, the man page renders and the
# completion completes.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_check: $*" >&2; exit 1; }
# The installed fwtool, with the environment its Python needs in a sanitizer build
# (FW_PYTHON_ENV: NAME=VALUE words, empty otherwise).
installed_fwtool() { env -u FW_BUILD_DIR ${FW_PYTHON_ENV:-} "$prefix/bin/fwtool" "$@"; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/fwtool" ] || fail "no bin/fwtool"
[ -f "$prefix/share/man/man1/fwtool.1" ] || fail "no man page"
[ -f "$prefix/share/bash-completion/completions/fwtool" ] || fail "no completion"

version=$(installed_fwtool --version 2>&1)
[[ $version =~ ^fwtool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the installed fwtool says '$version'"
# Each output is taken whole before it is searched: under pipefail, a grep -q that
# leaves at its first match can make the writer die of SIGPIPE and the check fail.
listing=$(installed_fwtool devices "$build/sample/sample.fw")
grep -q "^100   trov   c000" <<<"$listing" || fail "the installed fwtool does not find its modules and libraries"

if command -v man >/dev/null; then
  page=$(MANPAGER=cat man -l "$prefix/share/man/man1/fwtool.1" 2>/dev/null) || fail "the man page does not render"
  grep -q "EXIT STATUS" <<<"$page" || fail "the man page does not render"
fi

complete_words() {   # the words the completion offers for the command line "$@"
  bash -c '
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _fwtool
    printf "%s\n" "${COMPREPLY[@]}"' "$prefix/share/bash-completion/completions/fwtool" "$@"
}
offers() {   # offers WORD COMMAND-LINE...: the completion offers WORD for the command line
  local word=$1 words
  shift
  words=$(complete_words "$@")
  grep -qx -- "$word" <<<"$words"
}
offers produce fwtool pr || fail "no command completion"
offers --force fwtool card x --fo || fail "no option completion for card"
offers nor fwtool produce x --flash "" || fail "no --flash values"
echo "install_check: ok"
