// An ARM ELF image as the board loads it: its loadable segments by load
// address and its symbol table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::emu {

struct ElfSymbol {
  std::string name;
  std::uint32_t address = 0;  // for functions without the Thumb bit
  std::uint32_t size = 0;
  bool function = false;
};

struct ElfSegment {
  std::uint32_t load_address = 0;  // where the bytes are programmed (LMA)
  std::vector<std::uint8_t> bytes;  // the file part; the rest of memsz is not loaded
};

class ElfImage {
 public:
  // Throws std::runtime_error when the file cannot be read or is not a
  // 32-bit little-endian ARM executable.
  static ElfImage load(const std::filesystem::path& path);

  const std::vector<ElfSegment>& segments() const { return segments_; }
  std::uint32_t entry() const { return entry_; }
  const std::filesystem::path& path() const { return path_; }

  std::optional<ElfSymbol> symbol(std::string_view name) const;
  // The function or object whose range [address, address + size) holds `address`.
  std::optional<ElfSymbol> symbol_at(std::uint32_t address) const;
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

 private:
  std::filesystem::path path_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  std::map<std::uint32_t, std::size_t> by_address_;
};

}  // namespace korvel::emu
