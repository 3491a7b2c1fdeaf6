// The idle skip's state: the loop head being watched, the snapshot a pass
// is measured from, the pass log and the trace of the pass being proved,
// and the kept proofs. How a pass is proved null and relied on again is
// described in emulator/README.md; the machine's idle_skip.cpp does it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <unicorn/unicorn.h>

#include "korvel/emu/peripheral.hpp"
#include "korvel/emu_private/cycle_model.hpp"
#include "korvel/emu_private/pass_log.hpp"
#include "korvel/emu_private/thumb_decode.hpp"

namespace korvel::emu {

// The registers a snapshot holds, by engine id: core, xPSR, the stack
// pointers, CONTROL and the masks, FPSCR, then s0-s31. The masks are the
// values the machine keeps (kMaskRegs from kFirstMask on); the rest are
// read from the engine.
inline constexpr std::array<int, 56> kSnapshotRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP,    UC_ARM_REG_CONTROL,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR,
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,      UC_ARM_REG_S4,
    UC_ARM_REG_S5,  UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,      UC_ARM_REG_S9,
    UC_ARM_REG_S10, UC_ARM_REG_S11, UC_ARM_REG_S12, UC_ARM_REG_S13,     UC_ARM_REG_S14,
    UC_ARM_REG_S15, UC_ARM_REG_S16, UC_ARM_REG_S17, UC_ARM_REG_S18,     UC_ARM_REG_S19,
    UC_ARM_REG_S20, UC_ARM_REG_S21, UC_ARM_REG_S22, UC_ARM_REG_S23,     UC_ARM_REG_S24,
    UC_ARM_REG_S25, UC_ARM_REG_S26, UC_ARM_REG_S27, UC_ARM_REG_S28,     UC_ARM_REG_S29,
    UC_ARM_REG_S30, UC_ARM_REG_S31,
};
// The registers before FPSCR: core, xPSR, the stack pointers and the
// special registers.
inline constexpr std::size_t kIntegerRegs = 23;
static_assert(kSnapshotRegs[kIntegerRegs] == UC_ARM_REG_FPSCR);
inline constexpr std::size_t kFirstMask = 20;
static_assert(kSnapshotRegs[kFirstMask] == UC_ARM_REG_PRIMASK && kSnapshotRegs[kFirstMask + 2U] == UC_ARM_REG_FAULTMASK);
inline constexpr std::size_t kXpsrIndex = 16;
static_assert(kSnapshotRegs[kXpsrIndex] == UC_ARM_REG_XPSR);
inline constexpr std::uint32_t kXpsrFlags = 0xF0000000U;  // N, Z, C, V

using RegSet = std::array<std::uint32_t, kSnapshotRegs.size()>;

inline constexpr std::uint32_t kAllBits = 0xFFFFFFFFU;

// A pure peripheral read of a pass and the value it gave. `tested`: the
// bits of the value the pass depends on; `holds`: the core register that
// keeps the value at the end of the pass, or -1 (see the machine's
// narrow_to_tested_bits); `step`: while the pass is proved, the reading
// instruction's place in the trace; `at`: its time from the pass's start.
struct IoRead {
  Peripheral* peripheral;
  std::uint32_t offset;
  unsigned size;
  std::uint32_t value;
  std::uint32_t tested = kAllBits;
  std::size_t step = 0;
  int holds = -1;
  Time at = 0;
  bool operator==(const IoRead&) const = default;

  bool agrees(std::uint32_t v) const { return ((v ^ value) & tested) == 0U; }
  bool same_register(const IoRead& o) const {
    return peripheral == o.peripheral && offset == o.offset && size == o.size;
  }
};

// An event the skip ran ahead of the core, inside the pass it falls in,
// and the values the proof's pure reads had before it.
struct AheadEvent {
  Time at;
  std::vector<std::uint32_t> before;
};

// The state a pass is measured from.
struct Snapshot {
  RegSet regs{};
  bool fp = false;  // the FP registers were taken too
  std::uint64_t instruction_number = 0;
  std::uint64_t unmasked = 0;  // the count of the head's context (PRIMASK clear)
  std::uint64_t masked = 0;
  Time time = 0;
  // Timing::Cycles: the cost model's state and the cycle counts.
  CycleModel::State cycle_state;
  std::uint64_t unmasked_cycles = 0;
  std::uint64_t masked_cycles = 0;
};

// A proved pass: started at `head_pc` with these registers, RAM bytes and
// peripheral values, it runs `instructions` instructions in `ticks` and
// leaves everything as it found it, except that it stores `writes` (the
// values those bytes hold after it) and sets the `dead` registers. The
// proof holds wherever the core comes back to the head in a state that
// agrees on what the pass reads: the `live` core registers, every other
// register but the untouched ones, and the bytes and peripheral values
// it read. The condition flags are left out when the pass sets them all
// before it reads any (a compare at the top of the loop).
struct Proof {
  std::uint32_t head_pc = 0;  // 0: a free slot
  std::uint16_t live = 0;     // r0-r12 and lr the pass reads before it writes them
  std::uint16_t dead = 0;     // those it writes first
  unsigned context = 0;
  int priority = 0;
  Time ticks_per_instruction = 0;
  RegSet regs{};
  // The bits of each register that count: all, but xPSR without N, Z, C, V
  // when the pass sets them before it reads them, and a register that only
  // a test against a mask reads (see narrow_to_tested_bits) in the mask's.
  RegSet care{};
  std::vector<int> checked;  // the registers that must agree (engine ids)
  std::vector<std::uint32_t> checked_values;
  std::vector<std::uint32_t> checked_care;
  std::vector<PassLog::Byte> reads;
  std::vector<PassLog::Byte> writes;
  std::vector<IoRead> io_reads;
  std::uint64_t instructions = 0;
  Time ticks = 0;
  std::uint64_t unmasked = 0;  // instructions counted in the head's context
  std::uint64_t masked = 0;
  // Timing::Cycles: the pass costs these cycles from this state of the cost
  // model, and leaves it so; it holds only where the model is in it.
  CycleModel::State cycle_state;
  std::uint64_t unmasked_cycles = 0;
  std::uint64_t masked_cycles = 0;
  std::uint64_t last_use = 0;
};

// The register use of the instruction at a halfword of flash, once decoded.
struct DecodedUse {
  RegisterUse use;
  bool known = false;
};

struct IdleSkipState {
  enum class Phase { Off, Waiting, Candidate, Proven };
  static constexpr std::uint64_t kArmDelay = 16;          // quiet instructions before a head is chosen
  static constexpr std::uint64_t kCandidateWindow = 512;  // instructions to come back to the head
  static constexpr unsigned kMaxFailures = 16;
  static constexpr std::size_t kProofSlots = 32;
  static constexpr std::size_t kProofsPerHead = 4;
  static constexpr std::size_t kIoReadLimit = 64;

  explicit IdleSkipState(std::span<std::uint8_t> ram) : pass_log(ram) {}

  Phase idle = Phase::Off;
  std::uint32_t head_pc = 0;
  unsigned head_context = 0;
  Time arm_time = 0;
  Time candidate_deadline = 0;
  unsigned failures = 0;
  unsigned work_streak = 0;  // passes from the head in a row that did work
  bool unmeasured = false;   // the pass under way runs without a snapshot, on purpose
  bool activity = true;  // something happened that a pass proved now may not repeat
  bool tracing = false;  // a pass is being proved: the hooks log what it does
  // Whether the pass being proved is still worth logging: once something
  // happened that no proof allows (activity), the pass fails at its end
  // whatever it does, and the next snapshot starts the log again.
  bool logging() const { return tracing && !activity; }
  std::array<std::uint32_t, 1024> trace{};
  std::size_t trace_length = 0;
  PassLog pass_log;
  std::vector<IoRead> io_reads;
  bool pass_pure_reads = false;
  Snapshot snapshot;
  std::array<Proof, kProofSlots> proof_cache{};
  Proof* proven = nullptr;  // the proof in force while Proven
  // Events run ahead inside a skip (in time order), for the reads `ahead_reads`.
  // While `replaying`, the core runs for real the pass the last of them
  // noticed, from its head: a read of one of those registers before an
  // event's time gives the value the event found, and no exception is
  // taken before `replay_end`, the last event's time.
  std::vector<AheadEvent> ahead;
  std::vector<IoRead> ahead_reads;
  bool replaying = false;
  Time replay_end = 0;
  std::uint64_t use_clock = 0;
  // Per halfword of flash (made at the first proof, forgotten where flash
  // changes).
  mutable std::vector<DecodedUse> uses;
  std::uint64_t proofs = 0;
  std::uint64_t reuses = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t skips = 0;
};

}  // namespace korvel::emu
