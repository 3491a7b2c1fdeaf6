"""korvel.Board on both images: waiting for and matching what the board sends,
in board time; the counters, symbols and the LED; faults, holds and reset;
the GIL released during runs; interrupts and exceptions in the middle of a
run leaving the board usable."""

import _thread
import re
import threading

import pytest

import korvel
from conftest import IMAGES, link_word_names, moved
from korvel import link


def frame(sequence, payload="0A"):
    return link.frame(sequence, payload, "\r\n")


def ack(sequence, payload="0A"):
    return link.expected_reply(link.frame(sequence, payload)).encode()


class TestExpect:
    def test_expect_returns_the_match_and_consumes_the_output_up_to_its_end(self, emulated):
        emulated.send(frame(1) + frame(2))
        first = emulated.expect(rb"A,(\d+),")
        second = emulated.expect(rb"A,(\d+),")
        assert (first.group(1), second.group(1)) == (b"1", b"2")
        # In board time: expect returned at the byte that completed the match.
        assert emulated.output() == b""
        emulated.run_for(0.01)
        assert emulated.output() == ack(2)[len(second.group(0)):]

    @pytest.mark.parametrize("pattern, matched", [
        (rb"A,7,C6", b"A,7,C6"),
        ("A,7,C6", "A,7,C6"),
        (re.compile(rb"A,(?P<sequence>\d+)"), b"A,7"),
        (bytearray(b"A,7"), b"A,7"),
    ], ids=["bytes", "str", "compiled", "bytearray"])
    def test_expect_takes_bytes_str_and_compiled_patterns(self, emulated, pattern, matched):
        emulated.send(b"S,7,0A1B,C6\r\n")
        assert emulated.expect(pattern).group(0) == matched

    def test_a_timeout_names_the_pattern_and_what_came_instead_after_exactly_its_board_time(self, emulated):
        emulated.send(frame(3))
        start = emulated.time
        with pytest.raises(korvel.Timeout) as caught:
            emulated.expect(rb"A,4,", timeout=0.25)
        assert emulated.time - start == pytest.approx(0.25, abs=1e-6)
        message = str(caught.value)
        assert "A,4," in message and "0.25 s of board time" in message and repr(ack(3)) in message
        assert caught.value.received == ack(3)
        # What the failed expect saw is still there for the next one.
        assert emulated.expect(rb"A,3,").group(0) == b"A,3,"

    def test_a_timeout_says_when_the_firmware_has_halted(self, image):
        board = korvel.Board(image, crystal=False)
        board.run_for(0.5)
        assert board.halted() == "halted in Error_Handler"
        with pytest.raises(korvel.Timeout, match="the firmware has halted in Error_Handler"):
            board.expect(b"A,", timeout=0.01)

    def test_lines_returns_the_complete_lines_and_keeps_a_partial_one(self, emulated):
        emulated.send(frame(1) + frame(2))
        emulated.expect(rb"A,2,")  # consumes the first line and the start of the second
        emulated.send(frame(3))
        emulated.run_for(0.01)
        assert emulated.lines() == [ack(2).decode()[4:-2], ack(3).decode()[:-2]]
        assert emulated.lines() == []

    def test_run_until_a_pattern_leaves_the_output_for_expect(self, emulated):
        emulated.send(frame(5))
        assert emulated.run_until(rb"A,5,").group(0) == b"A,5,"
        assert emulated.expect(rb"A,5,[0-9A-F]{2}\r\n")
        assert emulated.run_until(rb"A,", timeout=0.05) is None

    def test_run_until_a_condition_stops_once_it_holds_and_reports_a_timeout(self, emulated):
        emulated.send(frame(1))
        assert emulated.run_until(lambda: emulated.counters()["accepted_lines"] == 1)
        assert emulated.output() == b""  # checked before the acknowledgement went out
        start = emulated.time
        assert emulated.run_until(lambda: False, timeout=0.1, check_every=0.01) is False
        assert emulated.time - start == pytest.approx(0.1, abs=1e-6)


class TestObservation:
    def test_counters_name_every_link_word_in_the_firmwares_order(self, emulated):
        assert list(emulated.counters()) == link_word_names()

    def test_counters_follow_the_frames(self, emulated):
        before = emulated.counters()
        emulated.send(frame(1) + "S,2,0A,00\r\n" + frame(3))
        emulated.expect(rb"A,3,")
        change = moved(before, emulated.counters())
        assert (change["accepted_lines"], change["invalid_lines"]) == (2, 1)

    def test_symbols_are_read_as_numbers_or_bytes_and_written_back(self, emulated):
        emulated.write_symbol("accepted_lines", 41)
        emulated.send(frame(1))
        emulated.expect(rb"A,1,")
        assert emulated.read_symbol("accepted_lines") == 42
        assert emulated.read_symbol("accepted_lines", as_bytes=True) == (42).to_bytes(4, "little")
        assert emulated.read_symbol("sequence_valid") == 1
        emulated.write_symbol("sequence_valid", b"\x00")
        assert emulated.read_symbol("sequence_valid") == 0

    @pytest.mark.parametrize("name, value, complaint", [
        ("accepted_lines", 2**32, "32-bit unsigned"),
        ("accepted_lines", -1, "32-bit unsigned"),
        ("accepted_lines", b"\x01\x02", "has 4 bytes, not 2"),
        ("sequence_valid", 256, "8-bit unsigned"),
        ("no_such_symbol", 0, "no symbol named 'no_such_symbol'"),
    ])
    def test_a_symbol_refuses_a_value_that_does_not_fit(self, emulated, name, value, complaint):
        with pytest.raises(ValueError, match=complaint):
            emulated.write_symbol(name, value)

    def test_the_led_toggles_once_per_accepted_frame_with_board_times(self, emulated):
        lit = emulated.led()
        emulated.send(frame(1) + frame(2) + frame(3))
        emulated.expect(rb"A,3,[0-9A-F]{2}\r\n")
        history = emulated.led_history()
        changes = history[-3:]
        assert [level for _, level in changes] == [not lit, lit, not lit]
        assert all(0 < a < b <= emulated.time for (a, _), (b, _) in zip(changes, changes[1:]))
        assert emulated.led() == (not lit)


class TestFaults:
    def test_a_noise_error_costs_its_frame_and_the_link_recovers(self, emulated):
        before = emulated.counters()
        emulated.send(frame(1, "0A1B"), noise=[5])
        assert emulated.run_until(rb"A,", timeout=0.1) is None
        emulated.send(frame(2))
        emulated.expect(rb"A,2,")
        change = moved(before, emulated.counters())
        assert (change["uart_errors"], change["recoveries"], change["accepted_lines"]) == (1, 1, 1)

    def test_a_framing_error_shows_in_the_error_flags(self, emulated):
        emulated.send(frame(1, "0A1B"), framing=[3])
        emulated.send(frame(2))
        emulated.expect(rb"A,2,")
        counters = emulated.counters()
        assert counters["uart_errors"] == 1
        assert counters["uart_error_flags"] == 0x4  # FE in the HAL's error code

    def test_fault_rates_with_the_same_seed_hit_the_same_bytes(self, image):
        def campaign(seed):
            board = korvel.Board(image)
            board.set_fault_rates(noise=0.05, framing=0.02, seed=seed)
            for sequence in range(1, 31):
                board.send(frame(sequence))
            board.run_for(0.2)
            return board.counters(), board.output()

        first, again, other = campaign(7), campaign(7), campaign(8)
        assert first == again
        assert first[0]["uart_errors"] > 0
        assert first != other

    def test_fault_rates_of_zero_stop_the_faults(self, emulated):
        emulated.set_fault_rates(noise=1.0)
        emulated.send(frame(1))
        assert emulated.run_until(rb"A,", timeout=0.05) is None
        emulated.set_fault_rates()
        emulated.send("\r\n" + frame(2))
        emulated.expect(rb"A,2,")

    def test_a_hold_overruns_the_usart_and_the_link_resynchronises_at_the_next_terminator(self, emulated):
        emulated.send(frame(1, "0A1B2C3D"))
        emulated.hold(0.01)  # the whole frame arrives while the core stands still
        assert emulated.run_until(rb"A,", timeout=0.05) is None
        counters = emulated.counters()
        assert counters["uart_errors"] == 1 and counters["uart_error_flags"] & 0x8  # ORE
        emulated.send("\r\n" + frame(2))
        emulated.expect(rb"A,2,")

    def test_a_stuck_transmitter_costs_the_acknowledgement(self, emulated):
        emulated.set_stuck_transmitter(True)
        emulated.send(frame(1))
        assert emulated.run_until(rb"A,1,", timeout=0.5) is None
        assert emulated.counters()["tx_failures"] == 1
        emulated.set_stuck_transmitter(False)
        emulated.send(frame(2))
        emulated.expect(rb"A,2,")

    def test_a_slower_host_line_gives_framing_errors_and_no_answer(self, image):
        board = korvel.Board(image, host_baud=57600)
        board.send(frame(1))
        assert board.run_until(rb"A,", timeout=0.1) is None
        assert board.counters()["uart_errors"] > 0


class TestResetAndOptions:
    def test_reset_starts_the_board_again_from_power_on(self, emulated):
        emulated.send(frame(1))
        emulated.expect(rb"A,1,")
        emulated.send(frame(2))
        emulated.run_for(0.0005)  # part of the frame is in
        emulated.reset()
        assert emulated.time == 0
        assert emulated.output() == b"" and emulated.led_history() == []
        assert all(value == 0 for value in emulated.counters().values())
        emulated.send(frame(3))
        emulated.expect(rb"A,3,")

    @pytest.mark.parametrize("options", [
        {"timing": "cycles"},
        {"idle_skip": False},
        {"timing": "cycles", "idle_skip": False},
    ], ids=["cycles", "no_idle_skip", "cycles_no_idle_skip"])
    def test_every_timing_answers_the_same(self, image, options):
        board = korvel.Board(image, **options)
        board.send(frame(7, "0A1B") + "S,8,0A,00\r\n" + frame(9))
        board.expect(rb"A,9,[0-9A-F]{2}\r\n")
        reference = korvel.Board(image)
        reference.send(frame(7, "0A1B") + "S,8,0A,00\r\n" + frame(9))
        reference.expect(rb"A,9,[0-9A-F]{2}\r\n")
        assert board.counters()["accepted_lines"] == reference.counters()["accepted_lines"] == 2
        assert board.options == {**reference.options, **options}

    def test_a_board_without_its_crystal_halts_and_refuses_host_bytes(self, image):
        board = korvel.Board(image, crystal=False)
        with pytest.raises(korvel.BoardError, match="has not armed USART1's receiver.*Error_Handler"):
            board.send(frame(1))

    def test_a_closed_board_says_so(self, image):
        board = korvel.Board(image)
        board.close()
        with pytest.raises(RuntimeError, match="closed"):
            board.run_for(0.1)


class TestRunsAndPython:
    def test_other_threads_run_while_the_board_runs_and_may_not_touch_it(self):
        board = korvel.Board(IMAGES["korvel_chunk"], idle_skip=False)
        refused = []
        done = threading.Event()

        def touch():
            while not done.is_set() and not refused:
                try:
                    board.counters()
                except RuntimeError as e:
                    refused.append(str(e))

        other = threading.Thread(target=touch)
        other.start()
        try:
            for _ in range(200):
                if refused:
                    break
                board.run_for(0.02)
        finally:
            done.set()
            other.join()
        assert refused and "running in another thread" in refused[0]

    def test_an_interrupt_stops_a_run_and_leaves_the_board_usable(self, image):
        board = korvel.Board(image, idle_skip=False)
        board.send(frame(1))

        def interrupt_once_running():
            while True:
                try:
                    board.led()
                except RuntimeError:  # the board is running
                    _thread.interrupt_main()
                    return

        other = threading.Thread(target=interrupt_once_running)
        other.start()
        with pytest.raises(KeyboardInterrupt):
            board.run_for(1000.0)
        other.join()
        assert board.time < 1000.0
        board.send(frame(2))
        assert board.expect(rb"A,2,")
        assert board.counters()["accepted_lines"] == 2

    def test_an_exception_in_a_condition_ends_the_run_there(self, emulated):
        calls = []

        def condition():
            calls.append(emulated.time)
            if len(calls) == 3:
                raise LookupError("from the condition")
            return False

        with pytest.raises(LookupError, match="from the condition"):
            emulated.run_until(condition, timeout=1.0, check_every=0.001)
        assert len(calls) == 3
        assert emulated.time == pytest.approx(calls[-1])
        emulated.send(frame(1))
        emulated.expect(rb"A,1,")

    @pytest.mark.parametrize("call", [
        lambda board: board.send(b"S"),
        lambda board: board.run_for(0.001),
        lambda board: board.reset(),
        lambda board: board.expect(b"A"),
    ], ids=["send", "run_for", "reset", "expect"])
    def test_a_condition_may_read_the_board_but_not_drive_it(self, emulated, call):
        with pytest.raises(RuntimeError, match="not allowed inside a run_until condition"):
            emulated.run_until(lambda: call(emulated), timeout=0.01)
        emulated.send(frame(1))
        emulated.expect(rb"A,1,")
