"""korvel.SerialBoard: a running korvel board reached as a person reaches
one, in wall time: its serial device (a USB serial adapter, or the
pseudo-terminal of `korvel-emu --serial pty`) and the GDB remote port of
its debug probe (OpenOCD's, or `korvel-emu --gdb`), through the host I/O
library of korvel-link.

    board = korvel.SerialBoard("/dev/ttyUSB0", gdb="127.0.0.1:3333",
                               elf="build/firmware/korvel_chunk.elf")
    board.send(b"S,7,0A1B,C6\\r\\n")
    board.expect(rb"A,7,C6", timeout=2)

The API is korvel.Board's. Reading the counters, symbols and the LED
connects to the debug port, reads and detaches: the probe halts the core
for those few milliseconds, so bytes that arrive then may overrun the
USART; read them while the line is quiet. What a real board cannot do
(fault injection, holds, a stuck transmitter, the LED's history, a reset)
calls `on_unsupported` with the reason, which raises korvel.Unsupported
unless told otherwise (the pytest plugin skips the test).
"""

import os
import time

from korvel import _korvel
from korvel._board_base import BoardBase, Unsupported
from korvel._board_base import seconds as _seconds

# GPIOB's output data register; the LED is on PB6.
_GPIOB_ODR = 0x48000414
_LED_BIT = 1 << 6
# Bytes asked of the device in one read.
_READ_BYTES = 4096
# The longest a run_until condition waits between checks on a real board.
_LONGEST_CHECK = 0.001
# Places this close together are read in one piece.
_MERGE_GAP = 256
# Characters per second of a 115200-baud 8N1 line.
_LINE_RATE = 11520


def _raise_unsupported(reason):
    raise Unsupported(reason)


class SerialBoard(BoardBase):
    """The board on serial device `port`; `gdb` is HOST:PORT of its GDB
    remote port (None: no counters, symbols or LED), `elf` the image it
    runs (for the addresses of its symbols)."""

    clock = "wall time"

    def __init__(self, port, *, gdb=None, elf=None, gdb_timeout=5.0, on_unsupported=_raise_unsupported):
        super().__init__()
        if gdb is not None and not isinstance(gdb, str):
            raise TypeError(f"gdb must be 'HOST:PORT', not {gdb!r}")
        self._gdb = gdb
        self._gdb_timeout = _seconds(gdb_timeout, "gdb_timeout")
        self._symbols = _korvel.elf_symbols(os.fspath(elf)) if elf is not None else {}
        self._on_unsupported = on_unsupported
        self._device = _korvel.SerialDevice(os.fspath(port))
        self._start = time.monotonic()

    # --- the clock and the output, for BoardBase -------------------------
    def _now(self):
        return time.monotonic() - self._start

    def _pull(self):
        got = bytearray()
        while True:
            more = self._open().read(_READ_BYTES, 0)
            if not more:
                return bytes(got)
            got += more

    def _wait_output(self, left):
        return self._open().read(_READ_BYTES, left)

    def _run_condition(self, condition, timeout, check_every):
        deadline = self._now() + timeout
        wait = min(max(check_every, 1e-6), _LONGEST_CHECK)
        while True:
            if condition():
                return True
            left = deadline - self._now()
            if left <= 0:
                return False
            self._output += self._open().read(_READ_BYTES, min(wait, left))

    def _open(self):
        if self._device is None:
            raise RuntimeError("the serial board is closed")
        return self._device

    # --- running ------------------------------------------------------------
    def run_for(self, seconds):
        """Collects what the board sends for that many seconds."""
        deadline = self._now() + _seconds(seconds, "seconds")
        while (left := deadline - self._now()) > 0:
            self._output += self._open().read(_READ_BYTES, left)

    def hold(self, seconds):
        self._unsupported("hold", "the core's holds are the emulator's")

    def reset(self):
        self._unsupported("reset", "resetting a board needs its probe's reset command")

    def halted(self):
        """Always None: a real board does not tell."""
        return None

    # --- the host side of the line --------------------------------------------
    def send(self, data, *, noise=(), framing=(), gap=0.0):
        """Writes the bytes to the device (with `gap` seconds of wall time
        before each byte when not 0). Faulty bytes are the emulator's."""
        if noise or framing:
            self._unsupported("send with noise or framing errors", "line faults are injected by the emulator")
        gap = _seconds(gap, "gap")
        if isinstance(data, str):
            data = data.encode()
        elif isinstance(data, (bytes, bytearray, memoryview)):
            data = bytes(data)
        else:
            raise TypeError(f"data must be bytes, bytearray, memoryview or str, not {type(data).__name__}")
        if gap == 0:
            self._write(data)
            return
        for byte in data:
            time.sleep(gap)
            self._write(bytes([byte]))

    def _write(self, data):
        device = self._open()
        if not device.write(data, 1.0 + 2.0 * len(data) / _LINE_RATE):
            raise TimeoutError(f"{device.path}: the device did not take all of {len(data)} bytes in time")

    def set_fault_rates(self, noise=0.0, framing=0.0, seed=1):
        if noise or framing:
            self._unsupported("set_fault_rates", "line faults are injected by the emulator")

    def set_stuck_transmitter(self, stuck):
        if stuck:
            self._unsupported("set_stuck_transmitter", "a stuck transmitter is the emulator's")

    def discard_output(self):
        """Forgets the output not consumed yet, and what the device holds."""
        self._open().discard_input()
        super().discard_output()

    # --- observation through the debug port ------------------------------------
    def led(self):
        """The LED (PB6), from GPIOB's output register: True when lit."""
        odr = int.from_bytes(self._read_memory([(_GPIOB_ODR, 4)])[0], "little")
        return bool(odr & _LED_BIT)

    def led_history(self):
        self._unsupported("led_history", "a real board keeps no history of its LED")

    def counters(self):
        """Every link word by name, read in one visit to the debug port."""
        places = [self._symbol(name, size) for name, size in _korvel.LINK_WORDS]
        values = self._read_memory(places)
        return {name: int.from_bytes(raw, "little") for (name, _), raw in zip(_korvel.LINK_WORDS, values)}

    def read_symbol(self, name, *, as_bytes=False):
        address, size = self._symbol(name)
        raw = self._read_memory([(address, size)])[0]
        if as_bytes or size not in (1, 2, 4, 8):
            return raw
        return int.from_bytes(raw, "little")

    def write_symbol(self, name, value):
        address, size = self._symbol(name)
        if isinstance(value, int):
            if size not in (1, 2, 4, 8):
                raise ValueError(f"symbol {name!r} has {size} bytes: write it as bytes of that length")
            if not 0 <= value < 1 << (8 * size):
                raise ValueError(f"symbol {name!r} holds {8 * size}-bit unsigned numbers, not {value!r}")
            raw = value.to_bytes(size, "little")
        elif isinstance(value, (bytes, bytearray, memoryview)):
            raw = bytes(value)
            if len(raw) != size:
                raise ValueError(f"symbol {name!r} has {size} bytes, not {len(raw)}")
        else:
            raise TypeError(f"a symbol's value is an int or bytes, not {type(value).__name__}")
        gdb = self._connect()
        try:
            gdb.write_memory(address, raw)
        finally:
            gdb.detach()

    def close(self):
        """Closes the serial device (its settings come back)."""
        if self._device is not None:
            self._device.close()
            self._device = None

    # --- helpers ---------------------------------------------------------------
    def _symbol(self, name, size=None):
        if not isinstance(name, str):
            raise TypeError(f"a symbol name is a str, not {type(name).__name__}")
        if self._gdb is None:
            self._unsupported(f"reading {name}", "no debug port was given (gdb='HOST:PORT', --korvel-gdb)")
        if name not in self._symbols:
            raise ValueError(f"no symbol named {name!r} in the image")
        address, symbol_size, _ = self._symbols[name]
        return address, symbol_size if size is None else size

    def _connect(self):
        if self._gdb is None:
            self._unsupported("the debug port", "no debug port was given (gdb='HOST:PORT', --korvel-gdb)")
        return _korvel.GdbRemote(self._gdb, self._gdb_timeout)

    def _read_memory(self, places):
        """The bytes of each (address, size), in one visit to the debug port
        and as few reads as places lie close together (each exchange with a
        probe takes a while)."""
        spans = []
        for address, size in sorted(places):
            if spans and address <= spans[-1][1] + _MERGE_GAP:
                spans[-1][1] = max(spans[-1][1], address + size)
            else:
                spans.append([address, address + size])
        gdb = self._connect()
        try:
            read = [(start, gdb.read_memory(start, end - start)) for start, end in spans]
        finally:
            gdb.detach()
        values = []
        for address, size in places:
            start, raw = next((start, raw) for start, raw in read
                              if start <= address and address + size <= start + len(raw))
            values.append(raw[address - start:address - start + size])
        return values

    def _unsupported(self, what, reason):
        self._on_unsupported(f"{what} is not available on a real board: {reason}")
        raise Unsupported(f"{what} is not available on a real board: {reason}")
