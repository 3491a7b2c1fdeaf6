// Read-only view of a firmware image (32-bit little-endian ARM ELF): its
// sections, symbols and program headers, and the bytes a loader writes to
// the chip, addressed by physical (load) address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::image {

struct Section {
  std::string name;
  std::uint32_t type = 0;   // SHT_*
  std::uint32_t flags = 0;  // SHF_*
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  std::uint32_t index = 0;

  bool allocated() const;
  bool contains(std::uint32_t address) const { return address >= addr && address - addr < size; }
};

struct Symbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  unsigned type = 0;  // STT_*
  unsigned bind = 0;  // STB_*
  std::uint32_t section = 0;  // section index, or SHN_ABS / SHN_UNDEF

  bool defined() const;
};

struct Segment {
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t vaddr = 0;
  std::uint32_t paddr = 0;
  std::uint32_t filesz = 0;
  std::uint32_t memsz = 0;
  std::uint32_t flags = 0;
};

class ElfImage {
 public:
  // Throws std::runtime_error when the file cannot be read as a 32-bit ELF.
  explicit ElfImage(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const std::vector<Segment>& segments() const { return segments_; }

  std::optional<Section> section(std::string_view name) const;
  std::optional<Section> section_at(std::uint32_t index) const;
  // The defined symbol of that name; a global or weak one before a local.
  std::optional<Symbol> symbol(std::string_view name) const;

  // Bytes of the load image at a physical address, as a flasher writes them;
  // nullopt where no loadable segment holds file contents.
  std::optional<std::vector<std::uint8_t>> load_bytes(std::uint32_t paddr, std::uint32_t size) const;
  std::optional<std::uint32_t> load_word(std::uint32_t paddr) const;

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> file_;
  std::uint32_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<Segment> segments_;
};

}  // namespace korvel::image
