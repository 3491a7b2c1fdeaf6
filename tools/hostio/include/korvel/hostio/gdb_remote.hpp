// A client of the GDB remote serial protocol over TCP, for what korvel-link
// needs of a debug port (OpenOCD's or korvel-emu's): connect, read memory,
// detach. The server halts the core when a client connects; detaching hands
// it back in the state the server had it in before, so a board that ran
// runs on. The client never sets a register, writes memory or continues the
// core itself. Every exchange waits at most the time-out given at connect.
//
//   GdbRemote gdb = GdbRemote::connect("127.0.0.1:3333", 5s);
//   std::vector<std::uint8_t> bytes = gdb.read_memory(0x20000000, 4);
//   gdb.detach();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/hostio/deadline.hpp"
#include "korvel/hostio/fd.hpp"

namespace korvel::hostio {

// "HOST:PORT" split, or IoError with a one-line message.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};
Endpoint parse_endpoint(std::string_view text);

class GdbRemote {
 public:
  // Connects and waits for the first stop reply; throws IoError.
  static GdbRemote connect(std::string_view endpoint, Duration timeout);

  GdbRemote(GdbRemote&&) noexcept = default;
  GdbRemote& operator=(GdbRemote&&) noexcept = default;
  // Detaches if detach() was not called (the connection then just closes).
  ~GdbRemote();

  // `length` bytes at `address`, in as many packets as needed; throws IoError
  // when the server refuses ("E.." reply) or the connection fails.
  std::vector<std::uint8_t> read_memory(std::uint32_t address, std::uint32_t length);
  // A little-endian 32-bit word.
  std::uint32_t read_word(std::uint32_t address);
  // Detaches; the server lets the core run again as it was before.
  void detach();

  // One request and its reply; public for tests of the packet layer.
  std::string exchange(std::string_view payload);

 private:
  GdbRemote(std::string where, Fd fd, Duration timeout) : where_(std::move(where)), fd_(std::move(fd)), timeout_(timeout) {}
  void send_packet(std::string_view payload);
  std::string receive_packet(Clock::time_point deadline);
  char next_byte(Clock::time_point deadline);

  std::string where_;
  Fd fd_;
  Duration timeout_{};
  std::string pending_;
  bool detached_ = false;
};

}  // namespace korvel::hostio
