"""korvel-emu with a firmware image of one's own (images/own_image.S): no
link words, its own vector table, and in one build a timer that the
emulator does not model. What needs korvel's link words (--counters,
korvel-link counters, korvel-soak, korvel-board-stress) says so and names the missing one."""

import os
import re
import subprocess
import unittest

from emulator_session import KORVEL_EMU, WAIT, Emulator, gdb_batch

OWN = os.environ.get("KORVEL_OWN_IMAGE", "")
OWN_TIM2 = os.environ.get("KORVEL_OWN_IMAGE_TIM2", "")
KORVEL_LINK = os.environ.get("KORVEL_LINK", "korvel-link")
KORVEL_SOAK = os.environ.get("KORVEL_SOAK", "korvel-soak")
KORVEL_BOARD_STRESS = os.environ.get("KORVEL_BOARD_STRESS", "korvel-board-stress")

# What the TIM2 build does to TIM2: CR1, SR, CNT, PSC, ARR by address.
TIM2_LINES = [
    r"0x40000000 \(TIM2\), 4 bytes: 0 reads, 1 write, last written 0x00000001, first at PC 0x080000\w\w",
    r"0x40000010 \(TIM2\), 4 bytes: 2 reads, 0 writes, first at PC 0x080000\w\w",
    r"0x40000024 \(TIM2\), 4 bytes: 2 reads, 0 writes, first at PC 0x080000\w\w",
    r"0x40000028 \(TIM2\), 4 bytes: 0 reads, 1 write, last written 0x00001F3F, first at PC 0x080000\w\w",
    r"0x4000002C \(TIM2\), 4 bytes: 0 reads, 1 write, last written 0x000003E7, first at PC 0x080000\w\w",
]


def run(*args):
    return subprocess.run(list(args), capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL)


def emu_on_stdio(image, *options):
    return run(KORVEL_EMU, "--serial", "stdio", "--fast", "--time-limit", "0.01", *options, image)


class OwnImages(unittest.TestCase):
    def test_an_image_without_link_words_runs_and_talks_on_its_serial_line(self):
        done = emu_on_stdio(OWN)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"hello\r\n")
        self.assertRegex(done.stderr.decode(), r"stopped at 0\.01 s of board time \(time limit\)")

    def test_what_needs_the_link_words_names_the_missing_one(self):
        cases = [
            ([KORVEL_EMU, "--serial", "none", "--fast", "--time-limit", "0.01", "--counters", OWN],
             r"^korvel-emu: .*own_image\.elf: --counters reads korvel's link words by their symbols: "
             r"no symbol 'rx_head'\n$"),
            ([KORVEL_LINK, "counters", "--gdb", "127.0.0.1:1", "--elf", OWN],
             r"^korvel-link: .*own_image\.elf: no link word 'rx_head' among its symbols: .*"
             r"counters and stress --elf need a korvel image\n$"),
            ([KORVEL_SOAK, "--rounds", "1", OWN],
             r"^korvel-soak: .*own_image\.elf: the image has no symbol \"rx_head\": the ledger follows "
             r"korvel's receive ring .*korvel images only\n$"),
            ([KORVEL_BOARD_STRESS, "--count", "1", OWN],
             r"^korvel-board-stress: .*own_image\.elf: no link word 'rx_head' among the image's symbols: the ledger "
             r"reads korvel's link words, so it needs a korvel image\n$"),
        ]
        for args, message in cases:
            with self.subTest(tool=os.path.basename(args[0])):
                done = run(*args)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertRegex(done.stderr.decode(), message)

    def test_a_timer_without_a_model_stops_the_run_by_default_at_its_first_access(self):
        done = emu_on_stdio(OWN_TIM2)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, b"", "it stopped before USART1 was set up")
        self.assertRegex(done.stderr.decode(),
                         r"stopped: bus error: 4-byte write of 0x00001F3F at 0x40000028 \(PC 0x080000\w\w\): "
                         r"no memory or peripheral model at this address .*\(--unmodelled log reads it as 0 "
                         r"and goes on\)")

    def test_with_unmodelled_log_the_run_goes_on_and_each_register_is_listed_once_at_exit(self):
        done = emu_on_stdio(OWN_TIM2, "--unmodelled", "log")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"hello\r\n")
        stderr = done.stderr.decode()
        listed = re.findall(r"^korvel-emu: unmodelled (.*)$", stderr, re.MULTILINE)
        self.assertEqual(len(listed), len(TIM2_LINES), stderr)
        for line, pattern in zip(listed, TIM2_LINES):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertIn("korvel-emu: 5 peripheral registers without a model accessed:", stderr)

    def test_the_debugger_gets_the_list_on_request(self):
        # Under the default the TIM2 build stops at once: the one without it answers.
        cases = [(OWN_TIM2, ["--unmodelled", "log"], r"0x40000024 \(TIM2\), 4 bytes: 2 reads, 0 writes"),
                 (OWN, [], r"accesses without a model stop the run \(korvel-emu --unmodelled stop\)")]
        for image, options, expected in cases:
            with self.subTest(options=options):
                emu = Emulator(image, "--serial", "none", "--gdb", "0", *options)
                self.addCleanup(emu.close)
                output = gdb_batch(image, emu.gdb_port(), "monitor unmodelled")
                self.assertRegex(output, expected)
                if options:
                    for pattern in TIM2_LINES:
                        self.assertRegex(output, pattern)
                self.assertEqual(emu.stop(), 0, emu.stderr)

if __name__ == "__main__":
    unittest.main()
