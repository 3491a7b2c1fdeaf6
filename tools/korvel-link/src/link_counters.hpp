// The link words of protocol/link_counters.def read from a running board
// through its debug port: each by the address of its ELF symbol, over the
// GDB remote protocol (connect, read, detach).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/gdbrsp/channel.hpp"
#include "korvel/hostio/deadline.hpp"

namespace korvel::link {

struct LinkWord {
  std::string_view name;
  std::string_view type;
  std::string_view meaning;
};

inline constexpr LinkWord kLinkWords[] = {
#define KORVEL_LINK_WORD(name, type, meaning) LinkWord{#name, type, meaning},
#include "link_counters.def"
#undef KORVEL_LINK_WORD
};
inline constexpr std::size_t kLinkWordCount = std::size(kLinkWords);

// One reading of every link word, in the table's order.
struct CounterSnapshot {
  std::array<std::uint32_t, kLinkWordCount> values{};

  // The value of `name`; throws std::out_of_range for a name not in the table.
  std::uint32_t operator[](std::string_view name) const;
};

// Each word's change from `before` to `after`, modulo 2^32.
CounterSnapshot difference(const CounterSnapshot& before, const CounterSnapshot& after);

// Reads every word; every exchange waits at most `timeout` and ends early
// when `stop` says so (by default: on a stop signal). Throws hostio::IoError
// (the debug port) or std::runtime_error (an image that lacks a word, or is
// no ELF file).
CounterSnapshot read_counters(std::string_view gdb_endpoint, const std::filesystem::path& elf, hostio::Duration timeout,
                              gdb::StopCheck stop = nullptr);

// Name, value and meaning, one word a line.
std::string counters_text(const CounterSnapshot& s);
nlohmann::ordered_json counters_json(const CounterSnapshot& s);

}  // namespace korvel::link
