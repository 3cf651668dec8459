#!/usr/bin/env bash
# The JAM workload: the benchmark's ten rules on a JAM echomail base holding
# the same generated messages as the directory area, side by side with cat of
# the base's files, at both sizes; then deleting a third of the messages
# against the same run without deletions. Checks that every rule extracts
# from the JAM base what it extracts from the directory area.
# usage: bench/jam.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}"
small=$BENCH_SMALL
large=$BENCH_LARGE

declare -A dir
for count in "$small" "$large"; do
  d=$BENCH_DATA/$count
  # Data made before the generator wrote JAM bases is made again.
  [ -f "$d/JAM.jdx" ] || rm -f "$d/IDX.ibi"
  d=$(bench_area "$count")
  dir[$count]=$d
  bench_rules '#B:\JAM' >"$d/JAM.CFG"
  bench_rules '#B:\DELJ' >"$d/JAMDEL.CFG"
  echo 'SND "subj: re:"' >>"$d/JAMDEL.CFG"
  bench_rules '#B:\DELJ' >"$d/JAMKEEP.CFG"
  echo 'SN "subj: re:"' >>"$d/JAMKEEP.CFG"
done

q=$(printf '%q' "$BENCH_BUILD/quarlo")
quarlo() {  # count config
  echo "env QUARLO_DRIVE_B=$(printf '%q' "${dir[$1]}") $q '/CB:\\$2'"
}
clearOut() { echo "rm -f $(printf '%q' "${dir[$1]}")/OUT/*"; }
L=${dir[$large]}
qL=$(printf '%q' "$L")

echo
echo "JAM base: $(du -ch --apparent-size "$L"/JAM.j* | tail -1 | cut -f1) for $large messages"
bench_add "quarlo jam $large" "$(quarlo "$large" JAM.CFG)" "$(clearOut "$large")"
bench_add "cat jam $large" "cat $qL/JAM.jhr $qL/JAM.jdt $qL/JAM.jdx"
bench_add "quarlo jam $small" "$(quarlo "$small" JAM.CFG)" "$(clearOut "$small")"
bench_run "JAM base, ten rules, cat, scale"

# A fresh base for every run: the header file, where deletions write, is a
# copy; the text and index files, which they never touch, are hard links.
# The copy goes to the disk before the run, as a base in use was written
# long before: otherwise the deleting run's first flush would write out
# the whole copy (some 15 MB), which the run without deletions never pays.
fresh="rm -f $qL/DELJ.* $qL/OUT/* && cp $qL/JAM.jhr $qL/DELJ.jhr && ln $qL/JAM.jdt $qL/DELJ.jdt && ln $qL/JAM.jdx $qL/DELJ.jdx && cp $qL/JAM.jlr $qL/DELJ.jlr && sync $qL/DELJ.jhr"
bench_add "quarlo jam $large, deleting" "$(quarlo "$large" JAMDEL.CFG)" "$fresh"
bench_add "quarlo jam $large, same rules" "$(quarlo "$large" JAMKEEP.CFG)" "$fresh"
bench_run "Deletion on the JAM base"
eval "$fresh"
(eval "$(quarlo "$large" JAMDEL.CFG)" >/dev/null)
deleted=$(env QUARLO_DRIVE_B="$L" "$BENCH_BUILD/qmsg" list '#B:\DELJ' | awk -F'\t' '$2 == "D"' | wc -l)
rm -f "$L"/DELJ.*

echo
echo "== JAM goals"
bench_ratio "JAM quarlo / cat of its files" "quarlo jam $large" "cat jam $large" 1.5
bench_goal "JAM scale: per-message time $large / $small" "$(awk \
  -v a="$(bench_median "quarlo jam $large")" -v b="$(bench_median "quarlo jam $small")" \
  -v na="$large" -v nb="$small" 'BEGIN { printf "%.6f", (a / na) / (b / nb) }')" 1.2
bench_ratio "JAM deletion: deleting run / same run without" "quarlo jam $large, deleting" \
  "quarlo jam $large, same rules" 2.0
echo "the deleting run flagged $deleted of $large messages"

# The JAM base holds the directory area's messages: every rule must extract
# as many from it.
echo
echo "== JAM extracts against the directory area"
differ=0
for count in "$small" "$large"; do
  d=${dir[$count]}
  rm -f "$d"/OUT/*
  (cd "$d" && eval "$(quarlo "$count" JAM.CFG)" >/dev/null)
  jam=$(bench_blocks "$d/OUT")
  rm -f "$d"/OUT/*
  bench_rules 'B:\MSG' >"$d/DIRJ.CFG"
  (cd "$d" && eval "$(quarlo "$count" DIRJ.CFG)" >/dev/null)
  msg=$(bench_blocks "$d/OUT")
  rm -f "$d"/OUT/*
  if [ "$jam" = "$msg" ]; then
    echo "$count messages: every rule extracted as many blocks as from the directory area ($(echo "$msg" | awk '{ s += $2 } END { print s + 0 }'))"
  else
    echo "$count messages: JAM EXTRACTS DIFFER from the directory area's"
    diff <(echo "$msg") <(echo "$jam") || true
    differ=1
  fi
done
[ "$differ" = 0 ] || BENCH_MISSED=$((BENCH_MISSED + 1))
echo
echo "$BENCH_MISSED JAM goal(s) missed or check(s) failed"
