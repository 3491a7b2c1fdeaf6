"""What the package's tests share: the two images, a fresh emulated board on
each, korvel-emu as a real board, and the link words as the firmware
declares them."""

import os
import re
from pathlib import Path

import pytest

import korvel
from emulator_process import EmulatorProcess

pytest_plugins = ["pytester"]

IMAGES = {
    "korvel_chunk": os.environ.get("KORVEL_CHUNK_ELF", ""),
    "korvel_byte": os.environ.get("KORVEL_BYTE_ELF", ""),
}


def link_word_names():
    """The names of protocol/link_counters.def, in its order."""
    text = Path(os.environ["KORVEL_LINK_WORDS_DEF"]).read_text()
    return re.findall(r"^KORVEL_LINK_WORD\((\w+),", text, re.MULTILINE)


def moved(before, after):
    """The counters that changed, with the change."""
    return {name: after[name] - before[name] for name in after if after[name] != before[name]}


@pytest.fixture(params=sorted(IMAGES))
def image(request):
    return IMAGES[request.param]


@pytest.fixture
def emulated(image):
    """A board at power-on reset, its receiver armed."""
    with korvel.Board(image) as board:
        board.send(b"")
        yield board


@pytest.fixture(scope="module")
def emulator_process():
    """korvel-emu with korvel_chunk on a pseudo-terminal and its GDB port."""
    with EmulatorProcess(IMAGES["korvel_chunk"]) as emu:
        yield emu
