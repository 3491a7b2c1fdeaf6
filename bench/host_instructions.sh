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
# boot cancel out; and the CPU core's own share (the host instructions spent
# in korvel::emu::cpu, self cost) per guest instruction it executed, from
# the same two runs (the self cost of the lines of emulator/src/cpu/, code
# inlined from there included). Needs valgrind.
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

# Of one run of `bench image --profile-load --load-seconds s`: the host
# instructions, those of the CPU core itself, and the guest instructions
# executed (not skipped).
count() {
  local image=$1 seconds=$2 out=$work/callgrind.out
  valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file="$out" \
    "$bench" "$image" --profile-load --load-seconds "$seconds" >"$work/log" 2>&1 ||
    { echo "host_instructions.sh: the run of $image failed:" >&2; tail -n 5 "$work/log" >&2; exit 1; }
  local total core executed
  total=$(awk '/^summary:/ { print $2 }' "$out")
  # Self cost by the source file of each line: the core's files are
  # emulator/src/cpu/*, inlined code included.
  core=$(callgrind_annotate --inclusive=no --auto=no --threshold=100 "$out" 2>/dev/null |
    awk '/^ *[0-9,]+ +\(/ && /emulator\/src\/cpu\// { gsub(",", "", $1); s += $1 } END { printf "%.0f", s }')
  executed=$(sed -n 's/.*executed \([0-9]*\).*/\1/p' "$work/log" | head -n 1)
  echo "$total $core ${executed:-0}"
}

printf '%-14s %28s %34s\n' image "host instr per board second" "core host instr per guest instr"
for image in "$@"; do
  [[ -r $image ]] || { echo "host_instructions.sh: cannot read $image" >&2; exit 1; }
  read -r a ca ea <<<"$(count "$image" "$short")"
  read -r b cb eb <<<"$(count "$image" "$long")"
  name=$(basename "$image")
  printf '%-14s %26.0f M %34.1f\n' "${name%%.*}" \
    "$(awk -v a="$a" -v b="$b" -v s="$short" -v l="$long" 'BEGIN { print (b - a) / (l - s) / 1e6 }')" \
    "$(awk -v a="$ca" -v b="$cb" -v x="$ea" -v y="$eb" 'BEGIN { print (y > x) ? (b - a) / (y - x) : 0 }')"
done
