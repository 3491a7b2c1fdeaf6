"""korvel-emu's signal traces as files other tools read: sigrok-cli's UART
decoder (Debian's libsigrok, the importer PulseView uses) finds on the TX and
RX wires exactly the bytes the board sent and received; a trace that cannot
be written, or that would overwrite the image, is an error."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from emulator_session import IMAGES, KORVEL_EMU, WAIT, Emulator

SIGROK_CLI = os.environ.get("KORVEL_SIGROK_CLI", "sigrok-cli")

REQUESTS = b"S,7,0A1B,C6\r\nS,1,0A,4E\r\nS,8,0a,74\r\n"
REPLIES = b"A,7,C6\r\nA,8,74\r\n"


def trace(image, path, *options, requests=REQUESTS, time_limit="0.01"):
    emu = Emulator(image, "--serial", "stdio", "--fast", "--time-limit", time_limit, "--vcd", str(path), *options,
                   stdin=requests)
    return emu


def decoded(path, wire):
    """The bytes sigrok-cli's UART decoder finds on one wire of the trace."""
    done = subprocess.run([SIGROK_CLI, "-I", "vcd", "-i", str(path), "-P",
                           f"uart:rx=usart1_rx:tx=usart1_tx:baudrate=115200", "-A", f"uart={wire}-data"],
                          capture_output=True, text=True, timeout=10 * WAIT)
    if done.returncode != 0:
        raise AssertionError(f"sigrok-cli failed: {done.stderr}")
    return bytes(int(h, 16) for h in re.findall(r"^uart-1: ([0-9A-F]{2})$", done.stdout, re.MULTILINE))


class SigrokReadsTheTrace(unittest.TestCase):
    def test_the_uart_decoder_sees_exactly_the_bytes_on_both_images(self):
        for name, image in IMAGES.items():
            with self.subTest(image=name), tempfile.TemporaryDirectory() as tmp:
                path = Path(tmp, "trace.vcd")
                emu = trace(image, path)
                self.assertEqual(emu.wait(), 0, emu.stderr)
                self.assertEqual(emu.stdout.encode(), REPLIES)
                self.assertEqual(decoded(path, "rx"), REQUESTS, "RX: every byte the board received")
                self.assertEqual(decoded(path, "tx"), REPLIES, "TX: every byte the board sent")

    def test_the_exception_vector_is_there_only_when_asked_for(self):
        with tempfile.TemporaryDirectory() as tmp:
            for options, has_vector in [((), False), (("--vcd-exception-vector",), True)]:
                with self.subTest(options=options):
                    path = Path(tmp, "trace.vcd")
                    emu = trace(IMAGES["korvel_chunk"], path, *options, time_limit="0.005")
                    self.assertEqual(emu.wait(), 0, emu.stderr)
                    header = path.read_text().partition("$enddefinitions")[0]
                    self.assertEqual("$var wire 8" in header and "active_exception" in header, has_vector)
                    for bit in ("thread", "systick", "usart1"):
                        self.assertRegex(header, r"\$var wire 1 \S+ %s \$end" % bit)


class TraceWriteErrors(unittest.TestCase):
    def test_a_full_disk_is_an_error_with_a_message(self):
        emu = trace(IMAGES["korvel_chunk"], "/dev/full")
        self.assertNotEqual(emu.wait(), 0, "a cut trace is not a success")
        self.assertRegex(emu.stderr, r"korvel-emu: cannot write the trace file /dev/full: No space left on device")

    def test_the_image_is_never_the_trace_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = Path(tmp, "image.elf")
            shutil.copy(IMAGES["korvel_chunk"], image)
            link = Path(tmp, "trace.vcd")
            link.symlink_to(image)
            original = image.read_bytes()
            for path in (image, link, Path(tmp, ".", "image.elf")):
                with self.subTest(path=path):
                    done = subprocess.run([KORVEL_EMU, "--serial", "none", "--fast", "--time-limit", "0.001",
                                           "--vcd", str(path), str(image)], capture_output=True, text=True,
                                          timeout=WAIT, stdin=subprocess.DEVNULL)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertRegex(done.stderr, r"korvel-emu: --vcd: .* is the image; it would be overwritten")
            self.assertEqual(image.read_bytes(), original, "the image is untouched")


if __name__ == "__main__":
    unittest.main()
