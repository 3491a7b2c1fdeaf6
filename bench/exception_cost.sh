#!/usr/bin/env bash
# What one exception costs the host between the core's runs: a figure of
# the run loop's overhead per interrupt, apart from the handler's own
# instructions.
#
#   bench/exception_cost.sh KORVEL_BENCH IMAGE.elf...
#
# For each image, runs `KORVEL_BENCH IMAGE --profile-load` under callgrind
# for two lengths of board time (start-up, loading and boot cancel out in
# the difference) and prints the exceptions entered per board second and,
# per exception entered:
# - the core's runs (each entry and each return ends one);
# - the run loop outside the core: Machine::Impl::run's inclusive cost
#   less Core::run's, which holds the entry, the return and every check
#   the loop makes between two runs;
# - of that, exception entry and return themselves (frame, vector, NVIC);
# - Core::run's self cost per run: starting and ending a run (its deadline
#   hooks too, so an upper bound of the start).
# Needs valgrind.
set -euo pipefail

# shellcheck source=bench/load_profile.sh
source "$(dirname "${BASH_SOURCE[0]}")/load_profile.sh"
load_profile_start exception_cost.sh "$@"

# Of one run: Impl::run inclusive, Core::run inclusive, Core::run self,
# enter + exception_return inclusive, the calls of Core::run and of enter.
count() {
  local image=$1 seconds=$2 out=$work/callgrind.out
  load_profile_run "$image" "$seconds"
  callgrind_annotate --inclusive=yes --tree=calling --auto=no --threshold=100 "$out" 2>/dev/null >"$work/tree"
  callgrind_annotate --inclusive=no --auto=no --threshold=100 "$out" 2>/dev/null >"$work/self"
  awk -v self="$work/self" '
    function num(s) { gsub(",", "", s); return s + 0 }
    function calls(line) { match(line, /\(([0-9,]+)x\)/); return num(substr(line, RSTART + 1, RLENGTH - 3)) }
    /\* .*run_loop\.cpp:korvel::emu::Machine::Impl::run\(unsigned long/ { loop = num($1); inrun = 1; next }
    /^ *[0-9,]+ .*\*  / { inrun = 0 }
    inrun && /> .*cpu::Core::run\(unsigned long\)/ { core = num($1); runs = calls($0) }
    inrun && /> .*Machine::Impl::enter\(unsigned int\)/ { enter = num($1); entries = calls($0) }
    inrun && /> .*Machine::Impl::core_exit\(/ { ret = num($1) }
    END {
      while ((getline line < self) > 0) {
        if (line ~ /cpu\/core\.cpp:korvel::emu::cpu::Core::run\(unsigned long\) \[/) { split(line, f, " "); coreself = num(f[1]) }
      }
      printf "%.0f %.0f %.0f %.0f %.0f %.0f\n", loop, core, coreself, enter + ret, runs, entries
    }' "$work/tree"
}

printf '%-14s %12s %10s %16s %16s %16s\n' image "exc/board s" "runs/exc" "loop/exc" "entry+return" "core run self"
for image in "${images[@]}"; do
  read -r la ca sa ea ra na <<<"$(count "$image" "$short")"
  read -r lb cb sb eb rb nb <<<"$(count "$image" "$long")"
  name=$(basename "$image")
  awk -v n="${name%%.*}" -v la="$la" -v lb="$lb" -v ca="$ca" -v cb="$cb" -v sa="$sa" -v sb="$sb" \
    -v ea="$ea" -v eb="$eb" -v ra="$ra" -v rb="$rb" -v na="$na" -v nb="$nb" -v s="$short" -v l="$long" 'BEGIN {
      x = nb - na; r = rb - ra
      if (x <= 0 || r <= 0) { printf "%-14s no exceptions in the difference\n", n; exit }
      printf "%-14s %12.0f %10.2f %16.0f %16.0f %16.0f\n", n, x / (l - s), r / x, ((lb - cb) - (la - ca)) / x, (eb - ea) / x, (sb - sa) / r
    }'
done
