#!/usr/bin/env python3
"""Draws the benchmark's plot, DIR/bench-report.png, from the data that
`korvel_bench --report DIR` wrote beside its Markdown report:

- left: the distribution of the reply latency of each image (a log scale,
  since korvel_chunk answers after an idle line or a full chunk and
  korvel_byte after one byte);
- middle: instructions in USART1 context per received byte of each image,
  with its target;
- right: core cycles in USART1 context per received byte of each image,
  under one cycle per instruction and under cycle-approximate time.

Usage: plot_report.py DIR
"""
import csv
import math
import sys
from pathlib import Path

COLOURS = {"korvel_chunk": "#1f77b4", "korvel_byte": "#d62728"}


def read_tsv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def main(argv):
    if len(argv) != 2:
        print("usage: plot_report.py DIR", file=sys.stderr)
        return 2
    directory = Path(argv[1])
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot_report.py: matplotlib is missing (Debian package python3-matplotlib; "
              "bash scripts/setup installs it)", file=sys.stderr)
        return 1
    try:
        latency_rows = read_tsv(directory / "bench-latency.tsv")
        figure_rows = read_tsv(directory / "bench-figures.tsv")
        timing_rows = read_tsv(directory / "bench-timing.tsv")
    except (OSError, csv.Error) as e:
        print(f"plot_report.py: {e}", file=sys.stderr)
        return 1

    latency = {}
    for row in latency_rows:
        latency.setdefault(row["image"], []).append(float(row["reply_latency_us"]))
    images = [row["image"] for row in figure_rows]

    fig, (left, right, cycles) = plt.subplots(1, 3, figsize=(16, 4.6), gridspec_kw={"width_ratios": [1.6, 1, 1]})
    fig.suptitle("korvel under back-to-back frames at 115200 baud (board emulator)", fontsize=11)

    values = [v for vs in latency.values() for v in vs if v > 0]
    if values:
        lo, hi = math.log10(min(values)) - 0.05, math.log10(max(values)) + 0.05
        bins = [10 ** (lo + (hi - lo) * i / 60) for i in range(61)]
        for image in images:
            samples = latency.get(image, [])
            if not samples:
                continue
            mean = sum(samples) / len(samples)
            left.hist(samples, bins=bins, color=COLOURS.get(image), alpha=0.8,
                      label=f"{image}: {len(samples)} replies, mean {mean:,.1f} µs")
        left.set_xscale("log")
        left.legend(loc="upper center", fontsize=9)
    left.set_xlabel("reply latency, µs (last stop bit of a request to the first start bit of its answer)")
    left.set_ylabel("replies")
    left.set_title("Reply latency", fontsize=10)

    per_byte = [float(row["usart_instructions_per_byte"]) for row in figure_rows]
    targets = [float(row["target"]) for row in figure_rows]
    bars = right.bar(images, per_byte, color=[COLOURS.get(i, "grey") for i in images], width=0.55)
    for bar, value, target in zip(bars, per_byte, targets):
        x0, width = bar.get_x(), bar.get_width()
        right.hlines(target, x0 - 0.08, x0 + width + 0.08, colors="black", linestyles="dashed")
        right.text(x0 + width / 2, target, f"target ≤ {target:.0f}", ha="center", va="bottom", fontsize=9)
        right.text(x0 + width / 2, value / 2, f"{value:.1f}", ha="center", va="center", color="white",
                   fontsize=12, fontweight="bold")
    right.set_ylim(0, max(targets + per_byte) * 1.15)
    right.set_ylabel("instructions per received byte")
    right.set_title("Interrupt cost: USART1 instructions per received byte", fontsize=10)

    timings = []
    for row in timing_rows:
        if row["timing"] not in timings:
            timings.append(row["timing"])
    by_key = {(row["image"], row["timing"]): row for row in timing_rows}
    width = 0.8 / max(len(timings), 1)
    for n, timing in enumerate(timings):
        xs, heights, colours = [], [], []
        for i, image in enumerate(images):
            row = by_key.get((image, timing))
            if row is not None:
                xs.append(i - 0.4 + width * (n + 0.5))
                heights.append(float(row["usart_cycles_per_byte"]))
                colours.append(COLOURS.get(image, "grey"))
        bars = cycles.bar(xs, heights, width=width * 0.95, label=f"--timing {timing}", color=colours,
                          alpha=1.0 if n == 0 else 0.55, hatch=None if n == 0 else "//")
        for bar, value in zip(bars, heights):
            cycles.text(bar.get_x() + bar.get_width() / 2, value, f"{value:.0f}", ha="center", va="bottom", fontsize=9)
    cycles.set_xticks(range(len(images)), images)
    if timing_rows:
        cycles.set_ylim(0, max(float(r["usart_cycles_per_byte"]) for r in timing_rows) * 1.15)
    cycles.legend(loc="upper left", fontsize=9)
    cycles.set_ylabel("core cycles per received byte")
    cycles.set_title("Interrupt cost: USART1 cycles per received byte", fontsize=10)

    fig.tight_layout()
    out = directory / "bench-report.png"
    fig.savefig(out, dpi=100)
    print(f"plot: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
