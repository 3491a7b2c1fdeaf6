/*
 * Takes a snapshot of the board's link words and gives it out as differences, text or JSON. The
 * index in kLinkWords ties everything together: the same i selects a word's name, its address and
 * its value in a snapshot.
 */
#include "link_counters.hpp"

#include <cstdio>
#include <stdexcept>

#include "korvel/emu/elf_image.hpp"
#include "korvel/hostio/gdb_remote.hpp"

namespace korvel::link {

std::uint32_t CounterSnapshot::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < kLinkWordCount; ++i) {
    if (kLinkWords[i].name == name) return values[i];
  }
  throw std::out_of_range("no link word " + std::string(name));
}

CounterSnapshot difference(const CounterSnapshot& before, const CounterSnapshot& after) {
  CounterSnapshot d;
  // Unsigned subtraction stays right across one wrap of a counter: from 4294967295 to 1 is a
  // change of 2.
  for (std::size_t i = 0; i < kLinkWordCount; ++i) d.values[i] = after.values[i] - before.values[i];
  return d;
}

CounterSnapshot read_counters(std::string_view gdb_endpoint, const std::filesystem::path& elf, hostio::Duration timeout,
                              gdb::StopCheck stop) {
  const auto image = korvel::emu::ElfImage::load(elf);
  struct Place {
    std::uint32_t address;
    std::uint32_t size;
  };
  std::array<Place, kLinkWordCount> places{};
  // Every symbol is looked up before the connection is made, so an unsuitable image fails without
  // touching the board.
  for (std::size_t i = 0; i < kLinkWordCount; ++i) {
    const auto symbol = image.symbol(kLinkWords[i].name);
    if (!symbol || symbol->function || (symbol->size != 1 && symbol->size != 4)) {
      throw std::runtime_error(elf.string() + ": no link word '" + std::string(kLinkWords[i].name) +
                               "' among its symbols: the board's counters are read at the addresses of korvel's "
                               "link words, so counters and stress --elf need a korvel image");
    }
    places[i] = Place{symbol->address, symbol->size};
  }
  auto gdb = hostio::GdbRemote::connect(gdb_endpoint, timeout, std::move(stop));
  CounterSnapshot s;
  for (std::size_t i = 0; i < kLinkWordCount; ++i) {
    const auto bytes = gdb.read_memory(places[i].address, places[i].size);
    std::uint32_t value = 0;
    // Builds the value from the last byte down, as the memory is little-endian: bytes 34 12 00 00
    // give 0x1234. A one-byte word is simply its byte.
    for (std::size_t b = bytes.size(); b-- > 0;) value = value << 8U | bytes[b];
    s.values[i] = value;
  }
  gdb.detach();
  return s;
}

std::string counters_text(const CounterSnapshot& s) {
  std::string out;
  for (std::size_t i = 0; i < kLinkWordCount; ++i) {
    char line[160];
    // %s needs a terminated string, which a string_view does not promise, hence the temporary
    // copies; they live until the call returns.
    std::snprintf(line, sizeof line, "%-26s %10lu  %s\n", std::string(kLinkWords[i].name).c_str(),
                  static_cast<unsigned long>(s.values[i]), std::string(kLinkWords[i].meaning).c_str());
    out += line;
  }
  return out;
}

nlohmann::ordered_json counters_json(const CounterSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so the members follow the table.
  for (std::size_t i = 0; i < kLinkWordCount; ++i) j[std::string(kLinkWords[i].name)] = s.values[i];
  return j;
}

}  // namespace korvel::link
