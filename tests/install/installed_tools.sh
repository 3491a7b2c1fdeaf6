#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and runs what was installed from
# there: every tool's --version against the project's version, the images,
# the GDB command file, the licence and the Python package's metadata in
# their places, and the installed korvel-emu answering a frame on the
# installed image.
#
#   installed_tools.sh CMAKE BUILD_DIR PREFIX VERSION PYTHON_PACKAGE(yes|no)
set -euo pipefail
cmake=$1 build=$2 prefix=$3 version=$4 python_package=$5

fail() { echo "installed_tools: $*" >&2; exit 1; }

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for tool in korvel-emu korvel-link korvel-soak korvel-board-stress korvel_bench; do
  [[ -x $prefix/bin/$tool ]] || fail "bin/$tool is not installed"
  said=$("$prefix/bin/$tool" --version) || fail "$tool --version: exit status $?"
  [[ $said == "$tool $version" ]] || fail "$tool --version says '$said', not '$tool $version'"
done

share=$prefix/share/korvel
for file in korvel_chunk.elf korvel_chunk.hex korvel_chunk.bin korvel_byte.elf korvel_byte.hex korvel_byte.bin \
            korvel-counters.gdb; do
  [[ -s $share/$file ]] || fail "share/korvel/$file is not installed"
done
grep -q '^define korvel-counters$' "$share/korvel-counters.gdb" || fail "korvel-counters.gdb defines no korvel-counters"
grep -q 'Apache License' "$prefix/share/doc/korvel/LICENSE" || fail "share/doc/korvel/LICENSE is not the licence"
[[ -s $prefix/share/doc/korvel/docs/board.md ]] || fail "share/doc/korvel/docs/board.md is not installed"
if [[ $python_package == yes ]]; then
  metadata=$prefix/lib/python3/dist-packages/korvel-$version.dist-info/METADATA
  grep -qx "Version: $version" "$metadata" || fail "the Python package's metadata does not carry version $version"
fi

# The installed emulator on the installed image: one frame in, its answer out.
answer=$(printf 'S,7,0A1B,C6\r\n' |
  "$prefix/bin/korvel-emu" --serial stdio --fast --time-limit 0.05 "$share/korvel_chunk.elf") ||
  fail "the installed korvel-emu: exit status $?"
[[ $answer == $'A,7,C6\r' ]] || fail "the installed korvel-emu answered '$answer', not A,7,C6"

frame=$("$prefix/bin/korvel-link" frame --seq 7 0A1B)
[[ $frame == "S,7,0A1B,C6" ]] || fail "the installed korvel-link frames '$frame'"
echo "installed_tools: $prefix holds version $version, and its tools run"
