#!/usr/bin/env bash
# Builds korvel's fuzzers as the common fuzzing services build a project
# (OSS-Fuzz, ClusterFuzzLite): compilers and flags from the environment,
#
#   CC, CXX, CFLAGS, CXXFLAGS   the compilers and their flags (sanitizers and
#                               coverage for the code under test included)
#   LIB_FUZZING_ENGINE          what a fuzzer links against (-fsanitize=fuzzer)
#   OUT                         where the fuzzers go
#
# and, beside each fuzzer NAME in $OUT, its seed corpus NAME_seed_corpus.zip
# (written at build time by seed_corpus.cpp), its dictionary NAME.dict and
# its libFuzzer options NAME.options. Run locally with clang's libFuzzer:
#
#   CC=clang CXX=clang++ CFLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fsanitize=fuzzer-no-link" \
#   CXXFLAGS="$CFLAGS" LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=/tmp/fuzzers tests/fuzz/build.sh
#
# The fuzzers' own code (the link fuzzers' driver, event decoding, model
# and comparison, the fake platform, the GDB session fuzzer's checks) is the
# oracle, not the code under test: it is compiled without coverage when
# CXXFLAGS asks for it with -fsanitize=fuzzer-no-link.
set -euo pipefail

: "${CC:?CC is not set}" "${CXX:?CXX is not set}" "${OUT:?OUT is not set}"
: "${LIB_FUZZING_ENGINE:?LIB_FUZZING_ENGINE is not set}"
CFLAGS="${CFLAGS:-}"
CXXFLAGS="${CXXFLAGS:-}"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fuzz="$root/tests/fuzz"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$OUT"

read -r -a cxxflags <<<"$CXXFLAGS"
read -r -a engine <<<"$LIB_FUZZING_ENGINE"
oracle_flags=()
if [[ " $CXXFLAGS " == *" -fsanitize=fuzzer-no-link "* ]]; then
  oracle_flags=(-fno-sanitize=fuzzer-no-link)
fi
common=(-std=c++20 -I"$root/protocol/include" -I"$root/protocol" -I"$root/tools/gdbrsp/include" -I"$fuzz")
platform=(-DSTM32F303xC -DUSE_HAL_DRIVER -DDEBUG -I"$root/platform/include" -I"$root/Core/Inc"
  -I"$root/platform/fake/include" -I"$root/tests/unit")

# compile OBJECT SOURCE FLAGS...: the code under test and the fuzzers, with
# the flags as given.
compile() {
  local object="$1" source="$2"
  shift 2
  "$CXX" "${cxxflags[@]}" "${common[@]}" "$@" -c "$source" -o "$work/$object"
}
# compile_oracle OBJECT SOURCE FLAGS...: the same without coverage.
compile_oracle() {
  local object="$1" source="$2"
  shift 2
  "$CXX" "${cxxflags[@]}" "${oracle_flags[@]}" "${common[@]}" "$@" -c "$source" -o "$work/$object"
}
# link NAME OBJECTS...
link() {
  local name="$1"
  shift
  "$CXX" "${cxxflags[@]}" "${engine[@]}" "${@/#/$work/}" -o "$OUT/$name"
}

# The host frame codec and line model, and the GDB packet layer.
protocol_sources=("$root"/protocol/src/*.cpp)
gdbrsp_sources=("$root"/tools/gdbrsp/src/*.cpp)
protocol_objects=()
oracle_protocol_objects=()
for source in "${protocol_sources[@]}"; do
  base="$(basename "$source" .cpp)"
  compile "protocol_$base.o" "$source"
  compile_oracle "oracle_protocol_$base.o" "$source"
  protocol_objects+=("protocol_$base.o")
  oracle_protocol_objects+=("oracle_protocol_$base.o")
done
gdbrsp_objects=()
for source in "${gdbrsp_sources[@]}"; do
  base="$(basename "$source" .cpp)"
  compile "gdbrsp_$base.o" "$source"
  gdbrsp_objects+=("gdbrsp_$base.o")
done

compile codec_fuzzer.o "$fuzz/codec_fuzzer.cpp"
link codec_fuzzer codec_fuzzer.o "${protocol_objects[@]}"

compile gdb_packet_fuzzer.o "$fuzz/gdb_packet_fuzzer.cpp"
link gdb_packet_fuzzer gdb_packet_fuzzer.o "${gdbrsp_objects[@]}"

compile gdb_session.o "$root/tools/korvel-emu/src/gdb_session.cpp" -I"$root/tools/korvel-emu/src"
compile_oracle gdb_session_fuzzer.o "$fuzz/gdb_session_fuzzer.cpp" -I"$root/tools/korvel-emu/src"
link gdb_session_fuzzer gdb_session_fuzzer.o gdb_session.o "${gdbrsp_objects[@]}"

# The link fuzzers: the firmware's main module on the fake platform, once
# per image (KORVEL_IDLE_IT 1 is korvel_chunk, 0 korvel_byte).
support_objects=()
for source in "$fuzz/link_events.cpp" "$fuzz/link_model.cpp" "$fuzz/link_check.cpp" "$root/tests/unit/link_state.cpp" \
  "$root"/platform/fake/src/*.cpp; do
  base="$(basename "$source" .cpp)"
  compile_oracle "support_$base.o" "$source" "${platform[@]}"
  support_objects+=("support_$base.o")
done
for image in chunk byte; do
  idle_it=$([[ $image == chunk ]] && echo 1 || echo 0)
  firmware_objects=()
  for source in "$root/Core/Src/main.cpp" "$root/Core/Src/gpio.cpp" "$root/Core/Src/usart.cpp"; do
    base="$(basename "$source" .cpp)"
    compile "firmware_${image}_$base.o" "$source" "${platform[@]}" -fexceptions -DKORVEL_IDLE_IT=$idle_it \
      -Dmain=korvel_firmware_main
    firmware_objects+=("firmware_${image}_$base.o")
  done
  compile_oracle "link_fuzzer_$image.o" "$fuzz/link_fuzzer.cpp" "${platform[@]}" -DKORVEL_IDLE_IT=$idle_it
  link "link_fuzzer_$image" "link_fuzzer_$image.o" "${firmware_objects[@]}" "${support_objects[@]}" \
    "${oracle_protocol_objects[@]}"
done

# The seed corpora, written by the seed program, built plainly for the
# build machine.
"$CXX" -std=c++20 -O1 "${common[@]}" "$fuzz/seed_corpus.cpp" "$fuzz/link_events.cpp" "${protocol_sources[@]}" \
  "${gdbrsp_sources[@]}" -o "$work/seeds"
"$work/seeds" "$work/corpus" >/dev/null
declare -A corpus_of=([link_fuzzer_chunk]=link_chunk [link_fuzzer_byte]=link_byte [codec_fuzzer]=codec
  [gdb_packet_fuzzer]=gdb_packet [gdb_session_fuzzer]=gdb_session)
declare -A dictionary_of=([link_fuzzer_chunk]=line [link_fuzzer_byte]=line [codec_fuzzer]=line
  [gdb_packet_fuzzer]=gdb [gdb_session_fuzzer]=gdb)
# The longest input libFuzzer makes, where the seeds would set it too long
# for a fast campaign: a link input of 1024 bytes holds a few hundred
# events, a GDB stream of 4096 bytes a few dozen packets (the packet
# layer's limits on long packets are gdb_packet_fuzzer's to reach).
declare -A max_len_of=([link_fuzzer_chunk]=1024 [link_fuzzer_byte]=1024 [gdb_session_fuzzer]=4096)
for fuzzer in "${!corpus_of[@]}"; do
  rm -f "$OUT/${fuzzer}_seed_corpus.zip"
  (cd "$work/corpus/${corpus_of[$fuzzer]}" && zip -q -j "$OUT/${fuzzer}_seed_corpus.zip" ./*)
  cp "$fuzz/dictionaries/${dictionary_of[$fuzzer]}.dict" "$OUT/$fuzzer.dict"
  {
    printf '[libfuzzer]\ndict = %s.dict\n' "$fuzzer"
    if [[ -n "${max_len_of[$fuzzer]:-}" ]]; then printf 'max_len = %s\n' "${max_len_of[$fuzzer]}"; fi
  } >"$OUT/$fuzzer.options"
done
