"""The korvel pytest plugin: a `board` fixture that is the emulated board or
a real one, chosen on the command line, so that one test file runs on both.

    pytest tests/                                   # the emulator, the build's korvel_chunk.elf
    pytest tests/ --korvel-elf build/firmware/korvel_byte.elf
    pytest tests/ --korvel-target=serial --korvel-port /dev/ttyUSB0 \\
        --korvel-gdb 127.0.0.1:3333 --korvel-elf build/firmware/korvel_chunk.elf

On the emulator each test gets a fresh board at power-on reset, in board
time. On a real board the tests share the running board, in wall time;
each starts with the output so far thrown away, so a test compares the
counters before and after rather than with zero. What a real board cannot
do (fault injection, holds, the LED's history, reset) skips the test with
the reason.

Fixtures: `board`; `korvel_target` ('emu' or 'serial'); `korvel_elf` (the
image's path); `korvel_board_options`, a dict of korvel.Board options that
a conftest.py may override (on a real board, a test with options skips).
"""

import os

import pytest

import korvel
from korvel import _locations

TARGETS = ("emu", "serial")


def pytest_addoption(parser):
    group = parser.getgroup("korvel", "korvel boards")
    group.addoption("--korvel-target", choices=TARGETS, default="emu",
                    help="where the board fixture runs: the emulator (emu, default) or a real board (serial)")
    group.addoption("--korvel-elf", metavar="ELF", default=None,
                    help="the firmware image: booted by the emulator, or the one a real board runs "
                         f"(default: {_locations.DEFAULT_ELF or 'none'})")
    group.addoption("--korvel-port", metavar="DEVICE", default=None,
                    help="serial target: the board's serial device, e.g. /dev/ttyUSB0")
    group.addoption("--korvel-gdb", metavar="HOST:PORT", default=None,
                    help="serial target: the GDB remote port of the board's probe, e.g. OpenOCD's 127.0.0.1:3333")
    group.addoption("--korvel-timing", choices=("instructions", "cycles"), default="instructions",
                    help="emulator: one core cycle per instruction (default), or the cycle-approximate model")


def pytest_configure(config):
    if config.getoption("--korvel-target") == "serial" and not config.getoption("--korvel-port"):
        raise pytest.UsageError("--korvel-target=serial needs --korvel-port DEVICE (and --korvel-gdb HOST:PORT "
                                "for the counters)")


def pytest_report_header(config):
    target = config.getoption("--korvel-target")
    where = f", {config.getoption('--korvel-port')}" if target == "serial" else ""
    return f"korvel: target {target}{where}, image {config.getoption('--korvel-elf') or _locations.DEFAULT_ELF}"


@pytest.fixture(scope="session")
def korvel_target(pytestconfig):
    """'emu' or 'serial'."""
    return pytestconfig.getoption("--korvel-target")


@pytest.fixture(scope="session")
def korvel_elf(pytestconfig):
    """The path of the firmware image."""
    path = pytestconfig.getoption("--korvel-elf") or _locations.DEFAULT_ELF
    if not path:
        raise pytest.UsageError("no firmware image: give --korvel-elf ELF")
    if not os.path.isfile(path):
        raise pytest.UsageError(f"no firmware image at {path} (--korvel-elf)")
    return path


@pytest.fixture
def korvel_board_options():
    """Options for korvel.Board (timing, idle_skip, crystal, host_baud);
    override it in a conftest.py or a test module."""
    return {}


@pytest.fixture(scope="session")
def _korvel_serial_board(pytestconfig, korvel_elf):
    board = korvel.SerialBoard(pytestconfig.getoption("--korvel-port"), gdb=pytestconfig.getoption("--korvel-gdb"),
                               elf=korvel_elf, on_unsupported=pytest.skip)
    yield board
    board.close()


@pytest.fixture
def board(request, pytestconfig, korvel_target, korvel_elf, korvel_board_options):
    """The board: a fresh korvel.Board, or the shared korvel.SerialBoard with
    its old output thrown away."""
    if korvel_target == "emu":
        options = {"timing": pytestconfig.getoption("--korvel-timing"), **korvel_board_options}
        with korvel.Board(korvel_elf, **options) as emulated:
            yield emulated
        return
    if korvel_board_options:
        pytest.skip(f"board options {korvel_board_options} are the emulator's")
    real = request.getfixturevalue("_korvel_serial_board")
    real.discard_output()
    yield real
