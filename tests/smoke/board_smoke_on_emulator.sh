#!/usr/bin/env bash
# Boots an image in korvel-emu (serial line on a pseudo-terminal, GDB server
# on a port the system picks), runs scripts/board-smoke against it as
# against a board, and stops the emulator: the smoke test must pass, and
# the emulator must end at SIGINT without a fault.
#
#   board_smoke_on_emulator.sh KORVEL_EMU KORVEL_LINK BOARD_SMOKE IMAGE
set -uo pipefail
emu=$1 link=$2 smoke=$3 image=$4

work=$(mktemp -d)
emu_pid=
cleanup() {
  if [[ -n $emu_pid ]]; then kill "$emu_pid" 2>/dev/null; wait "$emu_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$emu" --serial pty --gdb 0 "$image" 2>"$work/emu.log" &
emu_pid=$!

# The first group of the first line of korvel-emu's messages that matches.
wait_for() {
  local pattern=$1
  for _ in $(seq 600); do
    if grep -qE "$pattern" "$work/emu.log"; then
      sed -nE "s#.*$pattern.*#\1#p" "$work/emu.log" | head -n 1
      return 0
    fi
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "korvel-emu did not start:" >&2
  cat "$work/emu.log" >&2
  exit 1
}
pty=$(wait_for 'serial on (/dev/pts/[0-9]+)')
port=$(wait_for 'gdb on 127\.0\.0\.1:([0-9]+)')
wait_for '(board ready)' >/dev/null

KORVEL_LINK=$link bash "$smoke" --elf "$image" "$pty" "127.0.0.1:$port" | tee "$work/smoke.log"
smoke_status=${PIPESTATUS[0]}

kill -INT "$emu_pid"
wait "$emu_pid"
emu_status=$?
emu_pid=
echo "== korvel-emu's messages"
cat "$work/emu.log"

((smoke_status == 0)) || { echo "board-smoke failed with status $smoke_status" >&2; exit 1; }
[[ $(tail -n 1 "$work/smoke.log") == "board-smoke: passed" ]] || { echo "board-smoke did not end with its verdict" >&2; exit 1; }
# The stress window's ledger was closed against the link words: nothing unaccounted.
grep -qE '^ +unaccounted +0$' "$work/smoke.log" || { echo "no closed ledger in the stress report" >&2; exit 1; }
((emu_status == 0)) || { echo "korvel-emu ended with status $emu_status" >&2; exit 1; }
