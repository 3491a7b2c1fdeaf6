#include "board_target.hpp"

#include <array>
#include <exception>

#include "korvel/emu/board.hpp"

namespace korvel::emu_cli {
namespace {

using korvel::emu::CoreReg;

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
constexpr unsigned kFirstDouble = 23;
constexpr unsigned kFpscr = 39;

// Register n of the table as the board names it (below kFirstDouble, and fpscr).
CoreReg core_reg(unsigned n) {
  constexpr std::array<CoreReg, 23> kOrder = {
      CoreReg::R0,  CoreReg::R1,  CoreReg::R2,   CoreReg::R3,  CoreReg::R4,      CoreReg::R5,
      CoreReg::R6,  CoreReg::R7,  CoreReg::R8,   CoreReg::R9,  CoreReg::R10,     CoreReg::R11,
      CoreReg::R12, CoreReg::SP,  CoreReg::LR,   CoreReg::PC,  CoreReg::XPSR,    CoreReg::MSP,
      CoreReg::PSP, CoreReg::PRIMASK, CoreReg::BASEPRI, CoreReg::FAULTMASK, CoreReg::CONTROL};
  return n == kFpscr ? CoreReg::FPSCR : kOrder[n];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

bool BoardTarget::addressable(std::uint32_t address, std::size_t length) {
  return length <= kLastAddress - address;
}

BoardTarget::BoardTarget(korvel::emu::Board& board, CoreControl& control) : board_(board), control_(control) {}

std::span<const gdb::RegisterInfo> BoardTarget::registers() const { return kRegisters; }

std::vector<std::uint8_t> BoardTarget::read_register(unsigned n) {
  std::vector<std::uint8_t> out;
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

std::optional<std::vector<std::uint8_t>> BoardTarget::read_memory(std::uint32_t address, std::size_t length) {
  if (length == 0) return std::vector<std::uint8_t>{};
  if (!addressable(address, length)) return std::nullopt;
  try {
    return board_.read_memory(address, length);
  } catch (const std::exception&) {
    return std::nullopt;  // unmapped, or a register the bus refuses
  }
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (!addressable(address, bytes.size())) return false;
  try {
    board_.write_memory(address, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool BoardTarget::add_breakpoint(std::uint32_t address) {
  try {
    board_.add_breakpoint(address);
  } catch (const std::exception&) {
    return false;  // a place the board cannot stop at
  }
  breakpoints_.insert(address);
  return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address) {
  if (breakpoints_.erase(address) == 0) return true;  // never set: nothing to remove
  try {
    board_.remove_breakpoint(address);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::optional<std::string> BoardTarget::monitor(std::string_view command) {
  if (command != "unmodelled") return std::nullopt;
  if (board_.options().unmodelled != korvel::emu::Unmodelled::Log) {
    return std::string("accesses without a model stop the run (korvel-emu --unmodelled stop); none is logged\n");
  }
  const auto accesses = board_.unmodelled_accesses();
  if (accesses.empty()) return std::string("no access to a peripheral address without a model\n");
  std::string text;
  for (const auto& access : accesses) text += korvel::emu::describe(access) + "\n";
  return text;
}

void BoardTarget::detach() {
  for (const std::uint32_t address : breakpoints_) {
    try {
      board_.remove_breakpoint(address);
    } catch (const std::exception&) {
      // It was taken when set; the board forgets it with the others.
    }
  }
  breakpoints_.clear();
  control_.resume_core();
}

}  // namespace korvel::emu_cli
