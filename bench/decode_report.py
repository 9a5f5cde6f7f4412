#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns kvz_decode_bench's JSON output (and count_instructions.sh's counts)
into the decode speed table with its ratios, prints it, and on request puts it
into bench/README.md between its markers and draws the bar chart.

  decode_report.py RESULTS.json [--instructions FILE.tsv] [--readme bench/README.md] [--chart CHART.png]

Speeds are medians over the repetitions. A ratio of two decoders is the ratio
of their pixel rates on the same images, which for decoders writing the same
bytes a pixel (all but colour type 1, which writes 3) is the ratio of MB/s.
"""
import argparse
import csv
import json
import re
import sys

CLASSES = ["photos", "sprites", "large"]
# The made-up planes that bound the first stage, and what each is held against.
BOUNDS = [
    ("first_stage_pm1", "flat", "memset", "runs: first stage on one colour, plane mode 1"),
    ("first_stage_pm1", "noise", "memcpy", "literals: first stage on noise, plane mode 1"),
]
# Rows of the table: benchmark name, label.
ROWS = [
    ("kvz_ct5_pm2", "kvz, colour type 5, plane mode 2"),
    ("kvz_ct5_pm1", "kvz, colour type 5, plane mode 1"),
    ("kvz_ct1_pm2", "kvz, colour type 1 (3 bytes a pixel), plane mode 2"),
    ("kvz_ct1_pm1", "kvz, colour type 1 (3 bytes a pixel), plane mode 1"),
    ("second_stage", "kvz second stage alone (MB/s of its output)"),
    ("second_stage_baseline", "kvz second stage alone, baseline block kernel"),
    ("second_stage_walk", "kvz second stage's block decisions alone, no output (MB/s of the same output)"),
    ("first_stage_pm2", "kvz first stage alone, on the stream plane mode 2 rebuilds"),
    ("first_stage_pm1", "kvz first stage alone, plane mode 1"),
    ("spng", "libspng, PNG to RGBA"),
    ("qoi", "QOI to RGBA"),
    ("webp", "libwebp, WebP lossless to RGBA"),
    ("memcpy", "memcpy of the RGBA output"),
    ("memset", "memset of the RGBA output"),
    ("fresh/kvz_ct5_pm2", "kvz type 5, mode 2, into new memory"),
    ("fresh/kvz_ct5_pm1", "kvz type 5, mode 1, into new memory"),
    ("fresh/qoi", "QOI into new memory"),
    ("fresh/memset", "memset of new memory"),
]
RATIOS = [
    ("kvz_ct5_pm2", "memcpy"), ("kvz_ct5_pm2", "qoi"), ("kvz_ct5_pm2", "spng"), ("kvz_ct5_pm2", "webp"),
    ("kvz_ct5_pm1", "memcpy"), ("kvz_ct5_pm1", "qoi"), ("kvz_ct5_pm1", "spng"),
    ("kvz_ct1_pm2", "qoi"), ("kvz_ct1_pm1", "qoi"),
    ("second_stage_walk", "second_stage"), ("second_stage", "second_stage_baseline"),
    ("fresh/kvz_ct5_pm2", "fresh/qoi"),
]
BEGIN, END = "<!-- decode-bench:begin -->", "<!-- decode-bench:end -->"


def medians(path):
    """{(codec, class): (bytes/s, pixels/s)} from the median aggregates (or single runs)."""
    with open(path) as f:
        data = json.load(f)
    rates = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        codec, _, cls = name.rpartition("/")
        rates[(codec, cls)] = (b["bytes_per_second"], b["pixels_per_second"])
    return rates


def instructions(path):
    """{(codec, class): instructions per decoded byte}."""
    counts = {}
    with open(path) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["bytes"] and row["instructions"]:
                counts[(row["codec"], row["class"])] = int(row["instructions"]) / int(row["bytes"])
    return counts


def table(rates, counts):
    classes = [c for c in CLASSES if any(k[1] == c for k in rates)]
    lines = ["| decoder | " + " | ".join(f"{c} MB/s" for c in classes) + " |",
             "|---|" + "---|" * len(classes)]
    for codec, label in ROWS:
        cells = [f"{rates[(codec, c)][0] / 1e6:,.0f}" if (codec, c) in rates else "" for c in classes]
        if any(cells):
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines += ["", "| ratio (same images, pixel rates) | " + " | ".join(classes) + " |",
              "|---|" + "---|" * len(classes)]
    for a, b in RATIOS:
        cells = [f"{rates[(a, c)][1] / rates[(b, c)][1]:.2f}" if (a, c) in rates and (b, c) in rates else ""
                 for c in classes]
        if any(cells):
            lines.append(f"| {a} / {b} | " + " | ".join(cells) + " |")
    lines += ["", "| first stage against the memory bound | ratio |", "|---|---|"]
    for codec, cls, bound, label in BOUNDS:
        if (codec, cls) in rates and (bound, cls) in rates:
            lines.append(f"| {label} / {bound} | {rates[(codec, cls)][0] / rates[(bound, cls)][0]:.2f} |")
    if counts:
        lines += ["", "| instructions per decoded byte (callgrind) | " + " | ".join(classes) + " |",
                  "|---|" + "---|" * len(classes)]
        for codec in ["kvz_ct5_pm2", "kvz_ct5_pm1", "kvz_ct1_pm2", "second_stage", "first_stage_pm2",
                      "first_stage_pm1", "qoi"]:
            cells = [f"{counts[(codec, c)]:.2f}" if (codec, c) in counts else "" for c in classes]
            if any(cells):
                lines.append(f"| {codec} | " + " | ".join(cells) + " |")
        cells = [f"{counts[('kvz_ct5_pm2', c)] / counts[('qoi', c)]:.2f}"
                 if ("kvz_ct5_pm2", c) in counts and ("qoi", c) in counts else "" for c in classes]
        lines.append("| kvz_ct5_pm2 / qoi | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def update_readme(path, text):
    with open(path) as f:
        readme = f.read()
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.S)
    if not pattern.search(readme):
        sys.exit(f"{path} has no {BEGIN} ... {END} markers")
    with open(path, "w") as f:
        f.write(pattern.sub(lambda _: f"{BEGIN}\n{text}\n{END}", readme))


def chart(rates, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    codecs = ["kvz_ct5_pm2", "kvz_ct5_pm1", "qoi", "webp", "spng", "memcpy"]
    labels = ["kvz mode 2", "kvz mode 1", "QOI", "WebP lossless", "libspng", "memcpy"]
    classes = [c for c in CLASSES if any(k[1] == c for k in rates)]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    width = 0.8 / len(codecs)
    for i, (codec, label) in enumerate(zip(codecs, labels)):
        values = [rates.get((codec, c), (0, 0))[0] / 1e6 for c in classes]
        bars = ax.bar([x + i * width for x in range(len(classes))], values, width, label=label)
        ax.bar_label(bars, fmt="%.0f", fontsize=7, rotation=90, padding=2)
    ax.set_yscale("log")
    ax.set_ylabel("MB/s of decoded RGBA (log scale)")
    ax.set_xticks([x + width * (len(codecs) - 1) / 2 for x in range(len(classes))], classes)
    ax.set_title("Decoding the corpus into a reused buffer (median of 5 runs)")
    ax.legend(fontsize=8, ncols=3, loc="upper left")
    ax.set_ylim(top=ax.get_ylim()[1] * 8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results")
    parser.add_argument("--instructions")
    parser.add_argument("--readme")
    parser.add_argument("--chart")
    args = parser.parse_args()
    rates = medians(args.results)
    counts = instructions(args.instructions) if args.instructions else {}
    text = table(rates, counts)
    print(text)
    if args.readme:
        update_readme(args.readme, text)
    if args.chart:
        chart(rates, args.chart)


if __name__ == "__main__":
    main()
