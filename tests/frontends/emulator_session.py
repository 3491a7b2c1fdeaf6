"""Running korvel-emu and its clients from the tests: the program with its
start-up messages, gdb-multiarch in batch mode, and the link words as the
firmware declares them.

Everything waits with generous time-outs (a loaded two-core machine is
slow, never wrong) and every process started here is ended at clean-up.
"""

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

WAIT = 60.0  # seconds: the longest wait for anything

KORVEL_EMU = os.environ.get("KORVEL_EMU", "korvel-emu")
GDB = os.environ.get("KORVEL_GDB", "gdb-multiarch")
GDB_COMMANDS = os.environ.get("KORVEL_GDB_COMMANDS", "")
LINK_WORDS_DEF = os.environ.get("KORVEL_LINK_WORDS_DEF", "")
IMAGES = {
    "korvel_chunk": os.environ.get("KORVEL_CHUNK_ELF", ""),
    "korvel_byte": os.environ.get("KORVEL_BYTE_ELF", ""),
}


def link_words():
    """The names of protocol/link_counters.def, in its order."""
    text = Path(LINK_WORDS_DEF).read_text()
    return re.findall(r"^KORVEL_LINK_WORD\((\w+),", text, re.MULTILINE)


class Emulator:
    """korvel-emu as a child process; its standard error is collected by a
    thread so that start-up lines can be waited for."""

    def __init__(self, image, *options, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, wrapper=()):
        """`stdin`: bytes, which wait in a pipe before the program starts, so
        that a fast board cannot run past its time limit before they come, or
        what subprocess takes; `stdout`: collected (PIPE) or handed to the
        program as it is; `wrapper`: a command that runs the program (a shell
        that closes a descriptor first)."""
        self.args = [*wrapper, KORVEL_EMU, *options, str(image)]
        waiting = None
        if isinstance(stdin, bytes):
            waiting, write_end = os.pipe()
            with os.fdopen(write_end, "wb") as w:
                w.write(stdin)  # far less than a pipe holds
            stdin = waiting
        self.process = subprocess.Popen(
            self.args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        if waiting is not None:
            os.close(waiting)
        self._stderr = []
        self._stdout = []
        self._lock = threading.Condition()
        self._threads = [
            threading.Thread(target=self._collect, args=(self.process.stderr, self._stderr), daemon=True),
        ]
        if stdout == subprocess.PIPE:
            self._threads.append(
                threading.Thread(target=self._collect, args=(self.process.stdout, self._stdout), daemon=True))
        for t in self._threads:
            t.start()
        self.returncode = None

    def _collect(self, stream, into):
        for line in iter(stream.readline, b""):
            with self._lock:
                into.append(line.decode(errors="replace"))
                self._lock.notify_all()
        stream.close()

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._stderr)

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._stdout)

    def wait_for(self, pattern, timeout=WAIT):
        """The first match of `pattern` in standard error, waiting for it."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        with self._lock:
            while True:
                match = regex.search("".join(self._stderr))
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not any(t.is_alive() for t in self._threads)):
                    raise AssertionError(
                        f"korvel-emu never printed /{pattern}/; it printed:\n{''.join(self._stderr)}")
                self._lock.wait(min(left, 0.2))

    def pty(self):
        return self.wait_for(r"korvel-emu: serial on (/dev/pts/\d+)").group(1)

    def gdb_port(self):
        return int(self.wait_for(r"korvel-emu: gdb on 127\.0\.0\.1:(\d+)").group(1))

    def tcp_port(self):
        return int(self.wait_for(r"korvel-emu: serial on tcp 127\.0\.0\.1:(\d+)").group(1))

    def ready(self):
        """Waits until the firmware has armed USART1's receiver."""
        self.wait_for(r"korvel-emu: board ready")

    def stop(self):
        """SIGINT (a normal stop), then the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.wait()

    def wait(self, timeout=WAIT):
        try:
            self.returncode = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.returncode = self.process.wait()
        for t in self._threads:
            t.join(timeout=WAIT)
        return self.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait()


def read_counters(text):
    """Link words from the output of the GDB command file or of --counters:
    lines that start with a name followed by its decimal value."""
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"^\s*(\w+)\s+=?\s*(\d+)\b", text, re.MULTILINE)}


def gdb_batch(image, port, *commands, timeout=WAIT):
    """gdb-multiarch in batch mode against the emulator; its output."""
    args = [GDB, "-nx", "-batch", str(image), "-ex", "set pagination off",
            "-ex", f"target remote 127.0.0.1:{port}"]
    if GDB_COMMANDS:
        args += ["-x", GDB_COMMANDS]
    for c in commands:
        args += ["-ex", c]
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return done.stdout + done.stderr


class GdbProcess:
    """gdb-multiarch in batch mode running alongside the test, for commands
    that wait on the board (continue to a breakpoint)."""

    def __init__(self, image, port, *commands):
        args = [GDB, "-nx", "-batch", str(image), "-ex", "set pagination off",
                "-ex", f"target remote 127.0.0.1:{port}"]
        if GDB_COMMANDS:
            args += ["-x", GDB_COMMANDS]
        for c in commands:
            args += ["-ex", c]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self._lines = []
        self._lock = threading.Condition()
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        for line in iter(self.process.stdout.readline, b""):
            with self._lock:
                self._lines.append(line.decode(errors="replace"))
                self._lock.notify_all()
        self.process.stdout.close()

    @property
    def output(self):
        with self._lock:
            return "".join(self._lines)

    def wait_for(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        with self._lock:
            while not regex.search("".join(self._lines)):
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive():
                    raise AssertionError(f"gdb never printed /{pattern}/; it printed:\n{''.join(self._lines)}")
                self._lock.wait(min(left, 0.2))

    def wait(self, timeout=WAIT):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._thread.join(timeout=WAIT)
        return self.output

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait()
