"""The bindings fuzzed with Python's own values: every call of korvel.Board,
of the module underneath it (which Python code could call directly),
korvel.link and the host I/O classes, with wrong types, huge sizes, None
and odd numbers in each argument, then in random mixes. A call returns or
raises TypeError or ValueError (or the error its contract names), never
crashes; afterwards the board still answers a frame."""

import random
import re

import pytest

import korvel
from conftest import IMAGES
from korvel import _korvel, link

NOT_CONTIGUOUS = memoryview(b"abcdef")[::2]

HOSTILE = [
    None, True, False, 0, -1, 2**31, 2**32, 2**64, 2**200, -2**200,
    0.5, -0.0, float("nan"), float("inf"), float("-inf"), 1e300, -1e-300,
    "", "\x00", "\ud800", "\u00e9" * 10, "x" * (2**20 + 1),
    b"", b"\x00\xff", b"\xff" * (2**20 + 1), bytearray(3), NOT_CONTIGUOUS,
    [], [None], [2**70], [-1], [0, 0], list(range(10**5)), (), {}, {"a": 1},
    object(), lambda: None, lambda: 1 / 0, re.compile("x"), re.compile(b"x"), type, Exception("x"),
]

# And what the hostile callables raise when called as a condition.
ALLOWED = (TypeError, ValueError, ZeroDivisionError)

# korvel.Board: each call with arguments that work, and the errors it may
# also raise by its contract beyond TypeError and ValueError.
BOARD_CALLS = [
    ("run_for", (0.01,), ()),
    ("hold", (0.001,), ()),
    ("expect", (rb"A,1,", 0.05), (korvel.Timeout,)),
    ("run_until", (rb"A,", 0.01), ()),
    ("run_until", (lambda: False, 0.01, 0.001), ()),
    ("send", (b"S,1,0A,4D\r\n",), ()),
    ("set_fault_rates", (0.0, 0.0, 1), ()),
    ("set_stuck_transmitter", (False,), ()),
    ("read_symbol", ("accepted_lines",), ()),
    ("write_symbol", ("accepted_lines", 0), ()),
    ("led", (), ()),
    ("led_history", (), ()),
    ("counters", (), ()),
    ("lines", (), ()),
    ("output", (), ()),
    ("halted", (), ()),
    ("reset", (), ()),
]

# The module's EmulatedBoard, without the Python layer's checks.
RAW_CALLS = [
    ("run_for", (0.01,)),
    ("wait_output", (0.01,)),
    ("run_until", (lambda: False, 0.01, 0.001)),
    ("hold", (0.001,)),
    ("send", (b"S,1,0A,4D\r\n", [], [], 0.0)),
    ("set_fault_rates", (0.0, 0.0, 1)),
    ("set_stuck_transmitter", (False,)),
    ("symbol", ("accepted_lines",)),
    ("read_symbol", ("accepted_lines", False)),
    ("write_symbol", ("accepted_lines", 0)),
    ("take_output", ()),
]

LINK_CALLS = [
    (link.frame, (1, "0A", "")),
    (link.check, ("S,1,0A,4D",)),
    (link.checksum, ("S,1,0A",)),
    (link.expected_reply, ("S,1,0A,4D",)),
    (link.parse_ack, ("A,1,4D",)),
    (link.rule_text, ("checksum",)),
]


def substitutions(arguments):
    """Every argument list with one argument replaced by a hostile value."""
    for position in range(len(arguments)):
        for value in HOSTILE:
            yield arguments[:position] + (value,) + arguments[position + 1:]


def call_allowing(function, arguments, allowed):
    try:
        function(*arguments)
    except allowed:
        pass


def still_answers(board):
    board.set_fault_rates()
    board.set_stuck_transmitter(False)
    board.send("\r\n\r\n" + link.frame(9, "0A1B", "\r\n"))
    # Bytes queued with long gaps may be ahead of the frame.
    assert board.expect(rb"A,9,C8", timeout=600.0)


@pytest.mark.parametrize("name, arguments, extra", BOARD_CALLS,
                         ids=[f"{c[0]}_{type(c[1][0]).__name__}" if c[1] else c[0] for c in BOARD_CALLS])
def test_every_board_call_refuses_hostile_arguments_cleanly(name, arguments, extra):
    board = korvel.Board(IMAGES["korvel_chunk"])
    for hostile in substitutions(arguments):
        call_allowing(getattr(board, name), hostile, ALLOWED + extra)
    still_answers(board)


@pytest.mark.parametrize("name, arguments", RAW_CALLS, ids=[c[0] for c in RAW_CALLS])
def test_every_call_of_the_module_underneath_refuses_hostile_arguments_cleanly(name, arguments):
    raw = _korvel.EmulatedBoard(IMAGES["korvel_chunk"])
    for hostile in substitutions(arguments):
        call_allowing(getattr(raw, name), hostile, ALLOWED)
    raw.set_fault_rates(0.0, 0.0, 1)
    raw.set_stuck_transmitter(False)
    raw.send(b"\r\n\r\nS,9,0A1B,C8\r\n", [], [], 0.0)
    output = b""
    while not output.endswith(b"A,9,C8\r\n") and raw.now() < 600.0:  # after what the fuzzing queued
        output += raw.wait_output(1.0)
    assert output.endswith(b"A,9,C8\r\n")


def test_board_options_refuse_hostile_values():
    for hostile in HOSTILE:
        for option in ("timing", "idle_skip", "crystal", "host_baud"):
            call_allowing(lambda: korvel.Board(IMAGES["korvel_chunk"], **{option: hostile}), (), ALLOWED)
        call_allowing(korvel.Board, (hostile,), ALLOWED + (FileNotFoundError,))
        call_allowing(_korvel.EmulatedBoard, (hostile,), ALLOWED)
    with pytest.raises(TypeError):
        korvel.Board(IMAGES["korvel_chunk"], no_such_option=1)
    with pytest.raises(ValueError, match="not a 32-bit little-endian ARM ELF|ELF"):
        korvel.Board(__file__)


@pytest.mark.parametrize("function, arguments", LINK_CALLS, ids=[c[0].__name__ for c in LINK_CALLS])
def test_every_codec_call_refuses_hostile_arguments_cleanly(function, arguments):
    for hostile in substitutions(arguments):
        call_allowing(function, hostile, ALLOWED)


def test_the_host_io_classes_refuse_hostile_arguments_cleanly():
    for hostile in HOSTILE:
        call_allowing(_korvel.SerialDevice, (hostile,), ALLOWED + (OSError,))
        call_allowing(_korvel.elf_symbols, (hostile,), ALLOWED)
        call_allowing(korvel.SerialBoard, (hostile,), ALLOWED + (OSError,))
        if not isinstance(hostile, str):  # a string could name a host to look up
            call_allowing(_korvel.GdbRemote, (hostile, 0.1), ALLOWED + (OSError,))
        call_allowing(_korvel.GdbRemote, ("127.0.0.1:1", hostile), ALLOWED + (OSError,))
    for endpoint in ("", "nohost", ":", ":99999", ":-1", "127.0.0.1:", "127.0.0.1:1", "[::1]:0"):
        with pytest.raises(OSError):
            _korvel.GdbRemote(endpoint, 0.5)


def test_random_mixes_of_calls_and_values_leave_the_board_usable():
    rng = random.Random(19)
    board = korvel.Board(IMAGES["korvel_chunk"])
    working = {name: arguments for name, arguments, _ in BOARD_CALLS}
    extras = {name: extra for name, _, extra in BOARD_CALLS}
    for _ in range(600):
        name = rng.choice(sorted(working))
        arguments = tuple(rng.choice(HOSTILE) if rng.random() < 0.5 else a for a in working[name])
        call_allowing(getattr(board, name), arguments, ALLOWED + extras[name])
    still_answers(board)
