/*
 * Speaks the GDB remote protocol over a non-blocking TCP socket. A request is framed with a
 * checksum, sent and acknowledged, and then its reply is checked and decoded; memory reads repeat
 * this in chunks. Received bytes pass through one shared buffer, pending_, so whatever arrives
 * beyond the current packet is kept for the next read. Socket calls that would block go through
 * wait_for, which ends at a deadline or at a stop request. Failures surface as IoError, and after
 * a detach the connection is closed for good.
 */
#include "korvel/hostio/gdb_remote.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "korvel/hostio/error.hpp"
#include "korvel/hostio/stop_signal.hpp"

namespace korvel::hostio {
namespace {

// Upper limit for one read request; its reply carries two hex digits per byte, so up to 512
// characters.
constexpr std::uint32_t kMemoryChunkBytes = 256;
constexpr int kSendAttempts = 3;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test for a negative value to detect malformed input.
  return -1;
}

std::string hex8(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value & 0xFFU);
  return text;
}

// Waits for `events` on `fd` until `deadline`; false on time-out or stop.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // A signal interrupts poll() with EINTR; the loop then checks for a stop request first and works
  // out the remaining time afresh.
  for (;;) {
    if (stop_requested()) return false;
    const int wait = poll_milliseconds(deadline);
    if (wait == 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait);
    // Also true for a hang-up or socket error, which the caller's next socket call then reports.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Endpoint parse_endpoint(std::string_view text) {
  // The last colon separates the port, so a host that contains colons stays whole: "::1:3333"
  // gives host "::1" and port 3333.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw IoError("'" + std::string(text) + "' is not HOST:PORT");
  Endpoint e;
  e.host = std::string(text.substr(0, colon));
  if (e.host.empty()) e.host = "127.0.0.1";
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing has to reach the end of the text, which refuses "3333x"; a value too large for
  // unsigned shows up in ec.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    throw IoError("'" + std::string(text) + "' is not HOST:PORT with a port from 1 to 65535");
  }
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

GdbRemote GdbRemote::connect(std::string_view endpoint, Duration timeout) {
  const Endpoint e = parse_endpoint(endpoint);
  const std::string where = e.host + ":" + std::to_string(e.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(e.host.c_str(), std::to_string(e.port).c_str(), &hints, &found);
  if (lookup != 0) throw IoError(where + ": " + ::gai_strerror(lookup));
  // Starts after the name lookup and is shared by all addresses, so a host with several of them
  // does not multiply the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  // Holds the reason of the latest recorded failure, for the message when no address works.
  std::string why = "no address";
  Fd fd;
  for (addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
    // Non-blocking, so that connect, send and receive can all be bounded by wait_for. A candidate
    // that fails is closed when it goes out of scope.
    Fd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!candidate) continue;
    if (::connect(candidate.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = errno_text(errno);
        continue;
      }
      if (!wait_for(candidate.get(), POLLOUT, deadline)) {
        why = "no answer (time-out)";
        continue;
      }
      // A writable socket only means that the attempt has finished. SO_ERROR tells whether it
      // succeeded.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = errno_text(error);
        continue;
      }
    }
    fd = std::move(candidate);
  }
  ::freeaddrinfo(found);
  if (!fd) throw IoError("cannot connect to the GDB server at " + where + ": " + why);
  GdbRemote remote(where, std::move(fd), timeout);
  // Asks why the target stopped. A reply that does not begin like a stop or exit report shows that
  // something else is listening on the port.
  const std::string stop = remote.exchange("?");
  if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S' && stop[0] != 'W')) {
    throw IoError(where + ": not a GDB server (it answered '?' with '" + stop + "')");
  }
  return remote;
}

GdbRemote::~GdbRemote() {
  // A moved-from object holds no descriptor and has nothing to detach.
  if (!fd_ || detached_) return;
  try {
    // Shortens the wait so that destruction is not held up for the full time-out by a silent
    // server. The exception is caught because it must not leave a destructor.
    timeout_ = std::chrono::milliseconds(500);
    detach();
  } catch (const IoError&) {
    // The connection closes; the server treats that as a detach.
  }
}

void GdbRemote::send_packet(std::string_view payload) {
  // The checksum is the sum of the payload bytes mod 256 in two hex digits: "D" is 0x44, so the
  // packet is "$D#44".
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  const std::string packet = "$" + std::string(payload) + "#" + hex8(sum);
  // One deadline covers all attempts and their acknowledgements.
  const Clock::time_point deadline = Clock::now() + timeout_;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    std::string_view rest = packet;
    // send() may take only part of the packet, so the rest is sent until nothing remains. EAGAIN
    // and EINTR lead to the wait below; other errors mean that the connection is lost.
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        throw IoError(where_ + ": the GDB server closed the connection");
      } else if (!wait_for(fd_.get(), POLLOUT, deadline)) {
        throw IoError(where_ + ": the GDB server does not read (time-out)");
      }
    }
    // '+' accepts the packet and '-' asks for it again, up to kSendAttempts sends in total.
    const char ack = next_byte(deadline);
    if (ack == '+') return;
    if (ack != '-') {
      // The byte already belongs to the reply, so it goes back to the front for receive_packet to
      // find.
      pending_.insert(pending_.begin(), ack);  // no acknowledgement mode: the reply starts
      return;
    }
  }
  throw IoError(where_ + ": the GDB server refused the packet " + std::string(payload));
}

char GdbRemote::next_byte(Clock::time_point deadline) {
  // Reads from the socket only when the buffer is empty, so bytes that arrived together are handed
  // out in order.
  while (pending_.empty()) {
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      throw IoError(where_ + ": the GDB server closed the connection");
    } else if (!wait_for(fd_.get(), POLLIN, deadline)) {
      throw IoError(where_ + ": no answer from the GDB server (time-out)");
    }
  }
  const char c = pending_.front();
  pending_.erase(0, 1);
  return c;
}

std::string GdbRemote::receive_packet(Clock::time_point deadline) {
  for (;;) {
    // Skips everything before a packet start, such as a stray acknowledgement.
    char c = next_byte(deadline);
    while (c != '$') c = next_byte(deadline);
    std::string body;
    unsigned sum = 0;
    for (c = next_byte(deadline); c != '#'; c = next_byte(deadline)) {
      body.push_back(c);
      // The sum covers the body as transmitted, before run lengths are expanded.
      sum += static_cast<unsigned char>(c);
    }
    const int hi = hex_digit(next_byte(deadline));
    const int lo = hex_digit(next_byte(deadline));
    const bool good = hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (sum & 0xFFU);
    const char reply = good ? '+' : '-';
    ::send(fd_.get(), &reply, 1, MSG_NOSIGNAL);
    // The '-' just sent requests the packet again, and the loop reads the repeat under the same
    // deadline.
    if (!good) continue;
    // Run-length encoding: "x*n" repeats x (n - 29) more times.
    std::string decoded;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '*' && !decoded.empty() && i + 1 < body.size()) {
        // In "0* " the space is 32, so the zero is repeated 3 more times and "0000" results. A
        // count below 29 adds nothing.
        const int repeat = static_cast<unsigned char>(body[++i]) - 29;
        decoded.append(static_cast<std::size_t>(repeat > 0 ? repeat : 0), decoded.back());
      } else {
        decoded.push_back(body[i]);
      }
    }
    // "OK" also begins with 'O' and has to be let through as a real reply.
    if (!decoded.empty() && decoded[0] == 'O' && decoded != "OK") continue;  // console output
    return decoded;
  }
}

std::string GdbRemote::exchange(std::string_view payload) {
  send_packet(payload);
  return receive_packet(Clock::now() + timeout_);
}

std::vector<std::uint8_t> GdbRemote::read_memory(std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    // Follows from the bytes received so far, so after a reply shorter than asked the next request
    // continues where the data ended.
    const std::uint32_t at = address + static_cast<std::uint32_t>(bytes.size());
    // A length of 600 is read as 256, 256 and 88 bytes.
    const std::uint32_t want = std::min<std::uint32_t>(kMemoryChunkBytes, length - static_cast<std::uint32_t>(bytes.size()));
    char request[32];
    std::snprintf(request, sizeof request, "m%lx,%lx", static_cast<unsigned long>(at), static_cast<unsigned long>(want));
    const std::string reply = exchange(request);
    // Refuses an empty reply, which would keep the loop from advancing, half a byte at the end,
    // and more data than was asked for.
    if (reply.empty() || reply[0] == 'E' || reply.size() % 2U != 0U || reply.size() / 2U > want) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(at));
      throw IoError(where_ + ": cannot read memory at " + text + " (" + (reply.empty() ? "no data" : reply) + ")");
    }
    for (std::size_t i = 0; i < reply.size(); i += 2) {
      const int hi = hex_digit(reply[i]);
      const int lo = hex_digit(reply[i + 1]);
      if (hi < 0 || lo < 0) throw IoError(where_ + ": a memory reply that is not hexadecimal");
      bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  }
  return bytes;
}

std::uint32_t GdbRemote::read_word(std::uint32_t address) {
  const auto b = read_memory(address, 4);
  // read_memory returns exactly four bytes or throws, so the indices are valid. The bytes 78 56 34
  // 12 give 0x12345678.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
         static_cast<std::uint32_t>(b[2]) << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
}

void GdbRemote::detach() {
  if (detached_) return;
  // Set before sending, so that if the send throws, the destructor does not try to detach again.
  detached_ = true;
  send_packet("D");
  try {
    receive_packet(Clock::now() + timeout_);
  } catch (const IoError&) {
    // Some servers close the connection at once instead of answering OK.
  }
  fd_.reset();
}

}  // namespace korvel::hostio
