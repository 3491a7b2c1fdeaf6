"""korvel-emu against the real firmware images, with the clients a user has
for a real board: a serial client (Python's serial module) on the
pseudo-terminal, a TCP socket, a pipe on standard input, and gdb-multiarch
with the GDB command file that prints the link words by name."""

import bisect
import os
import re
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import serial

from emulator_session import (IMAGES, KORVEL_EMU, WAIT, Emulator, GdbProcess, gdb_batch, link_words,
                              read_counters)

CHUNK = IMAGES["korvel_chunk"]

# Requests and the acknowledgements the line protocol prescribes for them.
ACCEPTED = [
    (b"S,7,0A1B,C6", b"A,7,C6\r\n"),
    (b"S,1,0A,4D", b"A,1,4D\r\n"),
    (b"S,1,0A,4d", b"A,1,4D\r\n"),
    (b"S,7,0a1b,06", b"A,7,06\r\n"),
    (b"S,41,,10", b"A,41,10\r\n"),
    (b"S,007,0A,B3", b"A,7,B3\r\n"),
    (b"S,4294967295,00,24", b"A,4294967295,24\r\n"),
]
# Lines the board must not answer.
REJECTED = [b"S,1,0A,4E", b"s,1,0A,6D", b"S,1,0A,4G", b"S,,0A,1C", b"S,1,B0", b"hello"]


class RemoteProtocol:
    """A bare GDB remote protocol client, for what gdb's batch mode cannot
    do: Ctrl-C while the core runs."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, payload):
        data = payload.encode()
        self.sock.sendall(b"$" + data + b"#%02x" % (sum(data) & 0xFF))
        self._take(b"+")

    def interrupt(self):
        self.sock.sendall(b"\x03")

    def reply(self):
        while True:
            m = re.match(rb"\+*\$([^#]*)#([0-9a-f]{2})", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                if int(m.group(2), 16) != sum(m.group(1)) & 0xFF:
                    raise AssertionError("a reply with a wrong checksum")
                self.sock.sendall(b"+")
                return m.group(1).decode()
            self._read()

    def ask(self, payload):
        self.send(payload)
        return self.reply()

    def _take(self, token):
        while not self.buffer.startswith(token):
            self._read()
        self.buffer = self.buffer[len(token):]

    def _read(self):
        chunk = self.sock.recv(4096)
        if not chunk:
            raise AssertionError("the GDB server closed the connection")
        self.buffer += chunk


def open_line(path):
    return serial.Serial(path, 115200, timeout=WAIT, write_timeout=WAIT)


def read_exactly(line, n):
    data = line.read(n)
    return data


class Fixture(unittest.TestCase):
    def start(self, image, *options, stdin=subprocess.DEVNULL):
        emu = Emulator(image, *options, stdin=stdin)
        self.addCleanup(emu.close)
        return emu

    def expect_quiet(self, line, request, then=(b"S,5,,E0", b"A,5,E0\r\n")):
        """An invalid request gets no answer: the next bytes on the line are
        the acknowledgement of the valid request sent after it."""
        line.write(request + b"\r\n" + then[0] + b"\r\n")
        self.assertEqual(read_exactly(line, len(then[1])), then[1],
                         f"invalid lines get no reply of any kind: {request!r} was answered")


class SerialOnPseudoTerminal(Fixture):
    def test_acknowledgements_byte_for_byte_on_both_images(self):
        for name, image in IMAGES.items():
            with self.subTest(image=name):
                emu = self.start(image, "--serial", "pty", "--counters")
                path = emu.pty()
                with open_line(path) as line:
                    emu.ready()
                    for request, reply in ACCEPTED:
                        line.write(request + b"\r\n")
                        self.assertEqual(read_exactly(line, len(reply)), reply,
                                         f"every valid frame is answered with its acknowledgement: {request!r}")
                    for request in REJECTED:
                        self.expect_quiet(line, request)
                self.assertEqual(emu.stop(), 0)
                counters = read_counters(emu.stdout)
                self.assertEqual(counters["accepted_lines"], len(ACCEPTED) + len(REJECTED))
                self.assertEqual(counters["invalid_lines"], len(REJECTED))
                self.assertEqual(counters["uart_errors"], 0)

    def test_cycle_approximate_time_gives_the_same_answers_and_counters(self):
        for name, image in IMAGES.items():
            with self.subTest(image=name):
                emu = self.start(image, "--serial", "pty", "--timing", "cycles", "--counters")
                with open_line(emu.pty()) as line:
                    emu.ready()
                    for request, reply in ACCEPTED:
                        line.write(request + b"\r\n")
                        self.assertEqual(read_exactly(line, len(reply)), reply, f"answered under --timing cycles: {request!r}")
                    self.expect_quiet(line, REJECTED[0])
                self.assertEqual(emu.stop(), 0)
                counters = read_counters(emu.stdout)
                self.assertEqual(counters["accepted_lines"], len(ACCEPTED) + 1)
                self.assertEqual(counters["invalid_lines"], 1)
                self.assertEqual(counters["uart_errors"], 0)

    def test_a_host_writing_faster_than_the_line_is_held_back_not_dropped(self):
        emu = self.start(CHUNK, "--serial", "pty", "--counters")
        frames = [f"S,{n},0A,".encode() for n in range(1, 121)]
        frames = [f + b"%02X" % (sum(f[:-1]) & 0xFF) for f in frames]
        burst = b"".join(f + b"\r\n" for f in frames)
        with open_line(emu.pty()) as line:
            emu.ready()
            line.write(burst)  # far faster than 115200 baud: the emulator reads it as the line carries it
            line.flush()
            replies = read_exactly(line, sum(len(b"A,%d,XX\r\n" % n) for n in range(1, 121)))
        self.assertEqual(replies.count(b"\r\n"), len(frames), "every frame of the burst is answered")
        self.assertEqual(emu.stop(), 0)
        counters = read_counters(emu.stdout)
        self.assertEqual(counters["rx_bytes"], len(burst), "no host byte is lost on the way to the board")
        self.assertEqual(counters["accepted_lines"], len(frames))
        self.assertEqual(counters["ring_drops"], 0)
        self.assertEqual(counters["uart_errors"], 0, "the paced line never overruns the receiver")


class OtherSerialFrontEnds(Fixture):
    def test_tcp_serves_one_client_at_a_time(self):
        emu = self.start(CHUNK, "--serial", "tcp:0")
        port = emu.tcp_port()
        emu.ready()
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
            client.sendall(b"S,7,0A1B,C6\r\n")
            got = b""
            while len(got) < 8:
                chunk = client.recv(64)
                self.assertTrue(chunk, "the connection stays open")
                got += chunk
            self.assertEqual(got, b"A,7,C6\r\n")
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as second:
                self.assertEqual(second.recv(64), b"", "a second client is turned away while one is connected")
        self.assertEqual(emu.stop(), 0)

    def test_stdio_passes_a_pipe_through_the_board(self):
        requests = b"".join(r + b"\r\n" for r, _ in ACCEPTED[:3]) + b"S,1,0A,4E\r\n"
        emu = self.start(CHUNK, "--serial", "stdio", "--fast", "--time-limit", "0.2", "--counters",
                         stdin=requests)
        self.assertEqual(emu.wait(), 0, emu.stderr)
        self.assertEqual(emu.stdout.encode(), b"".join(reply for _, reply in ACCEPTED[:3]),
                         "standard output carries exactly the board's bytes")
        counters = read_counters(emu.stderr)
        self.assertEqual(counters["accepted_lines"], 3)
        self.assertEqual(counters["invalid_lines"], 1)

    def test_line_faults_reach_the_board_on_the_chosen_byte(self):
        cases = [("--framing-on", 0x04), ("--noise-on", 0x02)]
        for option, error_bit in cases:
            with self.subTest(option=option):
                emu = self.start(CHUNK, "--serial", "stdio", "--fast", "--time-limit", "0.2", "--counters",
                                 option, "3", stdin=b"S,7,0A1B,C6\r\nS,1,0A,4D\r\n")
                self.assertEqual(emu.wait(), 0, emu.stderr)
                counters = read_counters(emu.stderr)
                self.assertEqual(counters["uart_errors"], 1, "one byte with an error: one error callback")
                self.assertTrue(counters["uart_error_flags"] & error_bit)
                self.assertEqual(counters["recoveries"], 1)
                self.assertEqual(emu.stdout.encode(), b"A,1,4D\r\n",
                                 "the damaged line is thrown away, the next one is answered")


class GdbServer(Fixture):
    def start_with_gdb(self):
        emu = self.start(CHUNK, "--serial", "pty", "--gdb", "0", "--counters")
        port = emu.gdb_port()
        line = open_line(emu.pty())
        self.addCleanup(line.close)
        emu.ready()
        return emu, port, line

    def gdb(self, port, *commands):
        gdb = GdbProcess(CHUNK, port, *commands)
        self.addCleanup(gdb.close)
        return gdb

    def test_counters_are_read_by_name_after_frames(self):
        emu, port, line = self.start_with_gdb()
        for request, reply in ACCEPTED[:4]:
            line.write(request + b"\r\n")
            self.assertEqual(read_exactly(line, len(reply)), reply)
        self.expect_quiet(line, b"S,1,0A,4E")
        output = gdb_batch(CHUNK, port, "korvel-counters", "print accepted_lines", "info registers pc xpsr msp",
                           "detach")
        counters = read_counters(output)
        for name in link_words():
            self.assertIn(name, counters, f"the GDB command file prints every link word: {name}\n{output}")
        self.assertEqual(counters["accepted_lines"], 5, output)
        self.assertEqual(counters["invalid_lines"], 1, output)
        self.assertEqual(counters["sequence_discontinuities"], 4, output)
        self.assertRegex(output, r"\$1 = 5")
        self.assertRegex(output, r"pc\s+0x8[0-9a-f]{6}")
        # Detached, the board runs on.
        line.write(b"S,41,,10\r\n")
        self.assertEqual(read_exactly(line, 9), b"A,41,10\r\n")
        self.assertEqual(emu.stop(), 0)

    def test_a_breakpoint_on_process_line_is_hit_and_the_session_continues(self):
        emu, port, line = self.start_with_gdb()
        gdb = self.gdb(port, "break Process_Line", "continue", "print line_buffer", "bt", "shell sleep 0.3",
                       "stepi", "info symbol $pc", "continue", "print line_buffer", "delete", "detach")
        gdb.wait_for(r"Breakpoint 1 at 0x[0-9a-f]+: file .*main\.cpp")
        self.send_until_hit(gdb, line, b"S,7,0A1B,C6", hits=1)
        self.send_until_hit(gdb, line, b"S,8,0A,54", hits=2)
        output = gdb.wait()
        self.assertRegex(output, r'\$1 = "S,7,0A1B,C6"', "the breakpoint sees the line being checked")
        self.assertRegex(output, r"#1 .*Feed_Byte", "a backtrace from the breakpoint")
        self.assertNotIn("SysTick_Handler", output,
                         "a single step from the breakpoint stays in the firmware's code, although SysTick "
                         "became pending while the core was halted")
        self.assertRegex(output, r'\$2 = "S,8,0A,54', "continuing from the breakpoint runs on to the next line")
        self.assertEqual(read_exactly(line, 16), b"A,7,C6\r\nA,8,54\r\n",
                         "the session continued: both frames were answered")
        self.assertEqual(emu.stop(), 0)

    def test_a_session_has_what_a_debug_probe_gives_on_the_chip(self):
        """What OpenOCD gives on a real STM32F303: a reset that halts, a
        hardware watchpoint with the old and new value, the peripheral
        registers, the memory map, and one location for a handler."""
        emu, port, line = self.start_with_gdb()
        gdb = self.gdb(port, "monitor reset halt", "maintenance flush register-cache", "info registers pc",
                       "monitor help", "watch accepted_lines", "continue", "x/4xw 0x40013800", "info mem",
                       "break USART1_IRQHandler", "delete", "detach")
        gdb.wait_for(r"Hardware watchpoint 1: accepted_lines")
        for _ in range(int(WAIT / 2)):
            line.write(b"\r\nS,7,0A1B,C6\r\n")
            try:
                gdb.wait_for(r"New value = 1", timeout=2)
                break
            except AssertionError:
                continue
        output = gdb.wait()
        self.assertRegex(output, r"target halted due to reset", "monitor reset halt is a command of the server")
        self.assertRegex(output, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler>",
                         "after the reset the core waits at the reset vector")
        self.assertRegex(output, r"4 watchpoints", "monitor help states the comparators there are")
        self.assertRegex(output, r"Old value = 0\s+New value = 1\s+Process_Line",
                         "the watchpoint stops where a frame is counted, with the old and new value")
        cr1 = re.search(r"0x40013800:\s+(0x[0-9a-f]{8})\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}", output)
        self.assertIsNotNone(cr1, f"USART1's registers are read:\n{output}")
        self.assertEqual(int(cr1.group(1), 16) & 0x0D, 0x0D, "CR1 has UE, RE and TE set by the firmware")
        self.assertRegex(output, r"0x08000000 0x08040000 flash blocksize 0x800")
        self.assertRegex(output, r"0x20000000 0x2000a000 rw")
        self.assertRegex(output, r"Breakpoint 2 at 0x[0-9a-f]+: file .*stm32f3xx_it\.cpp, line \d+\.")
        self.assertNotIn("locations", output, "one location for a breakpoint on a function")
        # Detached, the board runs on and answers.
        self.assertEqual(self.read_reply(line, b"A,7,C6\r\n"), b"A,7,C6\r\n", "the frame was answered")
        line.write(b"S,41,,10\r\n")
        self.assertEqual(self.read_reply(line, b"A,41,10\r\n"), b"A,41,10\r\n")
        self.assertEqual(emu.stop(), 0)

    @staticmethod
    def read_reply(line, reply):
        """The board's bytes up to and including `reply` (replies to frames
        resent while the debugger held the core come before it)."""
        seen = b""
        deadline = time.monotonic() + WAIT
        while not seen.endswith(reply) and time.monotonic() < deadline:
            seen += line.read(1)
        return seen[-len(reply):]

    def test_the_debugger_reads_registers_with_their_side_effects_and_unmapped_addresses_fail(self):
        emu, port, line = self.start_with_gdb()

        def word(rsp, address):
            reply = rsp.ask(f"m{address:x},4")
            self.assertRegex(reply, r"^[0-9a-f]{8}$", f"a read of {address:#x}")
            return int.from_bytes(bytes.fromhex(reply), "little")

        rxne = 1 << 5
        with RemoteProtocol(port) as rsp:
            rsp.ask("?")
            line.write(b"S")  # the core is halted: the byte waits in RDR
            for _ in range(50):
                if word(rsp, 0x4001381C) & rxne:
                    break
                time.sleep(0.05)
            self.assertTrue(word(rsp, 0x4001381C) & rxne, "ISR shows the byte received")
            self.assertEqual(word(rsp, 0x40013824), ord("S"), "RDR holds it")
            self.assertFalse(word(rsp, 0x4001381C) & rxne, "reading RDR took the byte, as on the chip")
            self.assertEqual(rsp.ask("m50000000,4"), "E14", "nothing is mapped there")
            self.assertEqual(rsp.ask("m40013820,10"), "E14", "a range reaching past USART1's last register")
            self.assertRegex(rsp.ask("m40013800,2c"), r"^[0-9a-f]{88}$", "every register of USART1 in one read")
            self.assertEqual(rsp.ask("D"), "OK")
        line.write(b"\r\nS,41,,10\r\n")
        self.assertEqual(self.read_reply(line, b"A,41,10\r\n"), b"A,41,10\r\n", "detached, the board runs")
        self.assertEqual(emu.stop(), 0)

    def test_monitor_commands_reset_the_chip_and_an_unknown_one_says_so(self):
        emu, port, line = self.start_with_gdb()

        def monitor(rsp, command):
            rsp.send("qRcmd," + command.encode().hex())
            printed = ""
            while (reply := rsp.reply()) != "OK":
                self.assertRegex(reply, r"^O([0-9a-f]{2})+$", "console output, then OK")
                printed += bytes.fromhex(reply[1:]).decode()
            return printed

        with RemoteProtocol(port) as rsp:
            rsp.ask("?")
            self.assertRegex(monitor(rsp, "reset halt"), r"target halted due to reset")
            reset_vector = int.from_bytes(bytes.fromhex(rsp.ask("m08000004,4")), "little") & ~1
            self.assertEqual(int.from_bytes(bytes.fromhex(rsp.ask("pf")), "little"), reset_vector,
                             "the core waits at the reset vector")
            self.assertRegex(monitor(rsp, "help"), r"reset \[run\|halt\|init\]")
            self.assertRegex(monitor(rsp, "frobnicate"), r'unknown monitor command "frobnicate"')
            monitor(rsp, "reset run")
            self.assertEqual(rsp.ask("D"), "OK")
        emu.wait_for(r"board ready[\s\S]*board ready")  # the firmware started again and armed its receiver
        line.write(b"\r\nS,41,,10\r\n")
        self.assertEqual(self.read_reply(line, b"A,41,10\r\n"), b"A,41,10\r\n")
        self.assertEqual(emu.stop(), 0)

    def test_the_debug_comparators_are_the_chips_four_and_six(self):
        emu, port, line = self.start_with_gdb()
        words = ["accepted_lines", "invalid_lines", "recoveries", "uart_errors", "sequence_discontinuities"]
        handlers = ["Process_Line", "Feed_Byte", "USART1_IRQHandler", "SysTick_Handler", "Service_Recovery",
                    "HAL_GPIO_TogglePin", "main"]
        output = gdb_batch(CHUNK, port, *[f"watch {w}" for w in words], "continue", "delete",
                           *[f"hbreak {h}" for h in handlers], "continue", "delete", "detach")
        self.assertRegex(output, r"Could not insert hardware watchpoint \d+\.",
                         "a fifth watchpoint is refused, and gdb says so")
        self.assertRegex(output, r"Cannot insert hardware breakpoint \d+\.", "a seventh hardware breakpoint is refused")
        refused = re.findall(r"(?:Could not|Cannot) insert hardware (?:watchpoint|breakpoint) \d+\.", output)
        self.assertEqual(len(refused), 2, f"one of each refused, no more:\n{output}")
        line.write(b"S,41,,10\r\n")
        self.assertEqual(read_exactly(line, 9), b"A,41,10\r\n", "detached, the board runs")
        self.assertEqual(emu.stop(), 0)

    @staticmethod
    def send_until_hit(gdb, line, request, hits):
        """gdb prints nothing when its continue has reached the board, and
        bytes that reach a halted core are lost to an overrun: the frame is
        sent again (after a terminator, for the resynchronisation) until the
        breakpoint is hit."""
        for _ in range(int(WAIT / 5)):
            line.write(b"\r\n" + request + b"\r\n")
            try:
                gdb.wait_for(r"(Breakpoint 1, [^\n]*Process_Line[\s\S]*){%d}" % hits, timeout=5)
                return
            except AssertionError:
                continue
        raise AssertionError(f"the breakpoint was not hit by {request!r}:\n{gdb.output}")

    def test_ctrl_c_halts_the_running_core(self):
        emu, port, line = self.start_with_gdb()
        with RemoteProtocol(port) as rsp:
            self.assertEqual(rsp.ask("?")[:1], "T", "the core is halted when a debugger connects")
            pc_before = rsp.ask("pf")
            rsp.send("c")
            time.sleep(0.5)
            rsp.interrupt()
            self.assertEqual(rsp.reply(), "T02thread:1;", "Ctrl-C halts the core with SIGINT")
            self.assertRegex(rsp.ask("pf"), r"^[0-9a-f]{8}$")
            self.assertNotEqual(rsp.ask("g"), "", "registers read while halted")
            self.assertEqual(rsp.ask("D"), "OK")
        line.write(b"S,1,0A,4D\r\n")
        self.assertEqual(read_exactly(line, 8), b"A,1,4D\r\n", "detached, the core runs")
        self.assertTrue(pc_before)
        self.assertEqual(emu.stop(), 0)

    def test_a_halted_core_overruns_and_recovers_once_it_runs_again(self):
        emu, port, line = self.start_with_gdb()
        line.write(b"S,1,0A,4D\r\n")
        self.assertEqual(read_exactly(line, 8), b"A,1,4D\r\n")
        # While the debugger holds the core, the line keeps running: the
        # frame's bytes arrive and all but the first end in an overrun.
        output = gdb_batch(CHUNK, port, f"shell printf 'S,2,0A,4E\\r\\n' > {emu.pty()}", "shell sleep 1",
                           "korvel-counters", "detach")
        halted = read_counters(output)
        self.assertEqual(halted["uart_errors"], 0, f"a halted core counts nothing\n{output}")
        # Running again, the firmware sees the overrun and recovers; the
        # terminator of the lost frame was lost with it, so the host ends
        # the line before the next frame, and the link works again.
        line.write(b"\r\nS,3,0A,4F\r\n")
        self.assertEqual(read_exactly(line, 8), b"A,3,4F\r\n", "the link works again after the recovery")
        self.assertEqual(emu.stop(), 0)
        counters = read_counters(emu.stdout)
        self.assertGreaterEqual(counters["uart_errors"], 1)
        self.assertTrue(counters["uart_error_flags"] & 0x08, "the error was an overrun")
        self.assertGreaterEqual(counters["recoveries"], 1)
        self.assertEqual(counters["accepted_lines"], 2, "the frame that arrived while halted is lost")


    def test_an_access_no_model_knows_stops_the_board_with_a_report_and_a_failure(self):
        emu = self.start(CHUNK, "--serial", "none", "--gdb", "0")
        with RemoteProtocol(emu.gdb_port()) as rsp:
            rsp.ask("?")
            # In RAM: ldr r0, [r1]; b .   with r1 at an address nothing maps.
            self.assertEqual(rsp.ask("M20001000,4:0868fee7"), "OK")
            self.assertEqual(rsp.ask("P1=00000050"), "OK")
            self.assertEqual(rsp.ask("Pf=00100020"), "OK")
            rsp.send("c")
            self.assertEqual(rsp.reply(), "T0bthread:1;", "the debugger sees the stop as SIGSEGV")
            self.assertEqual(rsp.ask("pf"), "00100020", "the core stopped at the access")
            self.assertEqual(rsp.ask("D"), "OK")
        self.assertEqual(emu.wait(), 1, emu.stderr)
        self.assertRegex(emu.stderr, r"korvel-emu: stopped: bus error: .*0x50000000.*PC 0x20001000")


class CommandLine(Fixture):
    def test_bad_options_and_images_give_one_clear_line_and_a_failure(self):
        with tempfile.TemporaryDirectory() as tmp:
            text = Path(tmp, "notes.elf")
            text.write_text("not an image\n")
            arm = Path(tmp, "other.elf")
            # A valid 32-bit little-endian ARM executable that is not korvel.
            arm.write_bytes(b"\x7fELF\x01\x01\x01" + bytes(9) +
                            struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0x08000001, 0, 0, 0x05000400, 52, 32, 0, 40, 0, 0))
            cases = [
                (["--bogus", CHUNK], 2, r"--bogus"),
                (["--serial", "usb", CHUNK], 2, r"--serial"),
                (["--gdb", "99999", CHUNK], 2, r"--gdb"),
                (["--time-limit", "-1", CHUNK], 2, r"--time-limit"),
                (["--noise-rate", "2", CHUNK], 2, r"--noise-rate"),
                (["--timing", "exact", CHUNK], 2, r"--timing: bad value 'exact': expected instructions or cycles"),
                (["--time-limit", "4.9e-324", CHUNK], 2, r"--time-limit: bad value '4\.9e-324'"),
                ([], 2, r"IMAGE is required"),
                ([str(Path(tmp, "missing.elf"))], 3, r"cannot read .*missing\.elf"),
                ([tmp], 3, r"cannot read"),
                ([str(text)], 3, r"notes\.elf is not an ARM image"),
                ([KORVEL_EMU], 3, r"is not an ARM image"),
                ([str(arm)], 3, r"other\.elf is not an ARM image"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    done = subprocess.run([KORVEL_EMU, *args], capture_output=True, text=True, timeout=WAIT,
                                          stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertRegex(done.stderr, r"^korvel-emu: .*" + message)
                    self.assertEqual(done.stderr.count("\n"), 1, f"one line: {done.stderr}")

    def test_help_explains_every_option(self):
        done = subprocess.run([KORVEL_EMU, "--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 0)
        for option in ["--fast", "--serial pty", "--serial stdio", "--serial tcp:PORT", "--gdb PORT", "--vcd FILE",
                       "--no-crystal", "--noise-on", "--framing-on", "--noise-rate", "--framing-rate", "--seed",
                       "--time-limit SECONDS", "--counters", "--timing cycles", "--timing instructions",
                       "--unmodelled stop|log"]:
            self.assertIn(option, done.stdout)
        self.assertRegex(done.stdout, r"Exit status:\n  0  success\n  1  .*\n  2  bad arguments\n  3  could not run")

    def test_counters_at_exit_are_every_link_word_in_order(self):
        emu = self.start(CHUNK, "--serial", "none", "--fast", "--time-limit", "0.05", "--counters")
        self.assertEqual(emu.wait(), 0, emu.stderr)
        names = re.findall(r"^  (\w+) +=", emu.stdout, re.MULTILINE)
        self.assertEqual(names, link_words())

    def test_output_that_cannot_be_written_is_an_error(self):
        for args, message in [(["--serial", "none", "--fast", "--time-limit", "0.01", "--counters", CHUNK],
                               r"cannot write the link words: standard output: No space left on device"),
                              (["--help"], r"cannot print the help: standard output: No space left on device")]:
            with self.subTest(args=args[-2:]), open("/dev/full", "wb") as full:
                done = subprocess.run([KORVEL_EMU, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                                      timeout=WAIT, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertRegex(done.stderr, r"korvel-emu: " + message)

    def test_a_board_without_crystal_stops_with_a_report_and_a_failure(self):
        emu = self.start(CHUNK, "--serial", "none", "--fast", "--time-limit", "2", "--no-crystal")
        self.assertEqual(emu.wait(), 1, emu.stderr)
        self.assertRegex(emu.stderr, r"korvel-emu: stopped: the firmware halted for good .*Error_Handler")


class SignalTrace(Fixture):
    def trace(self, *requests, time_limit="0.05"):
        """Runs the board with a trace while the host sends `requests`, and
        returns the standard output and every signal's changes as (ns, value)."""
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp, "trace.vcd")
            emu = self.start(CHUNK, "--serial", "stdio", "--fast", "--time-limit", time_limit, "--vcd", str(path),
                             stdin=b"".join(r + b"\r\n" for r in requests))
            self.assertEqual(emu.wait(), 0, emu.stderr)
            text = path.read_text()

        header, _, body = text.partition("$enddefinitions $end")
        self.assertIn("$timescale 1 ns $end", header)
        ids = dict((name, code) for code, name in re.findall(r"\$var wire \d+ (\S+) (\w+)", header))
        self.assertEqual(set(ids), {"usart1_tx", "usart1_rx", "led", "thread", "systick", "usart1", "primask",
                                    "debug_halt"})
        changes = {name: [] for name in ids}
        by_code = {code: name for name, code in ids.items()}
        now, last = 0, 0
        for token in body.split():
            if token.startswith("#"):
                now = int(token[1:])
                self.assertGreaterEqual(now, last, "time stamps never go back")
                last = now
            elif token[0] in "01" and token[1:] in by_code:
                changes[by_code[token[1:]]].append((now, int(token[0])))
            elif token.startswith("b"):
                pending = int(token[1:], 2)
            elif token in by_code:
                changes[by_code[token]].append((now, pending))
        return emu.stdout, changes

    def test_vcd_holds_the_wires_at_bit_resolution_the_led_handlers_and_primask(self):
        stdout, changes = self.trace(b"S,1,0A,4D")
        self.assertEqual(stdout.encode(), b"A,1,4D\r\n")

        bit_ns = 1e9 / 115200
        rx = [t for t, _ in changes["usart1_rx"]][1:]  # after the initial value
        self.assertGreater(len(rx), 20, "the request's bits are on the RX wire")
        for t in rx:
            bits = (t - rx[0]) / bit_ns
            self.assertAlmostEqual(bits, round(bits), delta=0.01, msg="RX edges fall on bit boundaries")
        tx = [t for t, _ in changes["usart1_tx"]][1:]
        self.assertGreater(len(tx), 16, "the acknowledgement's bits are on the TX wire")
        self.assertGreater(tx[0], rx[-1], "the reply follows the request")
        self.assertEqual([v for _, v in changes["led"]], [0, 1], "one accepted frame toggles the LED once")
        self.assertIn(1, [v for _, v in changes["usart1"]], "USART1's handler is seen")
        self.assertIn(1, [v for _, v in changes["systick"]], "SysTick's handler is seen")
        self.assertGreater(len(changes["primask"]), 2, "the recovery service masks interrupts")

    def test_vcd_shows_the_primask_pulse_of_every_main_loop_pass(self):
        # Every pass of the main loop masks interrupts once (the recovery
        # service), so between two interrupts the trace shows a PRIMASK
        # pulse at every pass, evenly spaced: while the request's bytes
        # arrive (up to its CR, which starts the check and the reply) and
        # after the reply, when the loop idles.
        stdout, changes = self.trace(b"S,1,0A,4D", time_limit="0.02")
        self.assertEqual(stdout.encode(), b"A,1,4D\r\n")
        frame_ns = 10 * 1e9 / 115200
        rx_start = changes["usart1_rx"][1][0]
        windows = {"while the request arrives": (rx_start, rx_start + 9.5 * frame_ns),
                   "after the reply": (changes["usart1_tx"][-1][0], changes["primask"][-1][0])}
        rises = [t for t, v in changes["primask"] if v == 1]
        # The length of an idle pass: the mean of the gaps around the most
        # common one (time stamps are whole nanoseconds; the arming before
        # the first pass masks interrupts too, a gap shorter than a pass).
        gaps = [b - a for a, b in zip(rises, rises[1:])]
        common = max(set(gaps), key=gaps.count)
        idle_gaps = [g for g in gaps if abs(g - common) <= 1]
        period = sum(idle_gaps) / len(idle_gaps)
        self.assertLess(period, 1000, "one main-loop pass takes a few instructions")
        thread = changes["thread"]
        # Thread-mode stretches: from a return to thread mode to the next entry.
        stretches = [(t0, t1) for (t0, v0), (t1, _) in zip(thread, thread[1:]) if v0 == 1]
        for name, (begin, end) in windows.items():
            checked = 0
            for t0, t1 in stretches:
                if t0 < begin or t1 > end:
                    continue
                inside = rises[bisect.bisect_left(rises, t0):bisect.bisect_left(rises, t1)]
                passes = (t1 - t0) / period
                with self.subTest(window=name, stretch=(t0, t1)):
                    self.assertGreaterEqual(len(inside), int(passes) - 2,
                                            f"every main-loop pass masks interrupts once: {int(passes)} passes "
                                            f"of {period:.1f} ns in {t1 - t0} ns of thread mode, {len(inside)} "
                                            "PRIMASK pulses in the trace")
                    gaps = [b - a for a, b in zip(inside, inside[1:])]
                    self.assertLessEqual(max(gaps, default=0), 1.5 * period,
                                         "no main-loop pass is missing from the trace")
                checked += 1
            self.assertGreater(checked, 0, f"the trace has thread-mode time {name}")


if __name__ == "__main__":
    unittest.main()
