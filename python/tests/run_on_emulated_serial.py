"""Runs a pytest command against korvel-emu as a real board: the serial
target of the korvel plugin on the emulator's pseudo-terminal and GDB port.

    run_on_emulated_serial.py IMAGE.elf -- python3 -m pytest examples/python

The command gets --korvel-target=serial, --korvel-port, --korvel-gdb and
--korvel-elf; its exit status is this program's.
"""

import subprocess
import sys

from emulator_process import EmulatorProcess


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    image, command = sys.argv[1], sys.argv[3:]
    with EmulatorProcess(image) as emu:
        done = subprocess.run([*command, "--korvel-target=serial", "--korvel-port", emu.pty, "--korvel-gdb", emu.gdb,
                               "--korvel-elf", image], check=False)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
