// The core: its windows and their decodes, the memory path beyond the
// direct window in use, the run loop (a fast one for instructions back to
// back, a careful one for IT blocks, EPSR faults and the retired record),
// the exits, and the debugger's access.
#include "core.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "encodings.hpp"
#include "interpreter.hpp"

namespace korvel::emu::cpu {
namespace {

// The pages map of a slot that holds no data window in use: never read
// while the limits are 0, and all clear.
constexpr std::uint8_t kNoPages[1] = {0};

// A 32-bit encoding whose second halfword lies past the end of its window.
const Decoded* split_fetch(Cpu& cpu, const Decoded* d) {
  // Decoding such an encoding raises nothing; the fault comes here, on execution, and names pc +
  // 2, the halfword that could not be fetched, while r15 stays on the instruction itself.
  return cpu.fault(d, Fault::FetchError, d->pc + 2U);
}

std::uint32_t load_bytes(const std::uint8_t* p, unsigned bytes) {
  switch (bytes) {
    case 1: return load_le<1>(p);
    case 2: return load_le<2>(p);
    default: return load_le<4>(p);
  }
}

void store_bytes(std::uint8_t* p, unsigned bytes, std::uint32_t value) {
  switch (bytes) {
    case 1: store_le<1>(p, value); break;
    case 2: store_le<2>(p, value); break;
    default: store_le<4>(p, value); break;
  }
}

// ITAdvance.
void advance_it(State& s) {
  // Bits [7:5] stay and bits [4:0] move up one, which brings the low bit of the next condition
  // into place; nothing left in bits [2:0] means the last instruction is done. For ITE EQ, 0x0C
  // (condition 0, EQ) becomes 0x18 (condition 1, NE) and then 0.
  std::uint32_t it = s.it_state();
  it = (it & 7U) == 0U ? 0U : (it & 0xE0U) | ((it << 1U) & 0x1FU);
  s.epsr = (s.epsr & ~kEpsrIciItMask) | ((it & 3U) << 25U) | ((it >> 2U) << 10U);
}

bool is_multiple(TimingClass c) {
  return c == TimingClass::LoadMultiple || c == TimingClass::StoreMultiple || c == TimingClass::FpLoadMultiple ||
         c == TimingClass::FpStoreMultiple;
}

}  // namespace

// --- Control flow and exits -------------------------------------------------

const Decoded* Cpu::jump_slow(std::uint32_t target) {
  // Two bytes, the smallest Thumb encoding, must lie inside the window. A target in a window
  // without code is as unfetchable as one in no window.
  const std::size_t slot = find_slot(target, 2);
  if (slot != kNoSlot && slots[slot].window.code) {
    select_code(slot);
    return code_decodes + ((target - code_base) >> 1U);
  }
  // The branch itself has completed. The loop takes r15 from this record's pc, and the next
  // locate() fails there, so the FetchError names the target and not the branch.
  unfetchable.pc = target;
  park();
  return &unfetchable;
}

const Decoded* Cpu::bx_slow(const Decoded* d, std::uint32_t value) {
  // Outside handler mode such a value is handled below like an ordinary branch target.
  if (value >= 0xF0000000U && state.handler_mode()) {
    const Decoded* after = finish(d, Exit::ExceptionReturn, value, value);
    // finish() builds a new ExitInfo with address 0, so the address of the returning instruction
    // can be filled in only after it.
    exit.address = d->pc;
    return after;
  }
  if ((value & 1U) == 0U) {
    // Clearing T raises no fault yet: the branch completes, run() then finds T clear and hands the
    // next instruction to step(), which reports InvalidState with r15 at the target.
    state.epsr &= ~kEpsrT;
    unfetchable.pc = value;
    park();
    return &unfetchable;
  }
  return jump(value & ~1U);
}

// Ends the run with the instruction not done: r15 goes back to it and exit_completed stays false,
// so step() and run_block() leave ITSTATE where it was and the instruction can be run again.
const Decoded* Cpu::fault(const Decoded* d, Fault kind, std::uint32_t address, std::uint8_t bytes, bool write) {
  exit = ExitInfo{Exit::Fault, kind, 0, address, bytes, write};
  exit_pending = true;
  exit_completed = false;
  state.r[15] = d->pc;
  park();
  return d;
}

// Ends the run with the instruction done: r15 is the address to go on from, and ITSTATE moves past
// it. The loops leave r15 alone once exit_pending is set, so the value written here stands.
const Decoded* Cpu::finish(const Decoded* d, Exit kind, std::uint32_t value, std::uint32_t next_pc) {
  exit = ExitInfo{kind, Fault::None, value, 0, 0, false};
  exit_pending = true;
  exit_completed = true;
  state.r[15] = next_pc;
  park();
  return d;
}

// Like a fault, this leaves r15 on the instruction and ITSTATE unmoved; a caller that wants to go
// on has to step past it itself.
const Decoded* Cpu::breakpoint(const Decoded* d, std::uint32_t value) {
  exit = ExitInfo{Exit::Breakpoint, Fault::None, value, 0, 0, false};
  exit_pending = true;
  exit_completed = false;
  state.r[15] = d->pc;
  park();
  return d;
}

// The handler of a record not decoded yet. decode() overwrites the record, fn included, so the
// call after it reaches the real handler and later passes go there directly.
const Decoded* decode_and_run(Cpu& cpu, const Decoded* d) {
  auto* record = const_cast<Decoded*>(d);  // records live in the slots' arrays
  cpu.decode(*record);
  return record->fn(cpu, record);
}

// The handler of the extra record behind a window's last halfword. Its pc is the address that
// follows, so straight-line code runs on into an adjoining code window, or faults there if none
// holds it.
const Decoded* leave_window(Cpu& cpu, const Decoded* d) { return cpu.jump(d->pc); }

// Needs a record with a valid row, which kRunsOtherwiseInIt implies. An encoding whose fields were
// refused keeps undefined_instruction, inside a block as outside.
Handler Cpu::in_it_handler(const Decoded* d) const {
  const Handler in_it = rows[d->row].in_it;
  return in_it != nullptr && d->fn != undefined_instruction ? in_it : d->fn;
}

namespace {

// EPSR keeps ITSTATE in two pieces: bits [1:0] at [26:25] and bits [7:2] at [15:10]. 0x0C, for
// example, has 0 in the low piece and 3 in the high one, giving 0xC00.
void set_it_bits(State& s, std::uint32_t it) {
  s.epsr = (s.epsr & ~kEpsrIciItMask) | ((it & 3U) << 25U) | ((it >> 2U) << 10U);
}

}  // namespace

// Runs the instructions of an IT block from one ITSTATE byte each, the current one lowest in
// `states`. EPSR is not updated per instruction but written when the hook is about to look or the
// block is left. `reserve` is the part of `remaining` held back for the caller, 0 when the caller
// counts nothing itself.
const Decoded* Cpu::run_block(const Decoded* d, std::uint32_t states, std::uint64_t reserve) {
  leaving = false;
  for (; (states & 0xFFU) != 0U; states >>= 8U) {
    const std::uint32_t it = states & 0xFFU;
    // The limit falls inside the block. With this instruction's ITSTATE saved, the next run finds
    // itself in an IT block and carries on here through run_it_block().
    if (remaining <= reserve) {
      set_it_bits(state, it);
      return d;
    }
    // The hook has already seen this instruction at the limit, in run(); visiting it again would
    // report it twice.
    if (hooked_next) {
      hooked_next = false;
    } else if (const std::uint8_t look = (d->traits & kWatched) | hook_all; hook != nullptr && look != 0U) {
      set_it_bits(state, it);
      uncounted = reserve + 1U;
      const bool go_on = visit(d, look);
      uncounted = 1;
      if (!go_on) {
        exit = ExitInfo{Exit::Stopped, Fault::None, 0, 0, 0, false};
        exit_pending = true;
        exit_completed = false;
        park();
        return d;
      }
    }
    // Decoding cannot be left to decode_and_run here: the size and traits read below decide
    // whether the instruction is skipped, how far, and which handler it gets, and an undecoded
    // record does not have them.
    if (d->fn == decode_and_run) {
      decode(*const_cast<Decoded*>(d));  // records live in the slots' arrays
    }
    --remaining;
    uncounted = reserve;
    // There is a record per halfword, so a 32-bit instruction moves on by two. This is also the
    // way past an instruction whose condition fails.
    const Decoded* after = d + d->size / 2U;
    if ((d->traits & kUnconditional) != 0U || condition_passed(it >> 4U, state.apsr)) {
      after = ((d->traits & kRunsOtherwiseInIt) != 0U ? in_it_handler(d) : d->fn)(*this, d);
      if (exit_pending || leaving) {
        // An instruction that did not complete keeps its own ITSTATE so that it can be repeated
        // under the same condition; otherwise the next byte is stored, which is 0 after the last
        // instruction.
        set_it_bits(state, exit_pending && !exit_completed ? it : (states >> 8U) & 0xFFU);
        uncounted = 1;
        return after;
      }
    }
    uncounted = 1;
    d = after;
  }
  set_it_bits(state, 0);
  return d;
}

// The ITSTATE of each instruction of a block from that of its first, as
// run_block takes them.
std::uint32_t it_states(std::uint32_t it) {
  // For 0x0C the first byte is 0x0C and the second 0x18, and the advance then gives 0, so the
  // result is 0x180C. The zero byte above ends the loop in run_block; a full block of four fills
  // all 32 bits.
  std::uint32_t states = 0;
  for (unsigned k = 0; k < 4U && (it & 0xFU) != 0U; ++k) {
    states |= it << (8U * k);
    it = (it & 7U) == 0U ? 0U : (it & 0xE0U) | ((it << 1U) & 0x1FU);
  }
  return states;
}

// --- Memory -----------------------------------------------------------------

std::size_t Cpu::find_slot(std::uint32_t address, std::uint32_t bytes) const {
  // A cheap way out for addresses above the highest window, which saves the search for device
  // accesses.
  if (address >= windows_end) {
    return kNoSlot;  // the peripherals and the system space, mostly
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Window& w = slots[i].window;
    // The subtraction wraps for an address below the base and gives a large offset, so one
    // comparison covers both ends. The whole access must fit: 4 bytes at offset size - 2 are
    // refused here and handled byte by byte by the callers. Where windows overlap, the one added
    // first wins.
    const std::uint32_t offset = address - w.base;
    if (offset < w.size && w.size - offset >= bytes) {
      return i;
    }
  }
  return kNoSlot;
}

void Cpu::select_code(std::size_t slot) {
  Slot& s = slots[slot];
  code_slot = slot;
  code_base = s.window.base;
  // An odd last byte holds no instruction, so it is left out of the range that can be fetched.
  code_size = s.window.size & ~1U;
  code_decodes = s.decodes.get();
  code_host = s.window.host;
  // A limit of size - 3 lets one comparison accept any access of up to 4 bytes: with size 0x1000
  // it is 0xFFD, and the last offset accepted, 0xFFC, ends exactly at the window's end. A limit of
  // 0 accepts no offset and sends each load to the slower path.
  code_load_limit = watched(s) || s.window.size < 4U ? 0U : s.window.size - 3U;
}

// Makes a slot the data window and works out two pairs of limits. The plain pair is for accesses
// that need no bookkeeping; the slow pair lets load_slow() and store_slow() still use the window
// directly while they log or look for decodes.
void Cpu::select_data(std::size_t slot) {
  Slot& s = slots[slot];
  const std::uint32_t limit = checked() || s.window.size < 4U ? 0U : s.window.size - 3U;
  data_slot = slot;
  data_base = s.window.base;
  data_host = s.window.host;
  data_pages = s.pages.data();
  data_logged = logged(s);
  data_log_index = data_logged ? static_cast<std::uint32_t>(s.window.log_index) : 0U;
  data_slow_load_limit = limit;
  // A read-only window gets 0, so a store to it reaches store_elsewhere(), which refuses it.
  data_slow_store_limit = s.window.writable ? limit : 0U;
  data_load_limit = data_logged ? 0U : limit;
  // Once a slot holds decodes, stores must go through store_slow(), which looks at the page marks;
  // a store on the direct path would leave an old decode in use after the code had changed.
  data_store_limit = data_logged || s.holds_decodes ? 0U : data_slow_store_limit;
}

// A second window for loads from read-only memory, kept apart from the data window so that code
// reading tables in flash and variables in RAM does not switch windows at each access. It has no
// store limit because nothing is stored through it.
void Cpu::select_constants(std::size_t slot) {
  const Slot& s = slots[slot];
  constants_slot = slot;
  constants_base = s.window.base;
  constants_host = s.window.host;
  constants_load_limit = watched(s) || s.window.size < 4U ? 0U : s.window.size - 3U;
}

// With sizes and limits at 0 no offset passes a comparison, so the null pointers are not followed
// and the next fetch or access has to search the slots again.
void Cpu::reset_caches() {
  code_slot = kNoSlot;
  code_base = 0;
  code_size = 0;
  code_decodes = nullptr;
  code_host = nullptr;
  code_load_limit = 0;
  data_slot = kNoSlot;
  data_base = 0;
  data_load_limit = 0;
  data_store_limit = 0;
  data_slow_load_limit = 0;
  data_slow_store_limit = 0;
  data_logged = false;
  data_log_index = 0;
  data_host = nullptr;
  data_pages = kNoPages;
  constants_slot = kNoSlot;
  constants_base = 0;
  constants_load_limit = 0;
  constants_host = nullptr;
}

void Cpu::watch_access(std::uint32_t address, unsigned bytes, bool write) {
  // A match does not stop the access: the instruction finishes, park() ends the loop, and run()
  // then reports the watchpoint unless an exit is already pending.
  if (access_watch->matches(address, bytes, write)) {
    access_watch_hit = true;
    park();
  }
}

Loaded Cpu::load_slow(const Decoded* d, std::uint32_t address, unsigned bytes) {
  const std::uint32_t in_window = address - data_base;
  // This range is also 0 when accesses are checked, so those reach load_elsewhere(), where the
  // alignment and watch tests are.
  if (in_window < data_slow_load_limit) {
    if (data_logged) {
      log->read(data_log_index + in_window, bytes);
    }
    return {load_bytes(data_host + in_window, bytes), true};
  }
  const std::uint32_t in_constants = address - constants_base;
  if (in_constants < constants_load_limit) {
    return {load_bytes(constants_host + in_constants, bytes), true};
  }
  return load_elsewhere(d, address, bytes);
}

Loaded Cpu::load_elsewhere(const Decoded* d, std::uint32_t address, unsigned bytes) {
  if (access_checks) [[unlikely]] {
    // bytes - 1 masks the low address bits that must be clear: 3 for a word, 1 for a halfword, and
    // 0 for a byte, which therefore cannot trap.
    if (unaligned_trap && (address & (bytes - 1U)) != 0U) {
      fault(d, Fault::Unaligned, address, static_cast<std::uint8_t>(bytes), false);
      return {0, false};
    }
    if (access_watch != nullptr) {
      watch_access(address, bytes, false);
    }
  }
  // The first address an instruction touches is the one kept; step() clears it before each
  // recorded instruction.
  if (recording && !data_address) {
    data_address = address;
  }
  const std::size_t slot = find_slot(address, bytes);
  if (slot != kNoSlot) {
    const Slot& s = slots[slot];
    if (s.window.writable && slot != data_slot) {
      select_data(slot);  // reads of flash leave the RAM window in use
    } else if (!s.window.writable && slot != constants_slot) {
      select_constants(slot);
    }
    const std::uint32_t offset = address - s.window.base;
    if (log != nullptr && s.window.log_index >= 0) {
      log->read(static_cast<std::uint32_t>(s.window.log_index + offset), bytes);
    }
    return {load_bytes(s.window.host + offset, bytes), true};
  }
  if (bytes > 1U && find_slot(address, 1U) != kNoSlot) {
    // An unaligned access that runs off the end of a window: byte by byte
    // in ascending order, as the architecture makes it; a fault names the
    // access as the instruction asked for it.
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      // One byte cannot straddle a window's end, so the recursion goes one level deep. Bytes past
      // the end may come from another window or from the bus.
      const Loaded byte = load_slow(d, address + i, 1U);
      if (!byte.ok) {
        // The fault raised for the single byte named that byte; address and size are put back to
        // those of the whole access.
        exit.address = address;
        exit.size = static_cast<std::uint8_t>(bytes);
        return {0, false};
      }
      value |= byte.value << (8U * i);
    }
    return {value, true};
  }
  // run_fast() does not keep r15 up to date between instructions, so it is set before the bus is
  // called, for whatever looks at the state during the access.
  state.r[15] = d->pc;
  std::uint32_t value = 0;
  if (bus != nullptr && bus->read(address, bytes, value)) {
    follow_settings();
    // The bus may have asked for a stop. The load still delivers its value and the instruction
    // completes; the loop ends after it.
    if (stop_requested) {
      park();
    }
    return {value, true};
  }
  fault(d, Fault::BusError, address, static_cast<std::uint8_t>(bytes), false);
  return {0, false};
}

bool Cpu::store_slow(const Decoded* d, std::uint32_t address, unsigned bytes, std::uint32_t value) {
  const std::uint32_t in_window = address - data_base;
  if (in_window < data_slow_store_limit) {
    if (data_logged) {
      log->write(data_log_index + in_window, bytes);
    }
    // Looking at the page of the first byte is enough even for a store that crosses into the next
    // page, because mark_pages() also marks the page of the 3 bytes before an instruction.
    if (data_pages[in_window >> kPageShift] != 0U) {
      drop_written(data_slot, in_window, bytes);
    }
    store_bytes(data_host + in_window, bytes, value);
    return true;
  }
  return store_elsewhere(d, address, bytes, value);
}

bool Cpu::store_elsewhere(const Decoded* d, std::uint32_t address, unsigned bytes, std::uint32_t value) {
  if (access_checks) [[unlikely]] {
    if (unaligned_trap && (address & (bytes - 1U)) != 0U) {
      fault(d, Fault::Unaligned, address, static_cast<std::uint8_t>(bytes), true);
      return false;
    }
    if (access_watch != nullptr) {
      watch_access(address, bytes, true);
    }
  }
  if (recording && !data_address) {
    data_address = address;
  }
  const std::size_t slot = find_slot(address, bytes);
  if (slot != kNoSlot) {
    const Slot& s = slots[slot];
    // Read-only windows refuse the store outright; it is not offered to the bus.
    if (!s.window.writable) {
      fault(d, Fault::BusError, address, static_cast<std::uint8_t>(bytes), true);
      return false;
    }
    if (slot != data_slot) {
      select_data(slot);
    }
    const std::uint32_t offset = address - s.window.base;
    if (log != nullptr && s.window.log_index >= 0) {
      log->write(static_cast<std::uint32_t>(s.window.log_index + offset), bytes);
    }
    if (s.pages[offset >> kPageShift] != 0U) {
      drop_written(slot, offset, bytes);
    }
    store_bytes(s.window.host + offset, bytes, value);
    return true;
  }
  if (bytes > 1U && find_slot(address, 1U) != kNoSlot) {
    // An unaligned store that runs off the end of a window: byte by byte
    // in ascending order, so the bytes before the one refused are stored.
    for (unsigned i = 0; i < bytes; ++i) {
      // Bits above the low byte are still in the shifted value; the byte store, or the mask before
      // the bus write, cuts them off.
      if (!store_slow(d, address + i, 1U, value >> (8U * i))) {
        exit.address = address;
        exit.size = static_cast<std::uint8_t>(bytes);
        return false;
      }
    }
    return true;
  }
  state.r[15] = d->pc;
  // The bus gets no stray high bits: a halfword is masked with 0xFFFF. A word is left out because
  // shifting a 32-bit value by 32 is undefined.
  if (bytes < 4U) {
    value &= (1U << (8U * bytes)) - 1U;
  }
  if (bus != nullptr && bus->write(address, bytes, value)) {
    follow_settings();
    if (stop_requested) {
      park();
    }
    return true;
  }
  fault(d, Fault::BusError, address, static_cast<std::uint8_t>(bytes), true);
  return false;
}

// --- Decodes ----------------------------------------------------------------

namespace {

// Back to undecoded: the records whose encodings overlap bytes
// [offset, offset + bytes) of a slot (a 32-bit one may start 2 before).
void drop_records(Slot& s, std::uint64_t offset, std::uint64_t bytes) {
  if (!s.decodes || bytes == 0U) {
    return;
  }
  const std::uint64_t count = s.window.size / 2U;
  // Starting one record early catches a 32-bit instruction that reaches into the range. A word
  // written at offset 8 drops records 3 to 5: record 3, at offset 6, may cover bytes 6 to 9.
  const std::uint64_t first = offset > 2U ? (offset - 2U) / 2U : 0U;
  const std::uint64_t last = std::min<std::uint64_t>((offset + bytes - 1U) / 2U, count - 1U);
  for (std::uint64_t i = first; i <= last && i < count; ++i) {
    // Resetting fn is enough, since decode() rebuilds the rest. pc and the watch mark have to
    // survive, as decode() reads both from the old record.
    s.decodes[i].fn = decode_and_run;
  }
  // Marks are cleared only when the whole window is dropped, since a page may hold other decodes.
  // A mark left over costs later stores a needless look and nothing more.
  if (offset == 0U && bytes >= s.window.size) {
    std::fill(s.pages.begin(), s.pages.end(), 0U);
    s.holds_decodes = false;
  }
}

// Returns whether the slot held no decodes before.
bool mark_pages(Slot& s, std::uint32_t offset) {
  if (s.window.size == 0U) {
    return false;
  }
  // The range runs from 3 bytes before the instruction, where a word store can begin and still hit
  // its first byte, to its possible fourth byte. For offset 0x100 that is 0xFD to 0x103, clipped
  // to the window.
  const std::uint32_t low = offset >= 3U ? offset - 3U : 0U;
  const std::uint32_t high = std::min(offset + 3U, s.window.size - 1U);
  for (std::uint32_t page = low >> kPageShift; page <= (high >> kPageShift); ++page) {
    s.pages[page] = 1;
  }
  const bool first = !s.holds_decodes;
  s.holds_decodes = true;
  return first;
}

}  // namespace

// Drops the decodes of the written bytes in this slot and in the slots that show the same host
// memory at another address, which would otherwise go on running the old code.
void Cpu::drop_written(std::size_t slot, std::uint32_t offset, std::uint32_t bytes) {
  Slot& s = slots[slot];
  drop_records(s, offset, bytes);
  for (const std::size_t other : s.aliases) {
    Slot& a = slots[other];
    // The same host byte as an offset in the other window. If that window begins 0x100 bytes into
    // this one, a write at offset 0x104 is at 4 there; parts before its start or past its end are
    // clipped.
    const auto host_offset = static_cast<std::int64_t>(s.window.host + offset - a.window.host);
    const std::int64_t start = std::max<std::int64_t>(host_offset, 0);
    const std::int64_t end = std::min<std::int64_t>(host_offset + bytes, a.window.size);
    if (start < end) {
      drop_records(a, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start));
    }
  }
}

// Works from host addresses, so windows sharing the memory are found without their alias lists.
// The pointers are compared as integers because they may belong to separate allocations.
void Cpu::drop_host_range(const std::uint8_t* begin, const std::uint8_t* end) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  for (Slot& s : slots) {
    const auto host = reinterpret_cast<std::uintptr_t>(s.window.host);
    const std::uintptr_t start = std::max(b, host);
    const std::uintptr_t stop = std::min(e, host + s.window.size);
    if (start < stop) {
      drop_records(s, start - host, stop - start);
    }
  }
}

// Fills a record from the bytes in memory. Nothing faults here: an encoding that is undefined or
// cut off gets a handler that reports it when executed, so a skipped instruction in an IT block
// raises nothing.
void Cpu::decode(Decoded& rec) {
  // The record's window is the code window in use, but for a record reached
  // some other way.
  std::size_t in = code_slot;
  if (in == kNoSlot || &rec < slots[in].decodes.get() || &rec >= slots[in].decodes.get() + slots[in].window.size / 2U) {
    in = find_slot(rec.pc, 2);
  }
  Slot& s = slots[in];
  const std::uint32_t offset = rec.pc - s.window.base;
  const std::uint8_t* host = s.window.host + offset;
  const auto first = static_cast<std::uint16_t>(load_le<2>(host));
  Decoded d;
  d.pc = rec.pc;
  d.size = is_wide(first) ? 4U : 2U;
  // Just the first halfword is inside the window; reading the second would run past the host
  // memory.
  if (d.size == 4U && s.window.size - offset < 4U) {
    d.insn = std::uint32_t{first} << 16U;
    d.fn = split_fetch;
    d.traits = static_cast<std::uint8_t>(rec.traits & kWatched);
    rec = d;
    return;
  }
  const auto second = d.size == 4U ? static_cast<std::uint16_t>(load_le<2>(host + 2)) : std::uint16_t{0};
  d.insn = encoding_word(first, second);
  const std::optional<std::size_t> row = find_encoding(first, second);
  if (row) {
    const Encoding& e = encodings()[*row];
    d.row = static_cast<std::uint16_t>(*row);
    d.fn = e.handler;
    if (!e.extract(d, d.insn)) {
      d.fn = undefined_instruction;
    }
    d.traits = static_cast<std::uint8_t>((e.in_it != nullptr ? kRunsOtherwiseInIt : 0U) |
                                         (e.unconditional ? kUnconditional : 0U));
    // A target inside this window is stored as a signed distance in records instead of an address:
    // from pc 0x100 to 0x0F8 it is -8 / 2 = -4. The test on fn keeps this away from an encoding
    // whose fields were refused.
    if (e.near != nullptr && d.fn == e.handler && d.imm - s.window.base < (s.window.size & ~1U)) {
      d.imm = static_cast<std::uint32_t>(static_cast<std::int32_t>(d.imm - d.pc) / 2);
      d.fn = e.near;
    }
  } else {
    d.fn = d.size == 4U && dsp_fields(d, d.insn) ? dsp_instruction : undefined_instruction;
  }
  // The record is replaced as a whole, so the watch mark, which is set from outside and not
  // derived from the encoding, is carried over.
  d.traits = static_cast<std::uint8_t>(d.traits | (rec.traits & kWatched));
  rec = d;
  const std::uint8_t* at = s.window.host + offset;
  bool newly_holding = mark_pages(s, offset);
  for (const std::size_t other : s.aliases) {
    Slot& a = slots[other];
    newly_holding = mark_pages(a, static_cast<std::uint32_t>(at - a.window.host)) || newly_holding;
  }
  // The data window's direct store limit may have been worked out while its slot held no decodes;
  // selecting it again sets that limit to 0.
  if (newly_holding && data_slot != kNoSlot) {
    select_data(data_slot);  // its stores now look at the pages
  }
}

// --- The core ---------------------------------------------------------------

struct Core::Impl : Cpu {
  explicit Impl(const Settings& settings_in) : Cpu(settings_in) { rows = encodings().data(); }

  Retired* retired = nullptr;

  // The record of the instruction at `pc`, its window selected; nullptr
  // where no code window holds it.
  Decoded* locate(std::uint32_t pc) {
    // The window in use is tried first; the search that follows changes it, so a later call for
    // the same window is quick.
    const std::uint32_t offset = pc - code_base;
    if (offset < code_size) {
      return code_decodes + (offset >> 1U);
    }
    const std::size_t slot = find_slot(pc, 2);
    if (slot == kNoSlot || !slots[slot].window.code) {
      return nullptr;
    }
    select_code(slot);
    return code_decodes + ((pc - code_base) >> 1U);
  }

  // For exits found before an instruction runs. No loop is counting at this point, so unlike
  // fault() it does not need to park.
  void exit_at(std::uint32_t pc, ExitInfo info) {
    exit = info;
    exit_pending = true;
    exit_completed = false;
    state.r[15] = pc;
  }

  // Runs instructions back to back while nothing needs the careful path.
  template <bool kHook>
  void run_fast() {
    // Each handler returns the next record to run, and r15 is written when the loop ends.
    // `remaining` must not be 0 on entry, since it is taken down after the first instruction;
    // run() sees to that.
    const Decoded* d = locate(state.r[15]);
    if (d == nullptr) {
      exit_at(state.r[15], ExitInfo{Exit::Fault, Fault::FetchError, 0, state.r[15], 0, false});
      return;
    }
    if constexpr (kHook) {
      uncounted = 1;
      bool go_on = true;
      // The hook saw this first instruction at the limit, so it runs without a visit.
      if (hooked_next) {
        hooked_next = false;
        d = d->fn(*this, d);
        go_on = --remaining != 0U;
      }
      while (go_on) {
        if (const std::uint8_t look = (d->traits & kWatched) | hook_all; look != 0U) [[unlikely]] {
          if (!visit(d, look)) {
            exit_at(d->pc, ExitInfo{Exit::Stopped, Fault::None, 0, 0, 0, false});
            return;
          }
        }
        d = d->fn(*this, d);
        go_on = --remaining != 0U;
      }
    } else {
      do {
        d = d->fn(*this, d);
      } while (--remaining != 0U);
    }
    // An exit has already put the right address in r15; the record returned with it is not the
    // place to go on from.
    if (!exit_pending) {
      state.r[15] = d->pc;
    }
    // Gives back the part of the budget that park() set aside to end the loop early, so that the
    // count of instructions run stays right.
    remaining += parked;
    parked = 0;
  }

  // The rest of an IT block the run starts in (an exception return or a
  // limit left it half done).
  void run_it_block() {
    const Decoded* d = locate(state.r[15]);
    if (d == nullptr) {
      exit_at(state.r[15], ExitInfo{Exit::Fault, Fault::FetchError, 0, state.r[15], 0, false});
      return;
    }
    // Nothing is reserved: run_block() counts these instructions itself and no loop around it
    // takes off another.
    d = run_block(d, it_states(state.it_state()), 0);
    if (!exit_pending) {
      state.r[15] = d->pc;
    }
    remaining += parked;
    parked = 0;
  }

  // One instruction with everything checked: EPSR.T, the IT condition, the
  // ICI bits, the retired record.
  void step() {
    const std::uint32_t pc = state.r[15];
    if ((state.epsr & kEpsrT) == 0U) {
      exit_at(pc, ExitInfo{Exit::Fault, Fault::InvalidState, 0, 0, 0, false});
      return;
    }
    Decoded* d = locate(pc);
    if (d == nullptr) {
      exit_at(pc, ExitInfo{Exit::Fault, Fault::FetchError, 0, pc, 0, false});
      return;
    }
    // The row, traits and handler are read before the instruction runs, so it has to be decoded by
    // now.
    if (d->fn == decode_and_run) {
      decode(*d);
    }
    uncounted = 1;
    if (hooked_next) {
      hooked_next = false;
    } else if (const std::uint8_t look = (d->traits & kWatched) | hook_all; hook != nullptr && look != 0U) {
      if (!visit(d, look)) {
        exit_at(pc, ExitInfo{Exit::Stopped, Fault::None, 0, 0, 0, false});
        return;
      }
    }
    const Encoding* row = d->row != kNoRow ? &rows[d->row] : nullptr;
    const std::uint32_t it = state.it_state();
    Handler fn = d->fn;
    bool failed = false;
    // Bits [3:0] of ITSTATE are nonzero exactly while a block is in progress. If just the upper
    // bits are set, the same EPSR field holds ICI bits.
    if ((it & 0xFU) != 0U) {
      if (row != nullptr && row->unconditional) {
        // BKPT runs whatever the condition
      } else if (!condition_passed(it >> 4U, state.apsr)) {
        failed = true;
      } else if ((d->traits & kRunsOtherwiseInIt) != 0U) {
        fn = in_it_handler(d);
      }
    } else if (it != 0U) {
      // ICI bits of an interrupted multiple load or store: it starts again.
      if (row == nullptr || !is_multiple(row->timing)) {
        exit_at(pc, ExitInfo{Exit::Fault, Fault::InvalidState, 0, 0, 0, false});
        return;
      }
      state.epsr &= ~kEpsrIciItMask;
    }
    std::uint32_t dividend = 0;
    std::uint32_t divisor = 0;
    if (recording) {
      // Operands of a division are saved before it runs, because the result may overwrite one of
      // their registers.
      data_address.reset();
      if (row != nullptr && row->timing == TimingClass::Divide) {
        dividend = state.r[d->n];
        divisor = state.r[d->m];
      }
    }
    const Decoded* after = failed ? d + d->size / 2U : fn(*this, d);
    remaining = remaining + parked - 1U;  // a park or a new deadline included
    parked = 0;
    leaving = false;
    if (exit_pending && !exit_completed) {
      return;  // a fault or BKPT: nothing advanced
    }
    // Tests the state from before the instruction, so an IT instruction that has just set up a new
    // block does not advance it.
    if ((it & 0xFU) != 0U) {
      advance_it(state);
    }
    if (!exit_pending) {
      state.r[15] = after->pc;
    }
    if (recording) {
      ExecutedInstruction& e = retired->executed;
      e.address = pc;
      e.first = static_cast<std::uint16_t>(d->size == 4U ? d->insn >> 16U : d->insn);
      e.second = static_cast<std::uint16_t>(d->size == 4U ? d->insn & 0xFFFFU : 0U);
      // Judged by the outcome: a branch to the very next instruction does not count as a write of
      // the PC.
      e.wrote_pc = state.r[15] != pc + d->size;
      e.condition_failed = failed;
      e.data_address = failed ? std::nullopt : data_address;
      e.dividend = dividend;
      e.divisor = divisor;
      if (row != nullptr) {
        retired->timing = timing_of(*row, d->insn);
      } else {
        retired->timing = ThumbTiming{};
        retired->timing.wide = d->size == 4U;
      }
    }
  }
};

Core::Core()
    : impl_(std::make_unique<Impl>(settings_)),
      state_(impl_->state),
      stop_requested_(impl_->stop_requested),
      budget_(*impl_) {
  impl_->reset_caches();
}

// Defined here because destroying the unique_ptr needs the complete Impl.
Core::~Core() = default;

void Core::add_window(const Window& w) {
  Impl& cpu = *impl_;
  Slot slot;
  slot.window = w;
  // One page more than the division gives, so that a partly filled last page has a mark too.
  slot.pages.assign(w.size / (1U << kPageShift) + 1U, 0U);
  if (w.code) {
    const std::uint32_t count = w.size / 2U;
    // One record more than there are halfwords; the last gets leave_window and ends straight-line
    // execution at the window's edge.
    slot.decodes = std::make_unique<Decoded[]>(count + 1U);
    for (std::uint32_t i = 0; i <= count; ++i) {
      slot.decodes[i].pc = w.base + 2U * i;
      slot.decodes[i].fn = i < count ? decode_and_run : leave_window;
      slot.decodes[i].traits = w.watched && i < count ? kWatched : std::uint8_t{0};
    }
  }
  cpu.slots.push_back(std::move(slot));
  // Summed in 64 bits, so a window reaching the top of the address space ends at 0x100000000 and
  // not at 0.
  cpu.windows_end = std::max(cpu.windows_end, std::uint64_t{w.base} + w.size);
  // Every decode is dropped, and the aliases found again.
  for (Slot& s : cpu.slots) {
    // Earlier decodes marked pages only in the aliases known at the time. Dropping them makes the
    // next decode mark the new window as well.
    drop_records(s, 0, s.window.size);
    s.aliases.clear();
  }
  for (std::size_t i = 0; i < cpu.slots.size(); ++i) {
    for (std::size_t j = 0; j < cpu.slots.size(); ++j) {
      const Window& a = cpu.slots[i].window;
      const Window& b = cpu.slots[j].window;
      if (i != j && a.host < b.host + b.size && b.host < a.host + a.size) {
        cpu.slots[i].aliases.push_back(j);
      }
    }
  }
  cpu.reset_caches();
}

void Core::set_bus(Bus* bus) { impl_->bus = bus; }

void Core::set_hook_every_instruction(bool on) {
  Impl& cpu = *impl_;
  // hook_all holds two independent requests, one for the hook and one for the trace; this and
  // set_pc_trace() each keep the other's bit. The loops look at it only while a hook is set.
  cpu.hook_all = static_cast<std::uint8_t>((on ? kHookEvery : 0U) | (cpu.trace_length != nullptr ? kVisitEvery : 0U));
}

void Core::set_pc_trace(std::span<std::uint32_t> buffer, std::size_t* length) {
  Impl& cpu = *impl_;
  cpu.trace = buffer.data();
  cpu.trace_capacity = buffer.size();
  cpu.trace_length = length;
  cpu.hook_all = static_cast<std::uint8_t>((cpu.hook_all & kHookEvery) | (length != nullptr ? kVisitEvery : 0U));
}

void Core::set_hook_at_limit(bool on) { impl_->hook_at_limit = on; }

void Core::watch(std::uint32_t address, bool on) {
  for (Slot& s : impl_->slots) {
    // Bit 0 is ignored, so a Thumb function address works as it stands. The mark is set in each
    // code window that holds the address.
    const std::uint32_t offset = (address & ~1U) - s.window.base;
    if (s.decodes && offset < (s.window.size & ~1U)) {
      Decoded& rec = s.decodes[offset >> 1U];
      // In a window that is watched as a whole, turning a single address off has no effect.
      rec.traits = static_cast<std::uint8_t>(on || s.window.watched ? rec.traits | kWatched : rec.traits & ~kWatched);
    }
  }
}

void Core::set_pass_log(PassLog* log) {
  impl_->log = log;
  // The direct limits depend on whether the window in use is logged, so they are worked out again.
  impl_->refresh_limits();
}

void Core::set_access_watch(AccessWatch* watch) {
  impl_->access_watch = watch;
  impl_->access_checks = impl_->unaligned_trap || watch != nullptr;
  impl_->refresh_limits();
}

// Alternates between choosing a loop and checking why it came back. The checks are in order of
// precedence: a pending exit, a watchpoint, a stop request, then the limit. A limit of 0 runs
// nothing.
ExitInfo Core::run(std::uint64_t limit) {
  Impl& cpu = *impl_;
  stop_requested_ = false;
  cpu.recording = record_timing_;
  cpu.retired = &retired_;
  cpu.hook = hook_;
  cpu.hook_user = hook_user_;
  cpu.unaligned_trap = settings_.unaligned_trap;
  cpu.access_checks = cpu.unaligned_trap || cpu.access_watch != nullptr;
  // The windows in use stay selected from the last run (only add_window
  // changes the slots, and it forgets them); their limits follow what
  // this run records and checks.
  cpu.refresh_limits();
  // Records are found by halfword and the Thumb state is in EPSR, so bit 0 carries nothing here.
  cpu.state.r[15] &= ~1U;
  cpu.remaining = limit;
  cpu.budget = limit;
  cpu.uncounted = 0;
  cpu.parked = 0;
  cpu.hooked_next = false;
  cpu.exit_pending = false;
  cpu.exit_completed = false;
  cpu.access_watch_hit = false;
  for (;;) {
    cpu.leaving = false;
    if (cpu.exit_pending) {
      break;
    }
    if (cpu.access_watch_hit) {
      cpu.exit = ExitInfo{Exit::Watchpoint, Fault::None, 0, 0, 0, false};
      break;
    }
    if (stop_requested_) {
      cpu.exit = ExitInfo{Exit::Stopped, Fault::None, 0, 0, 0, false};
      break;
    }
    if (cpu.remaining == 0U) {
      if (!cpu.hook_at_limit || hook_ == nullptr) {
        cpu.exit = ExitInfo{Exit::Limit, Fault::None, 0, 0, 0, false};
        break;
      }
      // The deadline: the hook looks at the next instruction. One that
      // cannot be fetched or run exits (a fault) without a hook, as it
      // would in the loops.
      if ((cpu.state.epsr & kEpsrT) == 0U || cpu.locate(cpu.state.r[15]) == nullptr) {
        // step() needs budget to run but returns before using it. Adding 1 to both cancels out in
        // the total: with a limit of 100, 101 - 1 is still 100.
        cpu.remaining = 1;
        cpu.budget += 1U;
        cpu.step();
        continue;
      }
      cpu.uncounted = 1;
      if (cpu.trace_length != nullptr) {
        cpu.trace_pc(cpu.state.r[15]);
      }
      cpu.in_hook = true;
      hook_(hook_user_, cpu.state.r[15]);
      cpu.in_hook = false;
      cpu.uncounted = 0;
      if (stop_requested_) {
        cpu.exit = ExitInfo{Exit::Stopped, Fault::None, 0, 0, 0, false};
        break;
      }
      // The hook may have extended the budget. If it did, the run goes on, and hooked_next keeps
      // the same instruction from being shown twice.
      if (cpu.remaining == 0U) {
        cpu.exit = ExitInfo{Exit::Limit, Fault::None, 0, 0, 0, false};
        break;
      }
      cpu.hooked_next = true;
      continue;
    }
    const std::uint32_t execution = cpu.state.epsr & (kEpsrT | kEpsrIciItMask);
    // step() takes recorded runs, a clear T bit and leftover ICI bits. A block under way goes to
    // run_it_block(), and plain Thumb state to the fast loop.
    if (record_timing_ || (execution != kEpsrT && !cpu.state.in_it_block()) || (execution & kEpsrT) == 0U) {
      cpu.step();
    } else if (execution != kEpsrT) {
      cpu.run_it_block();
    } else if (hook_ != nullptr) {
      cpu.run_fast<true>();
    } else {
      cpu.run_fast<false>();
    }
  }
  cpu.uncounted = 0;
  cpu.hooked_next = false;
  // The instructions begun in this run move into the running total, and the budget shrinks to what
  // was not used, so they are not counted a second time after the run.
  cpu.begun_before += cpu.budget - cpu.remaining - cpu.parked;
  cpu.budget = cpu.remaining + cpu.parked;
  return cpu.exit;
}

// Reads past the log and the watchpoints. A range may span several windows and the bus; on false,
// the bytes read before the refusal are already in `out`.
bool Core::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  Impl& cpu = *impl_;
  std::size_t done = 0;
  while (done < out.size()) {
    const auto at = static_cast<std::uint32_t>(address + done);
    const std::size_t slot = cpu.find_slot(at, 1);
    if (slot != kNoSlot) {
      const Window& w = cpu.slots[slot].window;
      const std::size_t n = std::min<std::size_t>(out.size() - done, w.size - (at - w.base));
      std::memcpy(out.data() + done, w.host + (at - w.base), n);
      done += n;
      continue;
    }
    const std::size_t left = out.size() - done;
    // The widest aligned access that still fits: 7 bytes from an address ending in 2 are read as
    // 2, 4 and 1.
    const unsigned bytes = (at & 3U) == 0U && left >= 4U ? 4U : ((at & 1U) == 0U && left >= 2U ? 2U : 1U);
    std::uint32_t value = 0;
    if (cpu.bus == nullptr || !cpu.bus->read(at, bytes, value)) {
      return false;
    }
    for (unsigned i = 0; i < bytes; ++i) {
      out[done + i] = static_cast<std::uint8_t>(value >> (8U * i));
    }
    done += bytes;
  }
  return true;
}

// Unlike a store by the program, this also writes read-only windows, so a debugger can patch
// flash. On false, the pieces before the refused one stay written.
bool Core::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  Impl& cpu = *impl_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto at = static_cast<std::uint32_t>(address + done);
    const std::size_t slot = cpu.find_slot(at, 1);
    if (slot != kNoSlot) {
      const Window& w = cpu.slots[slot].window;
      const std::size_t n = std::min<std::size_t>(bytes.size() - done, w.size - (at - w.base));
      std::uint8_t* target = w.host + (at - w.base);
      std::memcpy(target, bytes.data() + done, n);
      // The copy bypasses the store path, so the decodes over these bytes are dropped here, in
      // each window that shows them.
      cpu.drop_host_range(target, target + n);
      done += n;
      continue;
    }
    const std::size_t left = bytes.size() - done;
    const unsigned size = (at & 3U) == 0U && left >= 4U ? 4U : ((at & 1U) == 0U && left >= 2U ? 2U : 1U);
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      value |= std::uint32_t{bytes[done + i]} << (8U * i);
    }
    if (cpu.bus == nullptr || !cpu.bus->write(at, size, value)) {
      return false;
    }
    done += size;
  }
  return true;
}

// For host memory changed behind the core's back. The end is held at 2^32, so a range at the top
// of the address space does not wrap around.
void Core::invalidate(std::uint32_t address, std::uint32_t size) {
  Impl& cpu = *impl_;
  const std::uint64_t begin = address;
  const std::uint64_t end = std::min<std::uint64_t>(begin + size, std::uint64_t{1} << 32U);
  for (const Slot& s : cpu.slots) {
    const std::uint64_t base = s.window.base;
    const std::uint64_t start = std::max(begin, base);
    const std::uint64_t stop = std::min(end, base + s.window.size);
    if (start < stop) {
      cpu.drop_host_range(s.window.host + (start - base), s.window.host + (stop - base));
    }
  }
}

std::string Core::disassemble(std::uint32_t address) {
  std::array<std::uint8_t, 4> bytes{};
  Impl& cpu = *impl_;
  const std::size_t slot = cpu.find_slot(address, 2);
  if (slot == kNoSlot) {
    return "";
  }
  const Window& w = cpu.slots[slot].window;
  const std::uint32_t offset = address - w.base;
  // find_slot() vouched for 2 bytes only; at a window's end the missing ones stay 0, and a 32-bit
  // encoding cut off there gives an empty string.
  const std::uint32_t available = std::min<std::uint32_t>(4U, w.size - offset);
  std::memcpy(bytes.data(), w.host + offset, available);
  const auto first = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8U));
  const auto second = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8U));
  // A record of its own, not one of the slot's, so disassembling leaves the decodes and page marks
  // as they are.
  Decoded d;
  d.pc = address;
  d.size = is_wide(first) ? 4U : 2U;
  d.insn = encoding_word(first, second);
  if (d.size == 4U && available < 4U) {
    return "";
  }
  if (const std::optional<std::size_t> row = find_encoding(first, second)) {
    const Encoding& e = encodings()[*row];
    d.row = static_cast<std::uint16_t>(*row);
    d.fn = e.handler;
    e.extract(d, d.insn);
  }
  return disassembly(d);
}

}  // namespace korvel::emu::cpu
