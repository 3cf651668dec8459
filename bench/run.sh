#!/usr/bin/env bash
# Times Quarlo scanning generated echomail areas against grep over the same
# *.msg files, at two area sizes. Not a test: it prints figures.
# usage: bench/run.sh BUILD_DIR [SMALL_COUNT LARGE_COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
small=${2:-5000}
large=${3:-50000}
data=$here/data
runs=5

words=(-e 'quarterly report' -e 'zeppelin' -e 'firmware' -e 'xavier quill' -e 'moderator'
       -e 'ionosphere' -e 'antenna tuner' -e 'flux capacitor' -e 'parallax' -e 'sat[a-z]* left')

rules() {  # area path
  cat <<CFG
echoarea $1
S "quarterly report" B:\\OUT\\S1.TXT
S "zeppelin" B:\\OUT\\S2.TXT
S "firmware" B:\\OUT\\S3.TXT
T "xavier quill" B:\\OUT\\T1.TXT
T "to: moderator" B:\\OUT\\T2.TXT
M "ionosphere" B:\\OUT\\M1.TXT
M "antenna tuner" B:\\OUT\\M2.TXT
M "flux capacitor" B:\\OUT\\M3.TXT
M "parallax" B:\\OUT\\M4.TXT
MR "sat[a-z]* left" B:\\OUT\\R1.TXT
CFG
}

# Best wall time of $runs runs, in seconds.
best() {
  local best_time=""
  for _ in $(seq $runs); do
    rm -f OUT/*
    local start end t
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best_time" ] || [ "$(echo "$t < $best_time" | bc -l)" = 1 ]; then best_time=$t; fi
  done
  printf '%.4f' "$best_time"
}

declare -A dirTime idxTime grepTime
for count in "$small" "$large"; do
  dir=$data/$count
  if [ ! -f "$dir/IDX.ibi" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/MSG"
    "$build/gen_areas" "$dir" "$count"
  fi
  mkdir -p "$dir/OUT"
  rules 'B:\MSG' >"$dir/DIR.CFG"
  rules '$B:\IDX' >"$dir/IDX.CFG"
  cd "$dir"
  export QUARLO_DRIVE_B=$dir
  "$build/quarlo" '/CB:\DIR.CFG' >/dev/null   # warm the cache
  dirTime[$count]=$(best "$build/quarlo" '/CB:\DIR.CFG')
  idxTime[$count]=$(best "$build/quarlo" '/CB:\IDX.CFG')
  grepTime[$count]=$(best grep -r -i -l "${words[@]}" MSG)
  matches=$(grep -r -i -l "${words[@]}" MSG | wc -l)
  rm -f OUT/*
  "$build/quarlo" '/CB:\DIR.CFG' >/dev/null
  extracted=$(cat OUT/* 2>/dev/null | grep -c '^Subject:' || true)
  echo "$count messages: quarlo directory ${dirTime[$count]} s, quarlo indexed ${idxTime[$count]} s, grep ${grepTime[$count]} s ($matches files matched by grep, $extracted blocks extracted by quarlo)"
  cd - >/dev/null
done

ratio() { echo "scale=3; $1 / $2" | bc -l; }
echo
echo "directory / grep at $large:          $(ratio "${dirTime[$large]}" "${grepTime[$large]}")   (goal <= 0.8)"
echo "indexed / directory at $large:       $(ratio "${idxTime[$large]}" "${dirTime[$large]}")   (goal < 1)"
perSmall=$(echo "${dirTime[$small]} / $small" | bc -l)
perLarge=$(echo "${dirTime[$large]} / $large" | bc -l)
echo "per-message time $large vs $small:   $(ratio "$perLarge" "$perSmall")   (goal <= 1.2)"
