// The board, its traffic (back-to-back requests, or fault rounds) and the
// shadow that compares every instruction, run until enough are compared.
#include "image_campaign.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Loads a firmware image, boots it and feeds it random serial traffic drawn from one seeded
// generator until the shadow's instruction count reaches the goal or the board stops. Under Load,
// each slice tops up the host's queue. Under Faults, each round sends a batch, may hold, jam or
// reset the board, waits for the link to settle and then sends one probe. Every run of the board
// passes through run_checked(), whose first stop reason in the report ends the campaign. Whatever
// changes the machine between instructions must be followed by a resync of the shadow.
constexpr Time kBootLimit = milliseconds(50);
// At 115200 baud and ten bits to a byte, 1 ms carries about 11.5 bytes, so the 24 queued bytes
// outlast a slice.
constexpr Time kLoadSlice = milliseconds(1);
constexpr std::size_t kLoadQueuedBytes = 24;  // kept queued ahead of the line, so that it never goes idle
constexpr Time kQuiet = milliseconds(3);
// The message in settle() spells this value out, so the two change together.
constexpr Time kSettleLimit = milliseconds(400);
constexpr Time kLongestStuck = milliseconds(120);  // past the firmware's acknowledgement time-out
constexpr std::size_t kStuckTrafficBytes = 300;    // more than the reception ring holds

class Campaign {
 public:
  // The image must be loaded before the shadow is built, because the shadow copies flash, RAM and
  // core state from the machine in its constructor. That constructor also throws if idle_skip is
  // on.
  explicit Campaign(const ImageCampaignOptions& options)
      : options_(options),
        rng_(options.seed),
        board_(BoardOptions{.hse_present = true,
                            .idle_skip = false,
                            .host_baud = 115200,
                            .timing = options.timing,
                            .history_limit = kUnlimitedHistory}) {  // a segment counts every byte it transmitted
    board_.load_elf(options.image);
    shadow_ = std::make_unique<ImageLockstep>(board_.machine(), options.examples_kept);
    report_.image = options.image.filename().string();
    report_.traffic = options.traffic;
    report_.timing = options.timing;
  }

  // Meant for one call: the report is moved out at the end.
  ImageCampaignReport run() {
    const auto wall_start = std::chrono::steady_clock::now();
    if (boot()) {
      while (!done()) {
        if (options_.traffic == Traffic::Load) {
          load_slice();
        } else {
          round();
        }
      }
    }
    // The segment still open, since power-on or the last reset, is added here. This also happens
    // after a failed boot, so a stopped run still has its figures.
    close_segment();
    report_.lockstep = shadow_->report();
    report_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return std::move(report_);
  }

 private:
  // Asked only between slices or rounds, so a run ends somewhat past the requested count.
  bool done() const { return report_.stopped || shadow_->report().instructions >= options_.instructions; }

  // All randomness comes from rng_, so one more or one fewer draw anywhere changes the rest of the
  // traffic for a given seed.
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Both ends are included, and lo must not exceed hi.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }

  // --- the board ------------------------------------------------------------
  // False when the board stopped for good; the reason goes to the report.
  bool run_checked(const RunResult& r) {
    // The first reason is kept; later results cannot overwrite it.
    if (report_.stopped) {
      return false;
    }
    if (r.reason == StopReason::BusError || r.reason == StopReason::CpuError || r.reason == StopReason::Halted ||
        r.reason == StopReason::Breakpoint) {
      std::string why(to_string(r.reason));
      if (board_.fault()) {
        why += ": " + board_.fault()->message;
      }
      report_.stopped = why;
      return false;
    }
    // A run can end for none of the reasons above and still leave the board halted, so the halt is
    // asked for separately.
    if (const HaltInfo h = board_.halt(); h.kind != HaltKind::None) {
      report_.stopped = std::string(to_string(h.kind)) + " (PC in " + h.function + ")";
      return false;
    }
    return true;
  }

  bool boot() {
    // The firmware counts as booted once it enables the receive interrupt of USART1, since from
    // then on it can take traffic.
    return run_checked(board_.run_until([this] { return (board_.usart1().cr1() & Usart::kCr1Rxneie) != 0U; },
                                        kBootLimit));
  }

  // The figures of the board since its last reset go to the report.
  void close_segment() {
    // These are sums over segments, so this must run before a reset, and once per segment.
    report_.board_seconds += to_seconds(board_.now());
    report_.handler_instructions += board_.counts().handler_total();
    report_.bytes_transmitted += board_.transmitted().size();
    board_.clear_histories();
  }

  void hold(Time duration) {
    board_.hold(duration);
    // The machine moved on without completing an instruction, so the shadow must start again from
    // its present state. The report therefore counts each hold among the other resyncs too.
    shadow_->resync();
    ++report_.holds;
  }

  // Whether the host has sent everything and the firmware has nothing left
  // to recover from (where the image names the words that say so).
  bool settled() const {
    if (!board_.host_idle()) {
      return false;
    }
    const auto word = [&](std::string_view name) -> std::optional<std::uint32_t> {
      if (!board_.symbol(name)) {
        return std::nullopt;
      }
      return board_.read_u32(name);
    };
    // An image without recovery_pending counts as having nothing pending. If both epoch words are
    // absent, two empty optionals compare equal and the test passes; if just one is absent, it
    // fails.
    return word("recovery_pending").value_or(0U) == 0U && word("seen_loss_epoch") == word("loss_epoch");
  }

  // Runs until the board has been quiet on its TX line for a while after
  // the host went idle.
  bool settle() {
    const Time deadline = board_.now() + kSettleLimit;
    for (;;) {
      const std::size_t seen = board_.transmitted().size();
      const bool was_settled = settled();
      if (!run_checked(board_.run_for(kQuiet))) {
        return false;
      }
      // Settled before and after a 3 ms window in which no byte was transmitted. Checking both
      // ends catches a recovery that starts inside the window, and a success takes at least one
      // full window.
      if (was_settled && settled() && board_.transmitted().size() == seen) {
        return true;
      }
      if (board_.now() > deadline) {
        report_.stopped = "the link did not settle within 400 ms in round " + std::to_string(report_.rounds);
        return false;
      }
    }
  }

  // --- traffic ----------------------------------------------------------------
  std::string payload() {
    static constexpr char kDigits[] = "0123456789ABCDEFabcdef";
    // Four payloads in five are short, 0 to 8 digits; the rest have 10 to 64. The number of digits
    // is always even.
    const std::uint64_t pairs = chance(0.8) ? between(0, 4) : between(5, 32);
    std::string s;
    for (std::uint64_t i = 0; i < 2U * pairs; ++i) {
      // sizeof counts the closing NUL: 22 digits give 23, and 23 - 2 = 21 is the last valid index.
      s.push_back(kDigits[between(0, sizeof(kDigits) - 2U)]);
    }
    return s;
  }

  std::string terminator() {
    // Of the ten equally likely picks, 0 to 5 give CR LF, 6 and 7 a lone CR, 8 and 9 a lone LF.
    const std::uint64_t pick = between(0, 9);
    return pick < 6U ? "\r\n" : pick < 8U ? "\r" : "\n";
  }

  std::string request() {
    ++report_.frames;
    return protocol::request(sequence_++, payload()) + terminator();
  }

  // A line the board must reject or cut: bytes outside the printable range,
  // or more than the longest line it takes.
  std::string bad_line() {
    std::string s;
    if (chance(0.5)) {
      for (std::uint64_t i = between(1, 20); i > 0U; --i) {
        auto b = static_cast<char>(between(0, 255));
        // A CR or LF drawn by chance would end the line early, so it is replaced.
        s.push_back(b == '\r' || b == '\n' ? '\x7F' : b);
      }
    } else {
      // The lengths straddle the limit, from one below it to 35 above.
      s.assign(between(protocol::kMaxLine - 1U, protocol::kMaxLine + 35U), 'x');
    }
    return s + terminator();
  }

  void load_slice() {
    // Both sides are running totals, which works because under Load nothing resets the board or
    // clears its histories before the run ends. With 100 bytes sent, lines are added until at
    // least 124 have been queued.
    while (queued_ < board_.host().sent().size() + kLoadQueuedBytes) {
      const std::string line = request();
      board_.send(line);
      queued_ += line.size();
    }
    (void)run_checked(board_.run_for(kLoadSlice));
  }

  void put_fault(LineByte& b) {
    // A byte carries one fault at most, so overlapping passes neither replace it nor count it
    // twice.
    if (b.fault == ByteFault::None) {
      b.fault = chance(0.5) ? ByteFault::Framing : ByteFault::Noise;
      ++report_.line_faults;
    }
  }

  // Lines with gaps, then faults on some bytes, a burst of them and
  // faults on terminators.
  std::vector<LineByte> traffic(std::size_t min_bytes, bool clean) {
    std::vector<LineByte> bytes;
    const std::uint64_t lines = between(2, 12);
    // Goes on past the drawn number of lines until min_bytes is reached, so a stuck round is sure
    // to have enough bytes to overflow the ring.
    for (std::uint64_t i = 0; i < lines || bytes.size() < min_bytes; ++i) {
      const Time gap = chance(0.5) ? 0 : board_.bit_time() * between(1, 30);
      const std::string text = chance(0.05) ? bad_line() : request();
      for (std::size_t k = 0; k < text.size(); ++k) {
        // The gap belongs to the first byte of a line; the others follow without a pause.
        bytes.push_back(LineByte{static_cast<std::uint8_t>(text[k]), ByteFault::None, k == 0 ? gap : 0});
      }
    }
    // Clean means no faults on the bytes; malformed lines may still be among them.
    if (clean) {
      return bytes;
    }
    if (chance(0.7)) {
      const double rate = std::uniform_real_distribution<double>(0.0005, 0.03)(rng_);
      for (LineByte& b : bytes) {
        if (chance(rate)) {
          put_fault(b);
        }
      }
    }
    if (chance(0.3)) {
      // There are at least two lines, each with a terminator, so bytes is not empty and the
      // subtraction cannot wrap.
      const std::size_t at = between(0, bytes.size() - 1U);
      for (std::size_t i = at; i < std::min(bytes.size(), at + between(2, 8)); ++i) {
        put_fault(bytes[i]);
      }
    }
    if (chance(0.3)) {
      std::vector<std::size_t> terminators;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i].value == '\r' || bytes[i].value == '\n') {
          terminators.push_back(i);
        }
      }
      if (!terminators.empty()) {
        put_fault(bytes[terminators[between(0, terminators.size() - 1U)]]);
      }
    }
    return bytes;
  }

  void round() {
    // The first round never resets, as the board has just booted, and a round is never both reset
    // and stuck.
    const bool reset = report_.rounds > 0U && chance(0.08);
    const bool stuck = !reset && chance(0.08);
    ++report_.rounds;
    if (reset) {
      // The figures must be taken before the reset, and the resync must follow it, so that the
      // shadow copies the machine as the reset left it.
      close_segment();
      board_.reset();
      shadow_->resync();
      ++report_.resets;  // and the traffic arrives from the first instant
    }
    if (stuck) {
      board_.set_stuck_transmitter(true);
      ++report_.stuck_rounds;
    }
    // Line faults would mostly switch reception off under a stuck
    // transmitter; without them the ring overflows.
    const std::vector<LineByte> bytes = traffic(stuck ? kStuckTrafficBytes : 0U, stuck && chance(0.7));
    const Time begin = board_.now();
    board_.send(bytes);
    // The time the line needs for the whole batch, gaps included; holds are placed within it.
    const Time span = board_.host().busy_until() - begin;
    std::vector<Time> offsets;
    for (std::uint64_t i = chance(0.5) ? 0U : between(1, 3); i > 0U; --i) {
      offsets.push_back(between(0, span));
    }
    // The board only runs forward, so the holds must come in time order.
    std::sort(offsets.begin(), offsets.end());
    for (const Time offset : offsets) {
      // An offset the board has already passed, as when an earlier hold ran over it, is not waited
      // for and its hold starts at once.
      if (begin + offset > board_.now() && !run_checked(board_.run_until_time(begin + offset))) {
        return;
      }
      hold(chance(0.5) ? microseconds(between(20, 300)) : microseconds(between(300, 3000)));
    }
    if (stuck) {
      // Counted from the end of the traffic, or from now if holds ran past it, plus 1 to 120 ms.
      const Time until = std::max(board_.now(), begin + span) + between(milliseconds(1), kLongestStuck);
      if (!run_checked(board_.run_until_time(until))) {
        return;
      }
      // Released before settling, because the probe's reply needs a working transmitter.
      board_.set_stuck_transmitter(false);
    }
    if (settle()) {
      probe();
    }
  }

  // A clean request after a terminator must be acknowledged.
  void probe() {
    // Built without request(), because the expected reply is worked out from the text without its
    // terminator; the frame is therefore counted below.
    const std::string text = protocol::request(sequence_++, payload());
    const std::string expected = protocol::expected_reply(text).value_or("");
    // Bytes about to be cleared are added to the total first, or close_segment() would miss them.
    report_.bytes_transmitted += board_.transmitted().size();
    board_.clear_transmitted();
    // The leading CR LF closes any partial line still in the receiver, so that it cannot swallow
    // the probe.
    board_.send("\r\n" + text + "\r\n");
    ++report_.frames;
    ++report_.probes;
    // An empty expectation must not count as answered, since every string ends with the empty one.
    // Output ahead of the reply is tolerated.
    if (settle() && !expected.empty() && board_.transmitted_text().ends_with(expected)) {
      ++report_.probes_answered;
    }
  }

  ImageCampaignOptions options_;
  std::mt19937_64 rng_;
  Board board_;
  // Declared after board_ and so destroyed first, while the machine it detaches from still exists.
  std::unique_ptr<ImageLockstep> shadow_;
  ImageCampaignReport report_;
  // Shared by requests and probes, and carried on across board resets.
  std::uint32_t sequence_ = 1;
  std::size_t queued_ = 0;  // bytes given to the host line, under Traffic::Load
};

std::string figure(double value) {
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), "%.3f", value);
  return text.data();
}

}  // namespace

std::string_view to_string(Traffic traffic) { return traffic == Traffic::Load ? "load" : "faults"; }

std::string ImageCampaignReport::summary() const {
  std::string text = "image: " + image + "\ntraffic: " + std::string(to_string(traffic)) + "\ntiming: " +
                     (timing == Timing::Cycles ? "cycles" : "instructions") + "\n" + lockstep.summary();
  text += "requests sent: " + std::to_string(frames) + "\nbytes transmitted by the board: " +
          std::to_string(bytes_transmitted) + "\ninstructions in handler mode: " + std::to_string(handler_instructions) +
          "\n";
  if (traffic == Traffic::Faults) {
    text += "rounds: " + std::to_string(rounds) + "\nbytes with a line fault: " + std::to_string(line_faults) +
            "\nholds: " + std::to_string(holds) + "\nrounds with the transmitter stuck: " +
            std::to_string(stuck_rounds) + "\nresets: " + std::to_string(resets) + "\nprobes answered: " +
            std::to_string(probes_answered) + " of " + std::to_string(probes) + "\n";
  }
  text += "board seconds: " + figure(board_seconds) + "\nwall seconds: " + figure(wall_seconds) + "\n";
  // Guards the division below against a zero duration.
  if (wall_seconds > 0.0) {
    text += "instructions compared per wall second: " +
            std::to_string(static_cast<std::uint64_t>(static_cast<double>(lockstep.instructions) / wall_seconds)) +
            "\n";
  }
  if (stopped) {
    text += "the board stopped: " + *stopped + "\n";
  }
  return text;
}

ImageCampaignReport run_image_campaign(const ImageCampaignOptions& options) {
  Campaign campaign(options);
  return campaign.run();
}

}  // namespace korvel::emu::cpu::lockstep
