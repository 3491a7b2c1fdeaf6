"""The cost of the Python package: request frames sent one at a time through
korvel.Board.send and expect, against the same through the C++ Board API
(korvel_python_frames_cpp), with the process's resident memory along the
way. Prints figures; asserts nothing on time.

    python3 frames.py --cpp BUILD/python/bench/korvel_python_frames_cpp \\
        --elf BUILD/firmware/korvel_chunk.elf [--frames 10000]
"""

import argparse
import os
import re
import subprocess
import sys
import time

import korvel
from korvel import link


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def python_run(elf, frames, samples):
    board = korvel.Board(elf)
    board.send(b"")  # boots the board up to its receiver's arming
    memory = []
    start = time.perf_counter()
    for i in range(frames):
        request = link.frame(i, "0A1B")
        ack = link.expected_reply(request)
        board.send(request + "\r\n")
        board.expect(re.escape(ack.encode()))
        if i % samples == 0 or i == frames - 1:
            memory.append((i + 1, resident_kib()))
    wall = time.perf_counter() - start
    return wall, board.time, board.counters()["accepted_lines"], memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", required=True, help="the korvel_python_frames_cpp program")
    parser.add_argument("--elf", required=True, help="the firmware image")
    parser.add_argument("--frames", type=int, default=10000)
    args = parser.parse_args()

    samples = max(1, args.frames // 5)
    python_wall, board_seconds, accepted, memory = python_run(args.elf, args.frames, samples)
    # The C++ program brings its own sanitizer runtime, if any: not the one
    # preloaded into this interpreter.
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([args.cpp, args.elf, str(args.frames)], capture_output=True, text=True, check=False,
                          env=environment)
    if done.returncode != 0:
        sys.exit(f"frames.py: {args.cpp} failed: {done.stderr.strip()}")
    cpp_wall = float(re.search(r"cpp_seconds (\S+)", done.stdout).group(1))

    print(f"{args.frames} frames, each sent and its acknowledgement awaited ({board_seconds:.3f} s of board time; "
          f"accepted_lines {accepted})")
    print(f"  Python korvel.Board.send/expect: {python_wall:.3f} s ({1e6 * python_wall / args.frames:.1f} us a frame)")
    print(f"  C++ Board API:                   {cpp_wall:.3f} s ({1e6 * cpp_wall / args.frames:.1f} us a frame)")
    print(f"  ratio Python / C++:              {python_wall / cpp_wall:.2f}")
    print("  resident memory (frames done: KiB): " + ", ".join(f"{n}: {kib}" for n, kib in memory))
    middle = memory[len(memory) // 2]
    print(f"  growth: {memory[-1][1] - memory[0][1]} KiB from the first frame, {memory[-1][1] - middle[1]} KiB "
          f"from frame {middle[0]} (the first frames fill the regular expression cache)")


if __name__ == "__main__":
    main()
