/*
 * Reads a whole ELF file into memory, lets libelf parse it once in the constructor, and answers
 * lookups from plain copies afterwards. The constructor fills the entry point, segments, sections
 * and symbols; the libelf handle ends with it, so the lookups need only those vectors and the raw
 * bytes in file_. Parse errors throw with the path and the libelf message, while a lookup that
 * finds nothing returns nullopt. Physical addresses become file offsets through the PT_LOAD
 * segments.
 */
#include "elf_image.hpp"

#include <gelf.h>
#include <libelf.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace korvel::image {

namespace {

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// elf_errmsg(-1) gives the text of the latest libelf error and is never null, so call this before
// another libelf call can replace that error.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error(path.string() + ": " + what + " (" + elf_errmsg(-1) + ")");
}

}  // namespace

bool Section::allocated() const { return (flags & SHF_ALLOC) != 0; }

bool Symbol::defined() const { return section != SHN_UNDEF; }

ElfImage::ElfImage(const std::filesystem::path& path) : path_(path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(path.string() + ": cannot open the image");
  }
  file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  // libelf requires this call before it opens any descriptor.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    fail(path, "libelf is out of date");
  }
  // elf_memory works on the buffer in place, so file_ must not change while the handle is alive.
  ElfHandle elf(elf_memory(reinterpret_cast<char*>(file_.data()), file_.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getclass(elf.get()) != ELFCLASS32) {
    fail(path, "not a 32-bit ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) {
    fail(path, "no ELF header");
  }
  // The ELFCLASS32 check above means the 64-bit GElf fields hold 32-bit values, so the narrowing
  // casts here and below lose nothing.
  entry_ = static_cast<std::uint32_t>(ehdr.e_entry);

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) {
    fail(path, "no program headers");
  }
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &phdr) == nullptr) {
      fail(path, "bad program header");
    }
    segments_.push_back({phdr.p_type, static_cast<std::uint32_t>(phdr.p_offset),
                         static_cast<std::uint32_t>(phdr.p_vaddr), static_cast<std::uint32_t>(phdr.p_paddr),
                         static_cast<std::uint32_t>(phdr.p_filesz), static_cast<std::uint32_t>(phdr.p_memsz),
                         phdr.p_flags});
  }

  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) {
    fail(path, "no section name table");
  }
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      fail(path, "bad section header");
    }
    const char* name = elf_strptr(elf.get(), shstrndx, shdr.sh_name);
    sections_.push_back({name != nullptr ? name : "", shdr.sh_type, static_cast<std::uint32_t>(shdr.sh_flags),
                         static_cast<std::uint32_t>(shdr.sh_addr), static_cast<std::uint32_t>(shdr.sh_size),
                         static_cast<std::uint32_t>(elf_ndxscn(scn))});
    if (shdr.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || shdr.sh_entsize == 0) {
      fail(path, "bad symbol table");
    }
    const std::size_t count = shdr.sh_size / shdr.sh_entsize;
    // Entry 0 of an ELF symbol table is the reserved undefined symbol, so the walk starts at 1.
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        fail(path, "bad symbol");
      }
      const char* sym_name = elf_strptr(elf.get(), shdr.sh_link, sym.st_name);
      symbols_.push_back({sym_name != nullptr ? sym_name : "", static_cast<std::uint32_t>(sym.st_value),
                          static_cast<std::uint32_t>(sym.st_size), static_cast<unsigned>(GELF_ST_TYPE(sym.st_info)),
                          static_cast<unsigned>(GELF_ST_BIND(sym.st_info)), sym.st_shndx});
    }
  }
}

std::optional<Section> ElfImage::section(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.name == name) {
      return s;
    }
  }
  return std::nullopt;
}

std::optional<Section> ElfImage::section_at(std::uint32_t index) const {
  for (const Section& s : sections_) {
    if (s.index == index) {
      return s;
    }
  }
  return std::nullopt;
}

// Undefined references are skipped, the first non-local match wins at once, and the first local
// match is kept only as a fallback.
std::optional<Symbol> ElfImage::symbol(std::string_view name) const {
  std::optional<Symbol> local;
  for (const Symbol& s : symbols_) {
    if (s.name != name || !s.defined()) {
      continue;
    }
    if (s.bind != STB_LOCAL) {
      return s;
    }
    if (!local) {
      local = s;
    }
  }
  return local;
}

std::optional<std::vector<std::uint8_t>> ElfImage::load_bytes(std::uint32_t paddr, std::uint32_t size) const {
  for (const Segment& seg : segments_) {
    if (seg.type != PT_LOAD || paddr < seg.paddr) {
      continue;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(paddr) - seg.paddr;
    // The limit is filesz, not memsz, so zero-filled memory such as .bss has no bytes here. With
    // paddr 0x08000000 and filesz 0x100, four bytes at 0x080000FC end at 0x100 and are returned;
    // at 0x080000FD they end at 0x101 and are not. The sums are 64-bit and cannot wrap.
    if (offset + size > seg.filesz || seg.offset + offset + size > file_.size()) {
      continue;
    }
    const auto first = file_.begin() + static_cast<std::ptrdiff_t>(seg.offset + offset);
    return std::vector<std::uint8_t>(first, first + size);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::load_word(std::uint32_t paddr) const {
  const auto bytes = load_bytes(paddr, 4);
  if (!bytes) {
    return std::nullopt;
  }
  // Little-endian: bytes 00 80 00 20 give 0x20008000. Widening before the shift keeps a high top
  // byte out of the sign bit of int.
  return static_cast<std::uint32_t>((*bytes)[0]) | (static_cast<std::uint32_t>((*bytes)[1]) << 8) |
         (static_cast<std::uint32_t>((*bytes)[2]) << 16) | (static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

}  // namespace korvel::image
