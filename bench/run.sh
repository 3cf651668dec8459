#!/usr/bin/env bash
# Times Quarlo on generated echomail areas side by side with its peers over
# the same messages: grep and ripgrep over the *.msg files, cat of the indexed
# base's files, and the one-thread open/read/close floor. Checks that the
# extracts hold the messages they held before, then runs the workload scripts
# of bench/ that exist (indexed_delete.sh, jam.sh). Not a test: it prints
# figures and ratios against their goals.
# usage: bench/run.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}"
small=$BENCH_SMALL
large=$BENCH_LARGE

# The same twelve words as the ten rule lines below, for the peers.
words=(-e 'quarterly report' -e 'zeppelin' -e 'firmware' -e 'xavier quill' -e 'moderator'
       -e 'ionosphere' -e 'antenna tuner' -e 'flux capacitor' -e 'parallax' -e 'sat[a-z]* left')
quotedWords=$(printf '%q ' "${words[@]}")

# The deletion workload: the ten rules, then one that matches the replies
# (about 30 % of the messages), with and without deleting them.
deleting() {  # flag word
  bench_rules 'B:\DEL'
  echo "$1 \"subj: re:\""
}

declare -A dir
for count in "$small" "$large"; do
  d=$(bench_area "$count")
  dir[$count]=$d
  bench_rules 'B:\MSG' >"$d/DIR.CFG"
  bench_rules '$B:\IDX' >"$d/IDX.CFG"
  deleting SND >"$d/DEL.CFG"
  deleting SN >"$d/NODEL.CFG"
done

q=$(printf '%q' "$BENCH_BUILD/quarlo")
quarlo() {  # count config [VAR=value...]
  local d=${dir[$1]} config=$2
  shift 2
  echo "env QUARLO_DRIVE_B=$(printf '%q' "$d") $* $q '/CB:\\$config'"
}
clearOut() { echo "rm -f $(printf '%q' "${dir[$1]}")/OUT/*"; }
L=${dir[$large]}
qL=$(printf '%q' "$L")

echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr)"
echo "Messages: $large (large) and $small (small); $(du -sh --apparent-size "$L/MSG" | cut -f1) in the large directory area"

bench_add "quarlo dir $large" "$(quarlo "$large" DIR.CFG)" "$(clearOut "$large")"
bench_add "quarlo dir $large, readers 0" "$(quarlo "$large" DIR.CFG QUARLO_READERS=0)" "$(clearOut "$large")"
bench_add "quarlo indexed $large" "$(quarlo "$large" IDX.CFG)" "$(clearOut "$large")"
bench_add "grep -r -i -l $large" "grep -r -i -l $quotedWords $qL/MSG"
# -a: a message file holds zero bytes in its header, and without it ripgrep takes
# every file for binary and stops reading it there, finding nothing.
bench_add "rg -a -i -l $large" "rg -a -i -l $quotedWords $qL/MSG"
bench_add "read floor $large" "$(printf '%q' "$BENCH_BUILD/read_floor") $qL/MSG"
bench_add "cat indexed $large" "cat $qL/IDX.ibd $qL/IDX.ibi"
bench_add "quarlo dir $small" "$(quarlo "$small" DIR.CFG)" "$(clearOut "$small")"
bench_add "quarlo indexed $small" "$(quarlo "$small" IDX.CFG)" "$(clearOut "$small")"
bench_run "W1 directory area, W2 indexed base, peers, scale"

# A fresh area for every run: hard links to the generated files, so that the
# deleting run finds every message again and the copy costs little.
freshCopy="rm -rf $qL/DEL && cp -al $qL/MSG $qL/DEL && rm -f $qL/OUT/*"
# One deleting run first, for the messages it deletes: the floor deletes the
# same files in the same (number) order.
eval "$freshCopy"
(eval "$(quarlo "$large" DEL.CFG)" >/dev/null)
remaining=$(find "$L/DEL" -name '*.msg' | wc -l)
comm -23 <(ls "$L/MSG" | sort) <(ls "$L/DEL" | sort) | sort -n >"$BENCH_TMP/deleted"
bench_add "quarlo dir $large, deleting" "$(quarlo "$large" DEL.CFG)" "$freshCopy"
bench_add "quarlo dir $large, same rules" "$(quarlo "$large" NODEL.CFG)" "$freshCopy"
bench_add "delete floor $large" \
  "$(printf '%q' "$BENCH_BUILD/delete_floor") $qL/DEL $(printf '%q' "$BENCH_TMP/deleted")" "$freshCopy"
bench_run "Deletion on the directory area"

echo
echo "== Goals"
bench_ratio "W1 quarlo / rg" "quarlo dir $large" "rg -a -i -l $large" 1.0
bench_ratio "W1 quarlo / grep" "quarlo dir $large" "grep -r -i -l $large" 0.3
bench_ratio "W1 quarlo / read floor" "quarlo dir $large" "read floor $large" 0.55
bench_ratio "W1 read-ahead off / read floor" "quarlo dir $large, readers 0" "read floor $large" 1.15
bench_ratio "W2 quarlo indexed / cat" "quarlo indexed $large" "cat indexed $large" 1.0
perMessage() {  # format
  awk -v a="$(bench_median "quarlo $1 $large")" -v b="$(bench_median "quarlo $1 $small")" \
    -v na="$large" -v nb="$small" 'BEGIN { printf "%.6f", (a / na) / (b / nb) }'
}
bench_goal "scale: per-message time $large / $small, directory" "$(perMessage dir)" 1.1
bench_goal "scale: per-message time $large / $small, indexed" "$(perMessage indexed)" 1.1
bench_ratio "deletion: deleting run / same run without" "quarlo dir $large, deleting" \
  "quarlo dir $large, same rules" 2.0
# Not a goal: the deletions' own system calls on one thread. Their moves aside
# run one at a time however many threads make them, so the deleting run cannot
# come far below it.
bench_figure "deletion: delete floor / same run without" \
  "$(bench_quotient "delete floor $large" "quarlo dir $large, same rules")"
bench_goal "memory: peak RSS of W1 in MB" \
  "$(awk -v k="$(bench_rss "quarlo dir $large")" 'BEGIN { printf "%.3f", k / 1024 }')" 32

echo
echo "== The match pass alone, in memory (not a goal of its own)"
if ! "$BENCH_BUILD/match_pass" "$L/MSG" "$large"; then
  echo "THE PREFILTERED MATCH PASS FOUND OTHER TEXTS than the term-by-term one"
  BENCH_MISSED=$((BENCH_MISSED + 1))
fi

# What the extracts hold, against the figures stored from the behaviour
# before any of the speed work (bench/expected_counts).
echo
echo "== Extracts: blocks per rule against bench/expected_counts"
actual=$BENCH_TMP/counts
: >"$actual"
for count in "$small" "$large"; do
  d=${dir[$count]}
  for format in DIR IDX; do
    rm -f "$d"/OUT/*
    (cd "$d" && eval "$(quarlo "$count" "$format.CFG")" >/dev/null)
    bench_blocks "$d/OUT" | sed "s/^/$count $format /" >>"$actual"
  done
  grepped=$(grep -r -i -l "${words[@]}" "$d/MSG" | wc -l)
  echo "$count messages: grep finds $grepped files with a word, Quarlo wrote $(awk -v c="$count" \
    '$1 == c && $2 == "DIR" { s += $4 } END { print s + 0 }' "$actual") blocks from the directory area"
done
echo "$large DEL remaining $remaining" >>"$actual"
if diff <(grep -v '^#' "$BENCH_HERE/expected_counts") "$actual"; then
  echo "every rule extracted the stored number of messages, in both formats and sizes"
else
  echo "EXTRACTS DIFFER from the stored figures (< stored, > this run)"
  BENCH_MISSED=$((BENCH_MISSED + 1))
fi

for script in indexed_delete jam; do
  if [ -f "$BENCH_HERE/$script.sh" ]; then
    bash "$BENCH_HERE/$script.sh" "$BENCH_BUILD"
  fi
done

echo
echo "$BENCH_MISSED goal(s) missed or check(s) failed in the figures above"
