// The shadow of a running machine: the oracle stepped at each completed
// instruction with the machine's peripheral reads, compared, reconciled by
// the known differences, and resynced where the machine acts between
// instructions.
#include "image_lockstep.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "known_differences.hpp"
#include "korvel/emu/hex.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Runs the oracle one step behind the machine: the machine completes an instruction, its
// peripheral accesses and RAM writes having been logged, and retired() or faulted() then makes the
// oracle execute the same one. compare() sets the two results side by side, lets the table of
// known differences explain what it can and records the rest. before_ holds the state both sides
// share ahead of the next instruction, and the logs cover that instruction alone. Exceptions,
// holds and resets are not stepped; there take_machine() copies the machine into the oracle.
constexpr std::uint32_t kSystemControlBase = 0xE000E000U;
constexpr std::uint32_t kSystemControlSize = 0x1000U;
constexpr std::uint32_t kBoardPeripheralBase = 0x40000000U;
constexpr std::uint32_t kBoardPeripheralSize = 0x20000000U;
constexpr std::uint32_t kExtendedFrameBytes = 0x68U;  // the basic frame, s0-s15, FPSCR and a reserved word

// Turns an index into ram_, where CCM RAM directly follows SRAM, back into an address: index
// kSramSize is the first byte of CCM.
std::uint32_t ram_address(std::uint32_t index) {
  return index < kSramSize ? kSramBase + index : kCcmBase + (index - kSramSize);
}

// Flash, then SRAM, then CCM RAM, by halfword; anything else lies beyond.
std::size_t code_index(std::uint32_t pc) {
  // The subtraction is unsigned, so a pc below the base wraps to a huge value and one comparison
  // checks both ends. kFlashBase + 4 gives index 2.
  if (pc - kFlashBase < kFlashSize) {
    return (pc - kFlashBase) / 2U;
  }
  if (pc - kSramBase < kSramSize) {
    return (kFlashSize + (pc - kSramBase)) / 2U;
  }
  if (pc - kCcmBase < kCcmSize) {
    return (kFlashSize + kSramSize + (pc - kCcmBase)) / 2U;
  }
  // One past the last valid index. The constructor uses the same value as the size of
  // compared_at_, so count_coverage() can reject such a pc by its bound.
  return (kFlashSize + kSramSize + kCcmSize) / 2U;
}

}  // namespace

// The ranges where the oracle takes its reads from the replay: 0x40000000 to 0x5FFFFFFF and
// 0xE000E000 to 0xE000EFFF. faulted() uses them to recognise an access that the board refused.
OracleLayout board_layout() {
  return OracleLayout{.peripherals = {{kBoardPeripheralBase, kBoardPeripheralSize},
                                      {kSystemControlBase, kSystemControlSize}},
                      .flash_alias = true};
}

// Differences explained by the table are counted in accepted and do not enter this sum.
std::uint64_t ImageLockstepReport::mismatches() const {
  std::uint64_t n = 0;
  for (const auto& [field, count] : differences) {
    n += count;
  }
  return n;
}

std::string ImageLockstepReport::summary() const {
  std::string text = "instructions compared: " + std::to_string(instructions) +
                     "\nexception entries resynced: " + std::to_string(exception_entries) +
                     "\nexception returns resynced: " + std::to_string(exception_returns) +
                     "\nother resyncs: " + std::to_string(resyncs) +
                     "\ninstructions out of sync (not compared): " + std::to_string(lost_sync) +
                     "\naccesses the board refused (not compared): " + std::to_string(board_refusals) +
                     "\ndifferences outside the table: " + std::to_string(mismatches()) + "\n";
  for (const auto& [field, count] : differences) {
    text += "  field " + field + ": " + std::to_string(count) + "\n";
  }
  text += "accepted known differences:\n";
  for (const auto& [row, count] : accepted) {
    text += "  " + row + ": " + std::to_string(count) + "\n";
  }
  text += "distinct instructions compared: " + std::to_string(distinct_instructions) + ", " +
          std::to_string(mnemonics.size()) + " mnemonics:";
  for (const auto& [mnemonic, count] : mnemonics) {
    text += " " + mnemonic + " " + std::to_string(count);
  }
  text += "\n";
  for (const Mismatch& m : examples) {
    text += m.message() + "\n";
  }
  return text;
}

void ImageLockstep::ReplayedReads::take(const std::vector<BusAccess>& accesses) {
  // Only the reads of the instruction about to be replayed may remain, or the oracle could be
  // given stale data.
  bytes_.clear();
  for (const BusAccess& a : accesses) {
    if (!a.write) {
      for (unsigned i = 0; i < a.size; ++i) {
        // Lowest byte first: a word 0x11223344 read at address A is kept as 44, 33, 22, 11 at A to
        // A + 3. Kept by byte, the data is also found by an access of another size.
        bytes_.emplace_back(a.address + i, static_cast<std::uint8_t>(a.value >> (8U * i)));
      }
    }
  }
}

// A byte the machine did not read reads as 0; the comparison of the
// accesses shows the read that should not have been.
std::uint32_t ImageLockstep::ReplayedReads::read(std::uint64_t, std::uint32_t address, unsigned size) const {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    // The first byte recorded for an address answers every read of it within the instruction.
    const auto found = std::find_if(bytes_.begin(), bytes_.end(), [&](const auto& b) { return b.first == address + i; });
    if (found != bytes_.end()) {
      value |= std::uint32_t{found->second} << (8U * i);
    }
  }
  return value;
}

ImageLockstep::ImageLockstep(Machine& machine, std::size_t examples_kept)
    : machine_(machine),
      core_(machine_core(machine)),
      examples_kept_(examples_kept),
      oracle_(board_layout()),
      ram_(std::size_t{kSramSize} + kCcmSize, 0U),
      log_(ram_),
      compared_at_(code_index(kCcmBase + kCcmSize), false) {
  if (machine.options().idle_skip) {
    throw std::invalid_argument("the image lockstep needs the machine without its idle skip");
  }
  oracle_.set_peripheral_reads(&replayed_);
  oracle_.set_repeated_code(true);
  // The oracle must equal the machine before the hooks below are attached, since the first
  // observed instruction is compared from this state.
  take_machine(true);
  core_.set_pass_log(&log_);
  machine_.on_exception([this](const ExceptionEvent& e) { on_exception(e); });
  // The hooks hold this object's address, so it must stay where it is until the destructor removes
  // them.
  observe_instructions(machine_, this);
}

// The machine must outlive the shadow, because the hooks are taken off it here.
ImageLockstep::~ImageLockstep() {
  observe_instructions(machine_, nullptr);
  machine_.on_exception(nullptr);
  core_.set_pass_log(nullptr);
}

// For changes made from outside between instructions, such as a hold or a reset. Flash is compared
// as well, unlike at an exception.
void ImageLockstep::resync() {
  ++report_.resyncs;
  take_machine(true);
}

// An exception entry stacks its frame (the extended one at most) right
// above the new SP, and a return only reads: any other byte in which the
// two RAMs differ is a store one side made and the other did not.
void ImageLockstep::on_exception(const ExceptionEvent& event) {
  ++(event.entry ? report_.exception_entries : report_.exception_returns);
  // check_ram() looks at the copy in ram_, so that copy must be refreshed first. The check in turn
  // must come before take_machine(), which overwrites the oracle's bytes and with them any
  // difference.
  read_our_ram();
  // On entry the range runs from the new SP: with SP at 0x20001F98 the last byte allowed to differ
  // is 0x20001FFF. On a return the range is empty, so every difference counts.
  const AddressRange frame = event.entry ? AddressRange{core_.state().r[13], kExtendedFrameBytes} : AddressRange{};
  check_ram(frame, event.entry ? "RAM outside the frame at an exception entry" : "RAM at an exception return");
  take_machine(false);
}

void ImageLockstep::read_our_ram() {
  const std::span<std::uint8_t> ram(ram_);
  machine_.read_memory(kSramBase, ram.first(kSramSize));
  machine_.read_memory(kCcmBase, ram.subspan(kSramSize));
}

void ImageLockstep::check_ram(const AddressRange& may_differ, const std::string& field) {
  const auto first_difference = [&](std::uint32_t base, std::span<const std::uint8_t> ours,
                                    std::span<const std::uint8_t> theirs) -> std::optional<std::uint32_t> {
    for (auto at = ours.begin(); at != ours.end(); ++at) {
      // Jumps to the next differing byte. If that one lies in the permitted range, the loop steps
      // over it and searches on.
      at = std::mismatch(at, ours.end(), theirs.begin() + (at - ours.begin())).first;
      // Leaving here keeps the loop from advancing the iterator past the end.
      if (at == ours.end()) {
        break;
      }
      const auto address = base + static_cast<std::uint32_t>(at - ours.begin());
      if (!may_differ.contains(address)) {
        return address;
      }
    }
    return std::nullopt;
  };
  const std::span<const std::uint8_t> ram(ram_);
  std::optional<std::uint32_t> address = first_difference(kSramBase, ram.first(kSramSize), oracle_.sram());
  // One difference is reported per check, so CCM is searched only when SRAM agrees.
  if (!address) {
    address = first_difference(kCcmBase, ram.subspan(kSramSize), oracle_.ccm());
  }
  if (address) {
    std::array<std::uint8_t, 1> theirs{};
    (void)oracle_.read(*address, theirs);
    // Filed under the instruction at the machine's present PC, which need not be the one that made
    // the store.
    record(fetch(core_.state().r[15]),
           FieldDifference{field + " " + format_hex(*address), format_hex_short(our_byte(*address)),
                           format_hex_short(theirs[0])});
  }
}

// Makes the oracle equal to the machine and opens a fresh instruction. Callers leave flash out
// where only RAM and the core state need to be taken over, which saves comparing all of it at each
// exception.
void ImageLockstep::take_machine(bool flash) {
  if (flash) {
    std::vector<std::uint8_t> ours(kFlashSize);
    machine_.read_memory(kFlashBase, ours);
    copy_differing(kFlashBase, ours, oracle_.flash());
  }
  read_our_ram();
  const std::span<const std::uint8_t> ram(ram_);
  copy_differing(kSramBase, ram.first(kSramSize), oracle_.sram());
  copy_differing(kCcmBase, ram.subspan(kSramSize), oracle_.ccm());
  oracle_.set_state(core_.state());
  // starts_in_sync() checks the next pc against this copy, so it must change together with the
  // oracle's state.
  before_ = core_.state();
  next_instruction();
}

void ImageLockstep::record(const Instruction& insn, const FieldDifference& d) {
  // check_ram() appends the address to its field names. It is cut off for counting, so that all
  // such differences share one entry, while the example keeps it. The names passed to check_ram()
  // must go on starting with "RAM ".
  const bool ram_at_resync = d.field.starts_with("RAM ");
  ++report_.differences[ram_at_resync ? d.field.substr(0, d.field.rfind(' ')) : d.field];
  // The counts have no limit; only the detailed examples are capped.
  if (report_.examples.size() < examples_kept_) {
    report_.examples.push_back(
        Mismatch{insn, core_.disassemble(insn.address), d.field, d.ours, d.oracle, report_.instructions});
  }
}

// Each run of differing bytes as one load, so that the oracle drops its
// translations of those bytes only.
void ImageLockstep::copy_differing(std::uint32_t base, std::span<const std::uint8_t> ours,
                                   std::span<const std::uint8_t> theirs) {
  // If bytes 3, 4 and 7 differ, this makes two loads, one of bytes 3 and 4 and one of byte 7.
  // Equal memory costs no load at all.
  std::size_t i = 0;
  while (i < ours.size()) {
    if (ours[i] == theirs[i]) {
      ++i;
      continue;
    }
    std::size_t end = i + 1U;
    while (end < ours.size() && ours[end] != theirs[end]) {
      ++end;
    }
    (void)oracle_.load(base + static_cast<std::uint32_t>(i), ours.subspan(i, end - i));
    i = end;
  }
}

void ImageLockstep::next_instruction() {
  log_.restart();
  bus_.clear();
}

bool ImageLockstep::starts_in_sync(std::uint32_t pc) {
  // The instruction must have begun where the last known state ended. If not, the oracle has no
  // matching start for it, so it is counted as lost, and comparison resumes with the next one from
  // the machine's present state.
  if (before_.r[15] == pc) {
    return true;
  }
  ++report_.lost_sync;
  take_machine(false);
  return false;
}

void ImageLockstep::peripheral_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write,
                                      bool ok) {
  (void)ok;  // a refused access ends its instruction in a fault, which faulted() sorts out
  bus_.push_back(BusAccess{address, size, value, write});
}

void ImageLockstep::retired(std::uint32_t pc, const ExitInfo& exit) {
  if (starts_in_sync(pc)) {
    compare(pc, our_result(exit));
  }
}

void ImageLockstep::faulted(std::uint32_t pc, const ExitInfo& exit) {
  if (!starts_in_sync(pc)) {
    return;
  }
  // The oracle only replays reads in these ranges and cannot know that the board refused one, so
  // there is nothing to compare. Other faults are compared like any result.
  if (exit.fault == Fault::BusError && oracle_.in_peripherals(exit.address)) {
    ++report_.board_refusals;  // the run stops with the board's report
    next_instruction();
    return;
  }
  compare(pc, our_result(exit));
}

StepResult ImageLockstep::our_result(const ExitInfo& exit) {
  StepResult ours;
  ours.state = core_.state();
  ours.exit = exit;
  for (const PassLog::Byte& b : log_.writes()) {
    const std::uint32_t address = ram_address(b.index);
    // The log tells only which bytes were written; their values come from the machine after the
    // instruction, so a byte stored twice shows its final value.
    ours.writes.push_back({address, our_byte(address)});
  }
  // By address, so that the order in which the stores were made does not matter.
  std::sort(ours.writes.begin(), ours.writes.end(),
            [](const ByteWrite& x, const ByteWrite& y) { return x.address < y.address; });
  ours.bus = bus_;
  return ours;
}

void ImageLockstep::compare(std::uint32_t pc, const StepResult& ours) {
  count_coverage(pc);
  // Must come before the step, during which the oracle asks for these reads.
  replayed_.take(bus_);
  const OracleStep raw = oracle_.step();
  StepResult theirs;
  theirs.state = oracle_.state();
  theirs.exit = raw.exit;
  theirs.writes = stored_bytes(oracle_, raw.writes);
  theirs.bus = raw.bus;
  std::vector<FieldDifference> found = differences(ours, theirs);
  if (!found.empty()) {
    const Instruction insn = fetch(pc);
    const StepView view{insn, before_, core_.settings(), ours};
    // A copy is reconciled, because the oracle's own list of writes is still needed below to
    // repair its RAM.
    StepResult reconciled = theirs;
    const std::vector<const KnownDifference*> rows = reconcile_known_differences(view, reconciled);
    found = differences(ours, reconciled);
    if (!found.empty()) {
      // Only the first remaining difference is recorded for an instruction. Taking over the
      // machine's state then keeps it from showing up again in the instructions that follow.
      record(insn, found.front());
      ++report_.instructions;
      take_machine(false);
      return;
    }
    // Rows are credited only when they explain the whole difference.
    for (const KnownDifference* row : rows) {
      ++report_.accepted[row->name];
    }
    // The oracle goes on from the architecture's result, which is ours.
    oracle_.set_state(ours.state);
    // Both lists are needed: the oracle may have stored where the machine did not, and the
    // reverse. Each byte named by either is set to the machine's value.
    for (const std::vector<ByteWrite>* side :
         std::array<const std::vector<ByteWrite>*, 2>{&theirs.writes, &ours.writes}) {
      for (const ByteWrite& w : *side) {
        const std::array<std::uint8_t, 1> mine{our_byte(w.address)};
        (void)oracle_.load(w.address, mine);
      }
    }
  }
  ++report_.instructions;
  before_ = ours.state;
  next_instruction();
}

void ImageLockstep::count_coverage(std::uint32_t pc) {
  const std::size_t i = code_index(pc);
  // Each halfword address counts once, so the mnemonic figures are of distinct places in the code,
  // not of executions.
  if (i >= compared_at_.size() || compared_at_[i]) {
    return;
  }
  compared_at_[i] = true;
  ++report_.distinct_instructions;
  const std::string text = core_.disassemble(pc);
  // The text up to the first space; without a space, find() gives npos and the whole text is
  // taken.
  ++report_.mnemonics[text.substr(0, text.find(' '))];
}

std::uint8_t ImageLockstep::our_byte(std::uint32_t address) const {
  std::array<std::uint8_t, 1> byte{};
  machine_.read_memory(address, byte);
  return byte[0];
}

Instruction ImageLockstep::fetch(std::uint32_t address) const {
  const auto halfword = [&](std::uint32_t a) -> std::uint16_t {
    std::array<std::uint8_t, 2> bytes{};
    try {
      machine_.read_memory(a, bytes);
    } catch (const std::out_of_range&) {
      return 0;  // nothing to fetch there: the fault says so
    }
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8U));
  };
  Instruction insn;
  insn.address = address;
  insn.first = halfword(address);
  // A first halfword whose top five bits are 0x1D, 0x1E or 0x1F starts a 32-bit instruction:
  // 0xF000 gives 0x1E and is wide, 0x4770 gives 0x08 and is not.
  insn.wide = (insn.first >> 11U) >= 0x1DU;
  insn.second = insn.wide ? halfword(address + 2U) : std::uint16_t{0};
  return insn;
}

}  // namespace korvel::emu::cpu::lockstep
