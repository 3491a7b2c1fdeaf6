"""korvel-link against both images in korvel-emu (a pseudo-terminal for the
serial line, the GDB server for the link words), and on its own: the frame
rules from the shared table, and every kind of bad input."""

import codecs
import json
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from pathlib import Path

from emulator_session import IMAGES, WAIT, Emulator, link_words
from test_korvel_emu import RemoteProtocol

KORVEL_LINK = os.environ.get("KORVEL_LINK", "korvel-link")
FRAME_CASES_DEF = os.environ.get("KORVEL_FRAME_CASES_DEF", "")


def frame_cases():
    """(line as bytes, rule, reply) from protocol/frame_cases.def."""
    text = Path(FRAME_CASES_DEF).read_text()
    cases = []
    for m in re.finditer(r'^KORVEL_FRAME_CASE\("((?:[^"\\]|\\.)*)", (\w+), "([^"]*)"\)', text, re.MULTILINE):
        line = codecs.decode(m.group(1), "unicode_escape").encode("latin-1")
        cases.append((line, m.group(2), m.group(3)))
    return cases


def link(*args, timeout=WAIT, **kwargs):
    return subprocess.run([KORVEL_LINK, *map(str, args)], capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kwargs)


class Fixture(unittest.TestCase):
    def board(self, image, *options):
        """korvel-emu with a pseudo-terminal and a GDB server; (pty, HOST:PORT)."""
        emu = Emulator(image, "--serial", "pty", "--gdb", "0", *options)
        self.addCleanup(emu.close)
        pty = emu.pty()
        port = emu.gdb_port()
        emu.ready()
        return emu, pty, f"127.0.0.1:{port}"

    def counters(self, gdb, image):
        done = link("counters", "--gdb", gdb, "--elf", image, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        return {name: word["value"] for name, word in json.loads(done.stdout).items()}

    def stress(self, pty, *options):
        done = link("stress", "--port", pty, "--json", *options, timeout=10 * WAIT)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        return done.returncode, json.loads(done.stdout)


class FrameRules(unittest.TestCase):
    def test_check_names_the_first_broken_rule_of_every_line_in_the_table(self):
        for line, rule, reply in frame_cases():
            if b"\r" in line or b"\n" in line:
                continue
            with self.subTest(line=line):
                done = subprocess.run([KORVEL_LINK.encode(), b"check", b"--", line], capture_output=True,
                                      timeout=WAIT)
                if rule == "accepted":
                    self.assertEqual(done.returncode, 0, done.stdout)
                    self.assertEqual(done.stdout, b"accepted: the board answers " + reply.encode() + b"\n")
                else:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertTrue(done.stdout.startswith(b"rejected: " + rule.encode() + b": "), done.stdout)

    def test_frame_makes_the_lines_the_board_accepts(self):
        for args, line in [(["--seq", "7", "0A1B"], "S,7,0A1B,C6"), (["--seq", "41", ""], "S,41,,10"),
                           (["--seq", "4294967295", "00"], "S,4294967295,00,24"), ([], "S,1,,DC")]:
            with self.subTest(args=args):
                done = link("frame", *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.decode(), line + "\n")
                self.assertEqual(link("check", line).returncode, 0)

    def test_a_payload_the_board_would_reject_is_refused(self):
        for payload, why in [("0A0", "even number"), ("0G", "hexadecimal digits only"), ("00" * 33, "at most 64")]:
            with self.subTest(payload=payload):
                done = link("frame", payload)
                self.assertEqual(done.returncode, 2)
                self.assertRegex(done.stderr.decode(), r"^korvel-link: .*" + why)


class BadInput(unittest.TestCase):
    def assert_one_line(self, done, status, pattern):
        err = done.stderr.decode()
        self.assertEqual(done.returncode, status, err)
        self.assertRegex(err, r"^korvel-link: .*" + pattern)
        self.assertEqual(err.count("\n"), 1, f"one line: {err!r}")

    def test_devices_that_are_not_a_free_serial_line_give_one_clear_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            regular = Path(tmp, "ttyFAKE")
            regular.write_bytes(b"keep me\n")
            cases = [
                (["send", "--port", regular, "0A"], 3, r"ttyFAKE: not a terminal"),
                (["send", "--port", Path(tmp, "missing"), "0A"], 3, r"missing: no such device"),
                (["send", "--port", "/dev/null", "0A"], 3, r"/dev/null: not a terminal"),
                (["stress", "--port", regular, "--count", "5"], 3, r"ttyFAKE: not a terminal"),
            ]
            for args, status, pattern in cases:
                with self.subTest(args=args):
                    self.assert_one_line(link(*args), status, pattern)
            self.assertEqual(regular.read_bytes(), b"keep me\n", "a regular file is never written")

    def test_bad_options_and_values_give_one_clear_line(self):
        cases = [
            (["--bogus", "frame", "0A"], r"--bogus"),
            (["send", "--port", "/dev/null", "--bogus", "0A"], r"--bogus"),
            (["send", "--port", "/dev/null", "--timeout", "nan", "0A"], r"--timeout: 'nan'"),
            (["send", "--port", "/dev/null", "--timeout", "inf", "0A"], r"--timeout: 'inf'"),
            (["send", "--port", "/dev/null", "--timeout", "1e10", "0A"], r"--timeout: '1e10'"),
            (["send", "--port", "/dev/null", "--quiet", "-1", "0A"], r"--quiet"),
            (["frame", "--seq", "4294967296", "0A"], r"--seq: '4294967296'"),
            (["frame", "--seq", "-1", "0A"], r"--seq"),
            (["stress", "--port", "/dev/null", "--count", "0"], r"--count: '0'"),
            (["stress", "--port", "/dev/null", "--count", "5", "--window", "0"], r"--window"),
            (["stress", "--port", "/dev/null", "--count", "5", "--rate", "fast"], r"--rate"),
            (["stress", "--port", "/dev/null", "--count", "5", "--faults", "bad-sum,late"], r"--faults: 'late'"),
            (["stress", "--port", "/dev/null", "--count", "5", "--payload-bytes", "33"], r"--payload-bytes"),
            (["stress", "--port", "/dev/null", "--count", "5", "--terminator", "crcr"], r"--terminator"),
            (["stress", "--port", "/dev/null", "--count", "5", "--gdb", ":1"], r"--gdb and --elf"),
            (["counters", "--gdb", "localhost", "--elf", IMAGES["korvel_chunk"]], r"not HOST:PORT"),
            (["counters", "--gdb", ":99999", "--elf", IMAGES["korvel_chunk"]], r"not HOST:PORT"),
            (["counters", "--gdb", "abc", "--elf", IMAGES["korvel_chunk"]], r"--gdb: 'abc' is not HOST:PORT"),
            (["counters", "--gdb", ":0", "--elf", IMAGES["korvel_chunk"]], r"--gdb: ':0' is not HOST:PORT"),
            (["counters", "--gdb", "127.0.0.1:99999", "--elf", IMAGES["korvel_chunk"]], r"not HOST:PORT"),
            (["stress", "--port", "/dev/null", "--count", "5", "--gdb", "abc", "--elf", IMAGES["korvel_chunk"]],
             r"--gdb: 'abc'"),
            (["stress", "--port", "/dev/null", "--count", "5", "--rate", "0"], r"--rate: '0'"),
            (["counters", "--gdb", ":3333", "--elf", "/nonexistent.elf"], r"--elf"),
            ([], r"subcommand"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                self.assert_one_line(link(*args), 2, pattern)

    def test_a_closed_gdb_port_and_an_image_that_is_not_korvel_give_one_clear_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            text = Path(tmp, "notes.elf")
            text.write_text("not an image\n")
            self.assert_one_line(link("counters", "--gdb", "127.0.0.1:1", "--elf", IMAGES["korvel_chunk"]), 3,
                                 r"cannot connect to the GDB server at 127\.0\.0\.1:1")
            self.assert_one_line(link("counters", "--gdb", "127.0.0.1:1", "--elf", text), 3, r"notes\.elf")
            # IPv6 in brackets is taken; nothing listens there.
            self.assert_one_line(link("counters", "--gdb", "[::1]:1", "--elf", IMAGES["korvel_chunk"]), 3,
                                 r"cannot connect to the GDB server at \[::1\]:1")

    def test_every_subcommand_has_help(self):
        for sub, options in [("frame", ["--seq"]), ("check", ["LINE"]), ("send", ["--port", "--raw", "--timeout"]),
                             ("stress", ["--count", "--payload-bytes", "--window", "--rate", "--terminator",
                                         "--faults", "--json", "--gdb", "--elf"]),
                             ("counters", ["--gdb", "--elf", "--json"])]:
            with self.subTest(sub=sub):
                done = link(sub, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                for option in options:
                    self.assertIn(option, done.stdout.decode())
                self.assertRegex(done.stdout.decode(), r"Exit status:\n  0  success\n  1  .*\n  2  bad arguments\n"
                                                       r"  3  could not run")
        stress = link("stress", "--help").stdout.decode()
        for typed in ("--count FRAMES", "--payload-bytes BYTES|random", "--window FRAMES", "--rate FRAMES/S|max",
                      "--timeout SECONDS", "--seed N", "--gdb HOST:PORT", "--elf FILE", "--port DEVICE"):
            self.assertIn(typed, stress, "each value's type and unit")
        self.assertNotIn("TEXT", stress)

    def test_a_peer_that_never_reads_ends_in_a_time_out_not_a_hang(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        started = time.monotonic()
        done = link("stress", "--port", os.ttyname(slave), "--count", "500", "--window", "64", "--payload-bytes", "32",
                    "--timeout", "1", timeout=WAIT)
        self.assertLess(time.monotonic() - started, WAIT / 2)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr.decode(), r"takes no bytes \(write time-out\)")


def checksum(payload):
    return b"#%02x" % (sum(payload) & 0xFF)


def packet(payload):
    return b"$" + payload + checksum(payload)


class HostileServer:
    """A GDB server on 127.0.0.1 that answers every client with `speak(socket)`
    until the client goes away; `connected` is set once one has come."""

    def __init__(self, speak):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.speak = speak
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connected.set()
            with client:
                try:
                    self.speak(client)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def flood(chunk, first=b""):
    """Sends `first`, then `chunk` for ever, dropping what the client answers."""
    def speak(client):
        client.sendall(first)
        while True:
            client.sendall(chunk)
            try:
                while client.recv(65536, socket.MSG_DONTWAIT):
                    pass
            except BlockingIOError:
                pass
    return speak


def once(data):
    def speak(client):
        client.sendall(data)
        client.settimeout(WAIT)
        while client.recv(4096):
            pass
    return speak


class Peak:
    """korvel-link run to its end (killed after WAIT); its exit status,
    output and peak resident memory in KiB."""

    def __init__(self, *args, during=None):
        process = subprocess.Popen([KORVEL_LINK, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out, err = [], []
        readers = [threading.Thread(target=lambda s=s, into=into: into.append(s.read()), daemon=True)
                   for s, into in ((process.stdout, out), (process.stderr, err))]
        for r in readers:
            r.start()
        if during:
            during(process)
        deadline = time.monotonic() + WAIT
        self.ended = False
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                self.ended = True
                break
            time.sleep(0.02)
        if not self.ended:
            process.kill()
            _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        for r in readers:
            r.join(timeout=WAIT)
        process.stdout.close()
        process.stderr.close()
        self.returncode = process.returncode
        self.stdout = out[0] if out else b""
        self.stderr = (err[0] if err else b"").decode(errors="replace")
        self.peak_kib = usage.ru_maxrss


class HostilePeers(unittest.TestCase):
    """korvel-link against GDB servers and serial peers that flood, never end
    a packet, or inflate a reply: every wait ends at its time-out or at
    Ctrl-C, and nothing they send is kept beyond a bound."""

    PEAK_KIB = 64 * 1024  # far below what the floods would fill
    # The sanitizers' own bookkeeping (shadow memory, the quarantine of freed
    # blocks) grows with every allocation: peak memory says nothing there.
    SANITIZED = os.environ.get("KORVEL_SANITIZED") == "ON"

    def assert_small(self, run):
        if not self.SANITIZED:
            self.assertLess(run.peak_kib, self.PEAK_KIB)

    def server(self, speak):
        server = HostileServer(speak)
        self.addCleanup(server.close)
        return server

    def counters(self, server, **kwargs):
        return Peak("counters", "--gdb", f"127.0.0.1:{server.port}", "--elf", IMAGES["korvel_chunk"], **kwargs)

    def assert_ends_with_one_line(self, run, pattern):
        self.assertTrue(run.ended, "korvel-link did not end")
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertRegex(run.stderr, r"^korvel-link: " + pattern)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertLess(len(run.stderr), 400, "a message of one short line")
        self.assert_small(run)

    def test_a_flooding_server_ends_at_the_time_out(self):
        time_out = r"127\.0\.0\.1:\d+: no answer from the GDB server \(time-out\)"
        cases = [("acknowledgements", b"", b"+" * 65536),
                 ("bad checksums", b"", b"$OK#00" * 8192),
                 ("console output", b"", packet(b"O" + b"68" * 100) * 256),
                 ("a reply that never ends", b"+$T05", b"0" * 65536)]
        for name, first, chunk in cases:
            with self.subTest(flood=name):
                server = self.server(flood(chunk, first))
                self.assert_ends_with_one_line(self.counters(server), time_out)

    def test_ctrl_c_ends_a_wait_on_a_flooding_server(self):
        server = self.server(flood(b"+" * 65536))

        def interrupt(process):
            server.connected.wait(WAIT)
            time.sleep(0.2)
            process.send_signal(signal.SIGINT)

        self.assert_ends_with_one_line(self.counters(server, during=interrupt),
                                       r".*interrupted while waiting for the GDB server")

    def test_a_run_length_bomb_is_refused_without_decoding_it(self):
        for name, count in [("counts beyond the protocol's", b"\xfe"), ("the largest counts", b"~")]:
            with self.subTest(bomb=name):
                body = b"0" + b"*" + count * 1 + (b"*" + count) * 1_999_999
                server = self.server(once(b"+$" + body + checksum(body)))
                run = self.counters(server)
                self.assert_ends_with_one_line(
                    run, r"127\.0\.0\.1:\d+: (no answer from the GDB server \(time-out\)|"
                         r"the GDB server sent a reply longer than 16384 bytes)")

    def test_send_keeps_a_bounded_part_of_a_flooding_answer(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.set_blocking(master, False)
        stop = threading.Event()

        def flood_line():
            while not stop.is_set():
                try:
                    os.write(master, b"A,1,4D" * 1000)
                except OSError:
                    time.sleep(0.01)

        thread = threading.Thread(target=flood_line, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        run = Peak("send", "--port", os.ttyname(slave), "--timeout", "3", "0A")
        self.assertTrue(run.ended)
        self.assertEqual(run.returncode, 1, run.stderr)
        out = run.stdout.decode()
        self.assertLess(len(out), 4096, "the answer shown is bounded")
        self.assertRegex(out, r"and \d+ more bytes, not kept   NOT AS PRESCRIBED")
        self.assert_small(run)

    def test_a_long_stress_makes_its_frames_as_it_sends_them(self):
        run = Peak("stress", "--port", "/nonexistent/tty", "--count", "10000000")
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertRegex(run.stderr, r"^korvel-link: /nonexistent/tty: no such device\n$")
        if not self.SANITIZED:
            self.assertLess(run.peak_kib, self.PEAK_KIB, "no frame is made before the device is open")

    def test_throughput_against_a_peer_that_does_not_pace_its_bytes_is_not_claimed(self):
        # A pseudo-terminal peer that answers each frame at once, faster than
        # any 115200-baud line could carry it.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        stop = threading.Event()

        def answer():
            pending = b""
            while not stop.is_set():
                if not select.select([master], [], [], 0.05)[0]:
                    continue
                try:
                    pending += os.read(master, 4096)
                except OSError:
                    return
                while b"\r\n" in pending:
                    line, pending = pending.split(b"\r\n", 1)
                    m = re.match(rb"S,(\d+),[0-9A-F]*,([0-9A-F]{2})$", line)
                    if m:
                        os.write(master, b"A,%s,%s\r\n" % (m.group(1), m.group(2)))

        thread = threading.Thread(target=answer, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        done = link("stress", "--port", os.ttyname(slave), "--count", "2000", "--window", "8", "--json",
                    timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertTrue(report["passed"], report)
        self.assertFalse(report["line_paced"], report)
        self.assertGreater(report["line_busy_measured_percent"], 100, report)
        self.assertIsNone(report["line_busy_percent"], "no figure above the line's limit")
        self.assertIsNone(report["frames_per_second"])
        text = link("stress", "--port", os.ttyname(slave), "--count", "500", "--window", "8", timeout=WAIT)
        self.assertRegex(text.stdout.decode(), r"throughput +not measured: the peer took \d+ bytes .* "
                                               r"\(it does not pace its bytes\)")
        self.assertNotRegex(text.stdout.decode(), r"line busy +\d")

    def test_reports_that_cannot_be_written_are_an_error(self):
        with open("/dev/full", "wb") as full:
            for args in (["frame", "0A"], ["check", "S,1,0A,4D"], ["--help"]):
                with self.subTest(args=args):
                    done = subprocess.run([KORVEL_LINK, *args], stdout=full, stderr=subprocess.PIPE, timeout=WAIT,
                                          stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, 3, done.stderr)
                    self.assertRegex(done.stderr.decode(), r"^korvel-link: .*standard output: No space left on device")


class OnTheEmulatedBoard(Fixture):
    def test_send_shows_each_answer_and_checks_it_on_both_images(self):
        for name, image in IMAGES.items():
            with self.subTest(image=name):
                emu, pty, gdb = self.board(image)
                done = link("send", "--port", pty, "--seq", "7", "0A1B", "0A")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                out = done.stdout.decode()
                self.assertIn(r"answered  A,7,C6\r\n   [41 2C 37 2C 43 36 0D 0A]   as prescribed", out)
                self.assertIn(r"answered  A,8,54\r\n", out)
                done = link("send", "--port", pty, "--raw", "S,1,0A,4E", "S,1,0A,4D")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("[rejected: checksum]\nanswered  nothing   as prescribed", done.stdout.decode())
                counters = self.counters(gdb, image)
                self.assertEqual(list(counters), link_words())
                self.assertEqual(counters["accepted_lines"], 3)
                self.assertEqual(counters["invalid_lines"], 1)
                # Detached, the board runs on.
                self.assertEqual(link("send", "--port", pty, "--seq", "2", "0A").returncode, 0)
                self.assertEqual(emu.stop(), 0)

    def test_stress_closes_its_ledger_against_the_counters_on_both_images(self):
        for name, image in IMAGES.items():
            with self.subTest(image=name):
                emu, pty, gdb = self.board(image)
                before = self.counters(gdb, image)
                status, report = self.stress(pty, "--count", "300", "--window", "4", "--payload-bytes", "random",
                                             "--faults", "bad-sum,bad-char,overlong,seq-gap",
                                             "--gdb", gdb, "--elf", image)
                after = self.counters(gdb, image)
                self.assertEqual(status, 0, report)
                ledger = report["ledger"]
                self.assertEqual(ledger["unaccounted"], 0, report)
                self.assertEqual(report["missing"], 0, report)
                self.assertEqual(report["acknowledged"], ledger["counter_changes"]["accepted_lines"])
                self.assertEqual(report["acknowledged"], after["accepted_lines"] - before["accepted_lines"])
                self.assertEqual(report["faults"], {"bad-sum": 8, "bad-char": 8, "overlong": 7, "seq-gap": 7})
                self.assertEqual(report["to_reject"], 23)
                self.assertEqual(ledger["counter_changes"]["invalid_lines"], 16, "one per bad checksum or character")
                self.assertEqual(ledger["counter_changes"]["line_overflows"], 7)
                self.assertEqual(ledger["counter_changes"]["sequence_discontinuities"], 7,
                                 "each gap; not the first frame after reset")
                for key in ("p50", "p99", "max"):
                    self.assertGreater(report["latency_us"][key], 0)
                self.assertGreater(report["line_busy_percent"], 0)
                self.assertEqual(emu.stop(), 0)

    def test_ctrl_c_ends_a_stress_with_the_report_and_the_ledger_read_after(self):
        emu, pty, gdb = self.board(IMAGES["korvel_chunk"])
        run = subprocess.Popen([KORVEL_LINK, "stress", "--port", pty, "--count", "100000", "--rate", "40.5",
                                "--json", "--gdb", gdb, "--elf", IMAGES["korvel_chunk"]],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        time.sleep(1.5)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=WAIT)
        self.assertEqual(run.returncode, 1, err)
        report = json.loads(out)
        self.assertTrue(report["interrupted"], report)
        self.assertFalse(report["passed"], report)
        self.assertGreater(report["sent"], 10, report)
        ledger = report["ledger"]
        self.assertTrue(ledger["read"], "the link words are read after Ctrl-C")
        for name in ("accepted_lines", "invalid_lines"):
            self.assertEqual(ledger["counter_changes"][name],
                             ledger["counters_after"][name] - ledger["counters_before"][name])
        self.assertGreaterEqual(ledger["counter_changes"]["accepted_lines"], report["acknowledged"])
        self.assertEqual(emu.stop(), 0)

    def test_counters_while_another_debugger_is_attached_says_so(self):
        emu, _, gdb = self.board(IMAGES["korvel_chunk"])
        with RemoteProtocol(int(gdb.rsplit(":", 1)[1])) as other:
            other.ask("?")
            done = link("counters", "--gdb", gdb, "--elf", IMAGES["korvel_chunk"])
            self.assertEqual(done.returncode, 3, done.stderr)
            self.assertRegex(done.stderr.decode(), r"^korvel-link: 127\.0\.0\.1:\d+: the GDB server refused the "
                                                   r"connection: 'another debugger holds this port'\n$")
            self.assertEqual(other.ask("D"), "OK")
        self.counters(gdb, IMAGES["korvel_chunk"])
        self.assertEqual(emu.stop(), 0)

    def test_reports_to_a_full_disk_are_an_error(self):
        emu, pty, gdb = self.board(IMAGES["korvel_chunk"])
        for args in (["counters", "--gdb", gdb, "--elf", IMAGES["korvel_chunk"], "--json"],
                     ["stress", "--port", pty, "--count", "5", "--json", "--gdb", gdb, "--elf", IMAGES["korvel_chunk"]],
                     ["send", "--port", pty, "0A"]):
            with self.subTest(command=args[0]), open("/dev/full", "wb") as full:
                done = subprocess.run([KORVEL_LINK, *args], stdout=full, stderr=subprocess.PIPE, timeout=WAIT,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertRegex(done.stderr.decode(),
                                 r"korvel-link: cannot write the output: standard output: No space left on device")
        self.assertEqual(emu.stop(), 0)

    def test_the_largest_frames_four_in_flight_arrive_without_loss_on_both_images(self):
        for name, image in IMAGES.items():
            with self.subTest(image=name):
                emu, pty, gdb = self.board(image)
                status, report = self.stress(pty, "--count", "200", "--window", "4", "--rate", "max",
                                             "--payload-bytes", "32", "--seq-digits", "25",
                                             "--gdb", gdb, "--elf", image)
                self.assertEqual(status, 0, report)
                self.assertEqual(report["bytes_sent"], 200 * 97, "95 characters and CR LF a frame")
                self.assertEqual(report["acknowledged"], 200)
                self.assertEqual(report["ledger"]["counter_changes"]["ring_drops"], 0)
                self.assertEqual(report["ledger"]["unaccounted"], 0)
                self.assertEqual(emu.stop(), 0)

    def test_line_noise_costs_frames_that_the_ledger_names(self):
        emu, pty, gdb = self.board(IMAGES["korvel_chunk"], "--noise-rate", "0.003", "--seed", "5")
        status, report = self.stress(pty, "--count", "400", "--window", "2", "--payload-bytes", "8",
                                     "--timeout", "0.5", "--gdb", gdb, "--elf", IMAGES["korvel_chunk"])
        ledger = report["ledger"]
        self.assertEqual(status, 1, "frames were lost")
        self.assertGreater(ledger["counter_changes"]["uart_errors"], 0, report)
        self.assertGreater(report["missing"], 0, report)
        self.assertEqual(sum(ledger["missing_explained_by"].values()), report["missing"], report)
        self.assertIn("uart_errors", ledger["missing_explained_by"], report)
        self.assertEqual(ledger["unaccounted"], 0, report)
        self.assertEqual(report["acknowledged"] + report["missing"], report["sent"])
        self.assertEqual(emu.stop(), 0)

    def test_a_pipelined_run_that_overflows_the_ring_still_closes_its_ledger(self):
        # Shortest frames ended by CR alone, 64 in flight: the board's
        # blocking acknowledgements can fall behind and the ring overflows;
        # whatever happens is counted on the board and named in the report.
        emu, pty, gdb = self.board(IMAGES["korvel_chunk"])
        status, report = self.stress(pty, "--count", "2000", "--window", "64", "--payload-bytes", "0",
                                     "--terminator", "cr", "--seq", "10", "--gdb", gdb, "--elf", IMAGES["korvel_chunk"])
        ledger = report["ledger"]
        self.assertEqual(ledger["unaccounted"], 0, report)
        self.assertEqual(report["acknowledged"] + report["missing"], 2000)
        self.assertEqual(report["acknowledged"], ledger["counter_changes"]["accepted_lines"])
        if report["missing"]:
            self.assertGreater(ledger["counter_changes"]["ring_drops"], 0, report)
        self.assertEqual(emu.stop(), 0)


class SerialDeviceHandling(Fixture):
    def wait_until_open(self, pid, path):
        """Until process `pid` holds `path` open."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in fds):
                    return
            except OSError:
                pass
            time.sleep(0.02)
        self.fail(f"korvel-link never opened {path}")

    def test_a_second_client_is_told_the_line_is_in_use_and_settings_come_back_at_ctrl_c(self):
        emu, pty, _ = self.board(IMAGES["korvel_chunk"])
        fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B9600
        attrs[3] |= termios.ECHO | termios.ICANON
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        before = termios.tcgetattr(fd)

        first = subprocess.Popen([KORVEL_LINK, "stress", "--port", pty, "--count", "100000", "--rate", "20"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        deadline = time.monotonic() + WAIT
        while termios.tcgetattr(fd)[4] == termios.B9600 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(termios.tcgetattr(fd)[4], termios.B115200, "the line is set to 115200 baud")
        self.assertEqual(termios.tcgetattr(fd)[3] & (termios.ECHO | termios.ICANON), 0, "and raw")

        second = link("send", "--port", pty, "0A")
        self.assertEqual(second.returncode, 3)
        self.assertRegex(second.stderr.decode(), r"^korvel-link: /dev/pts/\d+: in use by another program\n$")

        first.send_signal(signal.SIGINT)
        out, err = first.communicate(timeout=WAIT)
        self.assertEqual(first.returncode, 1, err)
        self.assertIn(b"interrupted", out)
        self.assertEqual(termios.tcgetattr(fd), before, "the settings found at open are restored")
        self.assertEqual(emu.stop(), 0)

    def test_a_board_that_goes_away_ends_the_run_with_a_message(self):
        emu, pty, _ = self.board(IMAGES["korvel_chunk"])
        run = subprocess.Popen([KORVEL_LINK, "stress", "--port", pty, "--count", "100000", "--rate", "50"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        self.wait_until_open(run.pid, pty)
        time.sleep(0.2)
        emu.close()
        started = time.monotonic()
        out, err = run.communicate(timeout=WAIT)
        self.assertLess(time.monotonic() - started, 10, "no hang, no spin")
        self.assertEqual(run.returncode, 1, err)
        self.assertRegex(err.decode(), r"^korvel-link: /dev/pts/\d+: the device (went away|hung up|closed)")
        report = out.decode()
        self.assertRegex(report, r"frames sent +[1-9]\d*", "the report of what was done")
        self.assertRegex(report, r"cut short +/dev/pts/\d+: the device")
        self.assertIn("result             failed", report)


if __name__ == "__main__":
    unittest.main()
