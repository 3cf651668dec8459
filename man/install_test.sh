#!/usr/bin/env bash
# The manual pages render without a warning, and `make install` puts the two
# programs and the two pages below DESTDIR, where man finds the pages by
# name; `make uninstall` takes all four away again.
# Arguments: the source directory and the build directory of the programs.
set -uo pipefail

src="$1"
build="$2"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
export LC_ALL=C
failures=0

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# Renders a page; every word groff or man says on standard error is a fault.
render() {  # render WHAT MAN-ARGUMENTS...
  local what="$1"
  shift
  local err
  err="$(man --warnings "$@" 2>&1 >"$dest/rendered")"
  if [ -n "$err" ]; then
    fail "$what: $err"
  elif ! [ -s "$dest/rendered" ]; then
    fail "$what: nothing rendered"
  fi
}

for page in quarlo qmsg; do render "$page.1" -l "$src/man/$page.1"; done

make -s -C "$src" install BUILD="$build" DESTDIR="$dest" PREFIX=/opt/quarlo >"$dest/make.log" 2>&1 ||
  fail "make install: $(cat "$dest/make.log")"
installed=(bin/quarlo bin/qmsg share/man/man1/quarlo.1 share/man/man1/qmsg.1)
for f in "${installed[@]}"; do
  [ -f "$dest/opt/quarlo/$f" ] || fail "not installed: $f"
done
for f in bin/quarlo bin/qmsg; do
  [ -x "$dest/opt/quarlo/$f" ] || fail "not executable: $f"
done
cmp -s "$build/quarlo" "$dest/opt/quarlo/bin/quarlo" || fail "bin/quarlo is not the built program"
for page in quarlo qmsg; do
  render "installed $page.1" -l "$dest/opt/quarlo/share/man/man1/$page.1"
  render "man $page" -M "$dest/opt/quarlo/share/man" "$page"
done
# The installed program runs.
"$dest/opt/quarlo/bin/qmsg" >/dev/null 2>&1
[ $? -eq 2 ] || fail "the installed qmsg does not answer with its usage"

make -s -C "$src" uninstall BUILD="$build" DESTDIR="$dest" PREFIX=/opt/quarlo >"$dest/make.log" 2>&1 ||
  fail "make uninstall: $(cat "$dest/make.log")"
for f in "${installed[@]}"; do
  [ -e "$dest/opt/quarlo/$f" ] && fail "left after uninstall: $f"
done

[ "$failures" -eq 0 ] && echo "ok"
[ "$failures" -eq 0 ]
