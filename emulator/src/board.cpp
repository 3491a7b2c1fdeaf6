/*
 * Assembles one emulated board from a machine, the clock, flash, GPIO and USART models and a host
 * serial line, and gives callers a single handle to run and inspect it. The constructor of Impl
 * maps the models and wires their callbacks: clock and flash settings flow into the machine's
 * timing, PB6 edges into the LED history, and bytes the host receives into the transmitted
 * history. Firmware enters through load_elf(), which also keeps the symbols that the accessors by
 * name and halt() look up. The run calls go straight to the machine, and the histories and
 * observers fill while it runs. A reset goes through the same power_on() path as construction.
 */
#include "korvel/emu/board.hpp"

#include <algorithm>
#include <stdexcept>

#include "korvel/emu/elf_image.hpp"
#include "korvel/emu/hex.hpp"
#include "korvel/emu/peripherals/flash_interface.hpp"
#include "korvel/emu/peripherals/gpio.hpp"
#include "korvel/emu/peripherals/rcc.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"
#include "korvel/emu/peripherals/system_blocks.hpp"
#include "korvel/emu/peripherals/usart.hpp"

namespace korvel::emu {
namespace {

constexpr unsigned kLedPin = 6;           // PB6

bool any_of_names(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The switch names every kind and has no default, so a compiler can warn when a kind is added
// without a text. The "?" is reached only by a value outside the enumeration.
std::string_view to_string(HaltKind kind) {
  switch (kind) {
    case HaltKind::None: return "running";
    case HaltKind::ErrorHandler: return "halted in Error_Handler";
    case HaltKind::FaultHandler: return "halted in a fault handler";
    case HaltKind::DefaultHandler: return "halted in Default_Handler";
    case HaltKind::Lockup: return "locked up";
  }
  return "?";
}

// The host end of the serial line schedules on the board's time line, but
// nothing it does is seen by the core until the USART's own events have
// sampled the wire; its events are quiet for the idle skip.
class HostScheduler final : public Scheduler {
 public:
  explicit HostScheduler(EventScheduler& s) : s_(s) {}
  Time now() const override { return s_.now(); }
  Id at(Time when, std::function<void()> action) override { return s_.at_quiet(when, std::move(action)); }
  // An id from at_quiet() belongs to the same underlying scheduler, so it is passed on unchanged.
  void cancel(Id id) override { s_.cancel(id); }

 private:
  EventScheduler& s_;
};

// Members are constructed in declaration order and destroyed in reverse: the machine comes first
// because the models take its scheduler, and rcc comes before the models that take it. The
// callbacks capture `this`, so an Impl must stay at one address; Board keeps it behind a
// unique_ptr.
struct Board::Impl {
  explicit Impl(BoardOptions o)
      : options(o),
        machine(MachineOptions{.idle_skip = o.idle_skip, .timing = o.timing, .unmodelled = o.unmodelled}),
        rcc(machine.scheduler(), RccOptions{.hse_present = o.hse_present}),
        flash(rcc),
        pwr(rcc),
        syscfg(rcc),
        porta('A', rcc),
        portb('B', rcc),
        portc('C', rcc),
        portf('F', rcc),
        usart(machine.scheduler(), machine.interrupt_lines(), rcc, porta),
        host_scheduler(machine.scheduler()),
        host(host_scheduler, usart.rx_wire(), usart.tx_wire(),
             SerialLineOptions{.baud = o.host_baud, .history_limit = o.history_limit}),
        led_history(o.history_limit),
        transmitted(o.history_limit) {
    // Which reads are pure (for the idle skip) the models' register tables say.
    machine.map(rcc);
    machine.map(flash);
    machine.map(pwr);
    machine.map(syscfg);
    machine.map(porta);
    machine.map(portb);
    machine.map(portc);
    machine.map(portf);
    machine.map(usart);
    // A new clock tree changes both how long a core cycle lasts and what a bus access costs, so
    // the machine must hear of it before it times further instructions.
    rcc.on_clock_change([this] { follow_clocks(); });
    flash.on_change([this] { machine.set_flash_timing(flash.latency(), flash.prefetch_enabled()); });
    flash.on_fault([this](const std::string& why) { machine.report_fault(why); });
    // Only real changes of PB6 are recorded. Starting from low, outputs of high, high, low give
    // two entries: the second high equals led_level and returns early.
    portb.on_output_change([this](unsigned pin, bool level) {
      if (pin != kLedPin || level == led_level) {
        return;
      }
      // Updated before the observer runs, so an observer that calls Board::led() sees the new
      // level.
      led_level = level;
      const Level l{machine.scheduler().now(), level};
      led_history.push(l);
      if (led_observer) {
        led_observer(l);
      }
    });
    // The host line's events are quiet for the idle skip, so the machine is notified explicitly.
    // That comes last, when the byte is already in the history and the observer has seen it.
    host.on_received([this](const LineByte& b) {
      transmitted.push(b);
      if (transmitted_observer) {
        transmitted_observer(b);
      }
      machine.notify();
    });
    // Runs after the maps and hooks are in place, so a new board starts from the same state as one
    // that was reset.
    power_on();
  }

  // The core clock sets the ticks per cycle: 576 / 8 = 72 at 8 MHz, and 576 / 72 = 8 at 72 MHz.
  // The bus clocks are passed separately because HCLK, PCLK1 and PCLK2 may differ.
  void follow_clocks() {
    machine.set_core_clock(rcc.hclk_hz());
    machine.set_bus_clocks(rcc.hclk_hz(), rcc.pclk1_hz(), rcc.pclk2_hz());
  }

  // led_level goes low first: if the reset then reports PB6 low, the hook sees no change and calls
  // no observer. Clocks and flash timing are read again after the machine's reset, so they are
  // right even where no change callback fires. The histories go last, which drops anything
  // recorded during the reset. Observers, options and the loaded image are kept.
  void power_on() {
    led_level = false;
    machine.reset();
    host.reset();
    follow_clocks();
    machine.set_flash_timing(flash.latency(), flash.prefetch_enabled());
    led_history.reset();
    transmitted.reset();
    halt_since.reset();
  }

  BoardOptions options;
  Machine machine;
  Rcc rcc;
  FlashInterface flash;
  Pwr pwr;
  Syscfg syscfg;
  GpioPort porta;
  GpioPort portb;
  GpioPort portc;
  GpioPort portf;
  Usart usart;
  // Must be declared before `host`, which is constructed with a reference to it.
  HostScheduler host_scheduler;
  SerialLine host;
  // Empty until load_elf() succeeds; symbol lookups then find nothing.
  std::optional<ElfImage> image;

  bool led_level = false;
  History<Level> led_history;
  History<LineByte> transmitted;
  std::function<void(const Level&)> led_observer;
  std::function<void(const LineByte&)> transmitted_observer;
  // When halt() first saw the present halt. It is mutable because halt() is const yet has to
  // remember this between calls.
  mutable std::optional<Time> halt_since;
};

Board::Board(BoardOptions options) : impl_(std::make_unique<Impl>(options)) {}
Board::~Board() = default;

// The new image replaces the old one only after the machine has accepted it, so an exception from
// either load leaves the earlier symbols in place. The reset has to follow the load, since a
// Cortex-M takes its initial stack pointer and PC from the vector table in that image.
void Board::load_elf(const std::filesystem::path& path) {
  ElfImage image = ElfImage::load(path);
  impl_->machine.load(image);
  impl_->image = std::move(image);
  reset();
}

void Board::reset() { impl_->power_on(); }

const BoardOptions& Board::options() const { return impl_->options; }

Time Board::now() const { return impl_->machine.now(); }
RunResult Board::run_for(Time duration) { return impl_->machine.run_for(duration); }
RunResult Board::run_until_time(Time when) { return impl_->machine.run_until_time(when); }
RunResult Board::run_until(const std::function<bool()>& condition, Time timeout, Time check_every) {
  return impl_->machine.run_until(condition, timeout, check_every);
}
RunResult Board::step() { return impl_->machine.step(); }
RunResult Board::step(StepOptions options) { return impl_->machine.step(options); }
void Board::hold(Time duration) { impl_->machine.hold(duration); }
// `until` is an absolute time. One that is now or already past does nothing; without the test the
// unsigned subtraction would wrap to an enormous hold.
void Board::advance_halted(Time until) {
  if (until > now()) {
    hold(until - now());
  }
}
void Board::request_stop() { impl_->machine.request_stop(); }
void Board::set_poll(std::function<bool()> poll, Time every) { impl_->machine.set_poll(std::move(poll), every); }
void Board::add_breakpoint(std::uint32_t address) { impl_->machine.add_breakpoint(address); }
void Board::remove_breakpoint(std::uint32_t address) { impl_->machine.remove_breakpoint(address); }
void Board::clear_breakpoints() { impl_->machine.clear_breakpoints(); }
const std::optional<FaultReport>& Board::fault() const { return impl_->machine.fault(); }

// Classifies the halt from the machine's lockup flag and the name of the function at the PC.
// Without an image no name is found, so only a lockup can be reported.
HaltInfo Board::halt() const {
  HaltInfo info;
  const Machine& m = impl_->machine;
  info.exception = m.current_exception();
  // Lockup takes precedence over any handler name, but the function is still looked up below so
  // the report can say where it happened.
  if (m.locked_up()) {
    info.kind = HaltKind::Lockup;
  }
  const std::uint32_t pc = m.reg(CoreReg::PC);
  if (auto s = symbol_at(pc)) {
    info.function = s->name;
    if (info.kind == HaltKind::None) {
      // Being inside Error_Handler is not enough: until it has masked interrupts, it does not
      // count as a halt.
      if (s->name == "Error_Handler" && m.primask()) {
        info.kind = HaltKind::ErrorHandler;
      } else if (any_of_names(s->name, {"NMI_Handler", "HardFault_Handler", "MemManage_Handler",
                                        "BusFault_Handler", "UsageFault_Handler"})) {
        info.kind = HaltKind::FaultHandler;
      } else if (s->name == "Default_Handler") {
        info.kind = HaltKind::DefaultHandler;
      }
    }
  }
  // `since` is the time of the first call that saw the halt, not of the halt itself. A call that
  // finds the board running forgets it, so the next halt is timed afresh.
  if (info.kind == HaltKind::None) {
    impl_->halt_since.reset();
  } else {
    if (!impl_->halt_since) {
      impl_->halt_since = now();
    }
    info.since = *impl_->halt_since;
  }
  return info;
}

// The condition is checked every 100 us (57,600 ticks), so `since` can trail the real halt by
// about that much. A handler entered at 130 us, with checks at 100 and 200 us, is dated 200 us.
RunResult Board::run_until_halted(Time timeout) {
  return run_until([this] { return halt().kind != HaltKind::None; }, timeout, microseconds(100));
}

std::uint32_t Board::reg(CoreReg r) const { return impl_->machine.reg(r); }
void Board::set_reg(CoreReg r, std::uint32_t value) { impl_->machine.set_reg(r, value); }
std::uint32_t Board::fp_reg(unsigned n) const { return impl_->machine.fp_reg(n); }
void Board::set_fp_reg(unsigned n, std::uint32_t bits) { impl_->machine.set_fp_reg(n, bits); }

void Board::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
  impl_->machine.read_memory(address, out);
}

std::vector<std::uint8_t> Board::read_memory(std::uint32_t address, std::size_t length) const {
  if (length > kFlashSize) {  // larger than any memory of the board: refused before allocating
    throw std::out_of_range("no memory at " + format_hex(address) + " (" + std::to_string(length) + " bytes)");
  }
  std::vector<std::uint8_t> out(length);
  read_memory(address, out);
  return out;
}

void Board::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  impl_->machine.write_memory(address, bytes);
}

// The bytes are copied into `v` in memory order, so the value is right on a host that is
// little-endian like the target. The other integer accessors work the same way.
std::uint32_t Board::read_u32(std::uint32_t address) const {
  std::uint32_t v = 0;
  read_memory(address, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), 4));
  return v;
}

std::uint16_t Board::read_u16(std::uint32_t address) const {
  std::uint16_t v = 0;
  read_memory(address, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), 2));
  return v;
}

std::uint8_t Board::read_u8(std::uint32_t address) const {
  std::uint8_t v = 0;
  read_memory(address, std::span<std::uint8_t>(&v, 1));
  return v;
}

void Board::write_u32(std::uint32_t address, std::uint32_t value) {
  write_memory(address, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), 4));
}

// Gives nullopt both when no image is loaded and when the image lacks the name; symbol_or_throw()
// turns both into the same exception.
std::optional<Symbol> Board::symbol(std::string_view name) const {
  if (!impl_->image) {
    return std::nullopt;
  }
  auto s = impl_->image->symbol(name);
  if (!s) {
    return std::nullopt;
  }
  return Symbol{s->name, s->address, s->size, s->function};
}

Symbol Board::symbol_or_throw(std::string_view name) const {
  auto s = symbol(name);
  if (!s) {
    throw std::out_of_range("the image has no symbol \"" + std::string(name) + "\"");
  }
  return *s;
}

std::optional<Symbol> Board::symbol_at(std::uint32_t address) const {
  if (!impl_->image) {
    return std::nullopt;
  }
  auto s = impl_->image->symbol_at(address);
  if (!s) {
    return std::nullopt;
  }
  return Symbol{s->name, s->address, s->size, s->function};
}

namespace {

// Demands an exact match of size, so a 32-bit read of a 2-byte variable throws instead of mixing
// in two bytes of its neighbour, and a 32-bit write cannot spill over it.
Symbol sized(const Board& board, std::string_view name, std::uint32_t width) {
  Symbol s = board.symbol_or_throw(name);
  if (s.size != width) {
    throw std::out_of_range("symbol \"" + std::string(name) + "\" has " + std::to_string(s.size) +
                            " bytes, not " + std::to_string(width));
  }
  return s;
}

}  // namespace

std::uint32_t Board::read_u32(std::string_view name) const { return read_u32(sized(*this, name, 4).address); }
std::uint16_t Board::read_u16(std::string_view name) const { return read_u16(sized(*this, name, 2).address); }
std::uint8_t Board::read_u8(std::string_view name) const { return read_u8(sized(*this, name, 1).address); }

// The symbol's own size sets the length, so arrays and structures come back whole, as raw bytes.
std::vector<std::uint8_t> Board::read_symbol(std::string_view name) const {
  const Symbol s = symbol_or_throw(name);
  return read_memory(s.address, s.size);
}

void Board::write_u32(std::string_view name, std::uint32_t value) { write_u32(sized(*this, name, 4).address, value); }

void Board::send(std::string_view text) { impl_->host.send(text); }
void Board::send(std::span<const std::uint8_t> bytes) { impl_->host.send(bytes); }

void Board::send(std::span<const LineByte> bytes) { impl_->host.send(bytes); }

void Board::send_with_gaps(std::string_view text, Time gap) { impl_->host.send(text, gap); }
bool Board::host_idle() const { return impl_->host.idle(); }
bool Board::receiving() const { return impl_->host.board_listening(); }
Time Board::bit_time() const { return impl_->host.bit_time(); }
void Board::set_stuck_transmitter(bool stuck) { impl_->usart.set_stuck_transmitter(stuck); }
// Refers to the live history, not a snapshot: running the board, a reset or a clear changes it,
// and growth can invalidate iterators.
const std::vector<LineByte>& Board::transmitted() const { return impl_->transmitted.items(); }

// Bytes are taken over unchanged, zeros included, so the string may hold more than its c_str()
// shows.
std::string Board::transmitted_text() const {
  std::string s;
  s.reserve(transmitted().size());
  for (const LineByte& b : transmitted()) {
    s.push_back(static_cast<char>(b.value));
  }
  return s;
}

void Board::clear_transmitted() { impl_->transmitted.clear(); }
// Replaces the previous observer; an empty function turns observation off.
void Board::on_transmitted(std::function<void(const LineByte&)> observer) {
  impl_->transmitted_observer = std::move(observer);
}

// Also clears the host's own records, which clear_transmitted() and clear_led_history() leave
// alone. The LED level and the observers stay.
void Board::clear_histories() {
  impl_->transmitted.clear();
  impl_->led_history.clear();
  impl_->host.clear_history();
}

HistoryDrops Board::history_drops() const {
  return HistoryDrops{.transmitted = impl_->transmitted.dropped(),
                      .led = impl_->led_history.dropped(),
                      .sent = impl_->host.sent_dropped(),
                      .received = impl_->host.received_dropped()};
}

// Counts capacity rather than size: the memory the vectors hold, not the entries in use.
std::size_t Board::history_bytes() const {
  return impl_->transmitted.items().capacity() * sizeof(LineByte) +
         impl_->led_history.items().capacity() * sizeof(Level) +
         impl_->host.sent().capacity() * sizeof(LineByte) + impl_->host.received().capacity() * sizeof(LineByte);
}

bool Board::led() const { return impl_->led_level; }
const std::vector<Level>& Board::led_history() const { return impl_->led_history.items(); }
void Board::clear_led_history() { impl_->led_history.clear(); }
void Board::on_led(std::function<void(const Level&)> observer) { impl_->led_observer = std::move(observer); }
void Board::on_tx_wire(std::function<void(const Level&)> observer) {
  // The wire is given this lambda, which is never empty itself, so an empty observer has to be
  // tested for inside it.
  impl_->usart.tx_wire().on_edge([o = std::move(observer)](Time t, bool high) {
    if (o) {
      o(Level{t, high});
    }
  });
}
void Board::on_rx_wire(std::function<void(const Level&)> observer) {
  impl_->usart.rx_wire().on_edge([o = std::move(observer)](Time t, bool high) {
    if (o) {
      o(Level{t, high});
    }
  });
}
void Board::on_exception(std::function<void(const ExceptionEvent&)> observer) {
  impl_->machine.on_exception(std::move(observer));
}
void Board::on_primask(std::function<void(const Level&)> observer) { impl_->machine.on_primask(std::move(observer)); }
const std::map<unsigned, std::uint64_t>& Board::exception_entries() const { return impl_->machine.exception_entries(); }
InstructionCounts Board::counts() const { return impl_->machine.counts(); }
CycleCounts Board::cycle_counts() const { return impl_->machine.cycle_counts(); }
void Board::reset_counts() { impl_->machine.reset_counts(); }
std::vector<UnmodelledAccess> Board::unmodelled_accesses() const { return impl_->machine.unmodelled_accesses(); }
void Board::set_unmodelled(Unmodelled mode) {
  // Kept in step with the machine so that options() reports the mode in force.
  impl_->options.unmodelled = mode;
  impl_->machine.set_unmodelled(mode);
}

Rcc& Board::rcc() { return impl_->rcc; }

// Ports are named by capital letters; 'a', or a port this board lacks such as 'D', throws.
GpioPort& Board::gpio(char port) {
  switch (port) {
    case 'A': return impl_->porta;
    case 'B': return impl_->portb;
    case 'C': return impl_->portc;
    case 'F': return impl_->portf;
    default: throw std::out_of_range(std::string("the board has no GPIO port ") + port);
  }
}

Usart& Board::usart1() { return impl_->usart; }
SerialLine& Board::host() { return impl_->host; }
// The machine's own scheduler, not the quiet wrapper that the host line uses.
Scheduler& Board::scheduler() { return impl_->machine.scheduler(); }
Machine& Board::machine() { return impl_->machine; }

}  // namespace korvel::emu
