# Shared timing code of the benchmark scripts; source it, do not run it.
#
#   bench_init BUILD_DIR            finds the programs, the data folder and the run count
#   bench_area COUNT                prints the folder of the generated areas of COUNT
#                                   messages (MSG/ and IDX.ibd/.ibi), making them if needed
#   bench_add LABEL COMMAND [SETUP] adds a timed command to the next set; COMMAND is shell
#                                   words without pipes or redirections (its output is
#                                   thrown away); SETUP is shell code run, untimed, before
#                                   every run of it
#   bench_run TITLE                 runs the set: one warm-up run of each command, then
#                                   BENCH_RUNS rounds, each command once per round in an
#                                   order that rotates, and prints the medians
#   bench_median LABEL, bench_rss LABEL   a command's median wall time (s) and peak RSS (KB)
#   bench_ratio TEXT NUM DEN GOAL   prints median(NUM) / median(DEN) against "<= GOAL"
#   bench_goal TEXT VALUE GOAL      prints a computed value against "<= GOAL"
#   bench_quotient NUM DEN          median(NUM) / median(DEN)
#   bench_figure TEXT VALUE         prints a value among the goals, marked as none of them
#
# A script that adds a workload of its own (bench/indexed_delete.sh, bench/jam.sh, ...)
# starts with
#   source "$(dirname "$0")/lib.sh"; bench_init "${1:-}"
# and is called by bench/run.sh with the build folder as its argument; it can also be
# run on its own. BENCH_RUNS (default 9, at least 7 for figures worth recording),
# BENCH_SMALL and BENCH_LARGE (5000, 50000) and BENCH_DATA (bench/data) can be set
# from outside.

bench_init() {
  BENCH_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  BENCH_BUILD=$(cd "${1:-$BENCH_HERE/../build}" && pwd)
  BENCH_DATA=${BENCH_DATA:-$BENCH_HERE/data}
  BENCH_RUNS=${BENCH_RUNS:-9}
  BENCH_SMALL=${BENCH_SMALL:-5000}
  BENCH_LARGE=${BENCH_LARGE:-50000}
  BENCH_RUNNER=$BENCH_BUILD/bench_runner
  local program
  for program in quarlo qmsg gen_areas bench_runner read_floor delete_floor; do
    if [ ! -x "$BENCH_BUILD/$program" ]; then
      echo "bench: $BENCH_BUILD/$program is missing; build first (make build)" >&2
      return 1
    fi
  done
  BENCH_TMP=$(mktemp -d)
  trap 'rm -rf "$BENCH_TMP"' EXIT
  BENCH_LABELS=()
  declare -gA BENCH_CMD=() BENCH_SETUP=() BENCH_MEDIAN=() BENCH_RSS=() BENCH_USER=() \
    BENCH_SYS=() BENCH_STATUS=()
  BENCH_MISSED=0
}

bench_area() {
  local count=$1 dir=$BENCH_DATA/$1
  if [ ! -f "$dir/IDX.ibi" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/MSG"
    "$BENCH_BUILD/gen_areas" "$dir" "$count" >&2
  fi
  mkdir -p "$dir/OUT"
  echo "$dir"
}

bench_add() {
  BENCH_LABELS+=("$1")
  BENCH_CMD[$1]=$2
  BENCH_SETUP[$1]=${3:-}
}

# Runs one command once through the runner, its result line appended to FILE.
bench_once() {  # label file
  eval "${BENCH_SETUP[$1]}"
  eval "\"\$BENCH_RUNNER\" \"\$2\" ${BENCH_CMD[$1]}"
}

# The median of the numbers on standard input.
bench_median_of() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                   else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_run() {
  local title=$1 n=${#BENCH_LABELS[@]} round i label file
  echo
  echo "== $title ($BENCH_RUNS interleaved runs after one warm-up, medians)"
  for label in "${BENCH_LABELS[@]}"; do
    : >"$BENCH_TMP/$label"
    bench_once "$label" "$BENCH_TMP/warmup"
  done
  for ((round = 0; round < BENCH_RUNS; ++round)); do
    for ((i = 0; i < n; ++i)); do
      label=${BENCH_LABELS[(i + round) % n]}
      bench_once "$label" "$BENCH_TMP/$label"
    done
  done
  printf '%-28s %9s %9s %9s %8s %8s %9s\n' command median min max user sys 'peak RSS'
  for label in "${BENCH_LABELS[@]}"; do
    file=$BENCH_TMP/$label
    BENCH_MEDIAN[$label]=$(cut -d' ' -f1 "$file" | bench_median_of)
    BENCH_USER[$label]=$(cut -d' ' -f2 "$file" | bench_median_of)
    BENCH_SYS[$label]=$(cut -d' ' -f3 "$file" | bench_median_of)
    BENCH_RSS[$label]=$(cut -d' ' -f4 "$file" | sort -g | tail -1)
    BENCH_STATUS[$label]=$(cut -d' ' -f5 "$file" | sort -u | tr '\n' ' ')
    printf '%-28s %8.4fs %8.4fs %8.4fs %7.3fs %7.3fs %6d KB' "$label" "${BENCH_MEDIAN[$label]}" \
      "$(cut -d' ' -f1 "$file" | sort -g | head -1)" "$(cut -d' ' -f1 "$file" | sort -g | tail -1)" \
      "${BENCH_USER[$label]}" "${BENCH_SYS[$label]}" "${BENCH_RSS[$label]}"
    # grep answers 1 when nothing matched; anything else but 0 is worth seeing.
    case "${BENCH_STATUS[$label]}" in "0 " | "") ;; *) printf '  (exit %s)' "${BENCH_STATUS[$label]% }" ;; esac
    echo
  done
  BENCH_LABELS=()
}

bench_median() { echo "${BENCH_MEDIAN[$1]}"; }
bench_rss() { echo "${BENCH_RSS[$1]}"; }

bench_goal() {  # text value goal
  local verdict
  verdict=$(awk -v v="$2" -v g="$3" 'BEGIN { print (v <= g ? "met" : "MISSED") }')
  [ "$verdict" = met ] || BENCH_MISSED=$((BENCH_MISSED + 1))
  printf '%-58s %7.3f   goal <= %-5s %s\n' "$1" "$2" "$3" "$verdict"
}

# The median of one command over that of another.
bench_quotient() {  # numerator-label denominator-label
  awk -v a="${BENCH_MEDIAN[$1]}" -v b="${BENCH_MEDIAN[$2]}" 'BEGIN { printf "%.6f", a / b }'
}

bench_ratio() {  # text numerator-label denominator-label goal
  bench_goal "$1" "$(bench_quotient "$2" "$3")" "$4"
}

# A figure printed among the goals that is none of them.
bench_figure() {  # text value
  printf '%-58s %7.3f   (not a goal)\n' "$1" "$2"
}

# Blocks per extract file in folder DIR, one "NAME COUNT" line each, sorted. A block
# ends with the divider (79 dashes by default) and a blank line.
bench_blocks() {  # dir
  local f
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    printf '%s %s\n' "$(basename "$f")" "$(grep -c $'^-\\{79\\}\r$' "$f" || true)"
  done | sort
}

# The ten rule lines every workload scans with (three S, two T, four M and
# one M regular expression, each to its own extract file), for `area`.
bench_rules() {  # area path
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
