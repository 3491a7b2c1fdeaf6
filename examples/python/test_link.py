"""Board-level tests of the korvel link: copy this file beside your own tests.

The same file runs on the board emulator and on a real board:

    PYTHONPATH=build/python python3 -m pytest examples/python
    PYTHONPATH=build/python python3 -m pytest examples/python --korvel-target=serial \\
        --korvel-port /dev/ttyUSB0 --korvel-gdb 127.0.0.1:3333 --korvel-elf build/firmware/korvel_chunk.elf

The `board` fixture comes from the korvel pytest plugin. Times are board
seconds on the emulator and wall seconds on a real board. A real board
keeps its counters from test to test, so the tests compare them before
and after; what a real board cannot do (injecting line noise) is skipped.
"""

from collections import deque

from korvel import link

ANSWER = 2.0  # seconds an acknowledgement may take at most
QUIET = 0.2   # seconds of silence that show a line got no answer

# The counters that move when the link loses or refuses something.
LOSSES = ("ring_drops", "uart_errors", "discarded_on_resync", "invalid_lines", "line_overflows", "tx_failures")


def moved(before, after):
    """The counters that changed, with the change."""
    return {name: after[name] - before[name] for name in after if after[name] != before[name]}


def test_an_example_frame_is_acknowledged(board):
    lit = board.led()
    board.send(b"S,7,0A1B,C6\r\n")
    ack = board.expect(rb"A,(\d+),([0-9A-F]{2})\r\n", timeout=ANSWER)
    assert ack.groups() == (b"7", b"C6")
    assert board.led() != lit  # every valid frame toggles the LED


def test_a_bad_line_is_ignored_and_the_next_frame_answered(board):
    before = board.counters()
    bad = "S,1,0A,4E"  # the checksum should be 4D
    assert link.check(bad) == "checksum"
    board.send(bad + "\r\n")
    assert board.run_until(rb"A,", timeout=QUIET) is None
    board.send(link.frame(2, "0A", "\r\n"))
    board.expect(link.expected_reply(link.frame(2, "0A")), timeout=ANSWER)
    change = moved(before, board.counters())
    assert change["invalid_lines"] == 1
    assert change["accepted_lines"] == 1


def test_the_link_recovers_after_line_noise(board):
    before = board.counters()
    board.send(link.frame(10, "0A1B", "\r\n"), noise=[4])  # a glitch inside the payload's first digit
    assert board.run_until(rb"A,", timeout=QUIET) is None
    board.send(link.frame(11, "0A1B", "\r\n"))
    board.expect(rb"A,11,", timeout=ANSWER)
    change = moved(before, board.counters())
    assert change["uart_errors"] == 1
    assert change["recoveries"] == 1
    assert change["accepted_lines"] == 1


def test_a_window_of_frames_loses_nothing_unaccounted(board):
    """Frames four at a time in flight, each acknowledgement in order; the
    board's counters account for every frame: all accepted, and none of
    the counters that a loss would move has moved."""
    count, window = 200, 4
    before = board.counters()
    in_flight = deque()
    answered = 0
    for sequence in range(1000, 1000 + count):
        board.send(link.frame(sequence, "%02X" % (sequence % 256), "\r\n"))
        in_flight.append(sequence)
        last = sequence == 1000 + count - 1
        while len(in_flight) >= window or (last and in_flight):
            ack = board.expect(rb"A,(\d+),[0-9A-F]{2}\r\n", timeout=ANSWER)
            assert int(ack.group(1)) == in_flight.popleft()
            answered += 1
    change = moved(before, board.counters())
    assert answered == count
    assert change["accepted_lines"] == count
    assert {name: change[name] for name in LOSSES if name in change} == {}
