"""korvel.Board: the emulated korvel board (an STM32F303xC running the real
firmware image instruction by instruction) in board time.

    board = korvel.Board("build/firmware/korvel_chunk.elf")
    board.send(b"S,7,0A1B,C6\\r\\n")
    board.expect(rb"A,7,C6")              # the re.Match, in board time
    board.counters()["accepted_lines"]    # 1

Runs release the GIL. Ctrl-C (KeyboardInterrupt) or an exception raised in
a run_until condition stops a run where it is, and the board can be used
on from there. Wrong arguments raise TypeError or ValueError.
"""

import os

from korvel import _korvel
from korvel._board_base import BoardBase
from korvel._board_base import seconds as _seconds

# The most recent LED changes led_history() keeps.
LED_HISTORY_LIMIT = 4096


class Board(BoardBase):
    """The emulated board with `elf_path` loaded, at power-on reset.

    Options (keywords):
      timing     'instructions' (one core cycle per instruction, the
                 default) or 'cycles' (the cycle-approximate cost model)
      idle_skip  the exact idle skip of polling loops (default True)
      crystal    the 8 MHz crystal is fitted (default True)
      host_baud  the host side of the serial line (default 115200)
      unmodelled 'stop' (the default: an access to a peripheral without a
                 model stops the run) or 'log' (it reads 0, a write goes
                 nowhere, and unmodelled_accesses() lists it)

    Host bytes wait until the firmware has armed USART1's receiver after a
    reset: the first send() runs the board up to that point (a few
    milliseconds of board time), as korvel-emu holds its host's bytes."""

    clock = "board time"

    def __init__(self, elf_path, *, timing="instructions", idle_skip=True, crystal=True, host_baud=115200,
                 unmodelled="stop"):
        super().__init__()
        path = os.fspath(elf_path)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no firmware image at {path!r}")
        for name, value in (("idle_skip", idle_skip), ("crystal", crystal)):
            if not isinstance(value, bool):
                raise TypeError(f"{name} must be True or False, not {value!r}")
        if not isinstance(unmodelled, str):
            raise TypeError(f"unmodelled must be 'stop' or 'log', not {unmodelled!r}")
        if not isinstance(timing, str):
            raise TypeError(f"timing must be 'instructions' or 'cycles', not {timing!r}")
        if isinstance(host_baud, bool) or not isinstance(host_baud, int):
            raise TypeError(f"host_baud must be an int, not {host_baud!r}")
        if not 0 < host_baud < 2**32:
            raise ValueError(f"host_baud must be from 1200 to 1000000, not {host_baud}")
        self.elf_path = path
        self.options = {"timing": timing, "idle_skip": idle_skip, "crystal": crystal, "host_baud": host_baud,
                        "unmodelled": unmodelled}
        self._board = _korvel.EmulatedBoard(path, timing=timing, idle_skip=idle_skip, crystal=crystal,
                                            host_baud=host_baud, unmodelled=unmodelled)

    # --- the clock and the output, for BoardBase -------------------------
    def _now(self):
        return self._emulator().now()

    def _pull(self):
        return self._emulator().take_output()

    def _wait_output(self, left):
        return self._emulator().wait_output(left)

    def _run_condition(self, condition, timeout, check_every):
        met = self._emulator().run_until(condition, timeout, check_every)
        self._output += self._pull()
        return met

    def _state_note(self):
        halted = self._emulator().halted()
        return f"; the firmware has {halted}" if halted else ""

    def _emulator(self):
        board = self._board
        if board is None:
            raise RuntimeError("the board is closed")
        return board

    # --- running ------------------------------------------------------------
    def run_for(self, seconds):
        """Runs the board for that many seconds of board time."""
        self._emulator().run_for(_seconds(seconds, "seconds"))
        self._output += self._pull()

    def hold(self, seconds):
        """The core stands still for that long (as under a debugger's halt)
        while board time, the peripherals and the serial line go on: bytes
        that arrive meanwhile overrun the USART."""
        self._emulator().hold(_seconds(seconds, "seconds"))
        self._output += self._pull()

    def reset(self):
        """Power-on reset: RAM cleared, board time back to 0, the output not
        consumed and the LED history forgotten; flash keeps the image and
        the fault rates stay."""
        self._emulator().reset()
        self._output.clear()

    def halted(self):
        """None while the firmware runs; else where it has stopped for good,
        e.g. 'halted in Error_Handler' or 'locked up (in HardFault_Handler)'."""
        return self._emulator().halted()

    # --- the host side of the line --------------------------------------------
    def send(self, data, *, noise=(), framing=(), gap=0.0):
        """Queues bytes (bytes, bytearray, memoryview, or str as UTF-8) on the
        board's RX line, back to back at the line's rate, or with `gap`
        seconds of idle line before each byte. `noise` and `framing` are
        indexes into `data` of bytes that arrive with a noise error (a
        glitch inside a data bit) or a framing error (the stop bit low).
        The bytes go out as the board runs (run_for, expect, ...)."""
        self._emulator().send(data, _indexes(noise, "noise"), _indexes(framing, "framing"), _seconds(gap, "gap"))

    def set_fault_rates(self, noise=0.0, framing=0.0, seed=1):
        """Random noise and framing errors on the host bytes sent from now on,
        with these chances per byte, drawn from a generator seeded with
        `seed` (the same seed gives the same faulty bytes); 0 and 0 stops."""
        for name, rate in (("noise", noise), ("framing", framing)):
            if isinstance(rate, bool) or not isinstance(rate, (int, float)):
                raise TypeError(f"{name} must be a chance from 0 to 1, not {rate!r}")
        if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 2**64:
            raise ValueError(f"seed must be an int from 0 to 2**64 - 1, not {seed!r}")
        self._emulator().set_fault_rates(float(noise), float(framing), seed)

    def set_stuck_transmitter(self, stuck):
        """USART1's transmitter never finishes a byte while `stuck`: the
        firmware's acknowledgements hang, and its receive ring fills."""
        if not isinstance(stuck, bool):
            raise TypeError(f"stuck must be True or False, not {stuck!r}")
        self._emulator().set_stuck_transmitter(stuck)

    # --- observation ------------------------------------------------------------
    def led(self):
        """The LED (PB6): True when lit."""
        return self._emulator().led()

    def led_history(self):
        """The LED's changes since the last reset as (board seconds, lit)
        pairs, the most recent LED_HISTORY_LIMIT."""
        return self._emulator().led_history()

    def counters(self):
        """Every link word of protocol/link_counters.def by name: a dict in
        the order the firmware declares them."""
        return self._emulator().counters()

    def unmodelled_accesses(self):
        """With unmodelled="log": every peripheral register without a model
        that the firmware touched, once each, by rising address: dicts of
        address, width, reads, writes, first_pc and last_written."""
        return self._emulator().unmodelled_accesses()

    def read_symbol(self, name, *, as_bytes=False):
        """The global `name` of the image: an int for an object of 1, 2, 4
        or 8 bytes (unsigned, little-endian), else (or with as_bytes) its
        bytes. ValueError for a name the image does not have."""
        return self._emulator().read_symbol(_name(name), as_bytes)

    def write_symbol(self, name, value):
        """Writes the global `name`: an int that fits its 1, 2, 4 or 8 bytes,
        or bytes of exactly its size."""
        if isinstance(value, bool):
            value = int(value)
        self._emulator().write_symbol(_name(name), value)

    def close(self):
        """Frees the emulator now; the board cannot be used after it."""
        self._board = None


def _indexes(values, argument):
    if isinstance(values, (str, bytes, bytearray)):
        raise TypeError(f"{argument} must be a sequence of byte indexes, not {type(values).__name__}")
    try:
        indexes = list(values)
    except TypeError:
        raise TypeError(f"{argument} must be a sequence of byte indexes, not {type(values).__name__}") from None
    for i in indexes:
        if isinstance(i, bool) or not isinstance(i, int):
            raise TypeError(f"{argument} holds {i!r}, not a byte index")
        if not 0 <= i < 2**63:
            raise ValueError(f"{argument} holds {i}, not an index of the bytes sent")
    return indexes


def _name(name):
    if not isinstance(name, str):
        raise TypeError(f"a symbol name is a str, not {type(name).__name__}")
    return name
