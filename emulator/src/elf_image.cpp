/*
 * Parses a 32-bit little-endian ARM ELF file with libelf and keeps copies of its parts, so nothing
 * in the finished image depends on the open file. One static load does the parsing: header checks
 * first, then program headers into loadable segments, then section headers and symbol tables, and
 * last an index of symbols by address. A problem that makes the file unusable throws a
 * runtime_error naming the path, while symbols that cannot be used are skipped. The lookups read
 * only those copies and answer nullopt when nothing matches.
 */
#include "korvel/emu/elf_image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvel::emu {
namespace {

// Owns a descriptor and closes it once, hence no copying. A negative value is accepted and never
// closed, so load can wrap the result of open before testing it.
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

// In load the handle is declared after the descriptor, so it is ended first, while the descriptor
// is still open.
struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error(path.string() + ": " + what);
}

// One past the last 32-bit address, which is why it needs 64 bits.
constexpr std::uint64_t kAddressSpaceEnd = std::uint64_t{1} << 32;

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
  return text;
}

// The header fields that make a file an image for this board, each with its
// own message.
void check_header(const std::filesystem::path& path, Elf* elf, const GElf_Ehdr& ehdr) {
  // gelf_getehdr converts headers of either class to the same struct, so the class has to be asked
  // for separately.
  const int elf_class = gelf_getclass(elf);
  if (elf_class == ELFCLASS64) {
    fail(path, "a 64-bit ELF file, not a 32-bit ARM image");
  }
  if (elf_class != ELFCLASS32) {
    fail(path, "an ELF file of unknown class, not a 32-bit ARM image");
  }
  if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) {
    fail(path, "a big-endian ELF file, not a little-endian ARM image");
  }
  if (ehdr.e_machine != EM_ARM) {
    fail(path, "built for ELF machine " + std::to_string(ehdr.e_machine) + ", not ARM (" + std::to_string(EM_ARM) +
                   ")");
  }
}

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path) {
  // libelf requires this call before elf_begin will work.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    fail(path, "libelf is too old");
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so that the check for a
  // regular file is reached.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    fail(path, std::string("cannot open the image: ") + std::strerror(errno));
  }
  // The reader takes the whole file into memory: only a regular file of a
  // size an image can have (not a device, a pipe or a disk image).
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    fail(path, "not a regular file");
  }
  const auto file_bytes = static_cast<std::uint64_t>(status.st_size);
  if (file_bytes > kMaxFileBytes) {
    fail(path, std::to_string(file_bytes) + " bytes, larger than any image for the board (at most " +
                   std::to_string(kMaxFileBytes) + ")");
  }
  // libelf also opens ar archives and files of unknown content, so a non-null handle is not enough
  // and the kind is tested too.
  const std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd.get(), ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    fail(path, "not an ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) {
    fail(path, "a truncated or damaged ELF header");
  }
  check_header(path, elf.get(), ehdr);

  ElfImage image;
  image.path_ = path;
  // GElf fields are 64 bits wide, but check_header let only the 32-bit class through, so this cast
  // and the ones below lose nothing.
  image.entry_ = static_cast<std::uint32_t>(ehdr.e_entry);

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) {
    fail(path, "no program headers");
  }
  std::size_t file_size = 0;
  const char* raw_file = elf_rawfile(elf.get(), &file_size);
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) {
      fail(path, "program header " + std::to_string(i) + " lies beyond the end of the file");
    }
    // Every program header is recorded, but only PT_LOAD ones with file bytes become segments: one
    // that is purely zero-filled has nothing to program.
    image.program_headers_.push_back({ph.p_type, static_cast<std::uint32_t>(ph.p_vaddr),
                                      static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_filesz),
                                      static_cast<std::uint32_t>(ph.p_memsz), ph.p_flags});
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    // The offset is tested first so that the subtraction cannot wrap. With a file of 1000 bytes,
    // offset 900 and size 200, 200 > 100 fails.
    if (raw_file == nullptr || ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset) {
      fail(path, "segment " + std::to_string(i) + " lies beyond the end of the file (" + std::to_string(file_size) +
                     " bytes)");
    }
    // A segment may end exactly at the limit: 0xFFFFFF00 plus 0x100 bytes passes, plus 0x101
    // fails.
    if (ph.p_paddr + ph.p_filesz > kAddressSpaceEnd) {
      fail(path, "segment " + std::to_string(i) + " at " + hex(ph.p_paddr) + " of " + std::to_string(ph.p_filesz) +
                     " bytes passes the end of the address space");
    }
    ElfSegment seg;
    // The physical address is where the bytes are stored; initialised data may have a different
    // virtual address at run time. load_bytes and load_word therefore take physical addresses.
    seg.load_address = static_cast<std::uint32_t>(ph.p_paddr);
    seg.bytes.assign(raw_file + ph.p_offset, raw_file + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(seg));
  }
  if (image.segments_.empty()) {
    fail(path, "no loadable segment: nothing to program");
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
    // A zero entry size would make the division below divide by zero.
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
      // The sh_link of a symbol table is the index of the string table holding its names.
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (name == nullptr || name[0] == '\0' || name[0] == '$') {
        continue;  // mapping symbols ($t, $d)
      }
      ElfSymbol s;
      s.name = name;
      s.function = type == STT_FUNC;
      // Bit 0 of a function's value marks Thumb code and is not part of the address: 0x08000101
      // becomes 0x08000100. Other symbols keep every bit.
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
        // Overwriting in place keeps the index held in by_name_ valid.
        image.symbols_[found->second] = s;
        continue;
      }
      // The index must be taken before the push_back, and the name copied before s is moved from.
      image.by_name_.emplace(s.name, image.symbols_.size());
      image.symbols_.push_back(std::move(s));
    }
  }
  // Built only now because a global may have replaced an earlier entry, and its address, during
  // the scan. Symbols without a size cover no address and stay reachable by name only.
  for (std::size_t i = 0; i < image.symbols_.size(); ++i) {
    const ElfSymbol& s = image.symbols_[i];
    if (s.size == 0 || (!s.function && s.address == 0)) {
      continue;
    }
    auto [it, inserted] = image.by_address_.emplace(s.address, i);
    // Of several symbols at one address the largest wins, and the first among equals: sizes 4, 12,
    // 12 leave the second.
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

// The range must lie within a single segment; one that runs from a segment into an adjacent one
// gives nullopt. The offset is 64-bit so that adding size cannot wrap.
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
  // upper_bound gives the first symbol starting after the address, so the one before it is the
  // nearest at or below. For a symbol at 0x100 of size 0x10, 0x10F matches and 0x110 does not.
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
