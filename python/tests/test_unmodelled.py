"""korvel.Board with unmodelled="log" on an image of one's own that starts
TIM2, which has no model: the run goes on and each register is listed once
with its counts; the default stops at the first access."""

import os

import pytest

import korvel

OWN_TIM2 = os.environ.get("KORVEL_OWN_IMAGE_TIM2", "")


def test_with_log_the_timer_reads_zero_and_each_register_is_listed_once():
    board = korvel.Board(OWN_TIM2, unmodelled="log")
    board.run_for(0.01)
    assert board.output() == b"hello\r\n"
    listed = [(a["address"], a["width"], a["reads"], a["writes"], a["last_written"])
              for a in board.unmodelled_accesses()]
    assert listed == [(0x40000000, 4, 0, 1, 1), (0x40000010, 4, 2, 0, 0), (0x40000024, 4, 2, 0, 0),
                      (0x40000028, 4, 0, 1, 7999), (0x4000002C, 4, 0, 1, 999)]
    assert all(0x08000000 <= a["first_pc"] < 0x08000100 for a in board.unmodelled_accesses())


def test_by_default_the_first_access_stops_the_board_and_nothing_is_listed():
    board = korvel.Board(OWN_TIM2)
    with pytest.raises(RuntimeError, match="the board stopped: 4-byte write of 0x00001F3F at 0x40000028"):
        board.run_for(0.01)
    assert board.unmodelled_accesses() == []


@pytest.mark.parametrize("value, error", [("warn", ValueError), (1, TypeError)])
def test_other_modes_are_refused(value, error):
    with pytest.raises(error, match="unmodelled must be 'stop' or 'log'"):
        korvel.Board(OWN_TIM2, unmodelled=value)
