/*
 * Answers a GDB server's requests about registers, memory, breakpoints, watchpoints and monitor
 * commands by translating them into calls on the emulated board, while running, stepping and
 * resetting go through CoreControl. Register numbers are rows of one table, and the code that
 * reads and writes them depends on its order. The target keeps its own record of the breakpoints
 * and watchpoints it has set, to hold them to the chip's limits and to take them out again on
 * detach. A watchpoint stop is recorded by stopped_at_watchpoint, called from outside, and lasts
 * until the next resume, step, reset or detach.
 */
#include "board_target.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "korvel/emu/board.hpp"

namespace korvel::emu_cli {
namespace {

using korvel::emu::CoreReg;
using korvel::emu::Watchpoint;

// GDB recognises these standard feature names and ties registers to their roles by them, so the
// spelling must stay exact.
constexpr std::string_view kCore = "org.gnu.gdb.arm.m-profile";
constexpr std::string_view kSystem = "org.gnu.gdb.arm.m-system";
constexpr std::string_view kFpu = "org.gnu.gdb.arm.vfp";

// r0-r12, sp, lr, pc, xpsr; the banked stack pointers and the special
// registers; the FPU as d0-d15 (GDB shows s0-s31 from them) and fpscr.
constexpr std::array<gdb::RegisterInfo, 40> kRegisters = {{
    {"r0", 32, "int", kCore},        {"r1", 32, "int", kCore},       {"r2", 32, "int", kCore},
    {"r3", 32, "int", kCore},        {"r4", 32, "int", kCore},       {"r5", 32, "int", kCore},
    {"r6", 32, "int", kCore},        {"r7", 32, "int", kCore},       {"r8", 32, "int", kCore},
    {"r9", 32, "int", kCore},        {"r10", 32, "int", kCore},      {"r11", 32, "int", kCore},
    {"r12", 32, "int", kCore},       {"sp", 32, "data_ptr", kCore},  {"lr", 32, "int", kCore},
    {"pc", 32, "code_ptr", kCore},   {"xpsr", 32, "int", kCore},     {"msp", 32, "data_ptr", kSystem},
    {"psp", 32, "data_ptr", kSystem}, {"primask", 32, "int", kSystem}, {"basepri", 32, "int", kSystem},
    {"faultmask", 32, "int", kSystem}, {"control", 32, "int", kSystem}, {"d0", 64, "ieee_double", kFpu},
    {"d1", 64, "ieee_double", kFpu}, {"d2", 64, "ieee_double", kFpu}, {"d3", 64, "ieee_double", kFpu},
    {"d4", 64, "ieee_double", kFpu}, {"d5", 64, "ieee_double", kFpu}, {"d6", 64, "ieee_double", kFpu},
    {"d7", 64, "ieee_double", kFpu}, {"d8", 64, "ieee_double", kFpu}, {"d9", 64, "ieee_double", kFpu},
    {"d10", 64, "ieee_double", kFpu}, {"d11", 64, "ieee_double", kFpu}, {"d12", 64, "ieee_double", kFpu},
    {"d13", 64, "ieee_double", kFpu}, {"d14", 64, "ieee_double", kFpu}, {"d15", 64, "ieee_double", kFpu},
    {"fpscr", 32, "int", kFpu},
}};
// Row of d0: 17 core registers (0 to 16) and 6 system registers (17 to 22) come before it. d0 to
// d15 then take rows 23 to 38 and fpscr row 39, so a row inserted in the table moves both
// constants.
constexpr unsigned kFirstDouble = 23;
constexpr unsigned kFpscr = 39;

// Register n of the table as the board names it (below kFirstDouble, and fpscr).
CoreReg core_reg(unsigned n) {
  // Must list the same registers in the same order as the first 23 rows of kRegisters; a swap here
  // would show one register under another's name.
  constexpr std::array<CoreReg, 23> kOrder = {
      CoreReg::R0,  CoreReg::R1,  CoreReg::R2,   CoreReg::R3,  CoreReg::R4,      CoreReg::R5,
      CoreReg::R6,  CoreReg::R7,  CoreReg::R8,   CoreReg::R9,  CoreReg::R10,     CoreReg::R11,
      CoreReg::R12, CoreReg::SP,  CoreReg::LR,   CoreReg::PC,  CoreReg::XPSR,    CoreReg::MSP,
      CoreReg::PSP, CoreReg::PRIMASK, CoreReg::BASEPRI, CoreReg::FAULTMASK, CoreReg::CONTROL};
  // fpscr is picked out first because its row, 39, lies beyond kOrder. The index is not checked,
  // so rows 23 to 38 must go through fp_reg instead.
  return n == kFpscr ? CoreReg::FPSCR : kOrder[n];
}

// Least significant byte first, the target's byte order: 0x12345678 is appended as 78 56 34 12.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The inverse of put32; b must hold at least four bytes. The bytes are widened before the shift,
// since a plain uint8_t would be promoted to a signed int and shifting it by 24 could reach the
// sign bit.
std::uint32_t get32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

korvel::emu::WatchKind emu_kind(gdb::WatchKind kind) {
  switch (kind) {
    case gdb::WatchKind::Write: return korvel::emu::WatchKind::Write;
    case gdb::WatchKind::Read: return korvel::emu::WatchKind::Read;
    case gdb::WatchKind::Access: return korvel::emu::WatchKind::Access;
  }
  // Reached just for a value outside the enumerators; watching both reads and writes is the widest
  // reading of it.
  return korvel::emu::WatchKind::Access;
}

gdb::WatchKind gdb_kind(korvel::emu::WatchKind kind) {
  switch (kind) {
    case korvel::emu::WatchKind::Write: return gdb::WatchKind::Write;
    case korvel::emu::WatchKind::Read: return gdb::WatchKind::Read;
    case korvel::emu::WatchKind::Access: return gdb::WatchKind::Access;
  }
  return gdb::WatchKind::Access;
}

// The STM32F303xC's flash page, the unit its erase works in.
constexpr std::uint32_t kFlashPage = 2048;
// The peripheral region and the private peripheral bus (NVIC, SCB, SysTick).
constexpr std::uint32_t kPeripheralBase = 0x40000000U;
// Covers 0x40000000 to 0x5FFFFFFF.
constexpr std::uint32_t kPeripheralSize = 0x20000000U;
constexpr std::uint32_t kPrivateBase = 0xE0000000U;
constexpr std::uint32_t kPrivateSize = 0x00100000U;

// One line of the memory map, self-closing unless `inside` gives it content. snprintf cuts at 159
// characters; the flash line with its block size needs about 115, so longer content needs a larger
// buffer.
std::string region(const char* type, std::uint32_t start, std::uint32_t length, const char* inside = nullptr) {
  char text[160];
  if (inside == nullptr) {
    std::snprintf(text, sizeof text, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"/>\n", type,
                  static_cast<unsigned>(start), static_cast<unsigned>(length));
  } else {
    std::snprintf(text, sizeof text, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\">%s</memory>\n", type,
                  static_cast<unsigned>(start), static_cast<unsigned>(length), inside);
  }
  return text;
}

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// The words of a command, split at spaces and line ends.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into the caller's text and must not outlive it.
  std::vector<std::string_view> words;
  for (;;) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return words;
    text.remove_prefix(begin);
    // The last word may have no separator after it; find_first_of then gives npos, which min turns
    // into the length of the rest.
    const auto end = std::min(text.find_first_of(" \t\r\n"), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// The limits in the last lines repeat kHardwareBreakpoints, kCodeRegionEnd, kWatchpoints and
// kLongestWatch (0x8000 is 32768) as text, so a change to one of those must be made here as well.
constexpr std::string_view kHelp =
    "reset [run|halt|init]  system reset of the chip: the core, the NVIC and every peripheral back to reset,\n"
    "                       RAM and the board's time go on; then the core runs (run, the default) or waits\n"
    "                       at the reset vector (halt; init is halt: the emulated board needs no set-up)\n"
    "unmodelled             the accesses to peripheral addresses without a model so far, by register\n"
    "                       (korvel-emu --unmodelled log)\n"
    "help                   this list\n"
    "Debug resources of the Cortex-M4: 6 hardware breakpoints (FPB, addresses below 0x20000000),\n"
    "4 watchpoints (DWT, each on 1 to 32768 bytes, a power of two, aligned to its length);\n"
    "software breakpoints anywhere code runs.\n";

}  // namespace

// Written as a subtraction because address + length could wrap. From 0xFFFFFFF0, 15 bytes are
// accepted, ending at 0xFFFFFFFE, and 16 are refused.
bool BoardTarget::addressable(std::uint32_t address, std::size_t length) {
  return length <= kLastAddress - address;
}

// Both are kept as references, so the board and the control must outlive the target.
BoardTarget::BoardTarget(korvel::emu::Board& board, CoreControl& control) : board_(board), control_(control) {}

std::span<const gdb::RegisterInfo> BoardTarget::registers() const { return kRegisters; }

std::vector<std::uint8_t> BoardTarget::read_register(unsigned n) {
  std::vector<std::uint8_t> out;
  // A double is sent as two single registers, low half first, which makes its eight bytes
  // little-endian as a whole: row 28 is d5, read from s10 and then s11. n must be a row of the
  // table.
  if (n >= kFirstDouble && n < kFpscr) {
    const unsigned d = n - kFirstDouble;  // d<k> holds s<2k> in its low half
    put32(out, board_.fp_reg(2 * d));
    put32(out, board_.fp_reg(2 * d + 1));
  } else {
    put32(out, board_.reg(core_reg(n)));
  }
  return out;
}

bool BoardTarget::write_register(unsigned n, std::span<const std::uint8_t> bytes) {
  // Refuses before anything is written. The size check (4 bytes for 32 bits, 8 for 64) is also
  // what keeps the get32 calls below within the span.
  if (n >= kRegisters.size() || bytes.size() != kRegisters[n].bits / 8) return false;
  if (n >= kFirstDouble && n < kFpscr) {
    const unsigned d = n - kFirstDouble;
    board_.set_fp_reg(2 * d, get32(bytes.first(4)));
    board_.set_fp_reg(2 * d + 1, get32(bytes.subspan(4, 4)));
  } else {
    board_.set_reg(core_reg(n), get32(bytes));
  }
  return true;
}

// Aligned accesses of 4, 2 or 1 bytes in ascending order, as a probe's
// memory access port makes them; the first refused one ends the transfer.
bool BoardTarget::access_in_pieces(std::uint32_t address, std::span<std::uint8_t> bytes, bool write) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto at = static_cast<std::uint32_t>(address + done);
    const std::size_t left = bytes.size() - done;
    // Takes the largest size that both the alignment and the bytes left allow. Eight bytes from
    // 0x40000001 go as 1 at ...01, 2 at ...02, 4 at ...04 and 1 at ...08.
    const std::size_t size = (at & 3U) == 0U && left >= 4 ? 4 : ((at & 1U) == 0U && left >= 2 ? 2 : 1);
    const auto piece = bytes.subspan(done, size);
    try {
      if (write) {
        board_.write_memory(at, piece);
      } else {
        board_.read_memory(at, piece);
      }
    } catch (const std::exception&) {
      // Pieces already done are not undone, so a refused write may have changed the bytes before
      // this one, with any side effects of those registers.
      return false;  // unmapped, or a register the model refuses
    }
    done += size;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> BoardTarget::read_memory(std::uint32_t address, std::size_t length) {
  if (length == 0) return std::vector<std::uint8_t>{};
  if (!addressable(address, length)) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  // Tries the whole range as one call first. out_of_range has to be caught ahead of
  // std::exception, its base: it means the range should be tried in pieces, while any other
  // exception is a refusal and ends the read.
  try {
    board_.read_memory(address, std::span(out));
    return out;
  } catch (const std::out_of_range&) {
    // Not inside one plain memory: register by register.
  } catch (const std::exception&) {
    return std::nullopt;  // a register the model refuses
  }
  if (!access_in_pieces(address, out, false)) return std::nullopt;
  return out;
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (!addressable(address, bytes.size())) return false;
  try {
    board_.write_memory(address, bytes);
    return true;
  } catch (const std::out_of_range&) {
    // Not inside one plain memory: register by register.
  } catch (const std::exception&) {
    return false;
  }
  // access_in_pieces serves reads as well and so takes a writable span; the caller's bytes are
  // const, hence the copy.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return access_in_pieces(address, copy, true);
}

bool BoardTarget::is_breakpoint(std::uint32_t address) const {
  // Both sets hold addresses with bit 0, the Thumb bit, cleared, so 0x08000101 finds the
  // breakpoint at 0x08000100.
  return software_breakpoints_.contains(address & ~1U) || hardware_breakpoints_.contains(address & ~1U);
}

bool BoardTarget::add_breakpoint(std::uint32_t address, gdb::BreakKind kind) {
  const std::uint32_t at = address & ~1U;
  auto& set = kind == gdb::BreakKind::Hardware ? hardware_breakpoints_ : software_breakpoints_;
  // Comes before the limit, so repeating one of six hardware breakpoints succeeds while the
  // comparators are full.
  if (set.contains(at)) return true;
  if (kind == gdb::BreakKind::Hardware && (at >= kCodeRegionEnd || set.size() >= kHardwareBreakpoints)) {
    return false;  // the FPB matches the code region only, with six comparators
  }
  // The board is given one breakpoint an address, whichever kinds ask for it. The address enters
  // the set after the board has taken it, so a refusal leaves both sets as they were.
  if (!is_breakpoint(at)) {
    try {
      board_.add_breakpoint(at);
    } catch (const std::exception&) {
      return false;  // a place the board cannot stop at
    }
  }
  set.insert(at);
  return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address, gdb::BreakKind kind) {
  const std::uint32_t at = address & ~1U;
  auto& set = kind == gdb::BreakKind::Hardware ? hardware_breakpoints_ : software_breakpoints_;
  if (set.erase(at) == 0) return true;  // never set: nothing to remove
  // Works because the address has just been erased from its own set: a match now can come from the
  // other kind alone, which still needs the board's breakpoint.
  if (is_breakpoint(at)) return true;   // the other kind is still there
  try {
    board_.remove_breakpoint(at);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool BoardTarget::add_watchpoint(std::uint32_t address, std::uint32_t length, gdb::WatchKind kind) {
  if (watchpoints_.size() >= kWatchpoints) return false;  // every DWT comparator is in use
  // With a power of two, length - 1 masks the low address bits: 4 bytes at 0x20000002 leave 2 and
  // are refused, at 0x20000004 they leave 0 and pass. A length of 6 fails the single bit test.
  if (length == 0 || length > kLongestWatch || !std::has_single_bit(length) || (address & (length - 1U)) != 0U) {
    return false;  // a comparator matches an aligned power of two bytes
  }
  const Watchpoint w{address, length, emu_kind(kind)};
  try {
    board_.add_watchpoint(w);
  } catch (const std::exception&) {
    return false;
  }
  watchpoints_.push_back(w);
  return true;
}

bool BoardTarget::remove_watchpoint(std::uint32_t address, std::uint32_t length, gdb::WatchKind kind) {
  const Watchpoint w{address, length, emu_kind(kind)};
  // Address, length and kind together identify a watchpoint, so a removal has to name the kind it
  // was set with.
  const auto it = std::find(watchpoints_.begin(), watchpoints_.end(), w);
  if (it == watchpoints_.end()) return true;  // never set: nothing to remove
  watchpoints_.erase(it);
  board_.remove_watchpoint(w);
  return true;
}

void BoardTarget::stopped_at_watchpoint(const Watchpoint& watchpoint) {
  // Translated back to GDB's kind for watch_hit(); the flag beside it makes the next step() answer
  // without running the core.
  watch_hit_ = gdb::WatchHit{gdb_kind(watchpoint.kind), watchpoint.address};
  stepped_over_access_ = true;
}

std::string BoardTarget::memory_map() const {
  using namespace korvel::emu;
  char page[64];
  std::snprintf(page, sizeof page, "<property name=\"blocksize\">0x%x</property>", static_cast<unsigned>(kFlashPage));
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  // GDB treats rom and flash regions as read-only and chooses hardware breakpoints there by
  // itself; the block size tells it the unit in which flash is erased.
  xml += region("rom", 0, kFlashSize);  // the boot alias of flash
  xml += region("flash", kFlashBase, kFlashSize, page);
  xml += region("ram", kCcmBase, kCcmSize);
  xml += region("ram", kSramBase, kSramSize);
  // Declared as ram so that GDB will read and write the registers: by default it refuses addresses
  // outside the map it is given.
  xml += region("ram", kPeripheralBase, kPeripheralSize);
  xml += region("ram", kPrivateBase, kPrivateSize);
  xml += "</memory-map>\n";
  return xml;
}

std::optional<std::string> BoardTarget::monitor(std::string_view command) {
  const std::vector<std::string_view> words = words_of(command);
  // The whole word list is compared, so help followed by another word is an unknown command. Each
  // path returns text, even for an empty command.
  if (words == std::vector<std::string_view>{"help"}) return std::string(kHelp);
  if (words == std::vector<std::string_view>{"unmodelled"}) return unmodelled_accesses();
  if (!words.empty() && words[0] == "reset" && words.size() <= 2) {
    const std::string_view then = words.size() == 2 ? words[1] : "run";
    if (then == "run" || then == "halt" || then == "init") {
      const bool run = then == "run";
      // A stop from before the reset must not be reported after it, nor make the first step from
      // the reset vector do nothing.
      watch_hit_.reset();
      stepped_over_access_ = false;
      control_.reset_core(run);
      if (run) return std::string("reset: the core runs from the reset vector\n");
      // The registers are read after reset_core(false), so they show the state the core waits in.
      return "target halted due to reset, current mode: Thread\nxPSR: " + hex32(board_.reg(CoreReg::XPSR)) +
             " pc: " + hex32(board_.reg(CoreReg::PC)) + " msp: " + hex32(board_.reg(CoreReg::MSP)) + "\n";
    }
  }
  return "unknown monitor command \"" + std::string(command) + "\"; monitor help lists them\n";
}

std::string BoardTarget::unmodelled_accesses() const {
  // The other setting ends the run at such an access, so an empty list would mislead; the reply
  // names the setting instead.
  if (board_.options().unmodelled != korvel::emu::Unmodelled::Log) {
    return "accesses without a model stop the run (korvel-emu --unmodelled stop); none is logged\n";
  }
  const auto accesses = board_.unmodelled_accesses();
  if (accesses.empty()) return "no access to a peripheral address without a model\n";
  std::string text;
  for (const auto& access : accesses) text += korvel::emu::describe(access) + "\n";
  return text;
}

void BoardTarget::resume() {
  // Cleared before the core is let go, so that a hit reported by the new run is not wiped.
  watch_hit_.reset();
  stepped_over_access_ = false;
  control_.resume_core();
}

gdb::Signal BoardTarget::step() {
  // Cleared even for the step that runs nothing, so that GDB sees a finished step and not the same
  // hit again. The flag serves once: after a watchpoint the first call returns Trap and the second
  // reaches step_core().
  watch_hit_.reset();
  if (stepped_over_access_) {
    stepped_over_access_ = false;
    return gdb::Signal::Trap;
  }
  return control_.step_core();
}

void BoardTarget::detach() {
  // Merged into one set because an address may carry both kinds while the board holds a single
  // breakpoint for it.
  std::set<std::uint32_t> breakpoints = software_breakpoints_;
  breakpoints.insert(hardware_breakpoints_.begin(), hardware_breakpoints_.end());
  for (const std::uint32_t address : breakpoints) {
    // Caught inside the loop so that one refusal does not leave the remaining breakpoints on the
    // board.
    try {
      board_.remove_breakpoint(address);
    } catch (const std::exception&) {
      // It was taken when set; the board forgets it with the others.
    }
  }
  software_breakpoints_.clear();
  hardware_breakpoints_.clear();
  for (const Watchpoint& w : watchpoints_) board_.remove_watchpoint(w);
  watchpoints_.clear();
  watch_hit_.reset();
  stepped_over_access_ = false;
  // Last, after the breakpoints and watchpoints are gone: the core would otherwise stop at one
  // with no debugger attached to continue it.
  control_.resume_core();
}

}  // namespace korvel::emu_cli
