// A client of the GDB remote serial protocol over TCP, for what korvel-link
// needs of a debug port (OpenOCD's or korvel-emu's): connect, read memory,
// detach. The server halts the core when a client connects; detaching hands
// it back in the state the server had it in before, so a board that ran
// runs on. The client never sets a register, writes memory or continues the
// core itself. Every exchange waits at most the time-out given at connect,
// and ends early on a stop request, whatever the server sends; the packets
// are the ones of tools/gdbrsp, with a bound on every reply.
//
//   GdbRemote gdb = GdbRemote::connect("127.0.0.1:3333", 5s);
//   std::vector<std::uint8_t> bytes = gdb.read_memory(0x20000000, 4);
//   gdb.detach();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/gdbrsp/channel.hpp"
#include "korvel/hostio/deadline.hpp"
#include "korvel/hostio/fd.hpp"

namespace korvel::hostio {

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (the loopback interface), with a
// port from 1 to 65535; nullopt for anything else.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<Endpoint> parse_endpoint(std::string_view text);
// What parse_endpoint takes, for messages.
inline constexpr std::string_view kEndpointForms = "HOST:PORT, [IPv6]:PORT or :PORT with a port from 1 to 65535";

// The longest reply kept: a memory read of 256 bytes takes 512.
inline constexpr std::size_t kMaxReplyBytes = 16384;

class GdbRemote {
 public:
  // Connects and waits for the first stop reply; throws IoError with a
  // one-line message: no server, a time-out, a stop request, a server that
  // is not a GDB server, or one that refuses the connection (another
  // debugger holds the port). `stop` ends every wait early when it returns
  // true (by default: a stop signal arrived).
  static GdbRemote connect(std::string_view endpoint, Duration timeout, gdb::StopCheck stop = nullptr);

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
  GdbRemote(std::string where, Fd fd, Duration timeout, gdb::StopCheck stop);
  [[noreturn]] void fail(const gdb::ChannelError& error) const;

  std::string where_;
  Fd fd_;
  Duration timeout_{};
  gdb::PacketChannel channel_;
  bool detached_ = false;
};

}  // namespace korvel::hostio
