// The emulated board as the Python package drives it: a korvel::emu::Board
// with the image loaded, whose transmitted bytes are taken out after every
// run (so that its histories stay empty and a long session's memory flat),
// whose LED changes are kept up to a limit, and whose host bytes wait until
// the firmware has armed its receiver, as korvel-emu makes them wait.
// Nothing here knows Python; the GIL and the argument checks are in
// board_binding.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault_plan.hpp"
#include "korvel/emu/board.hpp"
#include "link_words.hpp"

namespace korvel::python {

using korvel::emu::Time;

class EmulatedBoard {
 public:
  // The most recent LED changes kept by led_history().
  static constexpr std::size_t kLedHistoryLimit = 4096;
  // Board time that arm_receiver() waits at most after a reset.
  static constexpr Time kArmingTimeout = korvel::emu::seconds(2);

  // Loads `image` into a board built with `options`; throws
  // std::runtime_error (the loader's message) when it cannot.
  EmulatedBoard(const std::filesystem::path& image, const korvel::emu::BoardOptions& options);

  Time now() const { return board_.now(); }

  // --- running: each returns the board's RunResult ----------------------
  korvel::emu::RunResult run_for(Time duration);
  // Until the board has transmitted a byte not yet taken by take_output(),
  // or board time `deadline` (at once when it has passed or such a byte is
  // waiting already).
  korvel::emu::RunResult run_until_output(Time deadline);
  korvel::emu::RunResult run_until(const std::function<bool()>& condition, Time timeout, Time check_every);
  // The core stands still for `duration` while the line and the
  // peripherals go on (a debugger's halt).
  void hold(Time duration);
  // Runs until the board receives what the host sends (Board::receiving():
  // USART1's receiver listens on the line), at most kArmingTimeout; true
  // when it does. Remembered until reset.
  bool arm_receiver(korvel::emu::RunResult& result);
  bool receiver_armed() const { return receiver_armed_; }
  // `every` of board time during runs; see Board::set_poll.
  void set_poll(std::function<bool()> poll, Time every) { board_.set_poll(std::move(poll), every); }

  // --- the host side of the line ----------------------------------------
  // Queues the bytes; a byte without a fault of its own gets the one the
  // fault rates draw for it, if any.
  void send(std::span<const korvel::emu::LineByte> bytes);
  // Faults drawn at these rates (0 to 1 per host byte) from a generator
  // seeded with `seed`, on the bytes sent from now on; both 0 turns it off.
  void set_fault_rates(double noise_rate, double framing_rate, std::uint64_t seed);
  void set_stuck_transmitter(bool stuck) { board_.set_stuck_transmitter(stuck); }
  bool host_idle() const { return board_.host_idle(); }

  // The bytes transmitted since the last call.
  std::string take_output();

  // --- observation ---------------------------------------------------------
  bool led() const { return board_.led(); }
  // The LED changes since the last reset, the most recent kLedHistoryLimit.
  const std::deque<korvel::emu::Level>& led_history() const { return led_history_; }
  // Every link word with its value, in the order of link_counters.def.
  std::vector<std::pair<std::string_view, std::uint32_t>> read_link_words() const;
  std::optional<korvel::emu::Symbol> symbol(std::string_view name) const { return board_.symbol(name); }
  // The accesses to peripheral addresses without a model, under
  // BoardOptions::unmodelled = Log (see Board::unmodelled_accesses).
  std::vector<korvel::emu::UnmodelledAccess> unmodelled_accesses() const { return board_.unmodelled_accesses(); }
  std::vector<std::uint8_t> read_symbol(const korvel::emu::Symbol& symbol) const;
  // `bytes` must be as long as the symbol's object.
  void write_symbol(const korvel::emu::Symbol& symbol, std::span<const std::uint8_t> bytes);
  const korvel::emu::Board& board() const { return board_; }

  // Power-on reset: the board's own, and the output not yet taken, the LED
  // history and the receiver's arming forgotten. The fault rates go on.
  void reset();

 private:
  // Moves what the board transmitted into output_ and clears its histories.
  void collect();

  korvel::emu::Board board_;
  std::string output_;
  std::deque<korvel::emu::Level> led_history_;
  std::optional<korvel::emu_cli::FaultPlan> fault_plan_;
  bool receiver_armed_ = false;
};

}  // namespace korvel::python
