"""korvel: tests of the korvel serial-link firmware in Python.

korvel.Board runs the real firmware image on the board emulator in board
time; korvel.SerialBoard offers the same API on a running board through its
serial device and debug port, in wall time; korvel.link is the frame codec.
The pytest plugin (korvel.pytest_plugin, loaded by pytest on its own once
the package is on the path) gives tests a `board` fixture for either.

    import korvel
    board = korvel.Board("build/firmware/korvel_chunk.elf")
    board.send(korvel.link.frame(7, "0A1B", "\\r\\n"))
    print(board.expect(rb"A,7,C6"))
"""

from korvel import link
from korvel._board_base import Timeout, Unsupported
from korvel._korvel import BoardError, IoError
from korvel.board import Board
from korvel.serial_board import SerialBoard

__all__ = ["Board", "BoardError", "IoError", "SerialBoard", "Timeout", "Unsupported", "link"]
