/*
 * Opens a TCP connection to a GDB server, checks with a first "?" that one is really there, and
 * then reads memory over it. connect() turns the endpoint text into addresses, tries them in turn
 * and builds the GdbRemote; reads go through exchange(), which sends one packet and waits for its
 * reply under one deadline. fail() turns channel faults into IoError, with the server's address in
 * front. The descriptor belongs to fd_ while channel_ is given only its number, so nothing may be
 * exchanged after detach() has closed it.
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

#include "korvel/gdbrsp/hex.hpp"
#include "korvel/hostio/error.hpp"
#include "korvel/hostio/stop_signal.hpp"

namespace korvel::hostio {
namespace {

// Memory asked for in one request. The reply spells each byte as two hex digits, so a full chunk
// comes back as 512 characters.
constexpr std::uint32_t kMemoryChunkBytes = 256;
// The most of a reply a message quotes.
constexpr std::size_t kQuotedReplyBytes = 40;

constexpr gdb::PacketLimits kReplyLimits{
    .max_raw_bytes = kMaxReplyBytes, .max_payload_bytes = kMaxReplyBytes, .run_length = true};

// `reply` as a message quotes it: printable, and cut to a few words.
std::string quoted(std::string_view reply) {
  // Bytes outside 0x20 to 0x7E become '?', so a binary reply cannot break the one-line message. A
  // reply of 41 bytes shows its first 40 and then "... (41 bytes)", the full length.
  std::string text;
  for (const char c : reply.substr(0, kQuotedReplyBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(byte >= 0x20U && byte < 0x7FU ? c : '?');
  }
  if (reply.size() > kQuotedReplyBytes) text += "... (" + std::to_string(reply.size()) + " bytes)";
  return "'" + text + "'";
}

// Waits for the connection to complete until `deadline`; false on time-out
// or a stop.
bool wait_connected(int fd, Clock::time_point deadline, const gdb::StopCheck& stop) {
  for (;;) {
    if (stop()) return false;
    // Polls in slices of at most 100 ms, so that `stop` is asked again even when no signal
    // interrupts the poll. With 250 ms left the first wait is 100 ms.
    const int wait = std::min(poll_milliseconds(deadline), 100);
    if (wait == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, wait);
    // Ready means the attempt is over, not that it succeeded: a refused connection also ends the
    // poll. The caller reads SO_ERROR to tell the two apart.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint e;
  std::string_view port;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    // close == 1 is "[]:1", an empty host, which is refused here although ":3333" without brackets
    // means loopback.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    e.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // Splits at the last colon, so "::1:1" gives the host "::1", which the check for a colon in
    // the host then refuses as ambiguous.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    e.host = std::string(text.substr(0, colon));
    if (e.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 goes in brackets
    if (e.host.empty()) e.host = "127.0.0.1";
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so "33x" parses as 33 and only
  // the comparison of `end` rejects it. 65536 fits in an unsigned, hence the explicit range test
  // before the narrowing cast.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

GdbRemote::GdbRemote(std::string where, Fd fd, Duration timeout, gdb::StopCheck stop)
    : where_(std::move(where)), fd_(std::move(fd)), timeout_(timeout), channel_(fd_.get(), kReplyLimits, std::move(stop)) {}

// The name lookup runs before the deadline is set and is not bounded by `timeout`. After it, one
// deadline is shared by all the addresses tried, and the first "?" gets a fresh one from
// exchange().
GdbRemote GdbRemote::connect(std::string_view endpoint, Duration timeout, gdb::StopCheck stop) {
  if (!stop) stop = [] { return stop_requested(); };
  const std::optional<Endpoint> e = parse_endpoint(endpoint);
  if (!e) throw IoError("'" + std::string(endpoint) + "' is not " + std::string(kEndpointForms));
  // A colon in the host can only come from the bracketed form, so the brackets are put back for
  // messages: "::1" and 3333 read "[::1]:3333".
  const bool v6 = e->host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + e->host + "]" : e->host) + ":" + std::to_string(e->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(e->host.c_str(), std::to_string(e->port).c_str(), &hints, &found);
  if (lookup != 0) throw IoError(where + ": " + ::gai_strerror(lookup));
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string why = "no address";
  Fd fd;
  for (addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
    // Non-blocking, so that connect() returns EINPROGRESS instead of waiting in the kernel, and
    // the wait can be held to the deadline and to `stop`.
    Fd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!candidate) continue;
    if (::connect(candidate.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = errno_text(errno);
        continue;
      }
      if (!wait_connected(candidate.get(), deadline, stop)) {
        why = stop() ? "interrupted" : "no answer (time-out)";
        continue;
      }
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = errno_text(error);
        continue;
      }
    }
    // Filling fd ends the loop. A candidate that failed is closed when it goes out of scope, and
    // `why` keeps the reason of the last recorded failure.
    fd = std::move(candidate);
  }
  ::freeaddrinfo(found);
  if (!fd) throw IoError("cannot connect to the GDB server at " + where + ": " + why);
  GdbRemote remote(where, std::move(fd), timeout, std::move(stop));
  // An open port proves little, so the server is asked for its halt reason. If this or a check
  // below throws, the destructor of `remote` still tries to detach.
  const std::string reply = remote.exchange("?");
  if (reply.starts_with("E.")) {
    // A server's refusal in words (korvel-emu's while another debugger holds it).
    throw IoError(where + ": the GDB server refused the connection: " + quoted(reply.substr(2)));
  }
  if (reply.empty() || (reply[0] != 'T' && reply[0] != 'S' && reply[0] != 'W')) {
    throw IoError(where + ": not a GDB server (it answered '?' with " + quoted(reply) + ")");
  }
  return remote;
}

// A destructor must not throw, so an IoError from detach() is swallowed. The time-out is cut to
// 500 ms first, so a silent server cannot hold up the exit for the full configured time.
GdbRemote::~GdbRemote() {
  if (!fd_ || detached_) return;
  try {
    timeout_ = std::chrono::milliseconds(500);
    detach();
  } catch (const IoError&) {
    // The connection closes; the server treats that as a detach.
  }
}

// Throws on every path, the last line covering any fault without a case of its own. exchange()
// depends on that: it has no value to return after calling this.
void GdbRemote::fail(const gdb::ChannelError& error) const {
  switch (error.fault()) {
    case gdb::ChannelFault::timed_out:
      throw IoError(where_ + ": no answer from the GDB server (time-out)");
    case gdb::ChannelFault::stopped:
      throw IoError(where_ + ": interrupted while waiting for the GDB server");
    case gdb::ChannelFault::closed:
      throw IoError(where_ + ": the GDB server closed the connection");
    case gdb::ChannelFault::not_reading:
      throw IoError(where_ + ": the GDB server does not read (time-out)");
    case gdb::ChannelFault::refused:
      throw IoError(where_ + ": the GDB server refused the packet");
    case gdb::ChannelFault::oversized:
      throw IoError(where_ + ": the GDB server sent " + error.what());
  }
  throw IoError(where_ + ": " + error.what());
}

std::string GdbRemote::exchange(std::string_view payload) {
  // One deadline spans both sending and receiving, so a slow send leaves less time for the reply.
  const Clock::time_point deadline = Clock::now() + timeout_;
  try {
    channel_.send(payload, deadline);
    return channel_.receive(deadline);
  } catch (const gdb::ChannelError& e) {
    fail(e);
  }
}

// Returns exactly `length` bytes or throws; a length of 0 sends nothing. 600 bytes take requests
// of 256, 256 and 88. A server may answer with fewer bytes than asked, and the next request then
// starts where its data ended.
std::vector<std::uint8_t> GdbRemote::read_memory(std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t want = std::min<std::uint32_t>(kMemoryChunkBytes, length - static_cast<std::uint32_t>(bytes.size()));
    char request[32];
    std::snprintf(request, sizeof request, "m%lx,%lx", static_cast<unsigned long>(at), static_cast<unsigned long>(want));
    const std::string reply = exchange(request);
    const auto data = gdb::from_hex(reply);
    // An empty answer has to be an error, since the loop would otherwise ask for the same address
    // for ever. More data than requested is refused too, which keeps the result from growing past
    // `length`.
    if (reply.empty() || reply[0] == 'E' || !data || data->size() > want || data->empty()) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(at));
      throw IoError(where_ + ": cannot read memory at " + text + " (" + (reply.empty() ? "no data" : quoted(reply)) + ")");
    }
    bytes.insert(bytes.end(), data->begin(), data->end());
  }
  return bytes;
}

std::uint32_t GdbRemote::read_word(std::uint32_t address) {
  const auto b = read_memory(address, 4);
  // Puts the word together as little-endian whatever the host's byte order: 78 56 34 12 becomes
  // 0x12345678. The four indexes are valid because read_memory() returns all 4 bytes or throws.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
         static_cast<std::uint32_t>(b[2]) << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
}

void GdbRemote::detach() {
  if (detached_) return;
  // Set before anything is sent, so that a detach that fails is not tried again by the destructor.
  detached_ = true;
  const Clock::time_point deadline = Clock::now() + timeout_;
  try {
    channel_.send("D", deadline);
    channel_.receive(deadline);
  } catch (const gdb::ChannelError& e) {
    // Some servers close the connection at once instead of answering OK.
    if (e.fault() != gdb::ChannelFault::closed) {
      // Closed before fail() throws, so the descriptor is released on the error path as well.
      fd_.reset();
      fail(e);
    }
  }
  fd_.reset();
}

}  // namespace korvel::hostio
