"""korvel-emu as a real board for the serial target's tests: the image on a
pseudo-terminal with its GDB server on 127.0.0.1, in real time.

    with EmulatorProcess(image) as emu:
        board = korvel.SerialBoard(emu.pty, gdb=emu.gdb, elf=image)
"""

import os
import re
import signal
import subprocess
import threading
import time

KORVEL_EMU = os.environ.get("KORVEL_EMU", "korvel-emu")
WAIT = 60.0  # seconds: the longest wait for the program's start-up lines


class EmulatorProcess:
    def __init__(self, image, *options):
        # The program brings its own sanitizer runtime, if any: not the one
        # preloaded into the interpreter.
        environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.process = subprocess.Popen(
            [KORVEL_EMU, "--serial", "pty", "--gdb", "0", *options, str(image)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment)
        self._lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()
        try:
            self.pty = self.wait_for(r"korvel-emu: serial on (/dev/pts/\d+)").group(1)
            self.gdb = "127.0.0.1:" + self.wait_for(r"korvel-emu: gdb on 127\.0\.0\.1:(\d+)").group(1)
            self.wait_for(r"korvel-emu: board ready")
        except BaseException:
            self.close()
            raise

    def _collect(self):
        for line in iter(self.process.stderr.readline, b""):
            with self._changed:
                self._lines.append(line.decode(errors="replace"))
                self._changed.notify_all()
        self.process.stderr.close()

    @property
    def log(self):
        with self._changed:
            return "".join(self._lines)

    def wait_for(self, pattern):
        """The first match of `pattern` in the program's standard error."""
        deadline = time.monotonic() + WAIT
        with self._changed:
            while True:
                match = re.search(pattern, "".join(self._lines))
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    raise RuntimeError(f"korvel-emu never printed /{pattern}/; it printed:\n{''.join(self._lines)}")
                self._changed.wait(min(left, 0.2))

    def close(self):
        """SIGINT, as a person stops it; SIGKILL if it does not stop."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=WAIT)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
