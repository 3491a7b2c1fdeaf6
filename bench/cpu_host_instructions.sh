#!/usr/bin/env bash
# Host instructions per guest instruction of korvel's CPU core: a figure of
# the core's own cost that does not depend on the machine or its load.
#
#   bench/cpu_host_instructions.sh KORVEL_CPU_BENCH [--hook]
#
# Runs KORVEL_CPU_BENCH (bench/cpu_bench.cpp) under callgrind for two
# numbers of guest instructions and prints the difference in host
# instructions divided by the difference in guest instructions, so that
# start-up and the first decode of each halfword cancel out. Needs valgrind.
set -euo pipefail

if (($# < 1)); then
  echo "usage: cpu_host_instructions.sh KORVEL_CPU_BENCH [--hook]" >&2
  exit 2
fi
bench=$1
shift
command -v valgrind >/dev/null || { echo "cpu_host_instructions.sh: valgrind is not installed" >&2; exit 1; }
[[ -x $bench ]] || { echo "cpu_host_instructions.sh: $bench is not an executable" >&2; exit 1; }

short=2000000
long=6000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Valgrind 3.19 cannot read clang's DWARF 5: count on a copy without it.
if command -v objcopy >/dev/null; then
  objcopy --strip-debug "$bench" "$work/bench"
  bench=$work/bench
fi

# Host instructions of one run of `bench --instructions n`.
count() {
  local n=$1 out=$work/callgrind.out
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" --instructions "$n" "$@" >"$work/log" 2>&1 ||
    { echo "cpu_host_instructions.sh: the run failed:" >&2; tail -n 5 "$work/log" >&2; exit 1; }
  awk '/^summary:/ { print $2 }' "$out"
}

a=$(count "$short" "$@")
b=$(count "$long" "$@")
printf 'host instructions per guest instruction%s: %.2f\n' "${1:+ ($*)}" \
  "$(awk -v a="$a" -v b="$b" -v s="$short" -v l="$long" 'BEGIN { print (b - a) / (l - s) }')"
