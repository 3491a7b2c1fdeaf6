// korvel._korvel.link: the host-side frame codec of protocol/ for Python,
// so that tests build and check frames by the board's own rules.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "bindings.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::python {

namespace {

namespace protocol = korvel::protocol;

// The longest frame text accepted: far beyond any line the board takes, so
// that over-long frames can be built.
constexpr std::size_t kMostFrameBytes = 64U * 1024U;

// A sequence number as an int from 0 to 2^32 - 1, or as the text to send
// (leading zeros, or a deliberately bad one).
std::string sequence_text(const py::handle& sequence) {
  // The bool test comes first because Python's bool is a subclass of int: without it True would
  // pass PyLong_Check and become sequence "1".
  if (PyBool_Check(sequence.ptr()) || !(PyLong_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr()) ||
                                        PyObject_CheckBuffer(sequence.ptr()))) {
    throw py::type_error("sequence must be an int or the text to send, not " +
                         std::string(Py_TYPE(sequence.ptr())->tp_name));
  }
  if (PyLong_Check(sequence.ptr())) {
    // A negative int or one beyond 64 bits sets a Python error here. It is noted and cleared
    // before py::repr runs below, so the caller gets the ValueError with the range instead of an
    // OverflowError.
    const unsigned long long value = PyLong_AsUnsignedLongLong(sequence.ptr());
    const bool unreadable = PyErr_Occurred() != nullptr;
    PyErr_Clear();
    // Two cases meet here: -1 fails the conversion itself, while 4294967296 converts cleanly and
    // is caught by the comparison.
    if (unreadable || value > 0xFFFF'FFFFULL) {
      throw py::value_error("sequence must be from 0 to 4294967295, not " + py::repr(sequence).cast<std::string>());
    }
    return std::to_string(value);
  }
  // Text gets no range check here; only the int form is held to 32 bits.
  return byte_string(sequence, "sequence", kMostFrameBytes);
}

// A line without one trailing terminator (CR LF, CR or LF).
std::string_view without_terminator(std::string_view line) {
  // CR LF has to be tested first, since it also ends with LF and the single-character branch would
  // leave the CR behind. At most one terminator goes: "X\n\n" becomes "X\n".
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\r') || line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  return line;
}

// Text of the line protocol as a str, one character per byte.
py::str latin1_str(const std::string& text) {
  // Latin-1 maps every byte from 0 to 255 to the code point of the same number, so bytes that are
  // invalid UTF-8 still decode.
  PyObject* s = PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (s == nullptr) {
    throw py::error_already_set();
  }
  // The decoder returned a new reference; stealing it hands over ownership, where borrowing would
  // leak the string.
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

// Fills the submodule in two ways: limits and rule names are computed once and stored as
// attributes, while each function converts its Python arguments, calls the protocol library and
// turns an empty optional into None or an exception.
void bind_link(py::module_& m) {
  py::module_ link = m.def_submodule("link", "The frame codec of the korvel line protocol.");
  link.attr("MAX_LINE") = protocol::kMaxLine;
  link.attr("MAX_PAYLOAD_DIGITS") = protocol::kMaxPayloadDigits;

  py::list rules;
  // The walk relies on the enumerators from terminator to payload_digits being consecutive. A rule
  // added after payload_digits stays out of RULES until this bound moves.
  for (auto rule = static_cast<unsigned>(protocol::FrameRule::terminator);
       rule <= static_cast<unsigned>(protocol::FrameRule::payload_digits); ++rule) {
    rules.append(protocol::rule_name(static_cast<protocol::FrameRule>(rule)));
  }
  link.attr("RULES") = py::tuple(rules);

  // For "S,1,0A" the codes add up to 333, or 0x14D, and the low eight bits give 0x4D.
  link.def(
      "checksum",
      [](const py::handle& text) { return protocol::checksum(byte_string(text, "text")); }, py::arg("text"),
      "The 8-bit sum of the character codes.");
  link.def(
      "frame",
      [](const py::handle& sequence, const py::handle& payload, const py::handle& terminator) {
        const std::string text = protocol::request(sequence_text(sequence), byte_string(payload, "payload", kMostFrameBytes));
        // The terminator is appended after the checksum is made, so it is not summed: sequence 1,
        // payload "0A" and CR LF give "S,1,0A,4D\r\n".
        return latin1_str(text + byte_string(terminator, "terminator", 16));
      },
      py::arg("sequence"), py::arg("payload") = "", py::arg("terminator") = "",
      "'S,<sequence>,<payload>,<checksum>' with the right checksum, then `terminator` ('' by default; "
      "'\\r\\n' for a line to send).");
  link.def(
      "check",
      [](const py::handle& line) -> std::optional<std::string> {
        // The string needs a name because without_terminator returns a view into it, which must
        // stay valid during the check.
        const std::string text = byte_string(line, "line");
        const protocol::FrameCheck c = protocol::check_line(without_terminator(text));
        if (c.rule == protocol::FrameRule::accepted) {
          return std::nullopt;
        }
        return std::string(protocol::rule_name(c.rule));
      },
      py::arg("line"),
      "None when the board accepts the line (one trailing CR LF, CR or LF is ignored), else the name of the "
      "first rule it breaks in the board's order.");
  link.def(
      "rule_text",
      [](const std::string& name) {
        const auto rule = protocol::rule_named(name);
        if (!rule) {
          throw py::value_error("no frame rule named '" + name + "'");
        }
        return std::string(protocol::rule_text(*rule));
      },
      py::arg("rule"), "What the rule asks of a line, one short sentence.");
  link.def(
      "expected_reply",
      [](const py::handle& request) -> std::optional<py::str> {
        const std::string text = byte_string(request, "request");
        const auto reply = protocol::expected_reply(without_terminator(text));
        if (!reply) {
          return std::nullopt;
        }
        return latin1_str(*reply);
      },
      py::arg("request"), "The acknowledgement line (with CR LF) the board sends for a request, or None.");
  link.def(
      "parse_ack",
      [](const py::handle& line) -> std::optional<std::pair<std::uint32_t, std::uint8_t>> {
        // Unlike check and expected_reply, this passes the line on with its terminator, leaving
        // that to protocol::parse_ack.
        const auto ack = protocol::parse_ack(byte_string(line, "line"));
        if (!ack) {
          return std::nullopt;
        }
        return std::pair{ack->sequence, ack->checksum};
      },
      py::arg("line"), "(sequence, checksum) of one acknowledgement, with or without CR LF, or None.");
}

}  // namespace korvel::python
