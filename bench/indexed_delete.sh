#!/usr/bin/env bash
# Deleting from the indexed base: the ten rules of run.sh plus one that
# matches the replies (about a third of the messages), extracting them and
# once deleting them too (SD) and once not (S), each run on a fresh copy of the
# large base. Goal: the deleting run takes at most twice the other.
# usage: bench/indexed_delete.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}"
large=$BENCH_LARGE
d=$(bench_area "$large")
qd=$(printf '%q' "$d")

config() {  # flag word
  bench_rules '$B:\IDXDEL'
  echo "$1 \"subj: re:\" B:\\OUT\\RE.TXT"
}
config SD >"$d/IDXDEL.CFG"
config S >"$d/IDXKEEP.CFG"

# The deleting run changes the base in place: every run gets a copy of its own.
fresh="cp $qd/IDX.ibd $qd/IDXDEL.ibd && cp $qd/IDX.ibi $qd/IDXDEL.ibi && sync $qd/IDXDEL.ibd $qd/IDXDEL.ibi && rm -f $qd/OUT/*"
q=$(printf '%q' "$BENCH_BUILD/quarlo")
run() { echo "env QUARLO_DRIVE_B=$qd $q '/CB:\\$1'"; }
bench_add "quarlo indexed $large, deleting" "$(run IDXDEL.CFG)" "$fresh"
bench_add "quarlo indexed $large, same rules" "$(run IDXKEEP.CFG)" "$fresh"
bench_run "Deletion on the indexed base"

# What the deleting run leaves: as many messages as it did not extract to RE.TXT.
eval "$fresh"
(eval "$(run IDXDEL.CFG)" >/dev/null)
left=$(QUARLO_DRIVE_B="$d" "$BENCH_BUILD/qmsg" list '$B:\IDXDEL' | wc -l)
deleted=$(grep -c '^Subject: ' "$d"/OUT/[Rr][Ee].[Tt][Xx][Tt] || true)
echo "$large messages: the deleting run deleted $deleted and left $left"
if [ $((left + deleted)) -ne "$large" ] || ! QUARLO_DRIVE_B="$d" "$BENCH_BUILD/qmsg" check \
    '$B:\IDXDEL' >/dev/null; then
  echo "THE DELETING RUN LOST OR KEPT THE WRONG MESSAGES, or left the base unsound"
  BENCH_MISSED=$((BENCH_MISSED + 1))
fi

echo
echo "== Goals"
bench_ratio "indexed deletion: deleting run / same run without" \
  "quarlo indexed $large, deleting" "quarlo indexed $large, same rules" 2.0
rm -f "$d"/IDXDEL.ibd "$d"/IDXDEL.ibi "$d"/OUT/*
