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

#include "korvel/emu/peripheral.hpp"
#include "korvel/emu_private/cycle_model.hpp"
#include "korvel/emu_private/pass_log.hpp"
#include "korvel/emu_private/thumb_decode.hpp"
#include "registers.hpp"

namespace korvel::emu {

// The registers a snapshot holds: core, xPSR, the stack pointers, CONTROL
// and the masks, FPSCR, then s0-s31 (registers.hpp numbers them so). The
// masks are the values the machine keeps (from kFirstMask on).
inline constexpr std::size_t kSnapshotSize = 56;
inline constexpr std::size_t kXpsrIndex = static_cast<std::size_t>(Reg::XPSR);
inline constexpr std::size_t kFirstMask = static_cast<std::size_t>(Reg::PRIMASK);
// The registers before FPSCR: core, xPSR, the stack pointers and the
// special registers.
inline constexpr std::size_t kIntegerRegs = static_cast<std::size_t>(Reg::FPSCR);
static_assert(static_cast<std::size_t>(Reg::S0) + 32U == kSnapshotSize);
static_assert(static_cast<std::size_t>(Reg::FAULTMASK) == kFirstMask + 2U);
constexpr Reg snapshot_reg(std::size_t i) { return static_cast<Reg>(i); }
inline constexpr std::uint32_t kXpsrFlags = 0xF0000000U;  // N, Z, C, V

using RegSet = std::array<std::uint32_t, kSnapshotSize>;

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
  std::vector<Reg> checked;  // the registers that must agree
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
  static constexpr unsigned kWorkStreakCap = 32;  // in a long run of working passes, one in this many is measured
  static constexpr unsigned kMaxArmBackoff = 8;   // kArmDelay doubles at most this often

  explicit IdleSkipState(std::span<std::uint8_t> ram) : pass_log(ram) {}

  Phase idle = Phase::Off;
  std::uint32_t head_pc = 0;
  unsigned head_context = 0;
  Time arm_time = 0;
  Time candidate_deadline = 0;
  unsigned failures = 0;
  unsigned work_streak = 0;  // passes from the head in a row that did work
  unsigned fruitless_heads = 0;  // heads chosen at a quiet moment and given up without a proof (at most kMaxArmBackoff)
  bool unmeasured = false;   // the pass under way runs without a snapshot, on purpose
  bool activity = true;  // something happened that a pass proved now may not repeat
  bool tracing = false;  // a pass is being proved: the hook and the core log what it does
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
