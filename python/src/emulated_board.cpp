// The emulated board of the Python package: output taken after every run,
// LED changes kept up to a limit, host bytes held until the board receives.
#include "emulated_board.hpp"

#include <set>
#include <stdexcept>

namespace korvel::python {

using korvel::emu::Board;
using korvel::emu::ByteFault;
using korvel::emu::LineByte;
using korvel::emu::RunResult;
using korvel::emu::StopReason;

// The callback captures this, so the object has to stay at its address for as long as the board
// can report LED changes.
EmulatedBoard::EmulatedBoard(const std::filesystem::path& image, const korvel::emu::BoardOptions& options)
    : board_(options) {
  board_.load_elf(image);
  board_.on_led([this](const korvel::emu::Level& change) {
    // At the limit the oldest change goes before the new one is added, so the deque never holds
    // more than 4096.
    if (led_history_.size() == kLedHistoryLimit) {
      led_history_.pop_front();
    }
    led_history_.push_back(change);
  });
}

RunResult EmulatedBoard::run_for(Time duration) {
  const RunResult r = board_.run_for(duration);
  collect();
  return r;
}

RunResult EmulatedBoard::run_until_output(Time deadline) {
  const Time now = board_.now();
  // Bytes already in output_ need their own test, because the predicate below looks only at the
  // board's transmitted bytes. The deadline test keeps deadline - now above zero. In these cases
  // no board time passes and the result is made up from the present time and PC.
  if (!output_.empty() || !board_.transmitted().empty() || deadline <= now) {
    collect();
    return RunResult{StopReason::Condition, now, board_.reg(korvel::emu::CoreReg::PC)};
  }
  const RunResult r = board_.run_until([this] { return !board_.transmitted().empty(); }, deadline - now);
  collect();
  return r;
}

RunResult EmulatedBoard::run_until(const std::function<bool()>& condition, Time timeout, Time check_every) {
  const RunResult r = board_.run_until(condition, timeout, check_every);
  collect();
  return r;
}

void EmulatedBoard::hold(Time duration) {
  board_.hold(duration);
  collect();
}

bool EmulatedBoard::arm_receiver(RunResult& result) {
  auto armed = [this] { return board_.receiving(); };
  if (!receiver_armed_) {
    // Written only when a run is needed; once the receiver is armed, the caller's result stays as
    // it was.
    result = board_.run_until(armed, kArmingTimeout);
    collect();
    // Asks the board itself and not the stop reason. If the run ended without the receiver
    // listening, this stays false and the next call runs again.
    receiver_armed_ = armed();
  }
  return receiver_armed_;
}

void EmulatedBoard::send(std::span<const LineByte> bytes) {
  if (!fault_plan_) {
    board_.send(bytes);
    return;
  }
  std::vector<LineByte> faulty(bytes.begin(), bytes.end());
  for (LineByte& b : faulty) {
    // Drawn even for a byte that brings its own fault, so the plan advances once per byte sent and
    // the later draws don't depend on which bytes were already marked.
    const ByteFault drawn = fault_plan_->next();
    if (b.fault == ByteFault::None) {
      b.fault = drawn;
    }
  }
  board_.send(std::span<const LineByte>(faulty));
}

void EmulatedBoard::set_fault_rates(double noise_rate, double framing_rate, std::uint64_t seed) {
  if (noise_rate == 0.0 && framing_rate == 0.0) {
    fault_plan_.reset();
    return;
  }
  // The plan takes the framing rate before the noise rate, the reverse of this method's
  // parameters. A new call replaces the plan, so drawing starts again from the seed.
  fault_plan_.emplace(std::set<std::uint64_t>{}, std::set<std::uint64_t>{}, framing_rate, noise_rate, seed);
}

std::string EmulatedBoard::take_output() {
  collect();
  return std::exchange(output_, {});
}

std::vector<std::pair<std::string_view, std::uint32_t>> EmulatedBoard::read_link_words() const {
  std::vector<std::pair<std::string_view, std::uint32_t>> words;
  words.reserve(link_words().size());
  for (const LinkWord& w : link_words()) {
    // A one-byte word is read as a byte and widened; a 32-bit read there would mix in the three
    // bytes after it.
    words.emplace_back(w.name, w.one_byte ? board_.read_u8(w.name) : board_.read_u32(w.name));
  }
  return words;
}

std::vector<std::uint8_t> EmulatedBoard::read_symbol(const korvel::emu::Symbol& symbol) const {
  return board_.read_memory(symbol.address, symbol.size);
}

void EmulatedBoard::write_symbol(const korvel::emu::Symbol& symbol, std::span<const std::uint8_t> bytes) {
  // Checked before anything is written: with a 4-byte symbol, 3 bytes would leave it half changed
  // and 5 would spill into whatever follows it.
  if (bytes.size() != symbol.size) {
    throw std::invalid_argument("symbol '" + symbol.name + "' has " + std::to_string(symbol.size) + " bytes, not " +
                                std::to_string(bytes.size()));
  }
  board_.write_memory(symbol.address, bytes);
}

void EmulatedBoard::reset() {
  board_.reset();
  output_.clear();
  // Cleared after the board's reset, so a change reported during that reset is forgotten too.
  led_history_.clear();
  receiver_armed_ = false;
}

void EmulatedBoard::collect() {
  for (const LineByte& b : board_.transmitted()) {
    output_.push_back(static_cast<char>(b.value));
  }
  // Must follow the copy above, or the bytes would be lost. The LED changes outlive it in
  // led_history_, where the constructor's callback put them.
  board_.clear_histories();
}

}  // namespace korvel::python
