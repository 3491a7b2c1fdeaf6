"""The korvel pytest plugin on the emulator target, run as a user runs pytest
(in a subprocess, the package on PYTHONPATH): how it is loaded, its options
and its fixtures. Its serial target is tested in test_serial_board.py."""

import os

import pytest

from conftest import IMAGES

A_FRAME = """
def test_answers(board):
    board.send(b"S,7,0A1B,C6\\r\\n")
    board.expect(rb"A,7,C6")
"""


def run(pytester, *arguments):
    return pytester.runpytest_subprocess("-p", "no:cacheprovider", *arguments)


@pytest.mark.parametrize("loading", [(), ("-p", "korvel.pytest_plugin"), ("-p", "no:korvel", "-p", "korvel.pytest_plugin")],
                         ids=["entry_point", "entry_point_and_option", "option_alone"])
def test_the_plugin_loads_by_its_entry_point_or_by_name_once(pytester, loading):
    pytester.makepyfile(A_FRAME)
    result = run(pytester, *loading)
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["korvel: target emu, image *korvel_chunk.elf"])


def test_without_the_plugin_there_is_no_board_fixture(pytester):
    pytester.makepyfile(A_FRAME)
    result = run(pytester, "-p", "no:korvel")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*fixture 'board' not found*"])


def test_each_test_gets_a_fresh_board_of_the_image_asked_for(pytester):
    pytester.makepyfile(f"""
        import os

        def test_first(board):
            board.send(b"S,7,0A1B,C6\\r\\n")
            board.expect(rb"A,7,C6")
            assert board.counters()["accepted_lines"] == 1

        def test_second(board, korvel_elf):
            assert board.counters()["accepted_lines"] == 0
            assert os.path.samefile(board.elf_path, {IMAGES["korvel_byte"]!r})
            assert os.path.samefile(korvel_elf, {IMAGES["korvel_byte"]!r})
    """)
    run(pytester, "--korvel-elf", IMAGES["korvel_byte"]).assert_outcomes(passed=2)


def test_the_default_image_is_the_builds_korvel_chunk(pytester):
    pytester.makepyfile(f"""
        import os

        def test_image(board):
            assert os.path.samefile(board.elf_path, {IMAGES["korvel_chunk"]!r})
    """)
    run(pytester).assert_outcomes(passed=1)


def test_board_options_come_from_the_command_line_and_an_overriding_fixture(pytester):
    pytester.makeconftest("""
        import pytest

        @pytest.fixture
        def korvel_board_options():
            return {"idle_skip": False}
    """)
    pytester.makepyfile("""
        def test_options(board, korvel_target):
            assert korvel_target == "emu"
            assert board.options["timing"] == "cycles"
            assert board.options["idle_skip"] is False
            board.send(b"S,7,0A1B,C6\\r\\n")
            board.expect(rb"A,7,C6")
    """)
    run(pytester, "--korvel-timing", "cycles").assert_outcomes(passed=1)


@pytest.mark.parametrize("arguments, complaint", [
    (("--korvel-target=serial",), "*--korvel-target=serial needs --korvel-port DEVICE*"),
    (("--korvel-target=board",), "*invalid choice: 'board'*"),
    (("--korvel-elf", "missing.elf"), "*no firmware image at missing.elf*"),
], ids=["serial_without_port", "unknown_target", "missing_image"])
def test_a_wrong_command_line_is_a_usage_error_naming_the_option(pytester, arguments, complaint):
    pytester.makepyfile(A_FRAME)
    result = run(pytester, *arguments)
    assert result.ret != 0
    pytest.LineMatcher(result.stdout.lines + result.stderr.lines).fnmatch_lines([complaint])


def test_the_example_tests_pass_on_the_emulator(pytester):
    result = run(pytester, os.environ["KORVEL_EXAMPLES"])
    result.assert_outcomes(passed=4)
