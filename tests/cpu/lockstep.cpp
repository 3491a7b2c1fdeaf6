// The lockstep runner: both sides stepped, their results compared field by
// field, the known differences applied, and the oracle brought back in line
// after an accepted one.
#include "lockstep.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "known_differences.hpp"
#include "korvel/emu/hex.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Limit prints as "retired" because step() runs the core with a budget of one: reaching that limit
// means the instruction completed.
const char* exit_name(Exit e) {
  switch (e) {
    case Exit::Stopped: return "stopped";
    case Exit::Limit: return "retired";
    case Exit::Svc: return "svc";
    case Exit::Breakpoint: return "breakpoint";
    case Exit::ExceptionReturn: return "exception return";
    case Exit::Sleep: return "sleep";
    case Exit::Fault: return "fault";
    case Exit::Watchpoint: return "watchpoint";
  }
  return "?";
}

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::UndefinedInstruction: return "UNDEFINSTR";
    case Fault::InvalidState: return "INVSTATE";
    case Fault::Unaligned: return "UNALIGNED";
    case Fault::DivideByZero: return "DIVBYZERO";
    case Fault::NoCoprocessor: return "NOCP";
    case Fault::BusError: return "bus error";
    case Fault::FetchError: return "fetch error";
    case Fault::LazyStackingError: return "lazy stacking error";
  }
  return "?";
}

std::string writes_text(const std::vector<ByteWrite>& writes) {
  if (writes.empty()) {
    return "none";
  }
  std::string text;
  for (const ByteWrite& w : writes) {
    text += (text.empty() ? "" : " ") + format_hex(w.address) + "=" + format_hex_short(w.value);
  }
  return text;
}

std::string bus_text(const std::vector<BusAccess>& bus) {
  if (bus.empty()) {
    return "none";
  }
  std::string text;
  for (const BusAccess& a : bus) {
    text += (text.empty() ? "" : " ") + std::string(a.write ? "write " : "read ") + std::to_string(a.size) + "@" +
            format_hex(a.address) + "=" + format_hex(a.value);
  }
  return text;
}

bool has_value(Exit e) {
  return e == Exit::Svc || e == Exit::Breakpoint || e == Exit::ExceptionReturn || e == Exit::Sleep;
}

// Always four digits, leading zeros kept; the lowest nibble goes to the last position, so 0xBF08
// gives "bf08".
std::string halfword_text(std::uint16_t h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(4, '0');
  for (unsigned i = 0; i < 4; ++i) {
    text[3U - i] = kDigits[(std::uint32_t{h} >> (4U * i)) & 0xFU];
  }
  return text;
}

}  // namespace

std::string Mismatch::message() const {
  std::string text = "step " + std::to_string(step) + ", " + format_hex(instruction.address) + " " +
                     halfword_text(instruction.first);
  if (instruction.wide) {
    text += " " + halfword_text(instruction.second);
  }
  if (!disassembly.empty()) {
    text += " (" + disassembly + ")";
  }
  return text + ": " + field + ": ours " + ours + ", oracle " + oracle;
}

// An empty result means the two sides agree. The order of the checks matters, because step()
// reports just the first entry: registers come ahead of the exit, the RAM writes and the
// peripheral accesses.
std::vector<FieldDifference> differences(const StepResult& ours, const StepResult& oracle) {
  std::vector<FieldDifference> out;
  const auto word = [&](const std::string& field, std::uint32_t a, std::uint32_t b) {
    if (a != b) {
      out.push_back({field, format_hex(a), format_hex(b)});
    }
  };
  const State& a = ours.state;
  const State& b = oracle.state;
  static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  for (std::size_t i = 0; i < 16; ++i) {
    word(kNames[i], a.r[i], b.r[i]);
  }
  // Comparing both stack pointers, besides the sp entry above, also catches a difference in the
  // one not in use.
  word("msp", a.msp(), b.msp());
  word("psp", a.psp(), b.psp());
  // The mask keeps bits 31 to 27, the N, Z, C, V and Q flags. GE is compared apart, shifted down
  // so that 0x000F0000 reads as 0xF.
  word("APSR.NZCVQ", a.apsr & 0xF8000000U, b.apsr & 0xF8000000U);
  word("APSR.GE", (a.apsr & kApsrGeMask) >> 16U, (b.apsr & kApsrGeMask) >> 16U);
  word("ITSTATE", a.it_state(), b.it_state());
  word("IPSR", a.ipsr, b.ipsr);
  word("PRIMASK", a.primask, b.primask);
  word("BASEPRI", a.basepri, b.basepri);
  word("FAULTMASK", a.faultmask, b.faultmask);
  word("CONTROL", a.control, b.control);
  for (std::size_t i = 0; i < 32; ++i) {
    word("s" + std::to_string(i), a.s[i], b.s[i]);
  }
  word("FPSCR", a.fpscr, b.fpscr);
  const ExitInfo& x = ours.exit;
  const ExitInfo& y = oracle.exit;
  // At most one branch of this chain runs. From the second test on, both exits are of the same
  // kind, so testing x.exit is enough to know that the details compared mean the same thing on
  // both sides.
  if (x.exit != y.exit) {
    out.push_back({"exit", exit_name(x.exit), exit_name(y.exit)});
  } else if (x.exit == Exit::Fault && x.fault != y.fault) {
    out.push_back({"fault", fault_name(x.fault), fault_name(y.fault)});
  } else if (has_value(x.exit)) {
    word(std::string(exit_name(x.exit)) + " value", x.value, y.value);
  } else if (x.exit == Exit::Fault && (x.fault == Fault::BusError || x.fault == Fault::FetchError)) {
    word("fault address", x.address, y.address);
    // A fetch has no direction, so the read or write flag counts for bus errors alone.
    if (x.fault == Fault::BusError && x.write != y.write) {
      out.push_back({"fault direction", x.write ? "write" : "read", y.write ? "write" : "read"});
    }
  }
  // step() builds both lists in ascending address order, so the order in which one instruction
  // stores its bytes does not count as a difference.
  if (ours.writes != oracle.writes) {
    out.push_back({"RAM writes", writes_text(ours.writes), writes_text(oracle.writes)});
  }
  if (ours.bus != oracle.bus) {
    out.push_back({"peripheral accesses", bus_text(ours.bus), bus_text(oracle.bus)});
  }
  return out;
}

// Takes just the addresses from the reported writes and reads the bytes back from the oracle's
// memory, so this has to run after the step and before anything else is loaded there. The map
// sorts the bytes and merges overlaps: a word at A and a halfword at A+2 give four entries, A to
// A+3, with their final values.
std::vector<ByteWrite> stored_bytes(const Oracle& oracle, const std::vector<MemoryWrite>& writes) {
  std::map<std::uint32_t, std::uint8_t> stored;
  for (const MemoryWrite& w : writes) {
    for (unsigned i = 0; i < w.size; ++i) {
      std::array<std::uint8_t, 1> byte{};
      if (oracle.read(w.address + i, byte)) {  // (the engine reports a store across the end of RAM whole)
        stored[w.address + i] = byte[0];
      }
    }
  }
  std::vector<ByteWrite> bytes;
  bytes.reserve(stored.size());
  for (const auto& [address, value] : stored) {
    bytes.push_back({address, value});
  }
  return bytes;
}

// The value is drawn from the step, address and size, so the core and the oracle read the same one
// when these and the seed match. Both the first and the last byte must be peripheral; a refused
// access leaves value untouched and is not logged.
bool Lockstep::PeripheralBus::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  if (!in_peripheral(address) || !in_peripheral(address + size - 1U)) {
    return false;
  }
  value = source.read(step, address, size);
  log.push_back({address, size, value, false});
  return true;
}

// A write is logged for the comparison and otherwise dropped: it does not change what a later read
// returns.
bool Lockstep::PeripheralBus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (!in_peripheral(address) || !in_peripheral(address + size - 1U)) {
    return false;
  }
  log.push_back({address, size, value, true});
  return true;
}

// ram_ holds SRAM and directly after it CCM, and log_index is the offset of a window's first byte
// in that buffer. The core is given pointers into flash_ and ram_ and to bus_ and log_, so the
// vectors must not be reallocated, and the object must stay where it was built.
Lockstep::Lockstep() : flash_(kFlashSize, 0xFFU), ram_(std::size_t{kSramSize} + kCcmSize, 0U), log_(ram_) {
  core_.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash_.data(), .writable = false, .code = true,
                    .log_index = -1});
  core_.add_window({.base = kSramBase, .size = kSramSize, .host = ram_.data(), .writable = true, .code = true,
                    .log_index = 0});
  core_.add_window({.base = kCcmBase, .size = kCcmSize, .host = ram_.data() + kSramSize, .writable = true,
                    .code = true, .log_index = kSramSize});
  core_.set_bus(&bus_);
  core_.set_pass_log(&log_);
}

// The subtraction is unsigned, so an address below the base wraps to a huge offset and one
// comparison checks both ends. The pointer is good for one byte: what follows SRAM's last byte in
// ram_ is CCM's first, which has a different address.
std::uint8_t* Lockstep::ram_byte(std::uint32_t address) {
  if (address - kSramBase < kSramSize) {
    return &ram_[address - kSramBase];
  }
  if (address - kCcmBase < kCcmSize) {
    return &ram_[kSramSize + (address - kCcmBase)];
  }
  return nullptr;
}

// Puts the same memory, state and peripheral seed on both sides. A segment must lie wholly within
// one region; on false the memory may be partly filled and the state is still the former one, so
// the program must not be run.
bool Lockstep::load(const Program& program) {
  std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
  std::fill(ram_.begin(), ram_.end(), std::uint8_t{0});
  oracle_.clear();
  for (const Program::Segment& segment : program.memory) {
    const std::uint32_t a = segment.address;
    const auto n = static_cast<std::uint32_t>(segment.bytes.size());
    std::uint8_t* host = nullptr;
    // Comparing the length with the room left avoids computing a + n, which could wrap. With a
    // four bytes before the end of flash, n may be at most 4.
    if (in_flash(a) && n <= kFlashBase + kFlashSize - a) {
      host = &flash_[a - kFlashBase];
    } else if (a - kSramBase < kSramSize && n <= kSramBase + kSramSize - a) {
      host = ram_byte(a);
    } else if (a - kCcmBase < kCcmSize && n <= kCcmBase + kCcmSize - a) {
      host = ram_byte(a);
    }
    if (host == nullptr || !oracle_.load(a, segment.bytes)) {
      return false;
    }
    std::copy(segment.bytes.begin(), segment.bytes.end(), host);
  }
  // The bytes were changed through the host pointers, without the core taking part, so it has to
  // be told that what it knew of these ranges no longer holds.
  core_.invalidate(kFlashBase, kFlashSize);
  core_.invalidate(kSramBase, kSramSize);
  core_.invalidate(kCcmBase, kCcmSize);
  core_.state() = program.initial;
  core_.settings() = program.settings;
  oracle_.set_state(program.initial);
  bus_.source.set_seed(program.peripheral_seed);
  oracle_.peripherals().set_seed(program.peripheral_seed);
  if (!program.initial.monitor_open) {
    close_oracle_monitor(program.initial);
  }
  steps_ = 0;
  exclusive_value_.reset();
  code_ = program.code;
  unpredictable_ = program.unpredictable;
  return true;
}

// Reads our copy of memory, not the oracle's, and gives zero for a halfword outside flash and RAM.
// The two halves are looked up separately, so a wide instruction at the end of a region gets a
// zero second half.
Instruction Lockstep::fetch(std::uint32_t address) const {
  const auto halfword = [&](std::uint32_t a) -> std::uint16_t {
    const std::uint8_t* p = nullptr;
    if (in_flash(a) && in_flash(a + 1U)) {
      p = &flash_[a - kFlashBase];
    } else if (a - kSramBase < kSramSize - 1U) {
      p = &ram_[a - kSramBase];
    } else if (a - kCcmBase < kCcmSize - 1U) {
      p = &ram_[kSramSize + (a - kCcmBase)];
    }
    return p == nullptr ? std::uint16_t{0} : static_cast<std::uint16_t>(p[0] | (p[1] << 8U));
  };
  Instruction insn;
  insn.address = address;
  insn.first = halfword(address);
  // Top five bits of 0x1D, 0x1E or 0x1F mark a 32-bit Thumb instruction: 0xF3BF gives 0x1E and is
  // wide, 0xBF08 gives 0x17 and is not.
  insn.wide = (insn.first >> 11U) >= 0x1DU;
  insn.second = insn.wide ? halfword(address + 2U) : std::uint16_t{0};
  return insn;
}

Mismatch Lockstep::mismatch_at(const Instruction& insn, const FieldDifference& d) {
  return Mismatch{insn, core_.disassemble(insn.address), d.field, d.ours, d.oracle, steps_};
}

// Our core goes first, then the oracle, each by one instruction. If the results differ, the known
// differences are applied to a copy of the oracle's result; if that settles it, the oracle takes
// over our state and bytes so that the next step starts level.
StepOutcome Lockstep::step() {
  const State before = core_.state();
  const Instruction insn = fetch(before.r[15]);

  log_.restart();
  bus_.log.clear();
  // The oracle's own count is used and not steps_, because close_oracle_monitor() also steps the
  // oracle without advancing steps_.
  bus_.step = oracle_.steps();  // the values the oracle's step reads
  const std::optional<ExclusiveAccess> exclusive = exclusive_access(insn, before);
  const bool executes = (before.epsr & kEpsrT) != 0U && condition_passes(before);
  // This must be worked out before the core runs, since the store itself may change the bytes
  // being checked.
  const bool marked_value_changed = exclusive && exclusive->store && changed_since_load_exclusive(*exclusive);
  StepResult ours;
  ours.exit = core_.run(1);
  ours.state = core_.state();
  // A load-exclusive skipped by its condition, or one that faulted, read nothing, so the value
  // remembered from an earlier one stays.
  if (exclusive && !exclusive->store && executes && ours.exit.exit == Exit::Limit && ours.state.monitor_open) {
    exclusive_value_ = ours.state.r[exclusive->transfer];
  }
  for (const PassLog::Byte& b : log_.writes()) {
    // Turns an offset in ram_ back into an address: those below kSramSize are SRAM, and kSramSize
    // itself is the first byte of CCM. The value is read after the run, so it is the byte's final
    // one.
    const std::uint32_t address = b.index < kSramSize ? kSramBase + b.index : kCcmBase + (b.index - kSramSize);
    ours.writes.push_back({address, ram_[b.index]});
  }
  std::sort(ours.writes.begin(), ours.writes.end(),
            [](const ByteWrite& x, const ByteWrite& y) { return x.address < y.address; });
  ours.bus = bus_.log;

  // The engine ends a step at the address after the instruction only where
  // a translation starts there; a translation made in an earlier step (at
  // a branch target) runs on past it, and past the condition-failed
  // instructions that follow, which the instruction count does not see. So
  // in and at an IT block the instruction's own translation is dropped
  // first (by loading its bytes again).
  const bool it_instruction = !insn.wide && (insn.first & 0xFF00U) == 0xBF00U && (insn.first & 0xFU) != 0U;
  // A zero low nibble marks a hint and not an IT: 0xBF08 is IT EQ, 0xBF00 is NOP.
  if (it_instruction || before.in_it_block()) {
    std::array<std::uint8_t, 4> bytes{};
    const std::span<std::uint8_t> span = std::span(bytes).first(insn.wide ? 4U : 2U);
    if (oracle_.read(insn.address, span)) {
      (void)oracle_.load(insn.address, span);
    }
  }
  const OracleStep raw = oracle_.step();
  StepResult theirs;
  theirs.exit = raw.exit;
  theirs.state = oracle_.state();
  theirs.writes = stored_bytes(oracle_, raw.writes);
  theirs.bus = raw.bus;

  StepOutcome outcome;
  outcome.exit = ours.exit;
  std::vector<FieldDifference> found = differences(ours, theirs);
  if (!found.empty()) {
    const StepView view{insn, before, core_.settings(), ours, marked_value_changed};
    // A copy, because the oracle's own writes and pc are still needed below to bring it back in
    // line.
    StepResult reconciled = theirs;
    outcome.accepted = reconcile_known_differences(view, reconciled);
    found = differences(ours, reconciled);
    if (!found.empty()) {
      outcome.mismatch = mismatch_at(insn, found.front());
      // Rows that did not explain the whole step are not counted as accepted.
      outcome.accepted.clear();
    } else {
      // The oracle goes on from the architecture's result, which is ours.
      outcome.oracle_lost = raw.exit.exit == Exit::Limit && !in_flash(theirs.state.r[15]) &&
                            !in_ram(theirs.state.r[15]) && theirs.state.r[15] != ours.state.r[15];
      oracle_.set_state(ours.state);
      // Both lists are needed: the first has bytes the oracle stored and perhaps should not have,
      // the second those it should have stored and perhaps did not. Either way the byte is taken
      // from our RAM.
      for (const std::vector<ByteWrite>* writes : {&theirs.writes, &reconciled.writes}) {
        for (const ByteWrite& w : *writes) {
          const std::uint8_t* mine = ram_byte(w.address);
          if (mine != nullptr) {
            (void)oracle_.load(w.address, std::span<const std::uint8_t>(mine, 1));
          }
        }
      }
      // The oracle may have opened its monitor on this load while ours is closed; a later
      // store-exclusive would then succeed on one side alone.
      if (exclusive && !exclusive->store && !ours.state.monitor_open) {
        close_oracle_monitor(ours.state);
      }
    }
  }
  ++steps_;
  const Exit e = ours.exit.exit;
  outcome.ends_run = outcome.mismatch.has_value() || outcome.oracle_lost ||
                     !(e == Exit::Limit || e == Exit::Svc || e == Exit::Sleep);
  return outcome;
}

// Catches what the step comparison cannot, such as a changed byte that neither side reported as
// written. It gives the first differing byte, SRAM before CCM; the instruction named is the one at
// the current pc, not the one that caused the difference.
std::optional<Mismatch> Lockstep::compare_ram() const {
  const auto compare = [&](std::uint32_t base, std::span<const std::uint8_t> mine,
                           std::span<const std::uint8_t> theirs) -> std::optional<Mismatch> {
    const auto where = std::mismatch(mine.begin(), mine.end(), theirs.begin());
    if (where.first == mine.end()) {
      return std::nullopt;
    }
    const auto offset = static_cast<std::uint32_t>(where.first - mine.begin());
    Mismatch m;
    m.instruction = fetch(core_.state().r[15]);
    m.field = "RAM at " + format_hex(base + offset) + " after the run";
    m.ours = format_hex_short(*where.first);
    m.oracle = format_hex_short(*where.second);
    m.step = steps_;
    return m;
  };
  const std::span<const std::uint8_t> ram(ram_);
  if (auto m = compare(kSramBase, ram.first(kSramSize), oracle_.sram())) {
    return m;
  }
  return compare(kCcmBase, ram.subspan(kSramSize), oracle_.ccm());
}

// Moves both sides past an instruction that did not complete, by its length, and closes both
// exclusive monitors.
void Lockstep::skip(const Instruction& insn) {
  State next = core_.state();
  next.r[15] = insn.address + (insn.wide ? 4U : 2U);
  const std::uint32_t it = next.it_state();
  // The IT block must advance too, or the next instruction would run under this one's condition.
  // ITSTATE 0x06 goes to 0x0C, then 0x18, then 0, where the block ends.
  if (it != 0U) {
    // ITAdvance
    const std::uint32_t advanced = (it & 7U) == 0U ? 0U : ((it & 0xE0U) | ((it << 1U) & 0x1FU));
    // EPSR holds ITSTATE in two pieces: bits 1:0 at 26:25 and bits 7:2 at 15:10. An advanced value
    // of 0x18 therefore sets 0x1800.
    next.epsr = (next.epsr & ~kEpsrIciItMask) | ((advanced & 3U) << 25U) | ((advanced & 0xFCU) << 8U);
  }
  const bool monitor_open = next.monitor_open;
  next.monitor_open = false;
  core_.state() = next;
  oracle_.set_state(next);
  if (monitor_open) {
    close_oracle_monitor(next);
  }
}

// Builds the value little-endian, as the load did: bytes 0x34 and 0x12 give 0x1234. Without a
// remembered load, or with an address outside RAM, it reports no change.
bool Lockstep::changed_since_load_exclusive(const ExclusiveAccess& store) {
  if (!exclusive_value_) {
    return false;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < store.bytes; ++i) {
    const std::uint8_t* byte = ram_byte(store.address + i);
    if (byte == nullptr) {
      return false;
    }
    value |= std::uint32_t{*byte} << (8U * i);
  }
  return value != *exclusive_value_;
}

// Closes the monitor by having the oracle execute a CLREX, placed for the moment in the last word
// of its flash. That word and the state are put back afterwards; our own flash is not touched.
void Lockstep::close_oracle_monitor(const State& state) {
  static constexpr std::uint32_t kScratch = kFlashBase + kFlashSize - 4U;
  static constexpr std::array<std::uint8_t, 4> kClrex = {0xBF, 0xF3, 0x2F, 0x8F};
  std::array<std::uint8_t, 4> kept{};
  (void)oracle_.read(kScratch, kept);
  (void)oracle_.load(kScratch, kClrex);
  State at = state;
  at.r[15] = kScratch;
  // Thumb state with the IT bits clear, so that the CLREX is not skipped by a condition in the
  // caller's state.
  at.epsr = kEpsrT;
  oracle_.set_state(at);
  (void)oracle_.step();
  (void)oracle_.load(kScratch, kept);
  oracle_.set_state(state);
}

// True also means "let step() handle it": with no code list, with the T bit clear or with pc
// outside memory, the step still runs and its outcome is compared.
bool Lockstep::in_code(std::uint32_t pc) const {
  if (code_.empty() || (core_.state().epsr & kEpsrT) == 0U || (!in_flash(pc) && !in_ram(pc))) {
    return true;
  }
  const auto at = std::lower_bound(code_.begin(), code_.end(), pc,
                                   [](const Instruction& i, std::uint32_t address) { return i.address < address; });
  // code_ must be sorted by address for the search. Comparing the whole instruction also rejects
  // code that was overwritten, and a pc in the middle of a wide instruction finds no entry with
  // its address.
  return at != code_.end() && *at == fetch(pc);
}

RunSummary Lockstep::run(std::uint64_t limit, bool past_faults) {
  RunSummary summary;
  while (summary.instructions < limit) {
    const State before = core_.state();
    const Instruction insn = fetch(before.r[15]);
    if (!in_code(insn.address)) {
      summary.left_code = true;
      break;
    }
    // Tested before stepping, because the architecture gives no single result to compare for such
    // an instruction.
    if (unpredictable_ != nullptr && unpredictable_(insn, before)) {
      summary.unpredictable = true;
      break;
    }
    StepOutcome outcome = step();
    if (observer_) {
      observer_(insn, before, outcome);
    }
    ++summary.instructions;
    summary.last_exit = outcome.exit;
    if (outcome.exit.exit != Exit::Limit) {
      summary.exits.push_back(outcome.exit);
    }
    summary.accepted.insert(summary.accepted.end(), outcome.accepted.begin(), outcome.accepted.end());
    if (outcome.mismatch) {
      summary.mismatch = std::move(outcome.mismatch);
      return summary;
    }
    const ExitInfo& e = outcome.exit;
    // After a fetch error there is no instruction to step over, and after an invalid state skip()
    // would leave the T bit as it was, so neither can be passed by moving pc on.
    const bool skippable = (e.exit == Exit::Fault && e.fault != Fault::FetchError && e.fault != Fault::InvalidState) ||
                           e.exit == Exit::Breakpoint;
    if (outcome.ends_run && past_faults && skippable && !outcome.oracle_lost) {
      skip(insn);
      continue;
    }
    if (outcome.ends_run) {
      break;
    }
  }
  // Reached however the loop ended, except after a step mismatch, which is returned above as the
  // earlier finding.
  summary.mismatch = compare_ram();
  return summary;
}

}  // namespace korvel::emu::cpu::lockstep
