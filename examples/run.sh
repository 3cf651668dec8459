#!/usr/bin/env bash
# Builds the example areas from their readable sources, runs Quarlo on them
# and shows what it extracted.
# usage: examples/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$build/example

rm -rf "$work"
mkdir -p "$work/NETMAIL" "$work/ECHO" "$work/JAM" "$work/OUT"
export QUARLO_DRIVE_E=$work
cp "$here/QUARLO.CFG" "$work/QUARLO.CFG"

add() {  # area, source file
  while IFS= read -r line; do
    [ -n "$line" ] && printf '%s\n' "$line" | "$build/qmsg" add "$1" >/dev/null
  done <"$2"
}
add 'E:\NETMAIL' "$here/netmail.jsonl"
add '$E:\ECHO\TECH' "$here/tech.jsonl"
add '#E:\JAM\LINUX' "$here/linux.jsonl"

cd "$work"
status=0
"$build/quarlo" '/CE:\QUARLO.CFG' || status=$?

echo
echo "Quarlo ended with exit code $status. Extract files in $work/OUT:"
for f in "$work"/OUT/*; do
  [ -f "$f" ] || continue
  echo
  echo "==== $(basename "$f")"
  tr -d '\r' <"$f"
done
if [ -f "$work/PACK.BAT" ]; then
  echo
  echo "==== PACK.BAT, the archiver batch file"
  tr -d '\r' <"$work/PACK.BAT"
fi
echo
echo "==== the echo area after the run"
"$build/qmsg" list '$E:\ECHO\TECH'
echo
echo "==== the JAM area after the run (D: deleted)"
"$build/qmsg" list '#E:\JAM\LINUX'
exit "$status"
