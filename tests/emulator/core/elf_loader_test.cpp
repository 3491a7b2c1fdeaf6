// The ELF loader against files a user can hand it by mistake or on
// purpose: every malformed or unsuitable file is refused before anything
// runs, with a message that starts with the path and says what is wrong,
// and nothing of it is read outside its bounds.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/emu/board.hpp"
#include "korvel/emu/elf_image.hpp"

namespace korvel::emu {
namespace {

// A small ARM executable: the ELF header, two program headers and the bytes
// of the first one's segment, 8 bytes for flash at 0x08000000. The second
// header is a note. No sections.
struct ImageParts {
  Elf32_Ehdr header{};
  Elf32_Phdr load{};
  Elf32_Phdr note{};
  std::vector<std::uint8_t> payload = {0x00, 0x80, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};

  ImageParts() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_entry = 0x08000009;
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = 2;
    load.p_type = PT_LOAD;
    load.p_offset = sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr);
    load.p_vaddr = 0x08000000;
    load.p_paddr = 0x08000000;
    load.p_filesz = static_cast<Elf32_Word>(payload.size());
    load.p_memsz = load.p_filesz;
    load.p_flags = PF_R | PF_X;
    note.p_type = PT_NOTE;
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(sizeof header + sizeof load + sizeof note);
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + sizeof header, &load, sizeof load);
    std::memcpy(out.data() + sizeof header + sizeof load, &note, sizeof note);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

class ElfLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvel-elf-loader-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The loader's message for `path`; a failure if it loads.
  static std::string refusal(const std::filesystem::path& path) {
    try {
      ElfImage::load(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    ADD_FAILURE() << path << " was loaded";
    return {};
  }

  std::filesystem::path dir_;
};

TEST_F(ElfLoader, TheSmallImageLoadsWithItsOneSegment) {
  const ElfImage image = ElfImage::load(write("good.elf", ImageParts().bytes()));
  ASSERT_EQ(image.segments().size(), 1U);
  EXPECT_EQ(image.segments()[0].load_address, 0x08000000U);
  EXPECT_EQ(image.segments()[0].bytes, ImageParts().payload);
  EXPECT_EQ(image.program_headers().size(), 2U);
  EXPECT_EQ(image.load_word(0x08000004), 0x08000009U);
}

TEST_F(ElfLoader, MalformedAndUnsuitableFilesAreRefusedEachWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(ImageParts&)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"note-only", [](ImageParts& p) { p.load.p_type = PT_NOTE; }, "no loadable segment"},
      {"memory-only", [](ImageParts& p) { p.load.p_filesz = 0; }, "no loadable segment"},
      {"no-program-headers", [](ImageParts& p) { p.header.e_phnum = 0; }, "no loadable segment"},
      {"offset-beyond", [](ImageParts& p) { p.load.p_offset = 0x10000; }, "beyond the end of the file"},
      {"size-beyond", [](ImageParts& p) { p.load.p_filesz = 0x1000; }, "beyond the end of the file"},
      {"offset-wraps", [](ImageParts& p) { p.load.p_offset = 0xFFFFFFF0U; }, "beyond the end of the file"},
      {"headers-beyond", [](ImageParts& p) { p.header.e_phnum = 200; }, "beyond the end of the file"},
      {"top-of-memory", [](ImageParts& p) { p.load.p_paddr = 0xFFFFFFFCU; }, "passes the end of the address space"},
      {"x86", [](ImageParts& p) { p.header.e_machine = EM_386; }, "not ARM"},
      {"elf64", [](ImageParts& p) { p.header.e_ident[EI_CLASS] = ELFCLASS64; }, "ELF"},
      {"big-endian", [](ImageParts& p) { p.header.e_ident[EI_DATA] = ELFDATA2MSB; }, "big-endian"},
      {"no-magic", [](ImageParts& p) { p.header.e_ident[1] = 'X'; }, "not an ELF file"},
  };
  for (const Case& c : cases) {
    ImageParts parts;
    c.damage(parts);
    const auto path = write(std::string(c.name) + ".elf", parts.bytes());
    const std::string message = refusal(path);
    EXPECT_TRUE(message.starts_with(path.string() + ": ")) << c.name << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
  }
}

TEST_F(ElfLoader, EveryTruncationOfAnImageIsRefused) {
  const std::vector<std::uint8_t> whole = ImageParts().bytes();
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const auto path = write("cut.elf", std::vector<std::uint8_t>(whole.begin(), whole.begin() +
                                                                     static_cast<std::ptrdiff_t>(size)));
    EXPECT_TRUE(refusal(path).starts_with(path.string() + ": ")) << "cut at " << size;
  }
}

TEST_F(ElfLoader, FilesTooLargeForAnImageAreRefusedUnread) {
  const auto path = write("huge.elf", ImageParts().bytes());
  // Sparse: the size is there, the bytes are not (reading them would take
  // the memory the check is there to spare).
  std::filesystem::resize_file(path, ElfImage::kMaxFileBytes + 1);
  EXPECT_NE(refusal(path).find("larger than any image"), std::string::npos);
  std::filesystem::resize_file(path, ElfImage::kMaxFileBytes);
  EXPECT_NO_THROW(ElfImage::load(path)) << "a file of the limit's size is an image still";
}

TEST_F(ElfLoader, WhatIsNotARegularFileIsRefusedWithoutWaitingOnIt) {
  const auto fifo = dir_ / "pipe.elf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(refusal(fifo).find("not a regular file"), std::string::npos) << "opening a FIFO must not block";
  EXPECT_NE(refusal(dir_).find("not a regular file"), std::string::npos);
  EXPECT_NE(refusal(dir_ / "missing.elf").find("cannot open"), std::string::npos);
}

TEST_F(ElfLoader, TheBoardPassesTheRefusalOnAsARuntimeError) {
  ImageParts parts;
  parts.load.p_type = PT_NOTE;
  Board board;
  EXPECT_THROW(board.load_elf(write("empty.elf", parts.bytes())), std::runtime_error);
}

}  // namespace
}  // namespace korvel::emu
