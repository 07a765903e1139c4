"""What the benchmark scripts share: a run in a fresh child process with its time and peak
memory, the one-write floor, repeated timing and the printed table.

Children are started with the "spawn" method, a new interpreter each, never a fork of the
benchmark process: that process may hold JAX's threads, and a fork of it can deadlock.
A spawned child imports the benchmark script again (its `if __name__ == "__main__"` part
does not run), so the work and its set-up are module-level functions whose arguments can
be pickled; data too big to send is made by the set-up, in the child, before the clock
and the peak counter start.
"""

import contextlib
import ctypes
import gc
import io
import logging
import multiprocessing
import os
import statistics
import time
import traceback
import warnings
from pathlib import Path
from typing import Any, Callable, NamedTuple

__all__ = ["Measured", "in_child", "measured", "seconds", "median", "tree_files", "write_floor", "table"]

median = statistics.median
# `make bench BENCH_SHORT=1`: every timing runs once, so that CI sees each benchmark run.
SHORT = bool(os.environ.get("VEXAKIT_BENCH_SHORT"))


class Measured(NamedTuple):
    seconds: float
    peak_kib: int  # rise of the peak resident size over the child's size at the start
    result: Any    # what the work returned

    @property
    def peak_mib(self) -> float:
        return self.peak_kib / 1024


def in_child(work: Callable, *args, setup: Callable | None = None) -> Measured:
    """Run work(*args) once in a fresh child process and measure it.

    With `setup`, the child first calls setup(*args), unmeasured, and calls work with what
    it returned (a tuple is spread over work's parameters). What work returns comes back
    as `result`, so it must be picklable and is best kept small."""
    context = multiprocessing.get_context("spawn")
    receive, send = context.Pipe(duplex=False)
    child = context.Process(target=_child_main, args=(send, work, args, setup))
    child.start()
    send.close()
    try:
        status, value = receive.recv()
    except EOFError:
        status, value = "lost", None
    finally:
        receive.close()
        child.join()
    if status == "error":
        raise RuntimeError(f"the measured work failed in the child:\n{value}")
    if status != "ok":
        raise RuntimeError(f"the measuring child ended without a result "
                           f"(exit code {child.exitcode})")
    return Measured(*value)


def _child_main(send, work, args, setup) -> None:
    try:
        if setup is not None:
            prepared = setup(*args)
            args = prepared if isinstance(prepared, tuple) else (prepared,)
        send.send(("ok", tuple(measured(lambda: work(*args)))))
    except BaseException:  # noqa: BLE001 - the parent reports it
        send.send(("error", traceback.format_exc()))
    finally:
        send.close()


def measured(action: Callable) -> Measured:
    """action() run once in this process: its time and the rise of the peak resident size
    over the size it starts at (this process's own, so best called in a child of
    `in_child`)."""
    gc.collect()
    # Heap freed before goes back to the system, so its reuse shows as growth.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak counter starts again at the current size
    base = _status_kib("VmRSS")
    start = time.perf_counter()
    result = action()
    elapsed = time.perf_counter() - start
    return Measured(elapsed, _status_kib("VmHWM") - base, result)


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def seconds(action: Callable, repeat: int = 5, pick: Callable = min) -> float:
    """The time of action(), run `repeat` times in this process: the best (min) or, with
    pick=benchkit.median, the median."""
    times = []
    for _ in range(1 if SHORT else repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return pick(times)


def tree_files(directory) -> list[tuple[Path, bytes]]:
    """Every file under directory as (path relative to it, contents), in path order."""
    root = Path(directory)
    return [(p.relative_to(root), p.read_bytes())
            for p in sorted(p for p in root.rglob("*") if p.is_file())]


def write_floor(files, target, repeat: int = 3, pick: Callable = min) -> float:
    """The I/O limit of writing `files` ((relative path, bytes) pairs) under `target`:
    new files, one buffered write each, as a build writes its images. Directories are
    made and earlier copies removed outside the clock; the best (or picked) of `repeat`
    runs."""
    target = Path(target)
    files = [(target / rel, data) for rel, data in files]
    for path, _ in files:
        path.parent.mkdir(parents=True, exist_ok=True)
    times = []
    for _ in range(1 if SHORT else repeat):
        for path, _ in files:
            path.unlink(missing_ok=True)
        start = time.perf_counter()
        for path, data in files:
            with open(path, "wb") as f:
                f.write(data)
        times.append(time.perf_counter() - start)
    return pick(times)


def table(columns, rows) -> None:
    """Print rows under their column titles. `columns` are (title, format spec) pairs,
    e.g. ("time [s]", ".2f"); a spec that starts with "<" aligns its column left (the
    first column always is), the others align right. A cell that is None stays blank."""
    left = [i == 0 or spec.startswith("<") for i, (_, spec) in enumerate(columns)]
    cells = [[_cell(value, spec.lstrip("<")) for value, (_, spec) in zip(row, columns)]
             for row in rows]
    widths = [max([len(title)] + [len(r[i]) for r in cells])
              for i, (title, _) in enumerate(columns)]

    def line(texts):
        return "  ".join(t.ljust(w) if is_left else t.rjust(w)
                         for t, w, is_left in zip(texts, widths, left)).rstrip()

    print(line([title for title, _ in columns]))
    for r in cells:
        print(line(r))


def _cell(value, spec: str) -> str:
    return "" if value is None else format(value, spec)


@contextlib.contextmanager
def quiet():
    """The builds' printing and warnings kept out of the table."""
    logging.getLogger("vexakit").setLevel(logging.ERROR)
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield
