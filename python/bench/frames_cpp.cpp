// The C++ side of the Python package's benchmark: request frames through
// the Board API, each sent and its acknowledgement awaited before the next,
// as bench/frames.py does through korvel.Board.send and expect. Prints the
// wall time.
//
//   korvel_python_frames_cpp IMAGE.elf FRAMES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/frame.hpp"

namespace {

using korvel::emu::Board;
using korvel::emu::milliseconds;
using korvel::emu::StopReason;
using korvel::emu::Usart;

// The receiver counts as armed only when all three bits are set, hence the comparison with the
// whole mask.
constexpr std::uint32_t kCr1Receiving = Usart::kCr1Ue | Usart::kCr1Re | Usart::kCr1Rxneie;

int run(const char* image, unsigned long frames) {
  Board board;
  board.load_elf(image);
  if (board.run_until([&] { return (board.usart1().cr1() & kCr1Receiving) == kCr1Receiving; }, milliseconds(2000))
          .reason != StopReason::Condition) {
    std::fprintf(stderr, "korvel_python_frames_cpp: the firmware never armed its receiver\n");
    return 1;
  }
  // The clock starts once the image is loaded and the receiver armed, so only the frame round
  // trips are timed.
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < frames; ++i) {
    const auto sequence = static_cast<std::uint32_t>(i);
    const std::string request = korvel::protocol::request(sequence, "0A1B");
    const std::string ack = korvel::protocol::expected_reply(request).value();
    board.send(request + "\r\n");
    // The wait ends on the number of bytes alone; the comparison below then requires the exact
    // text, so a wrong answer of the right length fails too.
    const auto r = board.run_until([&] { return board.transmitted().size() >= ack.size(); }, milliseconds(1000));
    if (r.reason != StopReason::Condition || board.transmitted_text() != ack) {
      std::fprintf(stderr, "korvel_python_frames_cpp: frame %lu: no acknowledgement\n", i);
      return 1;
    }
    // The wait counts bytes from zero for each frame. Without clearing, the old acknowledgement
    // would satisfy the next one at once.
    board.clear_histories();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("cpp_seconds %.6f\n", wall);
  return 0;
}

}  // namespace

// Exits with 2 for a wrong number of arguments and with 1 when the run fails or throws, as on an
// image that cannot be loaded.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvel_python_frames_cpp IMAGE.elf FRAMES\n");
    return 2;
  }
  try {
    return run(argv[1], std::strtoul(argv[2], nullptr, 10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_python_frames_cpp: %s\n", e.what());
    return 1;
  }
}
