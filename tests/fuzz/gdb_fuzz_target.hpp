// The in-memory debug target of the GDB session fuzzer: a few registers
// (one of them 64-bit), a sparse memory map of fixed ranges (read-only
// flash, RAM, a range ending at the top of the 32-bit address space, and a
// range whose every access throws, as an emulator does for an access it
// cannot map), breakpoints and watchpoints up to a limit, and a log of every call so that
// the fuzzer can hold each call to the packet that caused it.
//
// The target itself checks what no packet may make the session ask of it:
// a memory range that is empty, wraps past 2^32 or is longer than
// kMaxAccessBytes, a watchpoint on no byte or past 2^32, a register index out of range or register bytes of the
// wrong size, a halt while the core is already halted, a single step
// while it runs. It reports such a
// call through the `violation` callback, which does not return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gdb_session.hpp"
#include "gdb_target.hpp"

namespace korvel::fuzz {

namespace gdb = korvel::gdb;

class FuzzTarget : public gdb::Target {
 public:
  enum class CallKind { ReadRegister, WriteRegister, ReadMemory, WriteMemory, AddBreakpoint, RemoveBreakpoint,
                        Resume, Step, Halt, Detach };
  struct Call {
    CallKind kind;
    std::uint32_t address = 0;        // memory address, breakpoint address or register index
    std::size_t length = 0;           // bytes asked for (reads)
    std::vector<std::uint8_t> bytes;  // bytes written (memory and registers)
    bool threw = false;
  };

  // The longest memory access any packet may cause: a whole payload.
  static constexpr std::size_t kMaxAccessBytes = gdb::Session::kPacketSize;
  static constexpr std::size_t kBreakpointLimit = 4;
  static constexpr std::uint32_t kFlashBase = 0x08000000U;
  static constexpr std::uint32_t kRamBase = 0x20000000U;
  static constexpr std::uint32_t kTopBase = 0xFFFFFF00U;
  static constexpr std::uint32_t kThrowingBase = 0x40000000U;
  static constexpr unsigned kPcIndex = 2;
  static constexpr unsigned kXpsrIndex = 3;

  explicit FuzzTarget(std::function<void(const char*)> violation) : violation_(std::move(violation)) {
    for (std::size_t i = 0; i < flash_.size(); ++i) flash_[i] = static_cast<std::uint8_t>(i * 7U + 1U);
    regs_[kPcIndex] = kFlashBase + 0x100U;
    regs_[kXpsrIndex] = 0x01000000U;
  }

  std::string_view architecture() const override { return "arm"; }
  std::span<const gdb::RegisterInfo> registers() const override { return kRegisters; }

  std::vector<std::uint8_t> read_register(unsigned n) override {
    check_register(n);
    log_.push_back({CallKind::ReadRegister, n, 0, {}});
    std::vector<std::uint8_t> bytes(kRegisters[n].bits / 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(regs_[n] >> (8 * i));
    return bytes;
  }

  bool write_register(unsigned n, std::span<const std::uint8_t> bytes) override {
    check_register(n);
    if (bytes.size() != kRegisters[n].bits / 8) violation_("register bytes of the wrong size");
    log_.push_back({CallKind::WriteRegister, n, 0, {bytes.begin(), bytes.end()}});
    std::uint64_t v = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
    if (n == kXpsrIndex && (v & 0x01000000U) == 0) return false;  // the Thumb bit stays set
    regs_[n] = v;
    return true;
  }

  std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t length) override {
    check_range(address, length);
    log_.push_back({CallKind::ReadMemory, address, length, {}});
    throw_if_unmapped_device(address, length);
    std::vector<std::uint8_t> out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t* byte = find(address + static_cast<std::uint32_t>(i), false);
      if (byte == nullptr) return std::nullopt;
      out.push_back(*byte);
    }
    return out;
  }

  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    check_range(address, bytes.size());
    log_.push_back({CallKind::WriteMemory, address, bytes.size(), {bytes.begin(), bytes.end()}});
    throw_if_unmapped_device(address, bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (find(address + static_cast<std::uint32_t>(i), true) == nullptr) return false;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) *find(address + static_cast<std::uint32_t>(i), true) = bytes[i];
    return true;
  }

  // Breakpoints and watchpoints share the limit and the log of Z and z.
  bool add_breakpoint(std::uint32_t address, gdb::BreakKind) override { return add(address); }
  bool remove_breakpoint(std::uint32_t address, gdb::BreakKind) override { return remove(address); }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, gdb::WatchKind) override {
    check_watch(address, length);
    return add(address);
  }
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, gdb::WatchKind) override {
    check_watch(address, length);
    return remove(address);
  }
  std::optional<gdb::WatchHit> watch_hit() const override { return std::nullopt; }
  std::string memory_map() const override { return "<memory-map/>"; }
  std::optional<std::string> monitor(std::string_view command) override {
    if (command.empty()) return std::nullopt;
    return std::string(command) + "?\n";
  }

  void resume() override {
    log_.push_back({CallKind::Resume, 0, 0, {}});
    running_ = true;
  }
  gdb::Signal step() override {
    if (running_) violation_("a single step while the core runs");
    log_.push_back({CallKind::Step, 0, 0, {}});
    const auto pc = static_cast<std::uint32_t>(regs_[kPcIndex]);
    if (pc < kFlashBase || pc - kFlashBase >= flash_.size()) return gdb::Signal::Segv;
    regs_[kPcIndex] = pc + 2U;
    return gdb::Signal::Trap;
  }
  void halt() override {
    if (!running_) violation_("halt while the core is halted");
    log_.push_back({CallKind::Halt, 0, 0, {}});
    running_ = false;
  }
  void detach() override {
    log_.push_back({CallKind::Detach, 0, 0, {}});
    breakpoints_.clear();
    running_ = true;
  }

  // The core stopped by itself (the fuzzer then calls Session::report_stop).
  void stop() { running_ = false; }

  std::vector<Call>& log() { return log_; }

 private:
  static constexpr std::array<gdb::RegisterInfo, 5> kRegisters = {{
      {"r0", 32, "int", "org.gnu.gdb.arm.m-profile"},
      {"sp", 32, "data_ptr", "org.gnu.gdb.arm.m-profile"},
      {"pc", 32, "code_ptr", "org.gnu.gdb.arm.m-profile"},
      {"xpsr", 32, "int", "org.gnu.gdb.arm.m-profile"},
      {"d0", 64, "ieee_double", "org.gnu.gdb.arm.vfp"},
  }};

  bool add(std::uint32_t address) {
    log_.push_back({CallKind::AddBreakpoint, address, 0, {}});
    if (breakpoints_.count(address) == 0 && breakpoints_.size() >= kBreakpointLimit) return false;
    breakpoints_.insert(address);
    return true;
  }
  bool remove(std::uint32_t address) {
    log_.push_back({CallKind::RemoveBreakpoint, address, 0, {}});
    return breakpoints_.erase(address) == 1;
  }

  void check_watch(std::uint32_t address, std::uint32_t length) {
    if (length == 0) violation_("a watchpoint on no byte reached the target");
    if (std::uint64_t{address} + length > (std::uint64_t{1} << 32)) violation_("a watchpoint wraps past 2^32");
  }
  void check_register(unsigned n) {
    if (n >= kRegisters.size()) violation_("a register index out of range");
  }
  void check_range(std::uint32_t address, std::size_t length) {
    if (length == 0) violation_("an empty memory range reached the target");
    if (length > kMaxAccessBytes) violation_("a memory range longer than any packet can carry");
    if (std::uint64_t{address} + length > (std::uint64_t{1} << 32)) violation_("a memory range wraps past 2^32");
  }
  void throw_if_unmapped_device(std::uint32_t address, std::size_t length) {
    const std::uint64_t end = std::uint64_t{address} + length;
    if (address < kThrowingBase + kThrowingSize && end > kThrowingBase) {
      log_.back().threw = true;
      throw std::runtime_error("the emulator cannot map this device");
    }
  }
  std::uint8_t* find(std::uint32_t address, bool for_write) {
    if (address - kFlashBase < flash_.size()) return for_write ? nullptr : &flash_[address - kFlashBase];
    if (address - kRamBase < ram_.size()) return &ram_[address - kRamBase];
    if (address - kTopBase < top_.size()) return &top_[address - kTopBase];
    return nullptr;
  }

  static constexpr std::uint32_t kThrowingSize = 0x40U;

  std::function<void(const char*)> violation_;
  std::array<std::uint64_t, kRegisters.size()> regs_{};
  std::array<std::uint8_t, 0x400> flash_{};
  std::array<std::uint8_t, 0x400> ram_{};
  std::array<std::uint8_t, 0x100> top_{};
  std::set<std::uint32_t> breakpoints_;
  std::vector<Call> log_;
  bool running_ = false;
};

}  // namespace korvel::fuzz
