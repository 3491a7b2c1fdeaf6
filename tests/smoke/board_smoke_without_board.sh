#!/usr/bin/env bash
# scripts/board-smoke with nothing behind its two connections (a serial
# device that does not exist, a GDB port nobody serves): every step fails,
# the verdict names them, and the status is korvel-link's "could not run".
#
#   board_smoke_without_board.sh KORVEL_LINK BOARD_SMOKE IMAGE
set -uo pipefail
link=$1 smoke=$2 image=$3

out=$(KORVEL_LINK=$link bash "$smoke" --elf "$image" /dev/korvel-no-such-device 127.0.0.1:1 2>&1)
status=$?
echo "$out"
((status == 3)) || { echo "board-smoke exited $status, not 3" >&2; exit 1; }
verdict=$(tail -n 1 <<<"$out")
for step in "The link words before" "Example frames" "Lines the board must" "A stress window" "The link words after"; do
  [[ $verdict == *"$step"* ]] || { echo "the verdict does not name the step '$step': $verdict" >&2; exit 1; }
done
[[ $verdict == "board-smoke: failed: "* ]] || { echo "no failed verdict: $verdict" >&2; exit 1; }

# Its own command line: a missing argument is status 2, as for every korvel tool.
KORVEL_LINK=$link bash "$smoke" /dev/null >/dev/null 2>&1
status=$?
((status == 2)) || { echo "board-smoke with one argument exited $status, not 2" >&2; exit 1; }
