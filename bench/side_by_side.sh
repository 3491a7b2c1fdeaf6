#!/usr/bin/env bash
# Two builds of the emulator benchmark measured side by side: board seconds
# per wall second under back-to-back frames at full line rate with the exact
# idle skip, on one pinned core, runs of the two alternating, the median of
# each and their ratio per image. On a shared machine only the ratio means
# much.
#
#   bench/side_by_side.sh OLD_KORVEL_BENCH NEW_KORVEL_BENCH [RUNS [CORE]] -- IMAGE.elf...
set -euo pipefail

usage() { echo "usage: side_by_side.sh OLD_BENCH NEW_BENCH [RUNS [CORE]] -- IMAGE.elf..." >&2; exit 2; }
(($# >= 4)) || usage
old=$1 new=$2
shift 2
runs=5 core=0
if [[ $1 != -- ]]; then runs=$1; shift; fi
if [[ $1 != -- ]]; then core=$1; shift; fi
[[ $1 == -- ]] || usage
shift
(($# >= 1)) || usage
[[ $runs =~ ^[0-9]+$ ]] && ((runs >= 1 && runs <= 100)) || { echo "side_by_side.sh: RUNS must be 1 to 100" >&2; exit 2; }
[[ $core =~ ^[0-9]+$ ]] || { echo "side_by_side.sh: CORE must be a CPU number" >&2; exit 2; }
for b in "$old" "$new"; do
  [[ -x $b ]] || { echo "side_by_side.sh: $b is not an executable" >&2; exit 1; }
done

# Board seconds per wall second of one loaded run.
rate() {
  timeout 600 taskset -c "$core" "$1" "$2" --profile-load | awk '/board s per wall s/ { print $2; exit }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-14s %10s %10s %8s   (board s per wall s, median of %d, core %d)\n' image old new ratio "$runs" "$core"
for image in "$@"; do
  olds=() news=()
  for ((i = 0; i < runs; ++i)); do
    olds+=("$(rate "$old" "$image")")
    news+=("$(rate "$new" "$image")")
  done
  o=$(printf '%s\n' "${olds[@]}" | median)
  n=$(printf '%s\n' "${news[@]}" | median)
  name=$(basename "$image")
  printf '%-14s %10.2f %10.2f %8.2f   old: %s  new: %s\n' "${name%%.*}" "$o" "$n" \
    "$(awk -v o="$o" -v n="$n" 'BEGIN { print n / o }')" "${olds[*]}" "${news[*]}"
done
