// The host I/O library for the serial target of the Python package: a real
// board (or korvel-emu) through its serial device and the GDB remote port
// of its debug probe, with the symbols of its ELF image and the table of
// link words. Waits release the GIL and look for signals (Ctrl-C) every
// 50 ms.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "korvel/emu/elf_image.hpp"
#include "korvel/emu/hex.hpp"
#include "korvel/hostio/error.hpp"
#include "korvel/hostio/gdb_remote.hpp"
#include "korvel/hostio/serial_device.hpp"
#include "link_words.hpp"

namespace korvel::python {

namespace {

using korvel::hostio::Clock;
using korvel::hostio::GdbRemote;
using korvel::hostio::IoError;
using korvel::hostio::SerialDevice;

// The longest slice of a wait before signals are looked at.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);
// The most bytes one memory access of the GDB client moves.
constexpr std::uint32_t kMostMemoryBytes = 1U << 20U;

// Turns a Python timeout into one fixed point in time, so a wait made of several slices still ends
// when the caller asked. The argument's name is passed on to the check of the value.
Clock::time_point deadline_after(double seconds, const char* argument) {
  const auto wait = std::chrono::duration<double>(checked_seconds(seconds, argument));
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

// Needs the GIL, so callers use it only after their release scope has closed. A nonzero return
// means a signal handler raised, for instance KeyboardInterrupt; error_already_set carries that
// exception out through the C++ frames.
void raise_pending_signal() {
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
}

// An address range of the 32-bit space.
void check_range(std::uint64_t address, std::uint64_t length) {
  if (length > kMostMemoryBytes) {
    throw py::value_error("at most " + std::to_string(kMostMemoryBytes) + " bytes in one memory access, not " +
                          std::to_string(length));
  }
  // The first test also keeps the sum from wrapping in 64 bits. A range may end exactly at the
  // top: 0xFFFFFFFF with length 1 gives 0x100000000 and passes, with length 2 it is refused.
  if (address > 0xFFFF'FFFFULL || address + length > 0x1'0000'0000ULL) {
    throw py::value_error("the range passes the end of the 32-bit address space");
  }
}

// Holds the device in an optional that close() empties. The other methods reach it through
// open_device(), so after a close they raise RuntimeError in Python, while a second close does
// nothing.
class PySerialDevice {
 public:
  explicit PySerialDevice(const std::string& path) : device_(SerialDevice::open(path)) {}

  const std::string& path() const { return open_device().path(); }

  // Up to `most` bytes, as soon as some arrive; b"" when `timeout` passes.
  py::bytes read(std::size_t most, double timeout) {
    // Bounds the buffer allocated below, and refuses 0 so that an empty result can only mean that
    // the time ran out.
    if (most == 0 || most > kMostBytesPerCall) {
      throw py::value_error("most must be from 1 to " + std::to_string(kMostBytesPerCall));
    }
    SerialDevice& device = open_device();
    const Clock::time_point deadline = deadline_after(timeout, "timeout");
    std::string buffer(most, '\0');
    for (;;) {
      // With a timeout of 0.12 s and no input, the slices end at about 50, 100 and 120 ms. With a
      // timeout of 0 the device is still asked once before the loop ends.
      const Clock::time_point slice = std::min(deadline, Clock::now() + kSignalSlice);
      SerialDevice::Read got;
      {
        // Other Python threads run during the wait. The inner scope ends before the bytes object
        // is made or signals are checked, since both need the GIL.
        py::gil_scoped_release release;
        got = device.read_some(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()), slice);
      }
      if (got.bytes != 0 || Clock::now() >= deadline) {
        // Cuts the buffer to what arrived; at the deadline with nothing read this leaves b"".
        buffer.resize(got.bytes);
        return py::bytes(buffer);
      }
      raise_pending_signal();
    }
  }

  // Every byte before `timeout`; False when the device would not take them
  // in time.
  bool write(const py::handle& data, double timeout) {
    // The bytes are taken out of the Python object while the GIL is held, so the loop can write
    // from this string without it.
    const std::string bytes = byte_string(data, "data");
    SerialDevice& device = open_device();
    // One deadline covers all slices; it isn't renewed for each of them.
    const Clock::time_point deadline = deadline_after(timeout, "timeout");
    std::span<const std::uint8_t> left(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Slices of what the line carries in one signal slice, so that Ctrl-C
    // is seen between them.
    constexpr std::size_t kSliceBytes = 1024;
    while (!left.empty()) {
      // 2500 bytes go out as 1024, 1024 and 452. Empty data skips the loop and returns true.
      const std::span<const std::uint8_t> part = left.first(std::min(left.size(), kSliceBytes));
      bool written = false;
      {
        py::gil_scoped_release release;
        written = device.write_all(part, deadline);
      }
      if (!written) {
        // Slices before this one have already been written, so False doesn't mean that nothing was
        // sent.
        return false;
      }
      left = left.subspan(part.size());
      raise_pending_signal();
    }
    return true;
  }

  void discard_input() { open_device().discard_input(); }
  void close() { device_.reset(); }

 private:
  SerialDevice& open_device() {
    if (!device_) {
      throw std::runtime_error("the serial device is closed");
    }
    return *device_;
  }
  const SerialDevice& open_device() const {
    if (!device_) {
      throw std::runtime_error("the serial device is closed");
    }
    return *device_;
  }

  std::optional<SerialDevice> device_;
};

// Keeps the connection in an optional, made in the constructor and emptied by detach(). Addresses
// and lengths come in as 64-bit values, so that check_range() can refuse what doesn't fit before
// they are narrowed to 32 bits.
class PyGdbRemote {
 public:
  PyGdbRemote(const std::string& endpoint, double timeout) : gdb_(connect(endpoint, timeout)) {}

  py::bytes read_memory(std::uint64_t address, std::uint64_t length) {
    check_range(address, length);
    GdbRemote& gdb = connected();
    std::vector<std::uint8_t> bytes;
    {
      py::gil_scoped_release release;
      // The casts lose nothing, because check_range() has limited the address to 32 bits and the
      // length to 1 MiB.
      bytes = gdb.read_memory(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length));
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // An "M" packet: the server writes the bytes as the core would see them.
  void write_memory(std::uint64_t address, const py::handle& data) {
    const std::string bytes = byte_string(data, "data", kMostMemoryBytes);
    // Runs before the empty case returns, so a bad address is refused even with no data. An empty
    // write then sends no packet and doesn't need a connection.
    check_range(address, bytes.size());
    if (bytes.empty()) {
      return;
    }
    std::string packet(64, '\0');
    // snprintf returns the length without the terminating zero, and the resize cuts the string to
    // it, so the hex digits follow the colon directly. After check_range() the header has at most
    // 17 characters, well inside the 64.
    packet.resize(static_cast<std::size_t>(std::snprintf(packet.data(), packet.size(), "M%llx,%zx:",
                                                         static_cast<unsigned long long>(address), bytes.size())));
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      // High digit first: bytes 0a ff at 0x20000000 make the packet M20000000,2:0aff.
      packet.push_back(kDigits[b >> 4U]);
      packet.push_back(kDigits[b & 0xFU]);
    }
    GdbRemote& gdb = connected();
    std::string reply;
    {
      py::gil_scoped_release release;
      reply = gdb.exchange(packet);
    }
    // Any reply but OK, an empty one included, becomes an error that quotes it.
    if (reply != "OK") {
      throw IoError("the debug port refused to write " + std::to_string(bytes.size()) + " bytes at " +
                    korvel::emu::format_hex(static_cast<std::uint32_t>(address)) + " (reply '" + reply + "')");
    }
  }

  // Can be called again: without a connection it does nothing. The GIL is back before the client
  // is destroyed, because the release ends with the inner block.
  void detach() {
    if (gdb_) {
      GdbRemote& gdb = *gdb_;
      py::gil_scoped_release release;
      gdb.detach();
    }
    gdb_.reset();
  }

 private:
  // Static because it runs in the constructor's initializer, before gdb_ exists. The timeout is
  // checked while the GIL is still held, and only the connecting runs without it.
  static GdbRemote connect(const std::string& endpoint, double timeout) {
    const auto wait = std::chrono::duration<double>(checked_seconds(timeout, "timeout"));
    const auto duration = std::chrono::duration_cast<korvel::hostio::Duration>(wait);
    py::gil_scoped_release release;
    return GdbRemote::connect(endpoint, duration);
  }

  GdbRemote& connected() {
    if (!gdb_) {
      throw std::runtime_error("the debug port is detached");
    }
    return *gdb_;
  }

  std::optional<GdbRemote> gdb_;
};

}  // namespace

void bind_hostio(py::module_& m) {
  py::class_<PySerialDevice>(m, "SerialDevice",
                             "A serial device opened raw at 115200 8N1, exclusively; its settings come back at close.")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def_property_readonly("path", &PySerialDevice::path)
      .def("read", &PySerialDevice::read, py::arg("most"), py::arg("timeout"))
      .def("write", &PySerialDevice::write, py::arg("data"), py::arg("timeout"))
      .def("discard_input", &PySerialDevice::discard_input)
      .def("close", &PySerialDevice::close);

  py::class_<PyGdbRemote>(m, "GdbRemote",
                          "A GDB remote protocol client; the server halts the core while it is connected.")
      .def(py::init<const std::string&, double>(), py::arg("endpoint"), py::arg("timeout"))
      .def("read_memory", &PyGdbRemote::read_memory, py::arg("address"), py::arg("length"))
      .def("write_memory", &PyGdbRemote::write_memory, py::arg("address"), py::arg("data"))
      .def("detach", &PyGdbRemote::detach);

  m.def(
      "elf_symbols",
      [](const std::string& path) {
        py::dict symbols;
        try {
          const korvel::emu::ElfImage image = korvel::emu::ElfImage::load(path);
          for (const korvel::emu::ElfSymbol& s : image.symbols()) {
            // The dict is keyed by name, so when several symbols share one, as local symbols of
            // different source files can, the last in the image's order stays.
            symbols[py::str(s.name)] = std::tuple{s.address, s.size, s.function};
          }
        } catch (const std::runtime_error& e) {
          // A file that can't be loaded reaches Python as ValueError with the loader's message,
          // not as RuntimeError.
          throw py::value_error(e.what());
        }
        return symbols;
      },
      py::arg("path"), "name: (address, size, is_function) of every symbol of an ARM ELF image.");

  py::list words;
  for (const LinkWord& w : link_words()) {
    // The name is passed with its length because a string_view need not end in a zero. The second
    // item is the word's size in bytes, which a caller can use as the length for read_memory.
    words.append(py::make_tuple(py::str(w.name.data(), w.name.size()), w.one_byte ? 1 : 4));
  }
  // Built once at import and stored as a tuple, so Python code can't change the table in place.
  m.attr("LINK_WORDS") = py::tuple(words);
}

}  // namespace korvel::python
