"""The whole zk1 build of a network of 120 000 neurons and 10 million synapses.

The network is the one of bench_zk1_synstore.py (84 synapses per source, sources in
groups of 8 drawing from pools of 256 neurons), fp32 on the default 6 x 6 mesh (8 tiles
laid out on 6 rows x 2 columns). Measured side by side in one run:
  - build: `zk1_spiking(...).gen_bin_data(dir)`: weight files, compiler files, route
           tables, config.json and log.txt, the directory replaced whole (in a fresh
           child, after one unmeasured build there);
  - write: the same files, already in memory, written with one buffered write per file
           (the I/O limit of the build).
Prints both times, their ratio and the stage times of the build. Where the zk1 compiler
driver is not installed, its stage writes the compiler files' bytes only (said so).
"""

import contextlib
import copy
import io
import logging
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from bench_zk1_synstore import FIRST, NEURONS, network  # noqa: E402
from benchkit import in_child, table, tree_files, write_floor  # noqa: E402

from vexakit.BrainpyLib import zk1_spiking as zs  # noqa: E402


def compiler_input():
    """The update functions of a LifRef network, for the bench's neuron count."""
    from zk1_road_helpers import ei_network, scan_of
    ci = copy.copy(scan_of(ei_network(8, 2)).compiler_input)
    ci.neuron_num = NEURONS
    return ci


def compiler_note():
    """Where the zk1 compiler driver is missing, its stage writes the files only."""
    if zs.Compiler_SNN is not None:
        return ""
    from zk1_road_helpers import ImageOnlyCompiler
    zs.Compiler_SNN = ImageOnlyCompiler
    return " (compiler stage: files only; the zk1 compiler driver is not installed)"


def build(matrix, out_dir, ci):
    hw = zs.zk1_config({}).hw_config
    driver = zs.zk1_spiking([FIRST, NEURONS - FIRST], {"V": np.full(NEURONS, -65.0)}, matrix,
                            "LifRef", ci, hw)
    with contextlib.redirect_stdout(io.StringIO()):
        driver.gen_bin_data(out_dir)
    return dict(driver.debug.log_running_time)


def warm_build(out_dir):
    """The measuring child's inputs, after one unmeasured build (page cache, imports)."""
    logging.getLogger("vexakit").setLevel(logging.WARNING)
    compiler_note()
    matrix, ci = network(), compiler_input()
    build(matrix, out_dir, ci)
    return matrix, out_dir, ci


def main():
    note = compiler_note()
    t0 = time.perf_counter()
    synapses = len(network().csr)
    print(f"network: {NEURONS} neurons, {synapses} synapses "
          f"(made in {time.perf_counter() - t0:.1f} s){note}")
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "img"
        built = in_child(build, out, setup=warm_build)
        files = tree_files(out)
        size = sum(len(d) for _, d in files)
        t_plain = write_floor(files, Path(tmp) / "plain")
    table([("files", "d"), ("MiB", ".0f"), ("build [s]", ".2f"), ("write [s]", ".2f"),
           ("ratio", ".1f"), ("build peak [MiB]", ".0f")],
          [(len(files), size / 2**20, built.seconds, t_plain, built.seconds / t_plain,
            built.peak_mib)])
    print("stages (measured run): " + ", ".join(
        f"{k} {v:.2f} s" for k, v in built.result.items()))


if __name__ == "__main__":
    main()
