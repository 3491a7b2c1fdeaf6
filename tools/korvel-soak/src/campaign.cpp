/*
 * Plays a random but repeatable fault campaign against an emulated board. A round may reset the
 * board or block its transmitter, sends faulty traffic, holds the core at chosen moments, waits
 * for the link to settle and then sends a probe that must be acknowledged. The random choices come
 * from one generator, so adding, dropping or reordering a draw changes what a seed produces.
 * run_checked() judges the outcome of board runs and keeps the first reason for a stop, which ends
 * the round and then the campaign. The ledger is attached to the same board, and its totals are
 * collected at the end.
 */
#include "campaign.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>

#include "korvel/emu/peripherals/serial_line.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::soak {

namespace {

using emu::ByteFault;
using emu::LineByte;
using emu::Time;

// The step in which settle() runs the board; a transmit line silent for one whole step counts as
// quiet.
constexpr Time kQuiet = emu::milliseconds(3);
constexpr Time kSettleLimit = emu::milliseconds(400);
constexpr Time kBlockedAckTime = emu::milliseconds(110);  // longer than the acknowledgement's time-out
constexpr std::size_t kStuckTrafficBytes = 300;           // more than the ring holds

// Text with CR, LF and other controls shown as \r, \n and \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xE9 could turn negative and index
    // outside kHex. A byte 0x1B comes out as \x1B. A backslash is passed through as it is, so the
    // text is for reading and not for decoding again.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20U || u > 0x7EU) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[u >> 4U];
      out += kHex[u & 0xFU];
    } else {
      out += c;
    }
  }
  return out;
}

class Campaign {
 public:
  Campaign(const std::filesystem::path& image, const CampaignOptions& options) : rng_(options.seed) {
    report_.image = image.filename().string();
    report_.seed = options.seed;
    report_.rounds_planned = options.rounds;
    board_.load_elf(image);
    // Made after the image is loaded, because the ledger looks up the image's symbols on the
    // board.
    ledger_ = std::make_unique<Ledger>(board_);
    rounds_ = options.rounds;
    stop_requested_ = options.stop_requested;
  }

  CampaignReport run() {
    const auto wall_start = std::chrono::steady_clock::now();
    // Waits for the firmware to enable its receive interrupt, so that the first round does not
    // meet a board still starting up. Later rounds may do so on purpose, after a reset.
    if (run_checked(board_.run_until([this] { return (board_.usart1().cr1() & korvel::emu::Usart::kCr1Rxneie) != 0U; },
                                     emu::milliseconds(50)))) {
      for (std::uint64_t r = 0;
           r < rounds_ && !report_.stopped && report_.probes - report_.probes_answered < kMaxUnansweredProbes; ++r) {
        // Asked between rounds only, so that an interrupted campaign ends with a whole round, its
        // probe included.
        if (stop_requested_ && stop_requested_()) {
          report_.interrupted = true;
          break;
        }
        round(r);
        report_.rounds += 1U;
      }
    }
    // Adds the time since the last reset; round() adds the stretch before each reset in the same
    // way.
    board_seconds_ += emu::to_seconds(board_.now());
    ledger_->close();
    report_.ledger = ledger_->totals();
    for (const std::string& p : ledger_->problems()) report_.problems.push_back(p);
    report_.board_seconds = board_seconds_;
    report_.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Moves the report out, so a Campaign can be run only once.
    return std::move(report_);
  }

 private:
  // --- random choices ----------------------------------------------------
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Both ends are included.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  std::string payload() {
    static constexpr char kDigits[] = "0123456789ABCDEFabcdef";
    const double pick = uniform(0.0, 1.0);
    // Mostly short payloads: 70 % have up to 4 byte pairs of digits, 25 % have 5 to 16 and 5 %
    // have 17 to 32, which is 64 digits at the longest.
    const std::uint64_t pairs = pick < 0.7 ? between(0, 4) : pick < 0.95 ? between(5, 16) : between(17, 32);
    std::string s;
    // sizeof counts the closing NUL: 23 - 2 = 21 is the index of the last of the 22 digits.
    for (std::uint64_t i = 0; i < 2U * pairs; ++i) s.push_back(kDigits[between(0, sizeof(kDigits) - 2U)]);
    return s;
  }
  std::string terminator() {
    const double pick = uniform(0.0, 1.0);
    return pick < 0.6 ? "\r\n" : pick < 0.8 ? "\r" : "\n";
  }
  // A line the board must reject or cut: bytes outside the printable
  // range, or more than 95 characters.
  std::string bad_line() {
    std::string s;
    if (chance(0.5)) {
      const std::uint64_t n = between(1, 20);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(between(0, 255));
        // A CR or LF in the middle would split the text into two lines, so it is replaced by
        // another unprintable byte.
        if (b == '\r' || b == '\n') b = 0x7FU;
        s.push_back(static_cast<char>(b));
      }
    } else {
      // around the longest line the board takes (95 characters) and beyond
      s.assign(chance(0.5) ? between(94, 97) : between(98, 130), 'x');
    }
    return s + terminator();
  }

  // The gap goes before the first byte only; the rest of the text follows back to back.
  void append(std::vector<LineByte>& out, const std::string& text, Time gap) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      out.push_back(LineByte{static_cast<std::uint8_t>(text[i]), ByteFault::None, i == 0 ? gap : 0});
    }
  }

  ByteFault fault_kind() { return chance(0.5) ? ByteFault::Framing : ByteFault::Noise; }

  // A byte takes one fault at most, and the first one stays. When a burst crosses a byte that is
  // already faulty, nothing changes and nothing is counted, so the counters match the faults
  // really on the line.
  void put_fault(LineByte& b, ByteFault kind) {
    if (b.fault != ByteFault::None) return;
    b.fault = kind;
    (kind == ByteFault::Framing ? report_.faults.framing : report_.faults.noise) += 1U;
    if (b.value == '\r' || b.value == '\n') report_.faults.on_terminators += 1U;
  }

  // Frames (and now and then a bad line) with gaps, then faults on them.
  std::vector<LineByte> traffic(std::size_t min_bytes, bool clean) {
    std::vector<LineByte> bytes;
    const std::uint64_t lines = between(5, 40);
    // Goes on past the drawn number of lines until min_bytes is reached, which is how a stuck
    // round gets enough traffic to overflow the ring.
    for (std::uint64_t i = 0; i < lines || bytes.size() < min_bytes; ++i) {
      const Time gap = chance(0.5) ? 0 : board_.bit_time() * between(1, 30);
      if (chance(0.05)) {
        append(bytes, bad_line(), gap);
      } else {
        const std::string body = protocol::request(sequence_++, payload());
        append(bytes, body + terminator(), gap);
        report_.frames += 1U;
      }
    }
    // Leaves out the line faults only; bad lines may still be among the traffic.
    if (clean) return bytes;
    if (chance(0.7)) {
      // One rate for the whole round, from 0.05 % to 3 % of the bytes, so rounds differ from
      // nearly undisturbed to heavily disturbed.
      const double rate = uniform(0.0005, 0.03);
      for (LineByte& b : bytes) {
        if (chance(rate)) put_fault(b, fault_kind());
      }
    }
    if (chance(0.3)) {
      const std::size_t at = between(0, bytes.size() - 1U);
      const std::size_t length = between(2, 8);
      const ByteFault kind = fault_kind();
      // The burst is cut at the end of the traffic: starting on the last byte, it covers just that
      // one. The traffic is never empty here, as at least five lines were added.
      for (std::size_t i = at; i < std::min(bytes.size(), at + length); ++i) put_fault(bytes[i], kind);
      report_.faults.bursts += 1U;
    }
    if (chance(0.3)) {
      std::vector<std::size_t> terminators;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i].value == '\r' || bytes[i].value == '\n') terminators.push_back(i);
      }
      // The same terminator can be drawn twice; put_fault() then ignores the second draw.
      for (std::uint64_t k = between(1, 2); k > 0U && !terminators.empty(); --k) {
        // One draw after the other (the order of a call's operands is the
        // compiler's), so that a seed makes the same campaign with any.
        const std::size_t at = terminators[between(0, terminators.size() - 1U)];
        put_fault(bytes[at], fault_kind());
      }
    }
    return bytes;
  }

  // --- running -------------------------------------------------------------
  // False when the board stopped for good; the reason goes to the report.
  bool run_checked(const emu::RunResult& r) {
    // Once a reason is recorded it stays, and every later call fails, so callers only need to
    // return.
    if (report_.stopped) return false;
    if (r.reason == emu::StopReason::BusError || r.reason == emu::StopReason::CpuError ||
        r.reason == emu::StopReason::Halted || r.reason == emu::StopReason::Breakpoint) {
      std::string what(emu::to_string(r.reason));
      if (board_.fault()) what += ": " + board_.fault()->message;
      report_.stopped = what;
      return false;
    }
    // A run can end in the ordinary way with the firmware sitting in a halt, so this is asked
    // separately.
    const emu::HaltInfo h = board_.halt();
    if (h.kind != emu::HaltKind::None) {
      report_.stopped = std::string(emu::to_string(h.kind)) + " (PC in " + h.function + ")";
      return false;
    }
    return true;
  }

  void hold(Time duration) {
    // The ledger is told before and after, because bytes keep arriving while the core executes
    // nothing.
    ledger_->holding(true);
    board_.hold(duration);
    ledger_->holding(false);
    report_.faults.holds += 1U;
  }

  // Reads the firmware's own variables by name: no recovery may be waiting, and the loss epoch
  // last seen must have caught up with the current one. Renaming these symbols in the firmware
  // breaks this check.
  bool settled() const {
    return board_.host_idle() && board_.read_u32("recovery_pending") == 0U &&
           board_.read_u32("seen_loss_epoch") == board_.read_u32("loss_epoch");
  }

  // Runs until the host has sent everything and then the board has been
  // quiet on its TX line for a while, with nothing pending.
  bool settle() {
    const Time deadline = board_.now() + kSettleLimit;
    for (;;) {
      const std::size_t seen = board_.transmitted().size();
      // Taken before the step. If the host fell idle only during it, the board has not yet had a
      // full quiet step to answer in, so another one is needed.
      const bool host_was_idle = board_.host_idle();
      if (!run_checked(board_.run_for(kQuiet))) return false;
      if (host_was_idle && settled() && board_.transmitted().size() == seen) return true;
      // Looked at after the test for success, so a link that settles in the last step still counts
      // as settled.
      if (board_.now() > deadline) {
        report_.stopped = "the link did not settle within " +
                          std::to_string(kSettleLimit / emu::milliseconds(1)) + " ms in round " +
                          std::to_string(report_.rounds);
        return false;
      }
    }
  }

  void round(std::uint64_t index) {
    // Never in the first round, which already follows a start-up. A round with a reset does not
    // wait for reception to be enabled, so its traffic meets the firmware while it starts.
    const bool start_up = index > 0U && chance(0.08);
    const bool stuck = !start_up && chance(0.08);
    const std::uint64_t holds = chance(0.5) ? 0U : between(1, 3);
    if (start_up) {
      // The order matters: the ledger is closed and the board time saved while the old run still
      // exists, and the ledger starts again only after the reset.
      ledger_->close();
      board_seconds_ += emu::to_seconds(board_.now());
      board_.reset();
      ledger_->restart();
      report_.faults.start_ups += 1U;
    }
    if (stuck) {
      board_.set_stuck_transmitter(true);
      report_.faults.stuck_transmitter += 1U;
    }
    // Line faults would mostly switch reception off under a stuck
    // transmitter; without them the ring overflows.
    const std::vector<LineByte> bytes = traffic(stuck ? kStuckTrafficBytes : 0U, stuck && chance(0.7));
    const Time begin = board_.now();
    board_.send(bytes);
    const Time span = board_.host().busy_until() - begin;

    std::vector<Time> offsets;
    // Drawn within the time the traffic takes on the line, then sorted, since the board can only
    // run forwards.
    for (std::uint64_t i = 0; i < holds; ++i) offsets.push_back(between(0, span));
    std::sort(offsets.begin(), offsets.end());
    for (const Time offset : offsets) {
      if (chance(0.4)) {
        // while an acknowledgement is on the wire (TC clear)
        const Time limit = begin + span > board_.now() ? begin + span - board_.now() : emu::microseconds(100);
        // The wait ends with the traffic, or after 100 microseconds if the traffic is already
        // over.
        const emu::RunResult r =
            board_.run_until([this] { return (board_.usart1().isr() & emu::Usart::kTc) == 0U; }, limit,
                             emu::microseconds(20));
        if (!run_checked(r)) return;
        // The hold below happens either way, but it counts as one during an acknowledgement only
        // if the transmitter was really seen busy.
        if (r.reason == emu::StopReason::Condition) report_.faults.holds_in_ack += 1U;
      } else if (begin + offset > board_.now()) {
        // A moment already passed, because an earlier hold or wait ran beyond it, is not waited
        // for: the hold then follows at once.
        if (!run_checked(board_.run_until_time(begin + offset))) return;
      }
      const double pick = uniform(0.0, 1.0);
      hold(pick < 0.5 ? emu::microseconds(between(20, 300)) : emu::microseconds(between(300, 3000)));
    }
    if (stuck) {
      // Counted from the later of now and the end of the traffic, since the holds may have run
      // past it. The firmware thus meets its acknowledgement time-out before the transmitter is
      // freed.
      if (!run_checked(board_.run_until_time(std::max(board_.now(), begin + span) + kBlockedAckTime))) return;
      // Freed before settle(), because the probe needs a working transmitter to be answered.
      board_.set_stuck_transmitter(false);
    }
    if (!settle()) return;
    probe(index);
    // Cleared after the probe has been judged, so that the next round starts with empty records
    // and they do not grow with the number of rounds.
    board_.clear_transmitted();
    board_.host().clear_history();
  }

  // A clean frame after a terminator must be acknowledged.
  void probe(std::uint64_t index) {
    const std::uint32_t sequence = sequence_++;
    const std::string request = protocol::request(sequence, payload());
    const std::string expected = protocol::expected_reply(request).value_or("");
    // The leading CR LF ends a line that the traffic may have left open, for instance after a
    // damaged terminator, so the probe is read from its start.
    board_.send("\r\n" + request + "\r\n");
    report_.frames += 1U;
    report_.probes += 1U;
    if (!settle()) return;
    const std::string text = board_.transmitted_text();
    // The text still holds the answers to the round's traffic, so the probe's answer is looked for
    // at the very end.
    if (text.ends_with(expected)) {
      report_.probes_answered += 1U;
    } else {
      const std::string tail = text.size() > 40U ? text.substr(text.size() - 40U) : text;
      report_.problems.push_back("round " + std::to_string(index) + ": the probe " + request +
                                 " got no acknowledgement; the board's last bytes: " + printable(tail));
    }
  }

  // Declared before ledger_, which is built on it, so the ledger is destroyed first.
  emu::Board board_;
  std::unique_ptr<Ledger> ledger_;
  std::mt19937_64 rng_;
  CampaignReport report_;
  std::uint64_t rounds_ = 0;
  std::function<bool()> stop_requested_;
  // Shared by traffic and probes and not set back by a reset, so a probe's number differs from
  // those of the frames just before it.
  std::uint32_t sequence_ = 1;
  double board_seconds_ = 0.0;
};

}  // namespace

// Builds a ledger only to see whether its symbols are found, then drops it. Loading is outside the
// try block, so errors from load_elf() pass through unchanged.
void check_image(const std::filesystem::path& image) {
  emu::Board board;
  board.load_elf(image);
  try {
    const Ledger ledger(board);
  } catch (const std::out_of_range& e) {
    throw std::runtime_error(image.string() + ": " + e.what() +
                             ": the ledger follows korvel's receive ring and link words by their symbols (rx_ring, "
                             "rx_head, rx_tail, ...), so korvel-soak runs korvel images only");
  }
}

// A new Campaign, with its own board and generator, for each call, so nothing carries over from
// one campaign to the next.
CampaignReport run_campaign(const std::filesystem::path& image, const CampaignOptions& options) {
  Campaign campaign(image, options);
  return campaign.run();
}

}  // namespace korvel::soak
