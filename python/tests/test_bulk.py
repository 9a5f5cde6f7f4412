# SPDX-License-Identifier: MIT
"""kvz.bulk on a real Dask cluster: a scheduler and workers started as their
own processes on loopback, one of them killed midway, and the default local
cluster; outputs against the kvz tool's, manifests row by row."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import numpy
import pytest
from PIL import Image

import kvz

distributed = pytest.importorskip("distributed")
import kvz.bulk  # noqa: E402

TOOL = os.environ.get("KVZ_TOOL", "")
PYTHON = sys.executable
ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(kvz.__file__).parents[1]))


def noise(height, width, channels, seed):
    return numpy.random.default_rng(seed).integers(0, 256, (height, width, channels), numpy.uint8)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A tree of good files (grey, opaque and alpha pixels, both plane modes) with a corrupt file and a cut one."""
    root = tmp_path_factory.mktemp("tree")
    (root / "sub" / "deeper").mkdir(parents=True)
    grey = numpy.repeat(noise(40, 30, 1, 1), 4, axis=2)
    grey[..., 3] = 255
    files = {
        "grey.kv": kvz.encode(grey, colour_type=7),
        "sub/colour.kv": kvz.encode(noise(33, 17, 3, 2), colour_type=1, colour_plane=2),
        "sub/deeper/alpha.kv": kvz.encode(noise(20, 24, 4, 3), colour_type=7, colour_plane=1),
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
    (root / "sub/corrupt.kv").write_bytes(files["sub/colour.kv"][:12] + b"\xff" * 200)
    (root / "sub/deeper/cut.kv").write_bytes(files["sub/deeper/alpha.kv"][:40])
    (root / "notes.txt").write_text("not a .kv file")
    return root


GOOD = ["grey.kv", "sub/colour.kv", "sub/deeper/alpha.kv"]
BAD = ["sub/corrupt.kv", "sub/deeper/cut.kv"]


def rows_of(manifest):
    lines = [json.loads(line) for line in pathlib.Path(manifest).read_text().splitlines()]
    assert lines[-1]["summary"] is True
    return {pathlib.Path(r["source"]).as_posix(): r for r in lines[:-1]}, lines[-1]


def same_png(written, source, scratch):
    """The written PNG is of the type and has the pixels of the kvz tool's PNG of `source`."""
    tool = Image.open(decode_with_tool(source, scratch))
    written = Image.open(written)
    return written.mode == tool.mode and numpy.array_equal(numpy.asarray(written), numpy.asarray(tool))


def check_tree_rows(tree, out, rows):
    rows = {k: v for k, v in rows.items() if k.startswith(tree.as_posix() + "/")}
    assert sorted(rows) == sorted(str((tree / name).as_posix()) for name in GOOD + BAD)
    for name in GOOD:
        row = rows[(tree / name).as_posix()]
        assert row["status"] == "ok" and row["output"] == str(out / pathlib.Path(name).with_suffix(".png"))
        assert same_png(row["output"], tree / name, out.parent)
    for name in BAD:
        row = rows[(tree / name).as_posix()]
        assert row["status"] == "refused" and isinstance(row["offset"], int) and row["message"]
        assert row["code"] in kvz.Error.__members__
        assert not os.path.exists(row["output"])
    assert not list(out.rglob("*.tmp")), "a temporary was left behind"


def decode_with_tool(source, scratch):
    if not TOOL:
        pytest.skip("KVZ_TOOL is not set")
    png = scratch / (source.name + ".tool.png")
    if not png.exists():
        subprocess.run([TOOL, "decode", "-q", str(source), "-o", str(png)], check=True)
    return png


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two workers, each its own process, as on separate machines."""
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    logs = open(tmp_path / "cluster.log", "w")
    start = dict(stdout=logs, stderr=subprocess.STDOUT, env=ENV, start_new_session=True)
    scheduler = subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--no-dashboard"], **start)
    workers = [subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                 "--no-nanny", "--no-dashboard", "--host", "127.0.0.1"], **start) for _ in range(2)]
    with distributed.Client(address, timeout="30s") as client:
        client.wait_for_workers(2, timeout=60)
    yield address, workers
    for process in workers + [scheduler]:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    logs.close()


def test_convert_through_a_scheduler_survives_a_lost_worker(tree, tmp_path, cluster):
    address, workers = cluster
    # Enough slow files that the run is still going when a worker dies.
    big = kvz.encode(noise(512, 512, 3, 9), colour_type=1, level="fast")
    many = tmp_path / "many"
    many.mkdir()
    for i in range(60):
        (many / f"{i:03}.kv").write_bytes(big)
    out = tmp_path / "out"
    run = subprocess.Popen([PYTHON, "-m", "kvz.bulk", "convert", str(tree), str(many), "-o", str(out), "-q",
                            "--scheduler", address, "--manifest", str(tmp_path / "m.jsonl"), "--png-level", "9"],
                           env=ENV)
    deadline = time.monotonic() + 60
    while len(list(out.glob("*.png"))) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    written_when_killed = len(list(out.glob("*.png")))
    os.killpg(workers[0].pid, signal.SIGKILL)
    assert run.wait(timeout=120) == 1
    assert written_when_killed < 60, "the run ended before the worker was killed"
    rows, summary = rows_of(tmp_path / "m.jsonl")
    assert (summary["ok"], summary["refused"], summary["files"]) == (60 + len(GOOD), len(BAD), 60 + len(GOOD + BAD))
    for i in range(60):
        assert rows[(many / f"{i:03}.kv").as_posix()]["status"] == "ok"
        assert same_png(out / f"{i:03}.png", many / "000.kv", tmp_path)
    check_tree_rows(tree, out, rows)


def test_convert_on_the_default_local_cluster_then_again(tree, tmp_path):
    out = tmp_path / "out"
    # What a worker killed while writing leaves: the run removes it, and nothing else of the folder's.
    (out / "sub").mkdir(parents=True)
    (out / "sub" / ".colour.png.k1ll3d_x.kvz-bulk.tmp").write_bytes(b"half")
    (out / "sub" / ".keep").write_bytes(b"")
    summary = kvz.bulk.convert([tree], out, workers=2, manifest=tmp_path / "m.jsonl")
    assert (summary.ok, summary.refused, summary.exit_status) == (len(GOOD), len(BAD), 1)
    check_tree_rows(tree, out, rows_of(tmp_path / "m.jsonl")[0])
    assert (out / "sub" / ".keep").exists()
    # Again: what exists is complete and left alone.
    before = {p: p.stat().st_mtime_ns for p in out.rglob("*.png")}
    again = kvz.bulk.convert([tree], out, workers=2, manifest=tmp_path / "again.jsonl")
    assert (again.ok, again.skipped, again.refused) == (0, len(GOOD), len(BAD))
    assert {p: p.stat().st_mtime_ns for p in out.rglob("*.png")} == before


def test_raw_outputs_and_check_match_the_library(tree, tmp_path):
    out = tmp_path / "raw"
    kvz.bulk.convert([tree / "sub"], out, to="raw", workers=1)
    assert (out / "colour.raw").read_bytes() == kvz.decode((tree / "sub/colour.kv").read_bytes()).pixels
    assert (out / "deeper/alpha.raw").read_bytes() == kvz.decode((tree / "sub/deeper/alpha.kv").read_bytes()).pixels
    summary = kvz.bulk.check([tree], workers=1, manifest=tmp_path / "check.jsonl")
    assert (summary.ok, summary.refused) == (len(GOOD), len(BAD))
    rows, _ = rows_of(tmp_path / "check.jsonl")
    assert all(r["output"] is None for r in rows.values())


def test_a_file_larger_than_the_memory_limit_is_refused_unread(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "large.kv").write_bytes(kvz.encode(noise(64, 64, 3, 4), colour_type=1, colour_plane=1))
    summary = kvz.bulk.check([tmp_path / "src"], workers=1, manifest=tmp_path / "m.jsonl",
                             limits=kvz.Limits(max_memory_bytes=1000))
    row = next(iter(rows_of(tmp_path / "m.jsonl")[0].values()))
    assert summary.refused == 1 and row["code"] == "limit_exceeded" and "1000" in row["message"]


@pytest.mark.parametrize("args, message", [
    (["check", "SRC", "--scheduler", "tcp://127.0.0.1:{port}"], "cannot connect"),
    (["convert", "SRC", "-o", "/proc/kvz-bulk-out"], "cannot write outputs"),
    (["convert", "SRC", "SRC", "-o", "OUT"], "would both be written"),
    (["check", "missing-folder"], "no such file or folder"),
    (["convert", "SRC"], "required"),
])
def test_usage_and_cluster_errors_fail_fast_with_one_line(tree, tmp_path, args, message):
    args = [a.replace("SRC", str(tree)).replace("OUT", str(tmp_path / "o")).replace("{port}", str(free_port()))
            for a in args]
    started = time.monotonic()
    run = subprocess.run([PYTHON, "-m", "kvz.bulk", *args], env=ENV, capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and message in run.stderr
    assert time.monotonic() - started < 30


def test_a_worker_without_kvz_fails_fast(tmp_path, tree):
    port = free_port()
    # Workers whose kvz cannot be imported, wherever the test's own kvz is installed.
    (tmp_path / "kvz").mkdir()
    (tmp_path / "kvz" / "__init__.py").write_text("raise ImportError('no kvz on this worker')\n")
    bare = dict(os.environ, PYTHONPATH=str(tmp_path))
    scheduler = subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--no-dashboard"], env=bare, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
    worker = subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_worker", f"tcp://127.0.0.1:{port}",
                               "--no-nanny", "--no-dashboard"], env=bare, cwd=tmp_path,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        with distributed.Client(f"tcp://127.0.0.1:{port}", timeout="30s") as client:
            client.wait_for_workers(1, timeout=60)
        run = subprocess.run([PYTHON, "-m", "kvz.bulk", "check", str(tree), "--scheduler", f"tcp://127.0.0.1:{port}"],
                             env=ENV, capture_output=True, text=True, timeout=60)
        assert run.returncode == 2 and "a worker cannot run kvz" in run.stderr
        assert len(run.stderr.strip().splitlines()) == 1
    finally:
        for process in (worker, scheduler):
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
