#include "korvel/emu/elf_image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace korvel::emu {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error(path.string() + ": " + what);
}

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    fail(path, "libelf is too old");
  }
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail(path, "cannot open the image");
  }
  const std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd.get(), ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    fail(path, "not an ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr || gelf_getclass(elf.get()) != ELFCLASS32 ||
      ehdr.e_machine != EM_ARM || ehdr.e_ident[EI_DATA] != ELFDATA2LSB) {
    fail(path, "not a 32-bit little-endian ARM image");
  }

  ElfImage image;
  image.path_ = path;
  image.entry_ = static_cast<std::uint32_t>(ehdr.e_entry);

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) {
    fail(path, "no program headers");
  }
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) {
      fail(path, "unreadable program header");
    }
    image.program_headers_.push_back({ph.p_type, static_cast<std::uint32_t>(ph.p_vaddr),
                                      static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_filesz),
                                      static_cast<std::uint32_t>(ph.p_memsz), ph.p_flags});
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    std::size_t file_size = 0;
    const char* raw_file = elf_rawfile(elf.get(), &file_size);
    if (raw_file == nullptr || ph.p_offset + ph.p_filesz > file_size) {
      fail(path, "segment outside the file");
    }
    ElfSegment seg;
    seg.load_address = static_cast<std::uint32_t>(ph.p_paddr);
    seg.bytes.assign(raw_file + ph.p_offset, raw_file + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(seg));
  }

  std::size_t names = 0;
  if (elf_getshdrstrndx(elf.get(), &names) != 0) {
    fail(path, "no section name table");
  }
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) {
      fail(path, "unreadable section header");
    }
    const char* section_name = elf_strptr(elf.get(), names, sh.sh_name);
    image.sections_.push_back({section_name != nullptr ? section_name : "", static_cast<std::uint32_t>(sh.sh_flags),
                               static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(sh.sh_size),
                               static_cast<std::uint32_t>(elf_ndxscn(scn))});
    if (sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || sh.sh_entsize == 0) {
      continue;
    }
    const std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        continue;
      }
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) {
        continue;
      }
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) {
        continue;
      }
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (name == nullptr || name[0] == '\0' || name[0] == '$') {
        continue;  // mapping symbols ($t, $d)
      }
      ElfSymbol s;
      s.name = name;
      s.function = type == STT_FUNC;
      s.address = static_cast<std::uint32_t>(sym.st_value) & (s.function ? ~1U : ~0U);
      s.size = static_cast<std::uint32_t>(sym.st_size);
      s.type = static_cast<unsigned>(type);
      s.bind = static_cast<unsigned>(GELF_ST_BIND(sym.st_info));
      s.section = sym.st_shndx;
      // A global (or weak) one wins over a local of the same name.
      const bool global = s.bind != STB_LOCAL;
      auto found = image.by_name_.find(s.name);
      if (found != image.by_name_.end()) {
        if (!global) {
          continue;
        }
        image.symbols_[found->second] = s;
        continue;
      }
      image.by_name_.emplace(s.name, image.symbols_.size());
      image.symbols_.push_back(std::move(s));
    }
  }
  for (std::size_t i = 0; i < image.symbols_.size(); ++i) {
    const ElfSymbol& s = image.symbols_[i];
    if (s.size == 0 || (!s.function && s.address == 0)) {
      continue;
    }
    auto [it, inserted] = image.by_address_.emplace(s.address, i);
    if (!inserted && image.symbols_[it->second].size < s.size) {
      it->second = i;
    }
  }
  return image;
}

bool ElfSection::allocated() const { return (flags & SHF_ALLOC) != 0; }

std::optional<ElfSection> ElfImage::section(std::string_view name) const {
  for (const ElfSection& s : sections_) {
    if (s.name == name) {
      return s;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ElfImage::load_bytes(std::uint32_t address, std::uint32_t size) const {
  for (const ElfSegment& seg : segments_) {
    if (address < seg.load_address) {
      continue;
    }
    const std::uint64_t offset = std::uint64_t{address} - seg.load_address;
    if (offset + size > seg.bytes.size()) {
      continue;
    }
    const auto first = seg.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(size));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::load_word(std::uint32_t address) const {
  const auto bytes = load_bytes(address, 4);
  if (!bytes) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>((*bytes)[0]) | (static_cast<std::uint32_t>((*bytes)[1]) << 8) |
         (static_cast<std::uint32_t>((*bytes)[2]) << 16) | (static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

std::optional<ElfSymbol> ElfImage::symbol(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    return std::nullopt;
  }
  return symbols_[it->second];
}

std::optional<ElfSymbol> ElfImage::symbol_at(std::uint32_t address) const {
  auto it = by_address_.upper_bound(address);
  if (it == by_address_.begin()) {
    return std::nullopt;
  }
  --it;
  const ElfSymbol& s = symbols_[it->second];
  if (address - s.address < s.size) {
    return s;
  }
  return std::nullopt;
}

}  // namespace korvel::emu
