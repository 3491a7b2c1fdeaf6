// Where the board's USART1 line goes on the host: a pseudo-terminal,
// standard input and output, or a TCP client on 127.0.0.1. All reads and
// writes are non-blocking; the emulator's loop paces them.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"
#include "peer_output.hpp"
#include "posix_io.hpp"

namespace korvel::emu_cli {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Where a host program finds the line, for the start-up message:
  // "/dev/pts/4", "tcp 127.0.0.1:5000", "stdio".
  virtual std::string where() const = 0;

  // Descriptors whose readiness should wake the emulator's loop.
  // `want_input`: the line has room for more host bytes.
  virtual void wake_on(std::vector<pollfd>& fds, bool want_input) const = 0;

  // Host bytes available now, at most out.size(); never blocks.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;

  // The host has ended its input (a TCP client shut its sending side down)
  // and still waits for the board's answers.
  virtual bool input_ended() const { return false; }
  // Every byte of that input has crossed the line and the board has said
  // all it had to say about it: the connection can end.
  virtual void input_served() {}

  // Bytes that left the board's TX wire. What the host does not take at
  // once is kept, up to kOutputLimit bytes, and sent later; no write ever
  // waits for the host, so a host that stops reading holds nothing up.
  void write(std::span<const std::uint8_t> bytes);
  // Sends kept output; called on every pass of the loop.
  void flush();
  std::uint64_t dropped() const { return dropped_; }  // output lost because nobody read it
  std::size_t waiting() const { return output_.waiting(); }
  // A one-line message for the user, once each time the host stops taking
  // the board's bytes and they begin to be dropped; nullopt otherwise.
  std::optional<std::string> take_notice();

  static constexpr std::size_t kOutputLimit = 1 << 16;

 protected:
  // The descriptor to write to now, or -1 when nobody is attached.
  virtual int output_fd() const = 0;
  // The peer went away while writing.
  virtual void output_broken() {}

 private:
  void drop(std::size_t bytes);

  PeerOutput output_{kOutputLimit};
  std::uint64_t dropped_ = 0;
  bool dropping_ = false;               // since the last time the host took everything
  std::optional<std::string> notice_;
};

// A pseudo-terminal in raw mode. The emulator keeps the slave side open
// itself, so that clients may come and go without the line breaking.
class PtySerial final : public SerialPort {
 public:
  PtySerial();
  std::string where() const override { return path_; }
  void wake_on(std::vector<pollfd>& fds, bool want_input) const override;
  std::size_t read(std::span<std::uint8_t> out) override;

 protected:
  int output_fd() const override { return master_.get(); }

 private:
  Fd master_;
  Fd slave_;
  std::string path_;
};

// Standard input to the board, the board's bytes to standard output. A
// terminal on standard input passes each byte at once, with local echo and
// Enter as LF (Ctrl-C still stops the emulator), and is restored at exit.
// End of input closes the host side only.
class StdioSerial final : public SerialPort {
 public:
  StdioSerial();
  ~StdioSerial() override;
  StdioSerial(const StdioSerial&) = delete;
  StdioSerial& operator=(const StdioSerial&) = delete;
  std::string where() const override { return "stdio"; }
  void wake_on(std::vector<pollfd>& fds, bool want_input) const override;
  std::size_t read(std::span<std::uint8_t> out) override;

 protected:
  int output_fd() const override { return 1; }

 private:
  bool input_open_ = true;
  bool restore_terminal_ = false;
  struct TermiosSave;
  std::unique_ptr<TermiosSave> saved_;
};

// A TCP server on 127.0.0.1, one client at a time: a second client is
// turned away while the first is connected. With nobody connected the
// board's bytes go nowhere, as on an unplugged line.
//
// A client that shuts its sending side down (end of input, as `nc -N`
// does) still gets the board's answers to what it sent; then the server
// closes the connection. A client that connects while the one before is
// closing waits for it to end and is served next.
class TcpSerial final : public SerialPort {
 public:
  explicit TcpSerial(std::uint16_t port);
  std::string where() const override;
  void wake_on(std::vector<pollfd>& fds, bool want_input) const override;
  std::size_t read(std::span<std::uint8_t> out) override;
  bool input_ended() const override { return client_.valid() && !input_open_; }
  void input_served() override;
  bool connected() const { return client_.valid(); }

 protected:
  int output_fd() const override { return client_.get(); }
  void output_broken() override { client_.reset(); }

 private:
  void accept_waiting();
  // Whether the connected client has begun to close (its end of input has
  // arrived, read or not).
  bool client_closing() const;
  TcpListener listener_;
  Fd client_;
  bool input_open_ = false;  // the client may still send
  Fd next_;                  // a client waiting for the closing one to end
};

// Nothing attached.
class NoSerial final : public SerialPort {
 public:
  std::string where() const override { return "nowhere"; }
  void wake_on(std::vector<pollfd>&, bool) const override {}
  std::size_t read(std::span<std::uint8_t>) override { return 0; }

 protected:
  int output_fd() const override { return -1; }
};

std::unique_ptr<SerialPort> open_serial(const SerialChoice& choice);

}  // namespace korvel::emu_cli
