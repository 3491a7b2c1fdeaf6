"""What the emulated board and a real one share: the bytes the board has
sent that no expect() or lines() has consumed yet, waited on and matched
with regular expressions.

A subclass supplies its clock and how it waits for the board's bytes:
  _now()               seconds on its clock (board time, or wall time)
  _pull()              the bytes that have arrived, without waiting
  _wait_output(left)   bytes as soon as some arrive, b"" after `left` seconds
  _run_condition(condition, timeout, check_every)   True once condition() is
                       true, False when the time-out passed first
"""

import math
import re

# Bytes of the output a Timeout shows at most (the most recent).
_SHOWN_BYTES = 200
# Shorter than any step of either clock: a deadline this close has passed.
_PASSED = 1e-9
# The longest wait any call accepts, in seconds.
LONGEST_SECONDS = 1.0e6


class Timeout(Exception):
    """expect() waited out its time-out without a match.

    Attributes: `pattern` (what it waited for), `received` (the bytes the
    board sent since the last match, none of which matched), `timeout`
    (seconds) and `clock` ('board time' or 'wall time')."""

    def __init__(self, message, pattern, received, timeout, clock):
        super().__init__(message)
        self.pattern = pattern
        self.received = received
        self.timeout = timeout
        self.clock = clock


class Unsupported(Exception):
    """What a real board cannot do (fault injection, holds, the LED's
    history); the pytest plugin turns it into a skip with this reason."""


def seconds(value, argument):
    """`value` as a number of seconds from 0 to LONGEST_SECONDS."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{argument} must be a number of seconds, not {type(value).__name__}")
    if not (math.isfinite(value) and 0 <= value <= LONGEST_SECONDS):
        raise ValueError(f"{argument} must be a number of seconds from 0 to {LONGEST_SECONDS:g}, not {value!r}")
    return float(value)


def compile_pattern(pattern):
    """A compiled regular expression from bytes, str or a compiled one."""
    if isinstance(pattern, re.Pattern):
        return pattern
    if isinstance(pattern, (bytes, bytearray, memoryview)):
        return re.compile(bytes(pattern))
    if isinstance(pattern, str):
        return re.compile(pattern)
    raise TypeError(f"a pattern must be bytes, str or a compiled regular expression, not {type(pattern).__name__}")


def is_pattern(value):
    return isinstance(value, (re.Pattern, bytes, bytearray, memoryview, str))


def _search(regex, output):
    """The first match in the output: bytes for a bytes pattern; a str
    pattern reads the output as Latin-1, one character per byte, so that
    the match's positions are those of the bytes."""
    if isinstance(regex.pattern, bytes):
        return regex.search(bytes(output))
    return regex.search(output.decode("latin-1"))


def _shown(received):
    if not received:
        return "nothing"
    if len(received) <= _SHOWN_BYTES:
        return repr(bytes(received))
    return f"{len(received) - _SHOWN_BYTES} bytes, then {bytes(received[-_SHOWN_BYTES:])!r}"


class BoardBase:
    """The part of the board API that works on the bytes the board sends."""

    clock = "board time"

    def __init__(self):
        self._output = bytearray()

    # --- for subclasses -------------------------------------------------
    def _now(self):
        raise NotImplementedError

    def _pull(self):
        raise NotImplementedError

    def _wait_output(self, left):
        raise NotImplementedError

    def _run_condition(self, condition, timeout, check_every):
        raise NotImplementedError

    def _state_note(self):
        """Something the board's state adds to a Timeout's message ('' when nothing)."""
        return ""

    # --- the API --------------------------------------------------------
    @property
    def time(self):
        """Seconds on the board's clock: board time on the emulator, wall
        time since the connection on a real board."""
        return self._now()

    def expect(self, pattern, timeout=1.0):
        """Waits up to `timeout` seconds (on the board's clock) for `pattern`
        (a regular expression: bytes, str or compiled) in what the board has
        sent since the last expect's match; returns the re.Match and
        consumes the output up to its end. Raises korvel.Timeout, naming
        the pattern and what came instead."""
        regex = compile_pattern(pattern)
        timeout = seconds(timeout, "timeout")
        self._output += self._pull()
        deadline = self._now() + timeout
        while True:
            match = _search(regex, self._output)
            if match:
                del self._output[:match.end()]
                return match
            left = deadline - self._now()
            if left <= _PASSED:
                received = bytes(self._output)
                raise Timeout(
                    f"expected {regex.pattern!r} within {timeout:g} s of {self.clock}; "
                    f"the board sent {_shown(received)}{self._state_note()}",
                    regex.pattern, received, timeout, self.clock)
            self._output += self._wait_output(left)

    def run_until(self, condition, timeout=1.0, check_every=50e-6):
        """Runs until `condition` holds, at most `timeout` seconds.

        `condition` is a callable, called every `check_every` seconds and
        after every byte the board sends (on a real board at least every
        millisecond), or a pattern as expect() takes, looked for in the
        output not consumed yet, which this call does not consume. Returns
        True (for a callable) or the re.Match (for a pattern) once it
        holds; False or None when the time-out passed first."""
        timeout = seconds(timeout, "timeout")
        check_every = seconds(check_every, "check_every")
        if is_pattern(condition):
            regex = compile_pattern(condition)
            self._output += self._pull()
            deadline = self._now() + timeout
            while True:
                match = _search(regex, self._output)
                if match:
                    return match
                left = deadline - self._now()
                if left <= _PASSED:
                    return None
                self._output += self._wait_output(left)
        if not callable(condition):
            raise TypeError(f"run_until needs a callable or a pattern, not {type(condition).__name__}")
        return self._run_condition(condition, timeout, check_every)

    def lines(self):
        """The complete lines the board has sent that no expect() or lines()
        has consumed, without their CR LF (as str, one character per byte);
        consumes them. Does not wait."""
        self._output += self._pull()
        end = self._output.rfind(b"\n")
        if end < 0:
            return []
        text = bytes(self._output[:end + 1])
        del self._output[:end + 1]
        return [line.rstrip(b"\r").decode("latin-1") for line in text.split(b"\n")[:-1]]

    def output(self):
        """The bytes the board has sent that nothing has consumed yet, without
        consuming them."""
        self._output += self._pull()
        return bytes(self._output)

    def discard_output(self):
        """Forgets the output not consumed yet."""
        self._pull()
        self._output.clear()

    def close(self):
        """Releases the board (the emulator's memory, or the serial device)."""

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
