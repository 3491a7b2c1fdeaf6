"""korvel.link against the shared table of lines (protocol/frame_cases.def)
that the C++ codec, korvel-link and the board tests use."""

import codecs
import os
import re
from pathlib import Path

import pytest

from korvel import link


def frame_cases():
    """(line as bytes, rule, reply) from protocol/frame_cases.def."""
    text = Path(os.environ["KORVEL_FRAME_CASES_DEF"]).read_text()
    cases = []
    for m in re.finditer(r'^KORVEL_FRAME_CASE\("((?:[^"\\]|\\.)*)", (\w+), "([^"]*)"\)', text, re.MULTILINE):
        line = codecs.decode(m.group(1), "unicode_escape").encode("latin-1")
        cases.append((line, m.group(2), m.group(3)))
    return cases


CASES = frame_cases()


@pytest.mark.parametrize("line, rule, reply", CASES, ids=[repr(c[0])[2:-1][:40] for c in CASES])
def test_check_and_expected_reply_agree_with_the_table(line, rule, reply):
    assert link.check(line) == (None if rule == "accepted" else rule)
    assert link.expected_reply(line) == (reply + "\r\n" if reply else None)


def test_the_rules_are_those_of_the_table_in_the_boards_order():
    named = {rule for _, rule, _ in CASES} - {"accepted"}
    assert named <= set(link.RULES)
    assert link.RULES[:3] == ("terminator", "empty", "printable")
    assert all(link.rule_text(rule) for rule in link.RULES)


@pytest.mark.parametrize("sequence, payload, line", [
    (7, "0A1B", "S,7,0A1B,C6"),
    (1, "0A", "S,1,0A,4D"),
    (41, "", "S,41,,10"),
    ("007", "0A", "S,007,0A,B3"),
    (4294967295, "00", "S,4294967295,00,24"),
])
def test_frame_builds_the_line_with_its_checksum(sequence, payload, line):
    assert link.frame(sequence, payload) == line
    assert link.frame(sequence, payload, "\r\n") == line + "\r\n"
    assert link.check(line) is None
    assert link.checksum(line[:line.rindex(",")]) == int(line[-2:], 16)


def test_frame_builds_broken_lines_with_a_right_checksum_for_the_later_rules():
    assert link.check(link.frame("x", "0A")) == "sequence_digit"
    assert link.check(link.frame(1, "0A0")) == "payload_length"
    assert link.check(link.frame(1, "0G")) == "payload_digits"
    assert link.check(link.frame(1, "00" * 46)) == "length"


def test_check_ignores_one_terminator_but_not_one_inside_the_line():
    assert link.check("S,1,0A,4D\r\n") is None
    assert link.check("S,1,0A,4D\n") is None
    assert link.check("S,1\r,0A,4D") == "terminator"


def test_parse_ack_reads_the_boards_answers_only():
    assert link.parse_ack("A,7,C6\r\n") == (7, 0xC6)
    assert link.parse_ack(b"A,7,C6") == (7, 0xC6)
    assert link.parse_ack("A,07,C6") is None
    assert link.parse_ack("S,7,0A1B,C6") is None


@pytest.mark.parametrize("call, error", [
    (lambda: link.frame(-1, "0A"), ValueError),
    (lambda: link.frame(2**32, "0A"), ValueError),
    (lambda: link.frame(2**200, "0A"), ValueError),
    (lambda: link.frame(1.5, "0A"), TypeError),
    (lambda: link.frame(True, "0A"), TypeError),
    (lambda: link.frame(None, "0A"), TypeError),
    (lambda: link.frame(1, None), TypeError),
    (lambda: link.frame(1, "0A" * 40000), ValueError),
    (lambda: link.check(None), TypeError),
    (lambda: link.check(17), TypeError),
    (lambda: link.rule_text("no_such_rule"), ValueError),
    (lambda: link.checksum("\ud800"), ValueError),
], ids=["negative", "2**32", "huge", "float", "bool", "None", "payload_None", "payload_huge", "check_None",
        "check_int", "rule_text", "lone_surrogate"])
def test_bad_arguments_raise_a_value_or_type_error(call, error):
    with pytest.raises(error):
        call()
