"""korvel.SerialBoard against korvel-emu as a real board: its pseudo-terminal
and its GDB port, in real time; and the pytest plugin's serial target."""

import _thread
import threading

import pytest

import korvel
from conftest import IMAGES, link_word_names, moved
from korvel import link


@pytest.fixture
def serial(emulator_process):
    with korvel.SerialBoard(emulator_process.pty, gdb=emulator_process.gdb, elf=IMAGES["korvel_chunk"]) as board:
        board.discard_output()
        yield board


def test_a_frame_is_answered_and_counted_in_wall_time(serial):
    before = serial.counters()
    lit = serial.led()
    serial.send(link.frame(7, "0A1B", "\r\n"))
    assert serial.expect(rb"A,(\d+),([0-9A-F]{2})\r\n", timeout=5.0).groups() == (b"7", b"C6")
    after = serial.counters()
    assert list(after) == link_word_names()
    assert moved(before, after)["accepted_lines"] == 1
    assert serial.read_symbol("accepted_lines") == after["accepted_lines"]
    assert serial.led() != lit


def test_a_bad_line_gets_no_answer_and_a_timeout_names_wall_time(serial):
    serial.send("S,1,0A,4E\r\n")
    with pytest.raises(korvel.Timeout, match=r"within 0.3 s of wall time; the board sent nothing"):
        serial.expect(rb"A,", timeout=0.3)


def test_symbols_are_written_through_the_debug_port(serial):
    old = serial.read_symbol("tx_failures")
    serial.write_symbol("tx_failures", 12345)
    try:
        assert serial.read_symbol("tx_failures") == 12345
        assert serial.read_symbol("tx_failures", as_bytes=True) == (12345).to_bytes(4, "little")
    finally:
        serial.write_symbol("tx_failures", old)
    with pytest.raises(ValueError, match="no symbol named"):
        serial.read_symbol("no_such_symbol")
    with pytest.raises(ValueError, match="32-bit unsigned"):
        serial.write_symbol("tx_failures", 2**32)


def test_a_window_of_frames_is_answered_in_order(serial):
    for sequence in range(100, 164):
        serial.send(link.frame(sequence, "0A", "\r\n"))
    answers = []
    while len(answers) < 64:
        answers.append(int(serial.expect(rb"A,(\d+),", timeout=5.0).group(1)))
    assert answers == list(range(100, 164))


@pytest.mark.parametrize("call", [
    lambda board: board.hold(0.1),
    lambda board: board.reset(),
    lambda board: board.led_history(),
    lambda board: board.send(b"S,1,0A,4D\r\n", noise=[1]),
    lambda board: board.set_fault_rates(noise=0.1),
    lambda board: board.set_stuck_transmitter(True),
], ids=["hold", "reset", "led_history", "noise", "fault_rates", "stuck_transmitter"])
def test_what_a_real_board_cannot_do_is_unsupported_with_a_reason(serial, call):
    with pytest.raises(korvel.Unsupported, match="not available on a real board: "):
        call(serial)


def test_without_a_debug_port_the_counters_are_unsupported(emulator_process):
    with korvel.SerialBoard(emulator_process.pty, elf=IMAGES["korvel_chunk"]) as board:
        with pytest.raises(korvel.Unsupported, match="no debug port"):
            board.counters()


def test_an_interrupt_during_a_wait_leaves_the_board_usable(serial):
    with pytest.raises(KeyboardInterrupt):
        threading.Timer(0.2, _thread.interrupt_main).start()
        serial.expect(rb"never comes", timeout=60.0)
    serial.send(link.frame(8, "0A", "\r\n"))
    assert serial.expect(rb"A,8,", timeout=5.0)


def test_a_device_that_is_missing_busy_or_not_a_terminal_is_refused(serial, tmp_path):
    with pytest.raises(korvel.IoError):
        korvel.SerialBoard(tmp_path / "missing")
    regular = tmp_path / "file"
    regular.write_bytes(b"")
    with pytest.raises(korvel.IoError, match="terminal"):
        korvel.SerialBoard(regular)
    with pytest.raises(korvel.IoError, match="in use"):
        korvel.SerialBoard(serial._open().path)


def test_the_plugins_serial_target_runs_a_test_and_skips_what_cannot_be_done(pytester, emulator_process):
    pytester.makepyfile(test_on_board="""
        def test_answers(board, korvel_target):
            assert korvel_target == "serial"
            board.send(b"S,7,0A1B,C6\\r\\n")
            board.expect(rb"A,7,C6", timeout=5.0)

        def test_holds(board):
            board.hold(0.1)
    """)
    result = pytester.runpytest_subprocess("--korvel-target=serial", "--korvel-port", emulator_process.pty,
                                           "--korvel-gdb", emulator_process.gdb, "--korvel-elf", IMAGES["korvel_chunk"],
                                           "-rs", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, skipped=1)
    result.stdout.fnmatch_lines(["*hold is not available on a real board*"])
