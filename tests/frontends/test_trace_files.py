"""korvel-emu's signal traces as files other tools read: sigrok-cli's UART
decoder (Debian's libsigrok, the importer PulseView uses) finds on the TX and
RX wires exactly the bytes the board sent and received; a window of board
time is traced exactly and the same whatever the run does after it; a size
limit ends a trace cleanly; the GTKWave save file and the PulseView session
beside the trace open in their programs (headless: GTKWave under Xvfb,
PulseView on Qt's offscreen platform); a trace that cannot be written, or
that would overwrite the image, is an error.

A viewer that is missing skips its test with the reason on a developer's
machine; under CI (the CI variable set, after scripts/setup) it fails."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from emulator_session import IMAGES, KORVEL_EMU, WAIT, Emulator

SIGROK_CLI = os.environ.get("KORVEL_SIGROK_CLI", "sigrok-cli")
GROUP_BEGIN = 0x800000  # GTKWave's trace flags of a group's two markers
GROUP_END = 0x1000000

REQUESTS = b"S,7,0A1B,C6\r\nS,1,0A,4E\r\nS,8,0a,74\r\n"
REPLIES = b"A,7,C6\r\nA,8,74\r\n"


def trace(image, path, *options, requests=REQUESTS, time_limit="0.01"):
    emu = Emulator(image, "--serial", "stdio", "--fast", "--time-limit", time_limit, "--vcd", str(path), *options,
                   stdin=requests)
    return emu


def decoded(path, wire, rx="usart1_rx", tx="usart1_tx", baudrate=115200):
    """The bytes sigrok-cli's UART decoder finds on one wire of the trace."""
    done = subprocess.run([SIGROK_CLI, "-I", "vcd", "-i", str(path), "-P",
                           f"uart:rx={rx}:tx={tx}:baudrate={baudrate}", "-A", f"uart={wire}-data"],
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


def parse_vcd(text):
    """The values of the $dumpvars block, the changes after it as (ns, name,
    value) and the last time stamp."""
    header, _, body = text.partition("$enddefinitions $end")
    names = {code: name for code, name in re.findall(r"\$var wire \d+ (\S+) (\w+)", header)}
    initial, changes, now, pending, in_dumpvars = {}, [], 0, None, False
    for token in body.split():
        if token.startswith("#"):
            now = int(token[1:])
        elif token == "$dumpvars":
            in_dumpvars = True
        elif token == "$end":
            in_dumpvars = False
        elif token.startswith("b"):
            pending = int(token[1:], 2)
        else:
            value, code = (pending, token) if token in names else (int(token[0]), token[1:])
            if in_dumpvars:
                initial[names[code]] = value
            else:
                changes.append((now, names[code], value))
    return initial, changes, now


def window_of(text, start_ns, end_ns):
    """Every signal's value at `start_ns` and the changes in [start, end)."""
    initial, changes, _ = parse_vcd(text)
    values = dict(initial)
    for t, name, value in changes:
        if t < start_ns:
            values[name] = value
    return values, [c for c in changes if start_ns <= c[0] < end_ns]


def viewer(program):
    """The path of a viewer's program, or the test is skipped (failed under CI)."""
    path = shutil.which(program)
    if path is None:
        reason = f"{program} is not installed (bash scripts/setup installs it)"
        if os.environ.get("CI"):
            raise AssertionError(reason + "; CI runs scripts/setup first")
        raise unittest.SkipTest(reason)
    return path


# Enough requests to keep the line busy past 20 ms of board time.
BUSY_LINE = b"S,7,0A1B,C6\r\n" * 20


class TraceWindows(unittest.TestCase):
    def run_trace(self, tmp, name, *options, time_limit, requests=BUSY_LINE):
        path = Path(tmp, name)
        emu = trace(IMAGES["korvel_chunk"], path, *options, requests=requests, time_limit=time_limit)
        self.assertEqual(emu.wait(), 0, emu.stderr)
        return path, emu

    def test_a_window_of_10_ms_is_the_same_bytes_whatever_the_run_length(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = []
            for i, time_limit in enumerate(("0.025", "0.08")):
                path, emu = self.run_trace(tmp, f"w{i}.vcd", "--vcd-from", "10ms", "--vcd-until", "0.02",
                                           time_limit=time_limit)
                self.assertRegex(emu.stderr, r"trace .*: 0\.010000 s to 0\.020000 s of board time, \d+ bytes")
                files.append(path.read_bytes())
            self.assertEqual(files[0], files[1])
            _, changes, last = parse_vcd(files[0].decode())
            self.assertEqual(last, 20_000_000, "the window ends with its last time stamp")
            self.assertTrue(any(name == "usart1_rx" for _, name, _ in changes), "the line is busy in the window")

    def test_a_window_holds_exactly_what_the_complete_trace_holds_there(self):
        # Before the window the idle skip runs main-loop passes in bulk; the
        # skip is exact, so the window sees the board in the same state.
        for start, end in (("0.004", "0.012"), ("0.0125", "0.0175")):
            with self.subTest(window=(start, end)), tempfile.TemporaryDirectory() as tmp:
                whole, _ = self.run_trace(tmp, "whole.vcd", time_limit="0.02")
                part, _ = self.run_trace(tmp, "part.vcd", "--vcd-from", start, "--vcd-until", end, time_limit="0.02")
                start_ns, end_ns = round(float(start) * 1e9), round(float(end) * 1e9)
                values, changes = window_of(whole.read_text(), start_ns, end_ns)
                initial, window_changes, last = parse_vcd(part.read_text())
                self.assertEqual(initial, values, "every signal starts as it was at the window's start")
                self.assertEqual(window_changes, changes)
                self.assertGreater(sum(1 for c in changes if c[1] == "primask"), 1000, "main-loop passes are there")
                self.assertEqual(last, end_ns)

    def test_a_trace_that_reaches_its_size_limit_ends_complete_with_a_message_and_the_run_goes_on(self):
        with tempfile.TemporaryDirectory() as tmp:
            path, emu = self.run_trace(tmp, "limited.vcd", "--vcd-limit", "64K", time_limit="0.01",
                                       requests=REQUESTS)
            self.assertEqual(emu.stdout.encode(), REPLIES, "the run goes on after the trace")
            self.assertRegex(emu.stderr, r"korvel-emu: trace .*limited\.vcd reached its limit of 65536 bytes "
                                         r"\(--vcd-limit\) at 0\.\d{6} s of board time; it ends there")
            size = path.stat().st_size
            self.assertLessEqual(size, 65536)
            self.assertGreater(size, 60000, "the trace fills its limit")
            self.assertRegex(path.read_text(), r"\n#\d+\n$", "it ends with a time stamp")
            decoded(path, "rx")  # sigrok reads it to the end

    def test_a_run_that_ends_before_the_window_leaves_an_empty_trace_and_says_so(self):
        with tempfile.TemporaryDirectory() as tmp:
            path, emu = self.run_trace(tmp, "late.vcd", "--vcd-from", "50ms", time_limit="0.005", requests=b"")
            self.assertRegex(emu.stderr, r"the run ended at 0\.005000 s of board time, before --vcd-from "
                                         r"0\.050000 s; the trace is empty")
            initial, changes, _ = parse_vcd(path.read_text())
            self.assertEqual(changes, [])
            self.assertEqual(len(initial), 8)


class ViewerFiles(unittest.TestCase):
    """The save file and the session written beside a trace of the three
    requests, opened by GTKWave and PulseView."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.vcd = Path(cls.tmp.name, "trace.vcd")
        emu = trace(IMAGES["korvel_chunk"], cls.vcd)
        if emu.wait() != 0:
            raise AssertionError(emu.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_both_files_are_written_beside_the_trace(self):
        self.assertEqual(sorted(p.name for p in Path(self.tmp.name).glob("trace.*")),
                         ["trace.gtkw", "trace.pvs", "trace.vcd"])

    def gtkwave_traces(self, save_file):
        """The dump file GTKWave opened for `save_file` and its traces as
        (name, flags), listed by a Tcl script under Xvfb."""
        xvfb_run = viewer("xvfb-run")
        gtkwave = viewer("gtkwave")
        script = Path(self.tmp.name, "list.tcl")
        script.write_text(
            'puts "KORVEL dump [gtkwave::getDumpFileName]"\n'
            "set total [gtkwave::getTotalNumTraces]\n"
            "for {set i 0} {$i < $total} {incr i} {\n"
            '  puts "KORVEL trace [gtkwave::getTraceNameFromIndex $i] [gtkwave::getTraceFlagsFromIndex $i]"\n'
            "}\n"
            "gtkwave::/File/Quit\n")
        env = dict(os.environ, HOME=self.tmp.name)
        done = subprocess.run([xvfb_run, "-a", gtkwave, "-S", str(script), str(save_file)],
                              capture_output=True, text=True, timeout=2 * WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = re.findall(r"^KORVEL (\w+) (.*)$", done.stdout, re.MULTILINE)
        self.assertEqual(lines[0][0], "dump", done.stdout)
        return lines[0][1], [(name, int(flags)) for name, flags in (text.rsplit(" ", 1) for _, text in lines[1:])]

    def test_gtkwave_opens_the_save_file_with_the_signals_in_groups(self):
        vector_trace = Path(self.tmp.name, "vector", "trace.vcd")
        vector_trace.parent.mkdir()
        emu = trace(IMAGES["korvel_chunk"], vector_trace, "--vcd-exception-vector", time_limit="0.003")
        self.assertEqual(emu.wait(), 0, emu.stderr)
        handlers = ["thread", "systick", "usart1"]
        for vcd, extra in ((self.vcd, []), (vector_trace, ["active_exception[7:0]"])):
            with self.subTest(trace=vcd):
                dump, traces = self.gtkwave_traces(vcd.with_suffix(".gtkw"))
                self.assertEqual(dump, str(vcd.resolve()))
                group, groups = None, {}
                for name, flags in traces:
                    if flags & GROUP_BEGIN:
                        group = name
                        groups[group] = []
                    elif flags & GROUP_END:
                        self.assertEqual(name, group, "a group ends where it began")
                        group = None
                    else:
                        self.assertIsNotNone(group, f"{name} is in a group")
                        groups[group].append(name)
                self.assertEqual(groups, {"USART1": ["usart1_tx", "usart1_rx"], "handlers": handlers + extra,
                                          "core": ["primask", "debug_halt"], "board": ["led"]})

    def test_pulseview_loads_the_session_and_runs_the_uart_decoder_on_both_wires(self):
        pulseview = viewer("pulseview")
        home = Path(self.tmp.name, "home")
        home.mkdir(exist_ok=True)
        env = dict(os.environ, HOME=str(home), QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(home))
        _, _, last = parse_vcd(self.vcd.read_text())
        # PulseView saves the session it holds when it quits: what it made
        # of the set-up is read back from there.
        process = subprocess.Popen([pulseview, "-c", "-l", "4", "-i", str(self.vcd), "-s",
                                    str(self.vcd.with_suffix(".pvs"))], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        done_line = f"Done, handled all samples (abs cur {last} / abs end {last})"
        log = []
        # A PulseView that never gets there is ended after the longest wait.
        watchdog = threading.Timer(2 * WAIT, process.kill)
        watchdog.start()
        try:
            for raw in iter(process.stdout.readline, b""):
                line = raw.decode(errors="replace")
                if "New timestamp" not in line:
                    log.append(line)
                if done_line in line:
                    process.terminate()
            process.wait(timeout=WAIT)
        finally:
            watchdog.cancel()
            process.stdout.close()
            if process.poll() is None:
                process.kill()
                process.wait()
        text = "".join(log)
        self.assertIn(done_line, text, "the decoder ran over the whole trace")
        self.assertIn("instance uart-1", text)
        saved = (home / ".config" / "sigrok" / "PulseView.conf").read_text()
        setting = dict(re.findall(r"^(decode_signal0\\[^=]+)=(.*)$", saved, re.MULTILINE))
        self.assertEqual(setting["decode_signal0\\decoder0\\id"], "uart")
        self.assertEqual(setting["decode_signal0\\channel0\\assigned_signal_name"], "usart1_rx")
        self.assertEqual(setting["decode_signal0\\channel1\\assigned_signal_name"], "usart1_tx")
        options = {setting[f"decode_signal0\\decoder0\\option{i}\\name"]:
                   setting[f"decode_signal0\\decoder0\\option{i}\\value"]
                   for i in range(int(setting["decode_signal0\\decoder0\\options"]))}
        # GVariant's forms: 115200 and 8 as little-endian int64, "none", 1.0.
        self.assertEqual(options, {"baudrate": r"@ByteArray(\0\xc2\x1\0\0\0\0\0)",
                                   "data_bits": r"@ByteArray(\b\0\0\0\0\0\0\0)",
                                   "parity": r"@ByteArray(none\0)",
                                   "stop_bits": r"@ByteArray(\0\0\0\0\0\0\xf0?)"})

    def test_the_sessions_decoder_settings_decode_exactly_the_bytes_of_the_line(self):
        session = self.vcd.with_suffix(".pvs").read_text()
        rx = re.search(r"^decode_signal0\\channel0\\assigned_signal_name=(\w+)$", session, re.MULTILINE).group(1)
        tx = re.search(r"^decode_signal0\\channel1\\assigned_signal_name=(\w+)$", session, re.MULTILINE).group(1)
        self.assertEqual(decoded(self.vcd, "rx", rx=rx, tx=tx), REQUESTS)
        self.assertEqual(decoded(self.vcd, "tx", rx=rx, tx=tx), REPLIES)


class TraceWriteErrors(unittest.TestCase):
    def test_a_full_disk_is_an_error_with_a_message(self):
        emu = trace(IMAGES["korvel_chunk"], "/dev/full")
        self.assertNotEqual(emu.wait(), 0, "a cut trace is not a success")
        self.assertRegex(emu.stderr, r"korvel-emu: cannot write the trace file /dev/full: No space left on device")

    def test_a_trace_named_as_a_viewers_file_is_refused_and_that_file_kept(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("trace.gtkw", "trace.pvs"):
                with self.subTest(name=name):
                    path = Path(tmp, name)
                    path.write_text("the user's own set-up\n")
                    done = subprocess.run([KORVEL_EMU, "--serial", "none", "--fast", "--time-limit", "0.001",
                                           "--vcd", str(path), IMAGES["korvel_chunk"]], capture_output=True,
                                          text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertRegex(done.stderr, r"korvel-emu: --vcd: .* has the name of a viewer's file")
                    self.assertEqual(path.read_text(), "the user's own set-up\n")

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
