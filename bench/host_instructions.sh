#!/usr/bin/env bash
# Host instructions per loaded board second: a figure of the emulator's
# cost that does not depend on the machine or its load.
#
#   bench/host_instructions.sh KORVEL_BENCH IMAGE.elf...
#
# For each image, runs `KORVEL_BENCH IMAGE --profile-load` (back-to-back
# frames at full line rate, with the exact idle skip) under callgrind for
# two lengths of board time and prints the difference in host instructions
# divided by the difference in board seconds, so that start-up, loading and
# boot cancel out. Needs valgrind.
set -euo pipefail

if (($# < 2)); then
  echo "usage: host_instructions.sh KORVEL_BENCH IMAGE.elf..." >&2
  exit 2
fi
bench=$1
shift
command -v valgrind >/dev/null || { echo "host_instructions.sh: valgrind is not installed" >&2; exit 1; }
[[ -x $bench ]] || { echo "host_instructions.sh: $bench is not an executable" >&2; exit 1; }

short=0.5
long=1.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Host instructions of one run of `bench image --profile-load --load-seconds s`.
count() {
  local image=$1 seconds=$2 out=$work/callgrind.out
  valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file="$out" \
    "$bench" "$image" --profile-load --load-seconds "$seconds" >"$work/log" 2>&1 ||
    { echo "host_instructions.sh: the run of $image failed:" >&2; tail -n 5 "$work/log" >&2; exit 1; }
  awk '/^summary:/ { print $2 }' "$out"
}

printf '%-14s %28s\n' image "host instr per board second"
for image in "$@"; do
  [[ -r $image ]] || { echo "host_instructions.sh: cannot read $image" >&2; exit 1; }
  a=$(count "$image" "$short")
  b=$(count "$image" "$long")
  name=$(basename "$image")
  printf '%-14s %26.0f M\n' "${name%%.*}" "$(awk -v a="$a" -v b="$b" -v s="$short" -v l="$long" \
    'BEGIN { print (b - a) / (l - s) / 1e6 }')"
done
