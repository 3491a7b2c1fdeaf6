#include "korvel/emu_private/cycle_model.hpp"

#include <algorithm>
#include <bit>

#include "korvel/emu/machine.hpp"
#include "korvel/emu_private/thumb_decode.hpp"

namespace korvel::emu {
namespace {

using C = TimingClass;

constexpr std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0U; }

constexpr bool in(std::uint32_t address, std::uint32_t base, std::uint32_t size) {
  return address >= base && address - base < size;
}

// The pipeline refill after a redirected fetch: 1, and 1 more when the new
// PC comes from a load. A 32-bit target that straddles a word adds 1 at
// the target.
constexpr std::uint32_t kRefillCycles = 1;
constexpr std::uint32_t kLoadToPcRefillCycles = 2;
// An access to an AHB peripheral (RCC, FLASH interface, GPIO) takes one
// cycle more than SRAM; an APB access takes two cycles of its bus clock
// (set-up and access phase).
constexpr std::uint32_t kAhbAccessCycles = 1;
constexpr std::uint32_t kApbPhases = 2;

constexpr bool on_system_bus(MemoryRegion region) {
  return region == MemoryRegion::Sram || region == MemoryRegion::Apb1 || region == MemoryRegion::Apb2 ||
         region == MemoryRegion::Ahb || region == MemoryRegion::Other;
}

constexpr bool is_peripheral(MemoryRegion region) {
  return region == MemoryRegion::Apb1 || region == MemoryRegion::Apb2 || region == MemoryRegion::Ahb;
}

// Cycles of an instruction at zero wait states, before the refill.
std::uint32_t execute_cycles(const ThumbTiming& t, const ExecutedInstruction& e, bool pipelined) {
  switch (t.kind) {
    case C::Divide: {
      return divide_cycles(e.dividend, e.divisor, t.signed_divide);
    }
    case C::Load:
    case C::Store:
      return pipelined ? 1U : 2U;
    case C::LoadPair:
    case C::StorePair:
      return 3U;
    case C::LoadMultiple:
    case C::StoreMultiple:
    case C::FpLoad:
    case C::FpStore:
    case C::FpLoadMultiple:
    case C::FpStoreMultiple:
      return 1U + t.words;
    case C::TableBranch:
    case C::StatusWrite:
    case C::FpTransferPair:
      return 2U;
    case C::FpMultiplyAccumulate:
      return 3U;
    case C::FpDivide:
      return kFpDivideCycles;
    default:
      return 1U;
  }
}

bool is_load(TimingClass kind) {
  return kind == C::Load || kind == C::LoadPair || kind == C::LoadMultiple || kind == C::FpLoad ||
         kind == C::FpLoadMultiple || kind == C::TableBranch;
}

bool moves_data(TimingClass kind) {
  return is_load(kind) || kind == C::Store || kind == C::StorePair || kind == C::StoreMultiple ||
         kind == C::FpStore || kind == C::FpStoreMultiple;
}

// The registers that form the address of a load or store of one item; 0
// when it is not one (then it does not pipeline).
std::uint16_t address_registers(const ExecutedInstruction& e) {
  const SingleTransfer item = single_transfer(e.first, e.second);
  if (item.size == 0U) {
    return 0xFFFFU;
  }
  std::uint32_t regs = item.base == 15U ? 0U : 1U << item.base;
  if (item.index >= 0) {
    regs |= 1U << static_cast<unsigned>(item.index);
  }
  return static_cast<std::uint16_t>(regs);
}

}  // namespace

MemoryRegion region_of(std::uint32_t address) {
  if (in(address, 0, kFlashSize) || in(address, kFlashBase, kFlashSize)) return MemoryRegion::Flash;
  if (in(address, kSramBase, kSramSize)) return MemoryRegion::Sram;
  if (in(address, kCcmBase, kCcmSize)) return MemoryRegion::Ccm;
  if (in(address, 0x40000000U, 0x10000U)) return MemoryRegion::Apb1;
  if (in(address, 0x40010000U, 0x10000U)) return MemoryRegion::Apb2;
  if (in(address, 0x40020000U, 0x10000U) || in(address, 0x48000000U, 0x10000000U)) return MemoryRegion::Ahb;
  if (in(address, 0xE0000000U, 0x100000U)) return MemoryRegion::PrivatePeripheral;
  return MemoryRegion::Other;
}

std::uint32_t divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  if (is_signed) {
    // Magnitudes; the most negative value keeps its 2^31.
    dividend = (dividend & 0x80000000U) != 0U ? 0U - dividend : dividend;
    divisor = (divisor & 0x80000000U) != 0U ? 0U - divisor : divisor;
  }
  if (divisor == 0U || dividend < divisor) {
    return kDivideMinCycles;  // no quotient bits to find (a division by zero gives 0)
  }
  // Early termination: the cost grows with the bits of the quotient, from
  // the minimum for a quotient of one bit to the maximum for 32 bits.
  const auto quotient_bits = static_cast<std::uint32_t>(std::bit_width(dividend) - std::bit_width(divisor) + 1);
  constexpr std::uint32_t kSpan = kDivideMaxCycles - kDivideMinCycles;
  return kDivideMinCycles + (quotient_bits * kSpan + 31U) / 32U;
}

void CycleModel::set_flash(FlashTiming flash) { flash_ = flash; }

void CycleModel::set_clocks(BusClocks clocks) { clocks_ = clocks; }

void CycleModel::reset() { state_ = State{}; }

void CycleModel::elapse(std::uint32_t cycles) {
  state_.next_line_ready_in = saturating_sub(state_.next_line_ready_in, cycles);
  state_.write_buffer_busy_for = saturating_sub(state_.write_buffer_busy_for, cycles);
}

void CycleModel::idle(std::uint64_t cycles) {
  elapse(static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, 0xFFFFFFFFU)));
}

void CycleModel::redirect() {
  state_.fetch_line.reset();
  state_.next_line_ready_in = 0;
  state_.pipelined_load = false;
  state_.pipelined_load_writes = 0;
  state_.pipelined_store = false;
  state_.refill_pending = false;
}

std::uint32_t CycleModel::apb_cycles(MemoryRegion region) const {
  const std::uint32_t pclk = region == MemoryRegion::Apb1 ? clocks_.pclk1_hz : clocks_.pclk2_hz;
  const std::uint32_t ratio = pclk == 0U ? 1U : std::max<std::uint32_t>(1U, (clocks_.hclk_hz + pclk - 1U) / pclk);
  return kApbPhases * ratio;
}

// Stall cycles of fetching `bytes` at `address`, from the start of the
// instruction. The flash interface holds the line being executed and,
// with the prefetch on, fetches the next one as soon as the core moves to
// a line; a line read takes 1 + LATENCY cycles.
std::uint32_t CycleModel::fetch(std::uint32_t address, unsigned bytes) {
  if (region_of(address) != MemoryRegion::Flash) {
    state_.fetch_line.reset();
    state_.next_line_ready_in = 0;
    return 0;
  }
  std::uint32_t stall = 0;
  const std::uint32_t first_line = address / kFlashLineBytes;
  const std::uint32_t last_line = (address + bytes - 1U) / kFlashLineBytes;
  for (std::uint32_t line = first_line; line <= last_line; ++line) {
    if (state_.fetch_line == line) {
      continue;
    }
    if (flash_.prefetch && state_.fetch_line && line == *state_.fetch_line + 1U) {
      stall += saturating_sub(state_.next_line_ready_in, stall);  // wait for the prefetch under way
    } else {
      stall += flash_.wait_states;
    }
    state_.fetch_line = line;
    state_.next_line_ready_in = flash_.prefetch ? stall + 1U + flash_.wait_states : 0U;
  }
  return stall;
}

std::uint32_t CycleModel::instruction(const ExecutedInstruction& executed) {
  return instruction(executed, thumb_timing(executed.first, executed.second));
}

std::uint32_t CycleModel::instruction(const ExecutedInstruction& e, const ThumbTiming& t) {
  std::uint32_t cycles = fetch(e.address, t.wide ? 4U : 2U);
  if (state_.refill_pending && t.wide && (e.address & 2U) != 0U) {
    cycles += 1U;  // a 32-bit branch target across a word needs a second fetch
  }
  state_.refill_pending = false;

  if (e.condition_failed) {
    state_.pipelined_load = false;
    state_.pipelined_load_writes = 0;
    state_.pipelined_store = false;
    cycles += 1U;
    elapse(cycles);
    return cycles;
  }

  const bool load_to_pc = t.writes_pc && (t.kind == C::Load || t.kind == C::LoadMultiple);
  const bool single_item = t.kind == C::Load || t.kind == C::Store;
  // A store right after a store pipelines too: the first one's data goes
  // out while the second one forms its address.
  const bool pipelined = single_item && !load_to_pc &&
                         ((state_.pipelined_load && (state_.pipelined_load_writes & address_registers(e)) == 0U) ||
                          (state_.pipelined_store && t.kind == C::Store));

  std::uint32_t busy_after = 0;
  if (moves_data(t.kind)) {
    const MemoryRegion region = e.data_address ? region_of(*e.data_address)
                                : t.pc_relative ? region_of(e.address)  // a literal lies beside the code
                                                : MemoryRegion::Sram;
    const bool load = is_load(t.kind);
    const unsigned words = std::max<unsigned>(1U, t.words);
    if (on_system_bus(region)) {
      cycles += saturating_sub(state_.write_buffer_busy_for, cycles);  // the buffered write goes first
    }
    if (region == MemoryRegion::Flash && load) {
      cycles += flash_.wait_states * ((words + 1U) / 2U);  // one line read per two words
    } else if (is_peripheral(region)) {
      const std::uint32_t access = region == MemoryRegion::Ahb ? kAhbAccessCycles : apb_cycles(region);
      if (load) {
        cycles += access * words;
      } else {
        busy_after = access * words;  // the write buffer takes it; the bus is busy after
      }
    }
  } else if (t.kind == C::DataBarrier) {
    cycles += saturating_sub(state_.write_buffer_busy_for, cycles);  // completes the buffered write
  }

  cycles += execute_cycles(t, e, pipelined);
  const bool redirects = e.wrote_pc || t.writes_pc || t.kind == C::TableBranch || t.kind == C::InstructionBarrier;
  if (redirects) {
    cycles += load_to_pc ? kLoadToPcRefillCycles : kRefillCycles;
  }

  if (busy_after != 0U) {
    state_.write_buffer_busy_for = cycles + busy_after;
  }
  state_.pipelined_load = t.kind == C::Load && !load_to_pc && address_registers(e) != 0xFFFFU;
  state_.pipelined_store = t.kind == C::Store;
  state_.pipelined_load_writes = state_.pipelined_load ? register_use(e.first, e.second).writes : std::uint16_t{0};
  state_.refill_pending = redirects;
  elapse(cycles);
  return cycles;
}

std::uint32_t CycleModel::exception_entry(std::uint32_t vector_address, bool fp_frame) {
  std::uint32_t cycles = state_.write_buffer_busy_for;  // the stacking waits for a buffered write
  cycles += kExceptionEntryCycles + (fp_frame ? kFpFrameExtraWords : 0U);
  if (region_of(vector_address) == MemoryRegion::Flash) {
    cycles += flash_.wait_states;
  }
  state_.write_buffer_busy_for = 0;
  redirect();
  return cycles;
}

std::uint32_t CycleModel::exception_return(bool fp_frame) {
  const std::uint32_t cycles =
      state_.write_buffer_busy_for + kExceptionReturnCycles + (fp_frame ? kFpFrameExtraWords : 0U);
  state_.write_buffer_busy_for = 0;
  redirect();
  return cycles;
}

std::uint32_t CycleModel::tail_chain(std::uint32_t vector_address) {
  std::uint32_t cycles = state_.write_buffer_busy_for + kTailChainCycles;
  if (region_of(vector_address) == MemoryRegion::Flash) {
    cycles += flash_.wait_states;
  }
  state_.write_buffer_busy_for = 0;
  redirect();
  return cycles;
}

}  // namespace korvel::emu
