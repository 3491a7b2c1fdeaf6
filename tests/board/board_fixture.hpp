// A booted korvel board for the end-to-end tests, once per firmware image.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/rcc.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::board_test {

using namespace korvel::emu;

struct Image {
  const char* name;
  const char* path;
  bool chunked;  // korvel_chunk: reception to idle in chunks of up to 32 bytes
  Timing timing = Timing::Instructions;  // how boot() makes board time follow the code
};

inline const Image kChunk{"korvel_chunk", KORVEL_CHUNK_ELF, true};
inline const Image kByte{"korvel_byte", KORVEL_BYTE_ELF, false};
// The same under cycle-approximate time, for the tests that pin no times:
// the replies and counters must not depend on how time is counted.
inline const Image kChunkCycles{"korvel_chunk_cycles", KORVEL_CHUNK_ELF, true, Timing::Cycles};
inline const Image kByteCycles{"korvel_byte_cycles", KORVEL_BYTE_ELF, false, Timing::Cycles};

inline std::string image_name(const ::testing::TestParamInfo<Image>& info) { return info.param.name; }
inline void PrintTo(const Image& image, std::ostream* os) { *os << image.name; }

// Every link word of protocol/link_counters.def, by name.
struct LinkWords {
  std::map<std::string, std::uint32_t> words;
  std::uint32_t operator[](const std::string& name) const { return words.at(name); }
  bool operator==(const LinkWords&) const = default;
};

inline LinkWords read_link_words(const Board& board) {
  LinkWords w;
  auto read = [&](const char* name, std::string_view type) {
    if (type.ends_with("uint8_t")) {
      w.words[name] = board.read_u8(name);
    } else {
      w.words[name] = board.read_u32(name);
    }
  };
#define KORVEL_LINK_WORD(name, type, meaning) read(#name, type);
#include "protocol/link_counters.def"
#undef KORVEL_LINK_WORD
  return w;
}

inline constexpr std::uint32_t kUsartCr1Rxneie = Usart::kCr1Rxneie;

class BoardTest : public ::testing::TestWithParam<Image> {
 protected:
  // Loads the image and runs until reception is armed (RXNEIE set by the
  // first Start_Rx).
  void boot(BoardOptions options = {}) {
    power_on(options);
    const RunResult r = board_->run_until([this] { return (board_->usart1().cr1() & kUsartCr1Rxneie) != 0U; },
                                          milliseconds(50));
    ASSERT_EQ(r.reason, StopReason::Condition) << "the board did not arm reception within 50 ms: "
                                               << describe_stop(r);
  }

  // Loads the image into a fresh board, stopped at its first instruction.
  void power_on(BoardOptions options = {}) {
    options.timing = GetParam().timing;
    board_ = std::make_unique<Board>(options);
    board_->load_elf(GetParam().path);
  }

  Board& board() { return *board_; }

  std::string describe_stop(const RunResult& r) const {
    std::string s(to_string(r.reason));
    if (board_->fault()) {
      s += ": " + board_->fault()->message;
    }
    const HaltInfo h = board_->halt();
    s += "; " + std::string(to_string(h.kind)) + " (PC in " + h.function + ")";
    return s;
  }

  // Runs until the host has sent everything queued and, after that, the
  // board has been quiet on its TX line for a whole `quiet` (or `timeout`
  // passed). The host must be idle when the quiet time starts: a line that
  // goes idle at its end has not yet told the board so.
  void settle(Time quiet = milliseconds(3), Time timeout = milliseconds(300)) {
    const Time deadline = board_->now() + timeout;
    for (;;) {
      const bool host_was_idle = board_->host_idle();
      const std::size_t seen = board_->transmitted().size();
      const RunResult r = board_->run_for(quiet);
      ASSERT_EQ(r.reason, StopReason::TimeReached) << describe_stop(r);
      if (host_was_idle && board_->transmitted().size() == seen) {
        return;
      }
      ASSERT_LT(board_->now(), deadline) << "the link did not settle";
    }
  }

  // Sends `text` and returns what the board transmitted in answer.
  std::string exchange(std::string_view text) {
    const std::size_t before = board_->transmitted().size();
    board_->send(text);
    settle();
    std::string reply;
    for (std::size_t i = before; i < board_->transmitted().size(); ++i) {
      reply.push_back(static_cast<char>(board_->transmitted()[i].value));
    }
    return reply;
  }

  // A link word by name, of whatever width the image gives it.
  std::uint32_t word(const char* name) const {
    return board_->symbol_or_throw(name).size == 1U ? board_->read_u8(name) : board_->read_u32(name);
  }

 private:
  std::unique_ptr<Board> board_;
};

}  // namespace korvel::board_test
