# Sourced by the scripts that profile korvel_bench's loaded run under
# callgrind (host_instructions.sh, exception_cost.sh): their arguments,
# checks and the run itself, so that each says only what it reads from
# the profile.
#
#   load_profile_start NAME "$@"   checks `KORVEL_BENCH IMAGE.elf...`; sets
#                                  bench, images, work (removed at exit),
#                                  short and long (board seconds)
#   load_profile_run IMAGE SECONDS writes $work/callgrind.out and $work/log
#                                  of `KORVEL_BENCH IMAGE --profile-load`

load_profile_start() {
  script=$1
  shift
  if (($# < 2)); then
    echo "usage: $script KORVEL_BENCH IMAGE.elf..." >&2
    exit 2
  fi
  bench=$1
  shift
  images=("$@")
  command -v valgrind >/dev/null || { echo "$script: valgrind is not installed" >&2; exit 1; }
  [[ -x $bench ]] || { echo "$script: $bench is not an executable" >&2; exit 1; }
  for image in "${images[@]}"; do
    [[ -r $image ]] || { echo "$script: cannot read $image" >&2; exit 1; }
  done
  short=0.5
  long=1.5
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

load_profile_run() {
  local image=$1 seconds=$2
  valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file="$work/callgrind.out" \
    "$bench" "$image" --profile-load --load-seconds "$seconds" >"$work/log" 2>&1 ||
    { echo "$script: the run of $image failed:" >&2; tail -n 5 "$work/log" >&2; exit 1; }
}
