// The interpreter's working state, shared by the run loop (core.cpp) and
// the handlers of the encodings table (encodings.hpp): the architectural
// State, the windows with their decoded halfwords, the caches of the code
// and data window in use, and the exit of the run in progress.
//
// A handler executes the instruction decoded in a record and returns the
// record of the instruction to run next. Records know their own address, so
// r[15] is not written while instructions run back to back: the run loop
// writes it before the instruction hook and at the end of a run, the memory
// path before a Bus access (there r[15] is the instruction making it), and
// every exit sets it as the exit defines.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "alu.hpp"
#include "core.hpp"
#include "fpu.hpp"

namespace korvel::emu::cpu {

static_assert(std::endian::native == std::endian::little, "guest memory is read as host words");

struct Cpu;
struct Decoded;
struct Encoding;

// Executes the instruction of `d` (its condition has passed) and returns the
// record to run next. One that ends the run (a fault, SVC, ...) records the
// exit in the Cpu and returns any record.
using Handler = const Decoded* (*)(Cpu& cpu, const Decoded* d);

inline constexpr std::uint16_t kNoRow = 0xFFFFU;

// The decode of the instruction that starts at one halfword of code memory.
// What the fields hold is the business of the row's extraction and handler;
// the disassembly reads them by the same names: d Rd/Rt/RdLo, n Rn, m Rm,
// a Ra/Rt2/RdHi, imm the immediate, offset (as added), target or list.
struct Decoded {
  Handler fn = nullptr;
  std::uint32_t pc = 0;    // the address of the halfword
  std::uint32_t insn = 0;  // 16-bit: the halfword; 32-bit: the first halfword in [31:16]
  std::uint32_t imm = 0;
  std::uint8_t d = 0;
  std::uint8_t n = 0;
  std::uint8_t m = 0;
  std::uint8_t a = 0;
  std::uint8_t x = 0;     // small fields: a shift type, the form's options
  std::uint8_t y = 0;     // small fields: a shift amount, a bit position
  std::uint8_t size = 2;  // bytes of the encoding
  std::uint8_t traits = 0;  // kRunsOtherwiseInIt, kUnconditional: from the row, for IT blocks; kWatched
  std::uint16_t row = kNoRow;  // into encodings(); kNoRow: no row matched
};

// Decoded::traits.
inline constexpr std::uint8_t kRunsOtherwiseInIt = 1U;  // the row has an in_it handler
inline constexpr std::uint8_t kUnconditional = 2U;      // BKPT: runs whatever the IT condition
inline constexpr std::uint8_t kWatched = 4U;           // the hook runs before it (Core::watch); kept across decodes

// Cpu::hook_all: what is done before every instruction.
inline constexpr std::uint8_t kHookEvery = 1U;  // the hook
inline constexpr std::uint8_t kVisitEvery = 2U;  // the PC trace

// The map of which code bytes have decodes is kept per page of this size.
inline constexpr unsigned kPageShift = 8;

// A window and what the core keeps of it.
struct Slot {
  Window window;
  std::unique_ptr<Decoded[]> decodes;  // code windows: one per halfword, then the end marker
  std::vector<std::uint8_t> pages;     // 1: a decode covers bytes of this page, or of its neighbours
  bool holds_decodes = false;          // some page is 1
  std::vector<std::size_t> aliases;    // the other slots on the same host bytes
};

template <unsigned kBytes>
inline std::uint32_t load_le(const std::uint8_t* p) {
  if constexpr (kBytes == 1U) {
    return *p;
  } else if constexpr (kBytes == 2U) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  }
}

template <unsigned kBytes>
inline void store_le(std::uint8_t* p, std::uint32_t value) {
  if constexpr (kBytes == 1U) {
    *p = static_cast<std::uint8_t>(value);
  } else if constexpr (kBytes == 2U) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    std::memcpy(p, &value, 4);
  }
}

// A loaded value, or a refused load.
struct Loaded {
  std::uint32_t value;
  bool ok;
};

inline constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

struct Cpu : RunBudget {
  explicit Cpu(const Settings& settings_in) : settings(&settings_in) {}
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  State state;

  // Which instructions the hook runs before: every one (hook_all), or the
  // watched ones and, with hook_at_limit, the one at which the budget runs
  // out (the deadline). hooked_next: the deadline's hook has run for the
  // next instruction.
  // Bits of hook_all: kHookEvery (the hook), kVisitEvery (the PC trace).
  std::uint8_t hook_all = kHookEvery;
  bool hook_at_limit = false;
  bool hooked_next = false;

  // The PC trace (Core::set_pc_trace): the address of every instruction
  // begun, and of one hooked and stopped in front of.
  std::uint32_t* trace = nullptr;
  std::size_t trace_capacity = 0;
  std::size_t* trace_length = nullptr;
  void trace_pc(std::uint32_t pc) {
    std::size_t& n = *trace_length;
    if (n < trace_capacity) [[likely]] {
      trace[n] = pc;
      ++n;
    } else if (n == trace_capacity) {
      ++n;
    }
  }
  // The hook site of record `d`: the trace, then the hook if it asks for
  // one. false: stop in front of it. `look` holds hook_all, whose
  // kVisitEvery is set exactly while a trace is.
  bool visit(const Decoded* d, std::uint8_t look) {
    if ((look & kVisitEvery) != 0U) {
      trace_pc(d->pc);
    }
    if ((look & (kHookEvery | kWatched)) != 0U) {
      state.r[15] = d->pc;
      in_hook = true;
      hook(hook_user, d->pc);
      in_hook = false;
      return !stop_requested;
    }
    return true;
  }

  // The code window in use.
  std::uint32_t code_base = 0;
  std::uint32_t code_size = 0;  // bytes
  Decoded* code_decodes = nullptr;
  const std::uint8_t* code_host = nullptr;
  std::uint32_t code_load_limit = 0;  // offsets below it: literal loads served from code_host
  std::size_t code_slot = kNoSlot;

  // The data window in use: offsets below a limit are served directly.
  // Stores are direct while the window holds no decodes, and neither are
  // while the pass log watches the window; the slow path serves those
  // below its own limits first: reported to the log (data_logged, at
  // data_log_index + offset), stores after a look at the pages.
  std::uint32_t data_base = 0;
  std::uint32_t data_load_limit = 0;
  std::uint32_t data_store_limit = 0;
  std::uint32_t data_slow_load_limit = 0;
  std::uint32_t data_slow_store_limit = 0;
  bool data_logged = false;
  std::uint32_t data_log_index = 0;
  std::uint8_t* data_host = nullptr;
  const std::uint8_t* data_pages = nullptr;
  std::size_t data_slot = kNoSlot;

  // The read-only window last read (flash and its alias: constants), which
  // the slow path of a load serves directly below its limit.
  std::uint32_t constants_base = 0;
  std::uint32_t constants_load_limit = 0;
  const std::uint8_t* constants_host = nullptr;
  std::size_t constants_slot = kNoSlot;

  // CCR.UNALIGN_TRP: every data access takes the slow path, which faults
  // an unaligned word or halfword (the forms that always need alignment
  // check it before they access).
  bool unaligned_trap = false;
  // unaligned_trap or a watch: the slow paths look at each access before
  // they make it (one test of this when neither is on).
  bool access_checks = false;

  bool exit_pending = false;
  bool exit_completed = false;  // the instruction that exited has completed
  ExitInfo exit;

  bool stop_requested = false;  // Core::request_stop()
  const Settings* settings;
  Bus* bus = nullptr;
  PassLog* log = nullptr;
  AccessWatch* access_watch = nullptr;
  bool access_watch_hit = false;  // the instruction in progress made a watched access
  InstructionHook hook = nullptr;
  void* hook_user = nullptr;
  const Encoding* rows = nullptr;             // encodings()
  bool recording = false;                     // the retired record is kept
  std::optional<std::uint32_t> data_address;  // the first data address of the instruction, when recording

  // Stands for the instruction at an address no code window holds, or one
  // that cannot run (EPSR.T clear): the loop stops in front of it.
  Decoded unfetchable;

  std::vector<Slot> slots;
  std::uint64_t windows_end = 0;  // no window holds an address from here on

  // --- Control flow -------------------------------------------------------

  // Stops the run loop after the instruction in progress; the instructions
  // left are kept for the next pass of the loop.
  void park() {
    parked += remaining - 1U;
    remaining = 1U;
    leaving = true;
  }

  // BranchWritePC with `target` even.
  const Decoded* jump(std::uint32_t target) {
    const std::uint32_t offset = target - code_base;
    if (offset < code_size) [[likely]] {
      return code_decodes + (offset >> 1U);
    }
    return jump_slow(target);
  }
  const Decoded* jump_slow(std::uint32_t target);

  // BXWritePC and LoadWritePC: bit 0 to EPSR.T; in handler mode an
  // EXC_RETURN value ends the run (the instruction completed).
  const Decoded* bx(const Decoded* d, std::uint32_t value) {
    if ((value & 1U) != 0U && value < 0xF0000000U) [[likely]] {
      return jump(value & ~1U);
    }
    return bx_slow(d, value);
  }
  const Decoded* bx_slow(const Decoded* d, std::uint32_t value);

  // Runs the instructions of an IT block from `d`, the hook before each,
  // each under its condition: `states` holds the ITSTATE of each of them,
  // the first in bits [7:0], then 0. Runs while more than `reserve`
  // instructions are left to run, and returns the record to run next:
  // after the block, or where it stopped (an exit, a park, the budget),
  // with EPSR's IT bits as they are there.
  const Decoded* run_block(const Decoded* d, std::uint32_t states, std::uint64_t reserve);
  // The handler an instruction inside an IT block runs.
  Handler in_it_handler(const Decoded* d) const;

  // The instruction of `d` faults: nothing changed, r[15] stays at it.
  const Decoded* fault(const Decoded* d, Fault kind, std::uint32_t address = 0, std::uint8_t bytes = 0,
                       bool write = false);
  const Decoded* undefined(const Decoded* d) { return fault(d, Fault::UndefinedInstruction); }
  // The instruction of `d` completed and ends the run: r[15] = next_pc.
  const Decoded* finish(const Decoded* d, Exit kind, std::uint32_t value, std::uint32_t next_pc);
  // BKPT: the run ends at the instruction, which has not executed.
  const Decoded* breakpoint(const Decoded* d, std::uint32_t value);

  // --- Data memory --------------------------------------------------------
  // load/store: one access of kBytes at any alignment (alignment rules are
  // the handlers'). A refused access records its fault (the handler then
  // returns d).

  template <unsigned kBytes>
  Loaded load(const Decoded* d, std::uint32_t address) {
    const std::uint32_t offset = address - data_base;
    if (offset < data_load_limit) [[likely]] {
      return {load_le<kBytes>(data_host + offset), true};
    }
    return load_slow(d, address, kBytes);
  }

  template <unsigned kBytes>
  bool store(const Decoded* d, std::uint32_t address, std::uint32_t value) {
    const std::uint32_t offset = address - data_base;
    if (offset < data_store_limit) [[likely]] {
      store_le<kBytes>(data_host + offset, value);
      return true;
    }
    return store_slow(d, address, kBytes, value);
  }

  // A load from an address formed from the PC (a literal): mostly in the
  // code window itself.
  template <unsigned kBytes>
  Loaded load_literal(const Decoded* d, std::uint32_t address) {
    const std::uint32_t offset = address - code_base;
    if (offset < code_load_limit) [[likely]] {
      return {load_le<kBytes>(code_host + offset), true};
    }
    return load_slow(d, address, kBytes);
  }

  // The host bytes of [address, address + bytes) when the data window in
  // use serves them directly (a run of words of LDM, STM, PUSH, POP);
  // nullptr: go access by access.
  const std::uint8_t* direct_load_block(std::uint32_t address, std::uint32_t bytes) const {
    const std::uint32_t offset = address - data_base;
    if (offset < data_load_limit && data_load_limit - offset >= bytes) {
      return data_host + offset;
    }
    return nullptr;
  }
  std::uint8_t* direct_store_block(std::uint32_t address, std::uint32_t bytes) const {
    const std::uint32_t offset = address - data_base;
    if (offset < data_store_limit && data_store_limit - offset >= bytes) {
      return data_host + offset;
    }
    return nullptr;
  }

  Loaded load_slow(const Decoded* d, std::uint32_t address, unsigned bytes);
  // An access the AccessWatch matches ends the run after the instruction.
  // Out of line, so that the slow paths stay as they are without a watch.
  [[gnu::noinline]] void watch_access(std::uint32_t address, unsigned bytes, bool write);
  bool store_slow(const Decoded* d, std::uint32_t address, unsigned bytes, std::uint32_t value);
  // The slow paths beyond the windows they serve first: the search of the
  // windows, the byte-wise accesses across a window's end, the Bus.
  [[gnu::noinline]] Loaded load_elsewhere(const Decoded* d, std::uint32_t address, unsigned bytes);
  [[gnu::noinline]] bool store_elsewhere(const Decoded* d, std::uint32_t address, unsigned bytes,
                                         std::uint32_t value);

  // --- Windows ------------------------------------------------------------

  // The slot holding [address, address + bytes), or kNoSlot.
  std::size_t find_slot(std::uint32_t address, std::uint32_t bytes) const;
  void select_code(std::size_t slot);
  void select_data(std::size_t slot);
  void select_constants(std::size_t slot);
  // Whether the accesses to a slot must take the slow path (logged,
  // recorded, checked for alignment or watched); checked: all but logged.
  bool watched(const Slot& slot) const { return checked() || logged(slot); }
  bool checked() const { return recording || access_checks; }
  bool logged(const Slot& slot) const { return log != nullptr && slot.window.log_index >= 0; }
  // Drops the decodes covering host bytes [begin, end) in every window.
  void drop_host_range(const std::uint8_t* begin, const std::uint8_t* end);
  // Drops the decodes covering bytes [offset, offset + bytes) of a slot and
  // of its aliases (a store or a write by the host).
  void drop_written(std::size_t slot, std::uint32_t offset, std::uint32_t bytes);
  // Forgets the caches (windows added, a new run).
  void reset_caches();
  // The direct limits of the windows in use again, after a change of what
  // is watched (safe between and during instructions).
  void refresh_limits() {
    if (code_slot != kNoSlot) {
      select_code(code_slot);
    }
    if (data_slot != kNoSlot) {
      select_data(data_slot);
    }
    if (constants_slot != kNoSlot) {
      select_constants(constants_slot);
    }
  }
  // Takes a change of Settings::unaligned_trap made during the run.
  void follow_settings() {
    if (settings->unaligned_trap != unaligned_trap) [[unlikely]] {
      unaligned_trap = settings->unaligned_trap;
      access_checks = unaligned_trap || access_watch != nullptr;
      refresh_limits();
    }
  }

  // Fills `rec` (its pc set) from the code of its window.
  void decode(Decoded& rec);
};

// The ITSTATE of each instruction of an IT block from that of its first, a
// byte each (Cpu::run_block).
std::uint32_t it_states(std::uint32_t it);

// The handlers every window's records start with and end on.
const Decoded* decode_and_run(Cpu& cpu, const Decoded* d);
const Decoded* leave_window(Cpu& cpu, const Decoded* d);

}  // namespace korvel::emu::cpu
