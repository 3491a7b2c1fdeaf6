// An ARM ELF image as the board loads it and as the static checks of the
// firmware inspect it: its loadable segments by load address, its program
// headers, its sections and its symbol table. The type, binding and flag
// fields hold the ELF codes (STT_*, STB_*, SHF_*, PT_*, PF_* of <elf.h>).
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
  unsigned type = 0;           // STT_FUNC, STT_OBJECT or STT_NOTYPE
  unsigned bind = 0;           // STB_LOCAL, STB_GLOBAL or STB_WEAK
  std::uint32_t section = 0;   // index of the section that holds it, or SHN_ABS
};

struct ElfSection {
  std::string name;
  std::uint32_t flags = 0;  // SHF_*
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t index = 0;

  bool allocated() const;
  bool contains(std::uint32_t a) const { return a >= address && a - address < size; }
};

struct ElfProgramHeader {
  std::uint32_t type = 0;              // PT_*
  std::uint32_t virtual_address = 0;   // where the segment runs (VMA)
  std::uint32_t physical_address = 0;  // where it is programmed (LMA)
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;             // PF_R, PF_W, PF_X
};

struct ElfSegment {
  std::uint32_t load_address = 0;  // where the bytes are programmed (LMA)
  std::vector<std::uint8_t> bytes;  // the file part; the rest of memsz is not loaded
};

class ElfImage {
 public:
  // Throws std::runtime_error, with a message that starts with the path,
  // when the file cannot be read, is not a regular file, is larger than
  // kMaxFileBytes, is not a 32-bit little-endian ARM ELF file, has a
  // program header or a loadable segment beyond the end of the file or a
  // segment that passes the end of the 32-bit address space, or has no
  // loadable segment with bytes in the file.
  static ElfImage load(const std::filesystem::path& path);

  // The largest file the loader reads: far more than a 256 KiB flash image
  // with its debug information needs.
  static constexpr std::uint64_t kMaxFileBytes = 16U * 1024U * 1024U;

  // The loadable segments that have bytes in the file, as a flasher writes them.
  const std::vector<ElfSegment>& segments() const { return segments_; }
  // Every program header, loadable or not, with or without file bytes.
  const std::vector<ElfProgramHeader>& program_headers() const { return program_headers_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  std::uint32_t entry() const { return entry_; }
  const std::filesystem::path& path() const { return path_; }

  std::optional<ElfSection> section(std::string_view name) const;

  // Defined functions, objects and untyped symbols (linker script symbols),
  // one per name: a global or weak one wins over a local of the same name.
  std::optional<ElfSymbol> symbol(std::string_view name) const;
  // The function or object whose range [address, address + size) holds `address`.
  std::optional<ElfSymbol> symbol_at(std::uint32_t address) const;
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  // Bytes of the load image at a load address, as a flasher writes them;
  // nullopt unless one segment holds all of them.
  std::optional<std::vector<std::uint8_t>> load_bytes(std::uint32_t address, std::uint32_t size) const;
  // A little-endian word of the load image.
  std::optional<std::uint32_t> load_word(std::uint32_t address) const;

 private:
  std::filesystem::path path_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfProgramHeader> program_headers_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  std::map<std::uint32_t, std::size_t> by_address_;
};

}  // namespace korvel::emu
