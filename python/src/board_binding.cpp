// korvel._korvel.EmulatedBoard: the emulated board for Python.
//
// Every run releases the GIL, so other Python threads go on while the board
// runs. Python code runs inside a run only in two places, with the GIL taken
// back: a run_until condition, and the check for signals every 10 ms of
// board time (a Ctrl-C's KeyboardInterrupt, or a signal handler's
// exception). An exception there ends the run at the next instruction
// boundary the run loop looks at and is raised when the run returns; the
// board stays as it was there, ready for the next call.
//
// While a run is in progress the board refuses to be used from another
// thread (RuntimeError); a condition may read it (time, counters, symbols,
// the LED) but not send, run or reset it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "emulated_board.hpp"

namespace korvel::python {

namespace {

using korvel::emu::ByteFault;
using korvel::emu::LineByte;
using korvel::emu::RunResult;
using korvel::emu::StopReason;
using korvel::emu::Time;

// The slowest and fastest host line the board may be given.
constexpr std::uint32_t kSlowestBaud = 1200;
constexpr std::uint32_t kFastestBaud = 1'000'000;
// How often a run looks for a signal such as Ctrl-C, in board time.
constexpr Time kSignalCheckEvery = korvel::emu::milliseconds(10);
// The shortest check_every of run_until: each check calls into Python.
constexpr double kShortestCheckSeconds = 1.0e-6;

// Checks the texts and the baud rate before a board exists, so a wrong argument is a ValueError
// and no image is loaded. Both limits are allowed values: 1200 and 1000000 pass, 1199 does not.
korvel::emu::BoardOptions board_options(const std::string& timing, bool idle_skip, bool crystal,
                                        std::uint32_t host_baud, const std::string& unmodelled) {
  korvel::emu::BoardOptions options;
  const auto mode = korvel::emu::unmodelled_from_string(unmodelled);
  if (!mode) {
    throw py::value_error("unmodelled must be 'stop' or 'log', not '" + unmodelled + "'");
  }
  options.unmodelled = *mode;
  const auto t = korvel::emu::timing_from_string(timing);
  if (!t) {
    throw py::value_error("timing must be 'instructions' or 'cycles', not '" + timing + "'");
  }
  if (host_baud < kSlowestBaud || host_baud > kFastestBaud) {
    throw py::value_error("host_baud must be from " + std::to_string(kSlowestBaud) + " to " +
                          std::to_string(kFastestBaud) + ", not " + std::to_string(host_baud));
  }
  options.timing = *t;
  options.idle_skip = idle_skip;
  options.hse_present = crystal;
  options.host_baud = host_baud;
  return options;
}

// A std::runtime_error from loading becomes a ValueError with the same message; exceptions of
// other types pass through unchanged.
std::unique_ptr<EmulatedBoard> load_board(const std::string& image, const korvel::emu::BoardOptions& options) {
  try {
    return std::make_unique<EmulatedBoard>(image, options);
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
}

// The byte indexes of one kind of fault, each inside the data.
void mark_faults(std::vector<LineByte>& bytes, const std::vector<std::int64_t>& indexes, ByteFault fault,
                 const char* argument) {
  for (const std::int64_t i : indexes) {
    // The sign is tested before the cast, which would turn -1 into a huge number. Indexes do not
    // count from the end as in Python: with 3 bytes, only 0 to 2 are valid.
    if (i < 0 || static_cast<std::uint64_t>(i) >= bytes.size()) {
      throw py::value_error(std::string(argument) + " holds " + std::to_string(i) + ", not an index of the " +
                            std::to_string(bytes.size()) + " bytes sent");
    }
    // A byte carries one fault and a later mark replaces an earlier one. Since send() marks noise
    // first, an index in both lists ends up as a framing fault.
    bytes[static_cast<std::size_t>(i)].fault = fault;
  }
}

// "halted in Error_Handler", "locked up (in HardFault_Handler)"; empty
// while the firmware runs.
std::string describe_halt(const korvel::emu::HaltInfo& halt) {
  if (halt.kind == korvel::emu::HaltKind::None) {
    return "";
  }
  std::string text(korvel::emu::to_string(halt.kind));
  // Leaves the function out when the text already ends with it, so "halted in Error_Handler" does
  // not name it twice.
  if (!halt.function.empty() && !text.ends_with(halt.function)) {
    text += " (in " + halt.function + ")";
  }
  return text;
}

// A symbol's value as an unsigned little-endian number, for the widths a
// number has.
bool numeric_width(std::uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The object behind EmulatedBoard. Arguments are converted with the GIL held; whatever advances
// the board then goes through run(), which releases the GIL, and Python code gets back in through
// call_back(). Both change state_ and error_ only while they hold the GIL, which thus serves as
// the lock for these fields. A new method must call require_idle or require_quiescent before it
// touches board_, or go through run().
class PyBoard {
 public:
  PyBoard(const std::string& image, const std::string& timing, bool idle_skip, bool crystal,
          std::uint32_t host_baud, const std::string& unmodelled)
      : board_(load_board(image, board_options(timing, idle_skip, crystal, host_baud, unmodelled))) {
    // check_signals returns false or throws, so the poll ends a run only when a signal handler
    // raised.
    board_->set_poll([this] { return call_back([] { return check_signals(); }); }, kSignalCheckEvery);
  }
  // The poll holds this object's address, so the object must stay where it was built; deleting the
  // copies also rules out moves.
  PyBoard(const PyBoard&) = delete;
  PyBoard& operator=(const PyBoard&) = delete;

  double now() const {
    require_quiescent("time");
    return board_seconds(board_->now());
  }

  void run_for(double seconds) {
    const Time duration = board_ticks(seconds, "seconds");
    run("run_for", [&] { return board_->run_for(duration); });
  }

  py::bytes wait_output(double timeout) {
    // Checked here as well as in run(), because the deadline is computed from the board's clock
    // before run() looks at the state.
    require_idle("expect");
    const Time deadline = board_->now() + board_ticks(timeout, "timeout");
    run("expect", [&] { return board_->run_until_output(deadline); });
    return take_output();
  }

  bool run_until(const py::object& condition, double timeout, double check_every) {
    if (!PyCallable_Check(condition.ptr())) {
      throw py::type_error("run_until needs a callable or a pattern, not " +
                           std::string(Py_TYPE(condition.ptr())->tp_name));
    }
    const Time duration = board_ticks(timeout, "timeout");
    // NaN is not less than the limit and gets past this test; board_ticks below refuses it.
    if (check_every < kShortestCheckSeconds) {
      throw py::value_error("check_every must be at least 1e-06 s");
    }
    const Time every = board_ticks(check_every, "check_every");
    bool met = false;
    // By reference: the condition's object is neither copied nor released
    // without the GIL.
    const std::function<bool()> check = [this, &condition, &met] {
      return call_back([&condition, &met] {
        const py::object result = condition();
        // The condition may return any object, judged by Python's truth rules. A negative result
        // means that the test itself raised, and error_already_set carries that exception to
        // call_back().
        const int truth = PyObject_IsTrue(result.ptr());
        if (truth < 0) {
          throw py::error_already_set();
        }
        met = truth == 1;
        return met;
      });
    };
    const RunResult r = run("run_until", [&] { return board_->run_until(check, duration, every); });
    // False means that the condition was not met in time; what the condition raised has already
    // left through run().
    return r.reason == StopReason::Condition && met;
  }

  void hold(double seconds) {
    const Time duration = board_ticks(seconds, "seconds");
    run("hold", [&] {
      board_->hold(duration);
      // hold yields no result of its own, so this one stands in for a run that reached its time.
      // With it run() looks no further than a callback's exception.
      return RunResult{StopReason::TimeReached, board_->now(), 0};
    });
  }

  void send(const py::handle& data, const std::vector<std::int64_t>& noise, const std::vector<std::int64_t>& framing,
            double gap) {
    // The data, the gap and the fault indexes are all checked before the board may run, so a
    // refused argument costs no board time.
    require_idle("send");
    const std::string text = byte_string(data, "data");
    const Time gap_ticks = board_ticks(gap, "gap");
    std::vector<LineByte> bytes;
    bytes.reserve(text.size());
    for (const char c : text) {
      bytes.push_back(LineByte{.value = static_cast<std::uint8_t>(c), .gap_before = gap_ticks});
    }
    mark_faults(bytes, noise, ByteFault::Noise, "noise");
    mark_faults(bytes, framing, ByteFault::Framing, "framing");
    if (!board_->receiver_armed()) {
      // Filled in through the reference by arm_receiver and returned to run(), so a fault or halt
      // while waiting raises there. The second receiver_armed test is for a wait that ended
      // without either.
      RunResult r;
      run("send", [&] {
        board_->arm_receiver(r);
        return r;
      });
      if (!board_->receiver_armed()) {
        throw BoardError("send: the firmware has not armed USART1's receiver within 2 s of board time" +
                         halt_suffix());
      }
    }
    board_->send(std::span<const LineByte>(bytes));
  }

  void set_fault_rates(double noise, double framing, std::uint64_t seed) {
    require_idle("set_fault_rates");
    for (const auto& [rate, name] : {std::pair{noise, "noise"}, std::pair{framing, "framing"}}) {
      // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
      if (!(rate >= 0.0 && rate <= 1.0)) {
        throw py::value_error(std::string(name) + " must be a chance per byte from 0 to 1");
      }
    }
    board_->set_fault_rates(noise, framing, seed);
  }

  void set_stuck_transmitter(bool stuck) {
    require_idle("set_stuck_transmitter");
    board_->set_stuck_transmitter(stuck);
  }

  py::bytes take_output() {
    require_quiescent("take_output");
    return py::bytes(board_->take_output());
  }

  bool led() const {
    require_quiescent("led");
    return board_->led();
  }

  std::vector<std::pair<double, bool>> led_history() const {
    require_quiescent("led_history");
    std::vector<std::pair<double, bool>> changes;
    changes.reserve(board_->led_history().size());
    for (const auto& level : board_->led_history()) {
      changes.emplace_back(board_seconds(level.time), level.high);
    }
    return changes;
  }

  py::dict counters() const {
    require_quiescent("counters");
    py::dict words;
    for (const auto& [name, value] : board_->read_link_words()) {
      words[py::str(name.data(), name.size())] = value;
    }
    return words;
  }

  // One dict per register: address, width, reads, writes, first_pc, last_written.
  py::list unmodelled_accesses() const {
    require_quiescent("unmodelled accesses");
    py::list out;
    for (const auto& a : board_->unmodelled_accesses()) {
      py::dict entry;
      entry["address"] = a.address;
      entry["width"] = a.width;
      entry["reads"] = a.reads;
      entry["writes"] = a.writes;
      entry["first_pc"] = a.first_pc;
      entry["last_written"] = a.last_written;
      out.append(entry);
    }
    return out;
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> symbol(const std::string& name) const {
    require_quiescent("symbol");
    const auto s = board_->symbol(name);
    if (!s) {
      return std::nullopt;
    }
    return std::pair{s->address, s->size};
  }

  py::object read_symbol(const std::string& name, bool as_bytes) const {
    require_quiescent("read_symbol");
    const korvel::emu::Symbol s = known_symbol(name);
    const std::vector<std::uint8_t> bytes = board_->read_symbol(s);
    // A symbol of another width, such as an array of 12 bytes, comes back as bytes even when
    // as_bytes is false.
    if (as_bytes || !numeric_width(s.size)) {
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::uint64_t value = 0;
    // Goes from the last byte to the first, since the lowest byte is stored first: 34 12 gives
    // 0x12, then 0x1234.
    for (std::size_t i = bytes.size(); i-- > 0;) {
      value = (value << 8U) | bytes[i];
    }
    return py::int_(value);
  }

  void write_symbol(const std::string& name, const py::handle& value) {
    require_idle("write_symbol");
    const korvel::emu::Symbol s = known_symbol(name);
    std::vector<std::uint8_t> bytes;
    // Python's bool is a kind of int, so True is written as the number 1.
    if (PyLong_Check(value.ptr())) {
      if (!numeric_width(s.size)) {
        throw py::value_error("symbol '" + name + "' has " + std::to_string(s.size) +
                              " bytes: write it as bytes of that length");
      }
      // A negative number or one above 64 bits sets a Python error. The value returned then equals
      // the valid 2^64 - 1, so only PyErr_Occurred tells them apart.
      const std::uint64_t v = PyLong_AsUnsignedLongLong(value.ptr());
      const bool unreadable = PyErr_Occurred() != nullptr;
      PyErr_Clear();
      const unsigned bits = 8U * s.size;
      // Shifting a 64-bit value by 64 is undefined, hence the width test first. For a one-byte
      // symbol 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and is refused.
      if (unreadable || (bits < 64U && (v >> bits) != 0U)) {
        throw py::value_error("symbol '" + name + "' holds " + std::to_string(bits) + "-bit unsigned numbers, not " +
                              py::repr(value).cast<std::string>());
      }
      for (unsigned i = 0; i < s.size; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(v >> (8U * i)));
      }
    } else {
      const std::string raw = byte_string(value, "value");
      bytes.assign(raw.begin(), raw.end());
    }
    try {
      board_->write_symbol(s, bytes);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
  }

  void reset() {
    require_idle("reset");
    board_->reset();
  }

  std::optional<std::string> halted() const {
    require_quiescent("halted");
    std::string halt = describe_halt(board_->board().halt());
    if (halt.empty()) {
      return std::nullopt;
    }
    return halt;
  }

  bool host_idle() const {
    require_quiescent("host_idle");
    return board_->host_idle();
  }

 private:
  // Idle: no run in progress. Running: a run has the board and the GIL is released. InCallback:
  // the run waits while Python code executes, so the board may be read but not run or changed.
  enum class State { Idle, Running, InCallback };

  static bool check_signals() {
    // Runs the handlers of pending signals and is nonzero when one raised. Python does this only
    // in its main thread, so a run started from another thread finds nothing here.
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
    return false;
  }

  // Runs `body` with the GIL released; raises what a callback raised, and
  // BoardError for a run that ended in a fault or a halt.
  template <typename Body>
  RunResult run(const char* what, Body&& body) {
    require_idle(what);
    state_ = State::Running;
    error_ = nullptr;
    RunResult r;
    try {
      // Lives only inside the try block, so the GIL is held again, even after an exception, before
      // state_ changes or anything is raised into Python.
      py::gil_scoped_release release;
      r = body();
    } catch (...) {
      state_ = State::Idle;
      throw;
    }
    state_ = State::Idle;
    // The callback's exception comes before the stop reason, because it is what ended the run. The
    // exchange empties error_, so the board does not keep the exception and the Python objects it
    // refers to alive.
    if (error_) {
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
    if (r.reason == StopReason::BusError || r.reason == StopReason::CpuError) {
      const auto& fault = board_->board().fault();
      throw BoardError(std::string(what) + ": the board stopped: " + (fault ? fault->message : "a fault"));
    }
    if (r.reason == StopReason::Halted) {
      throw BoardError(std::string(what) + ": the core has stopped for good" + halt_suffix());
    }
    return r;
  }

  // Python code inside a run: with the GIL, its exception kept for run()
  // and the run asked to stop.
  bool call_back(const std::function<bool()>& body) {
    // Taken first and so released last: the state changes and the storing of the exception all
    // happen under the GIL.
    py::gil_scoped_acquire gil;
    state_ = State::InCallback;
    // Stays true when the body throws, which asks the run to stop. The exception is stored instead
    // of passing through the emulator's run loop.
    bool stop = true;
    try {
      stop = body();
    } catch (...) {
      error_ = std::current_exception();
    }
    // Set before the GIL is given up, so a thread that gets it next already finds the board busy.
    state_ = State::Running;
    return stop;
  }

  void require_idle(const char* what) const {
    // A condition that started another run would enter the run loop a second time from within. It
    // gets its own message, as no other thread is involved.
    if (state_ == State::InCallback) {
      throw std::runtime_error(std::string(what) + ": not allowed inside a run_until condition");
    }
    require_quiescent(what);
  }

  // Not while a run goes on in another thread.
  void require_quiescent(const char* what) const {
    if (state_ == State::Running) {
      throw std::runtime_error(std::string(what) + ": the board is running in another thread");
    }
  }

  korvel::emu::Symbol known_symbol(const std::string& name) const {
    auto s = board_->symbol(name);
    if (!s) {
      throw py::value_error("no symbol named '" + name + "' in the image");
    }
    return *s;
  }

  // "; the firmware has halted in ...", or nothing.
  std::string halt_suffix() const {
    // Empty when no halt is recorded, so callers can append the result to any message.
    const std::string halt = describe_halt(board_->board().halt());
    return halt.empty() ? "" : "; the firmware has " + halt;
  }

  std::unique_ptr<EmulatedBoard> board_;
  State state_ = State::Idle;
  std::exception_ptr error_;
};

}  // namespace

// The methods carry no call guard that releases the GIL: run() does so itself, once the arguments
// have been checked through the Python API. A guard here would make those checks run without it.
void bind_board(py::module_& m) {
  py::class_<PyBoard>(m, "EmulatedBoard", "The emulated board; korvel.Board is its Python face.")
      .def(py::init<const std::string&, const std::string&, bool, bool, std::uint32_t, const std::string&>(),
           py::arg("image"), py::arg("timing") = "instructions", py::arg("idle_skip") = true, py::arg("crystal") = true,
           py::arg("host_baud") = 115200, py::arg("unmodelled") = "stop")
      .def("now", &PyBoard::now, "Board time in seconds.")
      .def("run_for", &PyBoard::run_for, py::arg("seconds"))
      .def("wait_output", &PyBoard::wait_output, py::arg("timeout"),
           "Runs until the board transmits a byte not yet taken, at most `timeout` board seconds; the bytes.")
      .def("run_until", &PyBoard::run_until, py::arg("condition"), py::arg("timeout"), py::arg("check_every"))
      .def("hold", &PyBoard::hold, py::arg("seconds"))
      .def("send", &PyBoard::send, py::arg("data"), py::arg("noise") = std::vector<std::int64_t>{},
           py::arg("framing") = std::vector<std::int64_t>{}, py::arg("gap") = 0.0)
      .def("set_fault_rates", &PyBoard::set_fault_rates, py::arg("noise"), py::arg("framing"), py::arg("seed"))
      .def("set_stuck_transmitter", &PyBoard::set_stuck_transmitter, py::arg("stuck"))
      .def("take_output", &PyBoard::take_output)
      .def("led", &PyBoard::led)
      .def("led_history", &PyBoard::led_history)
      .def("counters", &PyBoard::counters)
      .def("unmodelled_accesses", &PyBoard::unmodelled_accesses)
      .def("symbol", &PyBoard::symbol, py::arg("name"))
      .def("read_symbol", &PyBoard::read_symbol, py::arg("name"), py::arg("as_bytes") = false)
      .def("write_symbol", &PyBoard::write_symbol, py::arg("name"), py::arg("value"))
      .def("reset", &PyBoard::reset)
      .def("halted", &PyBoard::halted)
      .def("host_idle", &PyBoard::host_idle);
}

}  // namespace korvel::python
