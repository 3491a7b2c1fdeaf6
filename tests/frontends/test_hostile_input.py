"""korvel-emu against what a careless or hostile user can hand it: memory
ranges and breakpoints a debugger cannot have, a debugger or a reader of
standard output that stops reading, crafted images, fault options beyond
any run, TCP clients that half-close or come back at once, and standard
descriptors closed at start. Each answer is a clear message or an error
reply; the board, its serial line and its signals go on."""

import fcntl
import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from emulator_session import KORVEL_EMU, WAIT, Emulator, gdb_batch, read_counters
from test_korvel_emu import CHUNK, RemoteProtocol, open_line, read_exactly

F_SETPIPE_SZ, F_GETPIPE_SZ = 1031, 1032  # fcntl commands of Linux
SHT_SYMTAB = 2
PT_LOAD = 1


def elf_sections(data):
    """The section headers of a 32-bit little-endian ELF file."""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    return [dict(zip(("name", "type", "flags", "addr", "offset", "size", "link", "info", "align", "entsize"),
                     struct.unpack_from("<10I", data, shoff + i * shentsize))) for i in range(shnum)]


def with_symbol_at(image, name, address):
    """The bytes of `image` with the symbol `name` moved to `address`."""
    data = bytearray(Path(image).read_bytes())
    sections = elf_sections(data)
    moved = 0
    for table in (s for s in sections if s["type"] == SHT_SYMTAB):
        names = sections[table["link"]]["offset"]
        for entry in range(table["offset"], table["offset"] + table["size"], table["entsize"]):
            start = names + struct.unpack_from("<I", data, entry)[0]
            if data[start:data.index(b"\0", start)] == name.encode():
                struct.pack_into("<I", data, entry + 4, address)
                moved += 1
    assert moved, f"no symbol {name} in {image}"
    return bytes(data)


def without_loadable_segments(image):
    """The bytes of `image` with every PT_LOAD program header made PT_NULL."""
    data = bytearray(Path(image).read_bytes())
    phoff, = struct.unpack_from("<I", data, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    for i in range(phnum):
        if struct.unpack_from("<I", data, phoff + i * phentsize)[0] == PT_LOAD:
            struct.pack_into("<I", data, phoff + i * phentsize, 0)
    return bytes(data)


class Base(unittest.TestCase):
    def start(self, *options, **kwargs):
        emu = Emulator(CHUNK, *options, **kwargs)
        self.addCleanup(emu.close)
        return emu

    def run_emu(self, *args, timeout=WAIT):
        return subprocess.run([KORVEL_EMU, *args], capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def assert_one_line_failure(self, done, status, message):
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertRegex(done.stderr, r"^korvel-emu: .*" + message)
        self.assertEqual(done.stderr.count("\n"), 1, f"one line: {done.stderr}")


class HostileDebugger(Base):
    def test_memory_past_the_top_of_the_address_space_and_empty_ranges_get_answers(self):
        emu = self.start("--serial", "none", "--gdb", "0")
        port = emu.gdb_port()
        with RemoteProtocol(port) as rsp:
            rsp.ask("?")
            cases = [("mfffffffc,4", r"^E[0-9a-f]{2}$"), ("mffffffff,1", r"^E[0-9a-f]{2}$"),
                     ("mfffff000,2000", r"^E[0-9a-f]{2}$"), ("Mfffffffc,4:00000000", r"^E[0-9a-f]{2}$"),
                     ("Xfffffffe,4:abcd", r"^E[0-9a-f]{2}$"), ("m20000000,0", r"^$"), ("M20000000,0:", r"^OK$"),
                     ("X20000000,0:", r"^OK$"), ("m08000000,4", r"^[0-9a-f]{8}$")]
            for packet, answer in cases:
                with self.subTest(packet=packet):
                    self.assertRegex(rsp.ask(packet), answer)
            self.assertEqual(rsp.ask("D"), "OK")
        output = gdb_batch(CHUNK, port, "x/x 0xfffffffc", "x/2x 0xfffffffe", "print accepted_lines", "detach")
        self.assertIn("Cannot access memory at address 0xfffffffc", output)
        self.assertRegex(output, r"\$1 = 0", "the session went on after the refused reads")
        self.assertIsNone(emu.process.poll(), emu.stderr)
        self.assertEqual(emu.stop(), 0, emu.stderr)

    def test_breakpoints_the_board_cannot_take_are_refused_and_the_session_goes_on(self):
        emu = self.start("--serial", "none", "--gdb", "0")
        with RemoteProtocol(emu.gdb_port()) as rsp:
            rsp.ask("?")
            for address in ("20000000", "0", "fffffffe", "40013800"):
                with self.subTest(address=address):
                    # Taken, or refused with an error: never the end of the emulator.
                    self.assertIn(rsp.ask(f"Z0,{address},2"), ("OK", "E01"))
                    self.assertIn(rsp.ask(f"z0,{address},2"), ("OK", "E01"))
            self.assertEqual(rsp.ask("?")[:1], "T")
            self.assertEqual(rsp.ask("D"), "OK")
        self.assertIsNone(emu.process.poll(), emu.stderr)
        self.assertEqual(emu.stop(), 0, emu.stderr)

    def test_a_second_debugger_is_refused_in_words_and_the_first_goes_on(self):
        emu = self.start("--serial", "none", "--gdb", "0")
        port = emu.gdb_port()
        with RemoteProtocol(port) as first:
            first.ask("?")
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as second:
                second.sendall(b"$?#3f")
                got = b""
                while chunk := second.recv(4096):
                    got += chunk
            refusal = b"E.another debugger holds this port"
            self.assertEqual(got, b"$" + refusal + b"#%02x" % (sum(refusal) & 0xFF))
            self.assertRegex(first.ask("m08000000,4"), r"^[0-9a-f]{8}$", "the first debugger's session goes on")
            self.assertEqual(first.ask("D"), "OK")
        emu.wait_for(r"korvel-emu: a second debugger was refused: one debugger at a time")
        self.assertEqual(emu.stop(), 0, emu.stderr)

    def test_a_debugger_that_stops_reading_is_dropped_and_the_board_goes_on(self):
        emu = self.start("--serial", "pty", "--gdb", "0")
        port = emu.gdb_port()
        line = open_line(emu.pty())
        self.addCleanup(line.close)
        emu.ready()
        client = socket.socket()
        self.addCleanup(client.close)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", port))
        emu.wait_for(r"debugger attached")
        # 8 KiB of flash per read, 16 KiB of hex per reply: far more than the
        # socket holds, and never read.
        packet = b"m8000000,2000"
        framed = b"$" + packet + b"#%02x" % (sum(packet) & 0xFF)
        try:
            for _ in range(2000):
                client.sendall(framed)
        except OSError:
            pass  # the emulator has dropped the connection already
        emu.wait_for(r"korvel-emu: the debugger does not read its replies \(\d+ bytes waiting\); "
                     r"connection dropped")
        emu.wait_for(r"debugger detached; core running")
        line.write(b"S,1,0A,4D\r\n")
        self.assertEqual(read_exactly(line, 8), b"A,1,4D\r\n", "the board runs on without the debugger")
        self.assertEqual(emu.stop(), 0, emu.stderr)


class HostileImages(Base):
    def test_a_link_word_at_the_top_of_memory_is_refused_before_running_when_counters_need_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = Path(tmp, "crafted.elf")
            image.write_bytes(with_symbol_at(CHUNK, "accepted_lines", 0xFFFFFFFC))
            done = self.run_emu("--serial", "none", "--fast", "--time-limit", "0.01", "--counters", str(image))
        self.assert_one_line_failure(
            done, 3, r"crafted\.elf: --counters reads korvel's link words by their symbols: link word "
                     r"'accepted_lines' at 0xFFFFFFFC lies outside SRAM")

    def test_files_that_are_no_image_are_refused_before_running(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = Path(tmp, "empty.elf")
            empty.write_bytes(without_loadable_segments(CHUNK))
            cut = Path(tmp, "cut.elf")
            cut.write_bytes(Path(CHUNK).read_bytes()[:2000])
            huge = Path(tmp, "huge.elf")
            huge.write_bytes(Path(CHUNK).read_bytes())
            os.truncate(huge, 64 << 20)  # sparse: the size without the bytes
            fifo = Path(tmp, "fifo.elf")
            os.mkfifo(fifo)
            cases = [(empty, r"empty\.elf is not an ARM image: no loadable segment"),
                     (cut, r"cut\.elf is not an ARM image: "),
                     (huge, r"huge\.elf is not an ARM image: 67108864 bytes, larger than any image"),
                     (fifo, r"fifo\.elf is not an ARM image: not a regular file")]
            for image, message in cases:
                with self.subTest(image=image.name):
                    done = self.run_emu("--serial", "none", "--fast", "--time-limit", "0.01", str(image),
                                        timeout=20)
                    self.assert_one_line_failure(done, 3, message)


class FaultOptions(Base):
    def test_fault_indexes_beyond_any_run_are_refused_at_once(self):
        for option, value in [("--noise-on", "18446744073709551610-18446744073709551615"),
                              ("--framing-on", "0-1000000"), ("--framing-on", "99999999999")]:
            with self.subTest(option=option, value=value):
                done = self.run_emu(option, value, CHUNK, timeout=20)
                self.assert_one_line_failure(done, 2, f"{option}: bad value '{value}'")


class StalledPeers(Base):
    # An acknowledgement nearly as long as its request.
    REQUEST, REPLY = b"S,4294967295,00,24\r\n", b"A,4294967295,24\r\n"

    def test_a_reader_of_standard_output_that_stops_holds_nothing_up(self):
        # Standard output is a pipe of one page that nobody reads: it fills,
        # and so does the emulator's own buffer of 64 KiB behind it.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        pipe_bytes = fcntl.fcntl(write_end, F_GETPIPE_SZ)
        emu = self.start("--serial", "stdio", "--fast", "--counters", stdin=subprocess.PIPE, stdout=write_end)
        os.close(write_end)
        held = 65536 + pipe_bytes
        # The board's input is a pipe of one page too: once the writer is
        # done, all but a page and the emulator's own 256 bytes have reached
        # the board.
        fcntl.fcntl(emu.process.stdin.fileno(), F_SETPIPE_SZ, 4096)
        unread = fcntl.fcntl(emu.process.stdin.fileno(), F_GETPIPE_SZ) + 256
        frames = held // len(self.REPLY) + unread // len(self.REQUEST) + 300
        requests = self.REQUEST * frames

        def feed():
            try:
                emu.process.stdin.write(requests)
                emu.process.stdin.close()
            except OSError:
                pass

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        # Several seconds of board time at the line's rate; slow under the sanitizers.
        emu.wait_for(r"korvel-emu: the host does not read the serial line on stdio: with 65536 bytes waiting, "
                     r"the board's further bytes are dropped", timeout=4 * WAIT)
        writer.join(timeout=4 * WAIT)
        self.assertFalse(writer.is_alive(), "the board went on taking its input\n" + emu.stderr)
        emu.process.send_signal(signal.SIGINT)
        self.assertEqual(emu.wait(timeout=WAIT), 0, "SIGINT still stops the emulator\n" + emu.stderr)
        counters = read_counters(emu.stderr)
        self.assertGreater(counters["accepted_lines"], held // len(self.REPLY) + 50,
                           "the board kept answering while nobody read")

    def start_with_unread_stderr(self, *options, **kwargs):
        """korvel-emu whose standard error is a pipe of one page that the
        test reads up to "board ready" and then no more; the process and
        what it printed until then."""
        process = subprocess.Popen([KORVEL_EMU, *options, CHUNK], stderr=subprocess.PIPE, **kwargs)
        self.addCleanup(process.wait)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        fcntl.fcntl(process.stderr.fileno(), F_SETPIPE_SZ, 4096)
        seen = ""
        while "board ready" not in seen:
            line = process.stderr.readline().decode()
            self.assertTrue(line, f"korvel-emu ended at start-up:\n{seen}")
            seen += line
        return process, seen

    @staticmethod
    def attach_and_detach(port, times):
        """A debugger that attaches, asks for the stop reason and detaches,
        `times` times: two messages each time."""
        for _ in range(times):
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT / 4) as client:
                got = b""
                for packet in (b"$?#3f", b"$D#44"):
                    client.sendall(packet)
                    while not re.search(rb"\$[^#]*#[0-9a-f]{2}$", got):
                        chunk = client.recv(4096)
                        if not chunk:
                            raise AssertionError("the GDB server closed the connection")
                        got += chunk
                    got = b""
                client.sendall(b"+")

    def finish_with_unread_stderr(self, process):
        """Reads standard error again: the messages that waited come, then the
        note of those dropped; SIGINT still ends the emulator normally."""
        chunks = []

        def collect():
            while chunk := process.stderr.read1(65536):
                chunks.append(chunk)

        reader = threading.Thread(target=collect, daemon=True)
        reader.start()
        note = re.compile(rb"korvel-emu: \d+ messages \(\d+ bytes\) dropped: standard error was not read")
        deadline = time.monotonic() + WAIT / 4
        while time.monotonic() < deadline and not note.search(b"".join(chunks)):
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=WAIT), 0, "SIGINT still stops the emulator")
        reader.join(timeout=WAIT)
        self.assertRegex(b"".join(chunks), note, "what was dropped is said once the pipe takes it")

    def test_a_standard_error_nobody_reads_holds_up_neither_the_board_nor_the_debugger(self):
        # Every attach and detach writes a line: 800 of each are far more
        # than the pipe and the emulator's own queue of 64 KiB hold.
        process, seen = self.start_with_unread_stderr("--serial", "pty", "--gdb", "0", stdin=subprocess.DEVNULL,
                                                      stdout=subprocess.DEVNULL)
        pty = re.search(r"korvel-emu: serial on (/dev/pts/\d+)", seen).group(1)
        port = int(re.search(r"korvel-emu: gdb on 127\.0\.0\.1:(\d+)", seen).group(1))
        line = open_line(pty)
        self.addCleanup(line.close)
        self.attach_and_detach(port, 800)
        line.timeout = WAIT / 4
        line.write(self.REQUEST)
        self.assertEqual(read_exactly(line, len(self.REPLY)), self.REPLY, "the board still answers")
        self.attach_and_detach(port, 1)
        self.finish_with_unread_stderr(process)

    def test_the_serial_line_on_standard_io_goes_on_while_standard_error_is_not_read(self):
        process, seen = self.start_with_unread_stderr("--serial", "stdio", "--gdb", "0", stdin=subprocess.PIPE,
                                                      stdout=subprocess.PIPE)
        port = int(re.search(r"korvel-emu: gdb on 127\.0\.0\.1:(\d+)", seen).group(1))
        self.attach_and_detach(port, 800)
        process.stdin.write(self.REQUEST)
        process.stdin.flush()
        got = b""
        deadline = time.monotonic() + WAIT / 4
        while len(got) < len(self.REPLY) and time.monotonic() < deadline:
            if select.select([process.stdout], [], [], 0.1)[0]:
                got += os.read(process.stdout.fileno(), 4096)
        self.assertEqual(got, self.REPLY, "the board still answers on standard output")
        self.finish_with_unread_stderr(process)
        process.stdin.close()
        process.stdout.close()

    def test_a_tcp_client_that_half_closes_gets_every_answer_then_the_end(self):
        emu = self.start("--serial", "tcp:0")
        port = emu.tcp_port()
        emu.ready()
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
            client.sendall(self.REQUEST * 20)
            client.shutdown(socket.SHUT_WR)  # end of input, as nc -N does
            got = b""
            while chunk := client.recv(4096):
                got += chunk
        self.assertEqual(got, self.REPLY * 20, "every answer arrives, and then the server closes")
        self.assertEqual(emu.stop(), 0, emu.stderr)

    def test_a_client_that_connects_right_after_the_last_one_closed_is_served(self):
        emu = self.start("--serial", "tcp:0")
        port = emu.tcp_port()
        emu.ready()
        for n in range(1, 21):
            request = b"S,%d,," % n
            request += b"%02X\r\n" % (sum(request[:-1]) & 0xFF)
            with self.subTest(client=n), socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
                client.sendall(request)
                got = b""
                while not got.endswith(b"\r\n"):
                    chunk = client.recv(64)
                    self.assertTrue(chunk, f"client {n} was turned away")
                    got += chunk
                self.assertTrue(got.startswith(b"A,%d," % n), got)
        self.assertEqual(emu.stop(), 0, emu.stderr)


class LongRuns(Base):
    """A busy line for minutes of board time: what the emulator keeps of the
    line's history must not grow with it."""

    @staticmethod
    def frames(total_bytes):
        lines, size, seq = [], 0, 1
        while size < total_bytes:
            body = b"S,%d,0A1B2C3D4E5F60718293A4B5C6D7E8F9" % seq
            line = body + b",%02X\r\n" % (sum(body) & 0xFF)
            lines.append(line)
            size += len(line)
            seq += 1
        return b"".join(lines), len(lines)

    def peak_memory_kib(self, total_bytes):
        """Peak resident memory of korvel-emu answering `total_bytes` of frames."""
        requests, count = self.frames(total_bytes)
        with tempfile.TemporaryFile() as source:
            source.write(requests)
            source.seek(0)
            # The line carries 11520 bytes per second; a little more board time
            # lets the last answer out.
            board_seconds = len(requests) / 11520 * 1.05 + 0.1
            process = subprocess.Popen([KORVEL_EMU, "--serial", "stdio", "--fast", "--time-limit",
                                        f"{board_seconds:.2f}", CHUNK], stdin=source, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            answers = process.stdout.read()
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            stderr = process.stderr.read().decode()
            process.stderr.close()
            process.stdout.close()
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(answers.count(b"\r\n"), count, "every frame is answered")
        return usage.ru_maxrss

    @unittest.skipIf(os.environ.get("KORVEL_SANITIZED") == "ON",
                     "the sanitizers' own bookkeeping grows with every allocation")
    def test_memory_stays_flat_while_the_line_is_busy(self):
        short = self.peak_memory_kib(50_000)
        long = self.peak_memory_kib(300_000)
        # Keeping the line's history for ever cost about 60 bytes per line byte:
        # some 16 MiB more for the longer run.
        self.assertLess(long - short, 2048, f"peak memory {short} KiB after 50 kB, {long} KiB after 300 kB")


class StandardDescriptors(Base):
    def test_a_closed_standard_output_is_not_taken_by_the_trace(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = Path(tmp, "trace.vcd")
            emu = self.start("--serial", "stdio", "--fast", "--time-limit", "0.05", "--vcd", str(trace),
                             stdin=b"S,1,0A,4D\r\n", stdout=subprocess.DEVNULL,
                             wrapper=("sh", "-c", 'exec "$0" "$@" 1>&-'))
            self.assertEqual(emu.wait(), 0, emu.stderr)
            text = trace.read_bytes()
        self.assertNotIn(b"A,1,4D", text, "the board's answer went to the trace file")
        self.assertTrue(text.startswith(b"$"), text[:40])
        self.assertIn(b"$enddefinitions", text)


if __name__ == "__main__":
    unittest.main()
