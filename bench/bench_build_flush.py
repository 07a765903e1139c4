"""The cost of flushing a build to the disk, on every target.

A build flushes every file and directory of its tree before it moves in, and the parent
after it, so that a power cut leaves the earlier build or the new one;
VEXAKIT_STAGE_FLUSH=0 leaves that out (for benchmarks that measure a build against its
writes). Each target's build of the tests' small networks (zk2 40 neurons, zk1 and the
FPGA target 25, 28nm 50) is made into one directory again and again, with and without
flushing in turn, in this process; printed are the median times, the flushing's share
(their difference) and their ratio, with the size of the build and the file system the
temporary directory is on.

    PYTHONPATH=python python3 bench/bench_build_flush.py
"""

import contextlib
import io
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
os.environ.setdefault("JAX_PLATFORMS", "cpu")

from benchkit import median, table, tree_files  # noqa: E402
from whole_build_helpers import TARGETS, make_scans  # noqa: E402

FLUSH = "VEXAKIT_STAGE_FLUSH"
REPEAT = 7


def timed(build, scans, directory, aux, flush):
    if flush:
        os.environ.pop(FLUSH, None)
    else:
        os.environ[FLUSH] = "0"
    try:
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            build(scans, "A", directory, aux)
        return time.perf_counter() - start
    finally:
        os.environ.pop(FLUSH, None)


def file_system(path):
    run = subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True)
    return run.stdout.strip() or "unknown"


def main():
    logging.getLogger("vexakit").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        scans = make_scans()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        print(f"builds in {tmp} ({file_system(tmp)}), median of {REPEAT} each way")
        for target, (build, _) in TARGETS.items():
            directory = Path(tmp) / "images"
            timed(build, scans, directory, tmp, True)  # imports, page cache
            times = {True: [], False: []}
            for _ in range(REPEAT):
                for flush in (False, True):
                    times[flush].append(timed(build, scans, directory, tmp, flush))
            files = tree_files(directory)
            plain, flushed = median(times[False]), median(times[True])
            rows.append((target, len(files), sum(len(d) for _, d in files) / 2**20, plain,
                         flushed, (flushed - plain) * 1000, flushed / plain))
            shutil.rmtree(directory)
    table([("target", "<"), ("files", "d"), ("MiB", ".1f"), ("without flush [s]", ".3f"),
           ("with flush [s]", ".3f"), ("flush [ms]", ".0f"), ("ratio", ".2f")], rows)


if __name__ == "__main__":
    main()
