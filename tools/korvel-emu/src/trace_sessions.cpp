#include "trace_sessions.hpp"

#include <array>
#include <bit>
#include <span>
#include <utility>
#include <vector>

namespace korvel::emu_cli {
namespace {

// GTKWave's trace flags as its save files spell them (hexadecimal).
constexpr const char* kBinaryFlags = "@28";      // binary, right-justified
constexpr const char* kDecimalFlags = "@24";     // decimal, right-justified
constexpr const char* kGroupBeginFlags = "@800200";
constexpr const char* kGroupEndFlags = "@1000200";

std::string gtkwave_name(const TraceLayout& layout, const TraceSignal& signal) {
  std::string name = layout.scope + '.' + signal.name;
  if (signal.width > 1) name += "[" + std::to_string(signal.width - 1) + ":0]";
  return name;
}

// A QSettings @ByteArray of raw bytes, every byte escaped so that no
// escape runs into the character after it.
std::string byte_array(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "@ByteArray(";
  for (const unsigned char b : bytes) {
    text += "\\x";
    text += kHex[b >> 4U];
    text += kHex[b & 0xFU];
  }
  return text + ")";
}

// GVariant's serialised forms of the decoder options: an int64 and a
// double little-endian, a string with its terminating zero.
std::string gvariant_int64(std::int64_t value) {
  std::array<unsigned char, 8> bytes{};
  auto bits = static_cast<std::uint64_t>(value);
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(bits & 0xFFU);
    bits >>= 8U;
  }
  return byte_array(bytes);
}

std::string gvariant_double(double value) {
  std::array<unsigned char, 8> bytes{};
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(bits & 0xFFU);
    bits >>= 8U;
  }
  return byte_array(bytes);
}

std::string gvariant_string(const std::string& value) {
  std::vector<unsigned char> bytes(value.begin(), value.end());
  bytes.push_back(0);
  return byte_array(bytes);
}

struct DecoderOption {
  const char* name;
  const char* type;  // the GVariant type string
  std::string value;
};

}  // namespace

std::string gtkwave_save(const TraceLayout& layout) {
  std::string text = "[dumpfile] \"" + layout.vcd.string() + "\"\n";
  text += "[treeopen] " + layout.scope + ".\n";
  for (const TraceGroup& group : layout.groups) {
    text += std::string(kGroupBeginFlags) + "\n-" + group.name + "\n";
    for (const TraceSignal& signal : group.signals) {
      text += std::string(signal.width > 1 ? kDecimalFlags : kBinaryFlags) + "\n" + gtkwave_name(layout, signal) + "\n";
    }
    text += std::string(kGroupEndFlags) + "\n-" + group.name + "\n";
  }
  return text;
}

std::string pulseview_session(const TraceLayout& layout) {
  std::string text = "[General]\n";
  text += "device_type=inputfile\n";
  text += "device\\filename=" + layout.vcd.string() + "\n";
  text += "device\\format=vcd\n";
  text += "device\\options=0\n";
  text += "meta_objs=0\n";
  text += "views=1\n";
  const std::vector<DecoderOption> options = {
      {"baudrate", "x", gvariant_int64(layout.baud)},
      {"data_bits", "x", gvariant_int64(8)},
      {"parity", "s", gvariant_string("none")},
      {"stop_bits", "d", gvariant_double(1.0)},
  };
  const std::string d = "decode_signal0\\";
  text += "decode_signals=1\n";
  text += d + "name=USART1\n";
  text += d + "enabled=true\n";
  text += d + "decoders=1\n";
  text += d + "decoder0\\id=uart\n";
  text += d + "decoder0\\visible=true\n";
  text += d + "decoder0\\options=" + std::to_string(options.size()) + "\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string o = d + "decoder0\\option" + std::to_string(i) + "\\";
    text += o + "name=" + options[i].name + "\n";
    text += o + "type=" + options[i].type + "\n";
    text += o + "value=" + options[i].value + "\n";
  }
  // The uart decoder's channels in its order: rx, then tx. Each starts as
  // its wire's first sample (2), so a trace that begins inside a frame
  // shows no false start bit at its first instant.
  text += d + "channels=2\n";
  const std::array<std::pair<const char*, const std::string*>, 2> channels = {{{"RX", &layout.uart_rx},
                                                                                {"TX", &layout.uart_tx}}};
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string c = d + "channel" + std::to_string(i) + "\\";
    text += c + "name=" + channels[i].first + "\n";
    text += c + "initial_pin_state=2\n";
    text += c + "assigned_signal_name=" + *channels[i].second + "\n";
  }
  return text;
}

std::filesystem::path beside(const std::filesystem::path& trace, const char* extension) {
  std::filesystem::path path = trace;
  path.replace_extension(extension);
  return path;
}

}  // namespace korvel::emu_cli
