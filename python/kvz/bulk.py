# SPDX-License-Identifier: MIT
"""Convert or check whole trees of KV files on a Dask cluster.

    python3 -m kvz.bulk convert SRC... -o OUT [--to png|raw] [--scheduler tcp://host:8786]
    python3 -m kvz.bulk check SRC...

    summary = kvz.bulk.convert(["archive/"], "png/", workers=8, manifest="run.jsonl")

Folders are searched for ``*.kv`` files and their outputs mirror the tree
below each folder searched; a file named alone goes straight under OUT. With
no scheduler a local cluster of worker processes is started and stopped; with
one, its workers do the work and need only ``kvz`` importable and the paths
reachable. Files travel in batches, so that the scheduler handles a task per
batch rather than per file. Each output is written to a temporary beside it
and renamed into place, so no output is ever half-written; an output that
already exists is complete and is skipped, so a stopped run picks up where it
stopped. Each file decodes under the library's limits, and a file larger than
the memory limit is refused before it is read.
"""

from __future__ import annotations

import argparse as _argparse
import dataclasses as _dataclasses
import io as _io
import json as _json
import os as _os
import pathlib as _pathlib
import sys as _sys
import time as _time

import kvz as _kvz

__all__ = ["Summary", "check", "convert", "main"]

_OUTPUT_SUFFIX = {"png": ".png", "raw": ".raw"}
# A batch closes at whichever comes first; several batches a worker keep the
# cluster busy to the end while the scheduler sees hundreds of tasks, not
# one per file.
_BATCH_FILES = 256
_BATCH_BYTES = 64 << 20
_BATCHES_PER_WORKER = 4
_TEMPORARY_SUFFIX = ".kvz-bulk.tmp"


class ClusterError(Exception):
    """The run could not start or reach its cluster, or cannot write its outputs."""


@_dataclasses.dataclass
class Summary:
    """What a run did: counts of files by status, the bytes read, and the time it took."""

    ok: int = 0
    refused: int = 0
    skipped: int = 0
    bytes_read: int = 0
    seconds: float = 0.0

    @property
    def files(self) -> int:
        return self.ok + self.refused + self.skipped

    @property
    def exit_status(self) -> int:
        """0 when every file converted or was skipped, 1 when any was refused."""
        return 1 if self.refused else 0

    def as_dict(self) -> dict:
        return {"summary": True, "files": self.files, "ok": self.ok, "refused": self.refused,
                "skipped": self.skipped, "bytes_read": self.bytes_read, "seconds": round(self.seconds, 3)}


def _find_sources(sources) -> list[tuple[str, str]]:
    """Each .kv file as (its path, its place below the output folder)."""
    found = []
    for source in sources:
        path = _pathlib.Path(source)
        if path.is_dir():
            found += [(str(p), str(p.relative_to(path))) for p in sorted(path.rglob("*.kv")) if p.is_file()]
        elif path.is_file():
            found.append((str(path), path.name))
        else:
            raise FileNotFoundError(f"{source}: no such file or folder")
    return found


def _batches(items: list[dict], workers: int) -> list[list[dict]]:
    per_batch = max(1, min(_BATCH_FILES, -(-len(items) // (workers * _BATCHES_PER_WORKER))))
    batches, batch, batch_bytes = [], [], 0
    for item in items:
        if batch and (len(batch) >= per_batch or batch_bytes + item["size"] > _BATCH_BYTES):
            batches.append(batch)
            batch, batch_bytes = [], 0
        batch.append(item)
        batch_bytes += item["size"]
    if batch:
        batches.append(batch)
    return batches


def _read_within(path: str, limit: int) -> bytes:
    """The file's bytes: a larger file than `limit` is refused by its size unread, anything else that
    grows past it (a pipe, a file still being written) after at most one byte more."""
    refusal = _Refusal("limit_exceeded", -1, f"the file holds more than the memory limit of {limit} bytes")
    with open(path, "rb") as f:
        if _os.fstat(f.fileno()).st_size > limit:
            raise refusal
        data = f.read(limit + 1)
    if len(data) > limit:
        raise refusal
    return data


class _Refusal(Exception):
    def __init__(self, code: str, offset: int, message: str):
        super().__init__(message)
        self.code, self.offset, self.message = code, offset, message


def _png(image, level: int) -> bytes:
    """The PNG the kvz tool writes for the image: grey where every pixel is, without alpha where every alpha is 255."""
    import numpy
    from PIL import Image

    rgb = numpy.frombuffer(_kvz.to_rgb8(image.pixels, image.colour_type), numpy.uint8)
    rgb = rgb.reshape(image.height, image.width, -1)  # 4 channels where the colour type has alpha, else 3
    grey = bool((rgb[..., 0] == rgb[..., 1]).all() and (rgb[..., 1] == rgb[..., 2]).all())
    opaque = rgb.shape[2] == 3 or bool((rgb[..., 3] == 255).all())
    channels = ([0] if grey else [0, 1, 2]) + ([] if opaque else [3])
    pixels = rgb if len(channels) == rgb.shape[2] else numpy.ascontiguousarray(rgb[..., channels])
    out = _io.BytesIO()
    # Pillow takes H x W as L, and H x W x 2, 3, 4 as LA, RGB, RGBA.
    Image.fromarray(pixels[..., 0] if len(channels) == 1 else pixels).save(out, "PNG", compress_level=level)
    return out.getvalue()


def _write_new(path: str, data: bytes) -> bool:
    """Writes `path` through a temporary beside it; False, leaving it alone, when it exists."""
    import tempfile

    folder = _os.path.dirname(path) or "."
    _os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{_os.path.basename(path)}.",
                                         suffix=_TEMPORARY_SUFFIX)
    try:
        with open(handle, "wb") as f:
            f.write(data)
            f.flush()
            _os.fsync(f.fileno())
        _os.link(temporary, path)  # fails rather than replaces an output that appeared meanwhile
        return True
    except FileExistsError:
        return False
    finally:
        _os.unlink(temporary)


def _remove_lost_temporaries(items: list[dict]) -> None:
    """Removes the temporaries that workers lost midway left beside this run's outputs."""
    planned: dict[str, set[str]] = {}
    for item in items:
        folder, name = _os.path.split(item["output"])
        planned.setdefault(folder or ".", set()).add(name)
    for folder, names in planned.items():
        try:
            entries = list(_os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            # _write_new's names: "." + the output's name + "." + mkstemp's random part + the suffix
            if entry.name.startswith(".") and entry.name.endswith(_TEMPORARY_SUFFIX):
                if entry.name[1:-len(_TEMPORARY_SUFFIX)].rsplit(".", 1)[0] in names:
                    _os.unlink(entry.path)


def _run_batch(batch: list[dict], to: str | None, limits: tuple[int, int, int], png_level: int) -> list[dict]:
    """One task: decodes (and for a conversion writes) each file of the batch; a row for each."""
    max_memory, max_expansion, expansion_floor = limits
    library_limits = _kvz.Limits(max_memory_bytes=max_memory, max_expansion=max_expansion,
                                 expansion_floor=expansion_floor)
    rows = []
    for item in batch:
        row = {"source": item["source"], "output": item["output"]}
        try:
            if item["output"] and _os.path.exists(item["output"]):
                # An earlier attempt of this task, on a worker since lost, wrote it whole.
                row.update(status="ok", bytes=item["size"])
            else:
                data = _read_within(item["source"], max_memory)
                image = _kvz.decode(data, library_limits)
                row["bytes"] = len(data)
                if to is None:
                    row["status"] = "ok"
                else:
                    out = _png(image, png_level) if to == "png" else image.pixels
                    row["status"] = "ok" if _write_new(item["output"], out) else "skipped"
        except _kvz.DecodeError as e:
            row.update(status="refused", code=e.code.name, offset=e.offset, message=e.message)
        except _Refusal as e:
            row.update(status="refused", code=e.code, offset=e.offset, message=e.message)
        except OSError as e:
            row.update(status="refused", code="io_error", offset=-1, message=f"{e.strerror or e}")
        rows.append(row)
    return rows


def _worker_ready() -> str:
    import kvz

    return kvz.__version__


class _Progress:
    """Files done, rate and time left on a terminal's stderr, from half a second in; erased at the end."""

    def __init__(self, total: int, shown: bool):
        self.total, self.shown, self.start, self.drawn = total, shown, _time.monotonic(), False

    def update(self, done: int) -> None:
        elapsed = _time.monotonic() - self.start
        if not self.shown or elapsed < 0.5 or not done:
            return
        rate = done / elapsed
        left = (self.total - done) / rate
        _sys.stderr.write(f"\r\x1b[K{done}/{self.total} files, {rate:.0f} files/s, {left:.0f} s left")
        _sys.stderr.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            _sys.stderr.write("\r\x1b[K")
            _sys.stderr.flush()


def _client(scheduler: str | None, workers: int | None):
    from distributed import Client, LocalCluster

    try:
        if scheduler:
            client = Client(scheduler, timeout="10s")
            cluster = None
        else:
            # On loopback only, its HTTP server on a free port: nothing of it is reachable from the network.
            cluster = LocalCluster(n_workers=workers or _os.cpu_count() or 1, threads_per_worker=1,
                                   processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0")
            client = Client(cluster)
    except (OSError, TimeoutError) as e:
        raise ClusterError(f"scheduler {scheduler or '(local)'}: cannot connect: {e}") from None
    try:
        versions = client.run(_worker_ready)
    except Exception as e:  # a worker's ImportError, or whatever else stops it running kvz
        client.close()
        raise ClusterError(f"a worker cannot run kvz: {type(e).__name__}: {e}") from None
    if not versions:
        client.close()
        raise ClusterError(f"scheduler {scheduler}: no workers")
    return client, cluster, len(versions)


def _run(sources, output: str | None, to: str | None, *, scheduler=None, workers=None, manifest=None,
         limits=None, png_level=6, progress=None) -> Summary:
    started = _time.monotonic()
    limits = limits or _kvz.Limits()
    if to and to not in _OUTPUT_SUFFIX:
        raise ValueError(f"to={to!r}: use png or raw")
    items, output_of = [], {}
    for source, place in _find_sources(sources):
        out = str(_pathlib.Path(output, place).with_suffix(_OUTPUT_SUFFIX[to])) if to else None
        if to and out in output_of:
            raise ValueError(f"{output_of[out]} and {source} would both be written as {out}")
        output_of[out] = source
        items.append({"source": source, "output": out, "size": _os.path.getsize(source)})
    if to:
        try:
            _os.makedirs(output, exist_ok=True)
            probe = _pathlib.Path(output, f".kvz-bulk-{_os.getpid()}.probe")
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as e:
            raise ClusterError(f"{output}: cannot write outputs there: {e.strerror or e}") from None
    summary = Summary()
    rows_out = open(manifest, "w", encoding="utf-8") if manifest else None
    try:
        def record(row):
            setattr(summary, row["status"], getattr(summary, row["status"]) + 1)
            summary.bytes_read += row.pop("bytes", 0)
            if rows_out:
                rows_out.write(_json.dumps(row) + "\n")

        todo = []
        for item in items:
            if to and _os.path.exists(item["output"]):
                record({"source": item["source"], "output": item["output"], "status": "skipped"})
            else:
                todo.append(item)
        if todo:
            from distributed import as_completed

            client, cluster, worker_count = _client(scheduler, workers)
            shown = _sys.stderr.isatty() if progress is None else progress
            meter = _Progress(len(todo), shown)
            try:
                limit_fields = (limits.max_memory_bytes, limits.max_expansion, limits.expansion_floor)
                futures = [client.submit(_run_batch, batch, to, limit_fields, png_level, pure=False)
                           for batch in _batches(todo, worker_count)]
                done = 0
                for future in as_completed(futures):
                    for row in future.result():
                        record(row)
                        done += 1
                    meter.update(done)
            finally:
                meter.close()
                client.close()
                if cluster:
                    cluster.close()
            if to:
                _remove_lost_temporaries(todo)
        summary.seconds = _time.monotonic() - started
        if rows_out:
            rows_out.write(_json.dumps(summary.as_dict()) + "\n")
    finally:
        if rows_out:
            rows_out.close()
    return summary


def convert(sources, output: str, *, to: str = "png", scheduler: str | None = None, workers: int | None = None,
            manifest: str | None = None, limits: _kvz.Limits | None = None, png_level: int = 6,
            progress: bool | None = None) -> Summary:
    """Converts every .kv file of `sources` (files or folders) below `output` as PNG or raw decoded bytes.

    Raises ClusterError when the cluster cannot be reached or run kvz, or
    `output` cannot be written; a refused file is a manifest row, not an error.
    """
    return _run(sources, output, to, scheduler=scheduler, workers=workers, manifest=manifest, limits=limits,
                png_level=png_level, progress=progress)


def check(sources, *, scheduler: str | None = None, workers: int | None = None, manifest: str | None = None,
          limits: _kvz.Limits | None = None, progress: bool | None = None) -> Summary:
    """Decodes every .kv file of `sources` in full without writing anything."""
    return _run(sources, None, None, scheduler=scheduler, workers=workers, manifest=manifest, limits=limits,
                progress=progress)


def _size(text: str) -> int:
    units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    number, unit = text.rstrip("KMGkmg"), text[len(text.rstrip("KMGkmg")):].upper()
    if not number.isdigit() or unit not in units:
        raise _argparse.ArgumentTypeError(f"{text!r} is not a byte count such as 512M")
    return int(number) * units[unit]


def main(argv=None) -> int:
    parser = _argparse.ArgumentParser(prog="python3 -m kvz.bulk", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("convert", "check"):
        command = commands.add_parser(name)
        command.add_argument("sources", nargs="+", metavar="SRC", help="KV files or folders of them")
        if name == "convert":
            command.add_argument("-o", "--output", required=True, help="the folder the outputs go below")
            command.add_argument("--to", choices=sorted(_OUTPUT_SUFFIX), default="png")
            command.add_argument("--png-level", type=int, choices=range(10), default=6, metavar="0-9")
        command.add_argument("--scheduler", help="a running Dask scheduler, such as tcp://host:8786")
        command.add_argument("--workers", type=int, help="local worker processes (default: the cores)")
        command.add_argument("--manifest", help="a JSON line per file, then the summary")
        command.add_argument("--max-memory", type=_size, help="the memory one file may take (default: kvz's)")
        command.add_argument("-q", "--quiet", action="store_true", help="no progress and no summary")
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    limits = _kvz.Limits(max_memory_bytes=args.max_memory) if args.max_memory else None
    progress = False if args.quiet else None
    try:
        if args.command == "convert":
            summary = convert(args.sources, args.output, to=args.to, scheduler=args.scheduler, workers=args.workers,
                              manifest=args.manifest, limits=limits, png_level=args.png_level, progress=progress)
        else:
            summary = check(args.sources, scheduler=args.scheduler, workers=args.workers, manifest=args.manifest,
                            limits=limits, progress=progress)
    except (ClusterError, FileNotFoundError, ValueError) as e:
        print(f"kvz.bulk: {e}", file=_sys.stderr)
        return 2
    if not args.quiet:
        print(f"{summary.files} files: {summary.ok} ok, {summary.refused} refused, {summary.skipped} skipped "
              f"in {summary.seconds:.1f} s", file=_sys.stderr)
    return summary.exit_status


if __name__ == "__main__":
    # The module's own copy, so that workers find the tasks' functions by name in kvz.bulk.
    from kvz.bulk import main as _main

    _sys.exit(_main())
