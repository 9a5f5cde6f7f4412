# SPDX-License-Identifier: MIT
"""Throughput of kvz.bulk on a local Dask cluster against `kvz decode -j N` on the same files.

    PYTHONPATH=build/default/python/package python3 bench/bulk_bench.py build/default/tools/kvz \
        [--files 64] [--size 1024] [--workers 1,2,4,8] [--png-level 1]

Makes a tree of synthetic pictures (smooth gradients with noise, `--size`
pixels square, RGB, about 1 MB a file and more), converts it to PNG both
ways at each worker count, best of `--repeat` runs each, and prints files a
second, kvz.bulk's time over the tool's, and kvz.bulk's speed-up over one
worker with its share of the ideal (speed-up / workers). The local cluster's start-up is timed as part of a run,
as a user meets it.
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

import kvz
import kvz.bulk


def picture(size, seed):
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:size, 0:size]
    base = numpy.stack([(x + seed * 7) % 256, (y * 2) % 256, ((x + y) // 2) % 256], axis=2)
    return numpy.clip(base + rng.normal(0, 6, base.shape), 0, 255).astype(numpy.uint8)


def best_of(repeat, run):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--png-level", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        source = pathlib.Path(scratch, "src")
        source.mkdir()
        for i in range(args.files):
            (source / f"{i:04}.kv").write_bytes(kvz.encode(picture(args.size, i), colour_type=1, level="fast"))
        total = sum(p.stat().st_size for p in source.iterdir())
        print(f"{args.files} files, {total / args.files / 1e6:.2f} MB each; PNG level {args.png_level}")
        out = pathlib.Path(scratch, "out")
        one = None
        print(f"{'workers':>7} {'tool files/s':>13} {'bulk files/s':>13} {'bulk/tool':>10} {'speed-up':>9} {'share':>6}")
        for workers in map(int, args.workers.split(",")):
            def tool():
                shutil.rmtree(out, ignore_errors=True)
                subprocess.run([args.tool, "decode", "-q", "-j", str(workers), "--png-level", str(args.png_level),
                                str(source), "-o", str(out)], check=True)

            def bulk():
                shutil.rmtree(out, ignore_errors=True)
                summary = kvz.bulk.convert([source], out, workers=workers, png_level=args.png_level, progress=False)
                assert summary.ok == args.files

            tool_time, bulk_time = best_of(args.repeat, tool), best_of(args.repeat, bulk)
            one = one or bulk_time
            print(f"{workers:>7} {args.files / tool_time:>13.1f} {args.files / bulk_time:>13.1f} "
                  f"{bulk_time / tool_time:>10.2f} {one / bulk_time:>9.2f} {one / bulk_time / workers:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
