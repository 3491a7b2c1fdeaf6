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

# shellcheck source=bench/load_profile.sh
source "$(dirname "${BASH_SOURCE[0]}")/load_profile.sh"
load_profile_start host_instructions.sh "$@"

# Of one run of `bench image --profile-load --load-seconds s`: the host
# instructions, those of the CPU core itself, and the guest instructions
# executed (not skipped).
count() {
  local image=$1 seconds=$2 out=$work/callgrind.out
  load_profile_run "$image" "$seconds"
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
for image in "${images[@]}"; do
  read -r a ca ea <<<"$(count "$image" "$short")"
  read -r b cb eb <<<"$(count "$image" "$long")"
  name=$(basename "$image")
  printf '%-14s %26.0f M %34.1f\n' "${name%%.*}" \
    "$(awk -v a="$a" -v b="$b" -v s="$short" -v l="$long" 'BEGIN { print (b - a) / (l - s) / 1e6 }')" \
    "$(awk -v a="$ca" -v b="$cb" -v x="$ea" -v y="$eb" 'BEGIN { print (y > x) ? (b - a) / (y - x) : 0 }')"
done
