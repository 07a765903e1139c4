"""The whole zk1 build of a network of 120 000 neurons and 10 million synapses.

The network is the one of bench_zk1_synstore.py (84 synapses per source, sources in
groups of 8 drawing from pools of 256 neurons), fp32 on the default 6 x 6 mesh (8 tiles
laid out on 6 rows x 2 columns). Measured side by side in one run, each in a forked child:
  - build: `zk1_spiking(...).gen_bin_data(dir)`: weight files, compiler files, route
           tables, config.json and log.txt, the directory replaced whole;
  - write: the same files, already in memory, written with one buffered write per file
           (the I/O limit of the build).
Prints both times, their ratio and the stage times of the build. Where the zk1 compiler
driver is not installed, its stage writes the compiler files' bytes only (said so).
"""

import contextlib
import copy
import io
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from bench_zk1_synstore import FIRST, NEURONS, in_child, network  # noqa: E402

from vexakit.BrainpyLib import zk1_spiking as zs  # noqa: E402


def compiler_input():
    """The update functions of a LifRef network, for the bench's neuron count."""
    from zk1_road_helpers import ei_network, scan_of
    ci = copy.copy(scan_of(ei_network(8, 2)).compiler_input)
    ci.neuron_num = NEURONS
    return ci


def build(matrix, out_dir, ci):
    hw = zs.zk1_config({}).hw_config
    driver = zs.zk1_spiking([FIRST, NEURONS - FIRST], {"V": np.full(NEURONS, -65.0)}, matrix,
                            "LifRef", ci, hw)
    with contextlib.redirect_stdout(io.StringIO()):
        driver.gen_bin_data(out_dir)
    return driver


def plain_write(contents, out_dir):
    for rel, data in contents:
        path = out_dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def main():
    logging.getLogger("vexakit").setLevel(logging.WARNING)
    note = ""
    if zs.Compiler_SNN is None:
        from zk1_road_helpers import ImageOnlyCompiler
        zs.Compiler_SNN = ImageOnlyCompiler
        note = " (compiler stage: files only; the zk1 compiler driver is not installed)"
    t0 = time.perf_counter()
    matrix = network()
    print(f"network: {NEURONS} neurons, {len(matrix.csr)} synapses "
          f"(made in {time.perf_counter() - t0:.1f} s){note}")
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "img"
        ci = compiler_input()
        driver = build(matrix, out, ci)  # warm: page cache, imports
        t_build, m_build = in_child(lambda: build(matrix, out, ci))
        files = sorted(p for p in out.rglob("*") if p.is_file())
        contents = [(p.relative_to(out), p.read_bytes()) for p in files]
        size = sum(len(d) for _, d in contents)
        plain = Path(tmp) / "plain"
        plain_write(contents, plain)
        t_plain, _ = in_child(lambda: plain_write(contents, plain))
        print(f"{'files':>6}{'MiB':>8}{'build [s]':>11}{'write [s]':>11}{'ratio':>8}"
              f"{'build peak [MiB]':>18}")
        print(f"{len(files):>6}{size / 2**20:>8.0f}{t_build:>11.2f}{t_plain:>11.2f}"
              f"{t_build / t_plain:>8.1f}{m_build / 1024:>18.0f}")
        print("stages (warm run): " + ", ".join(
            f"{k} {v:.2f} s" for k, v in driver.debug.log_running_time.items()))


if __name__ == "__main__":
    main()
