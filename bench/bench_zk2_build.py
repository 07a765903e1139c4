"""The whole zk2 build against writing its bytes.

A LIF network over a 2 x 2 tile mesh (16 NPUs, 65536 neurons) whose every NPU receives
34000 synapse rows (92 % of the 36864 lines its weight space keeps beside the index of a
4-tile grid) is built with
`zk2_spiking.gen_bin_data`: synapse images, instruction images, route tables, log.txt and
config.json. Beside it, in one run: one buffered write per file of the same bytes (the
I/O limit). The build runs in a fresh child; printed are its time, its stage times and
its peak resident memory (rise over the child's start).

    PYTHONPATH=python python3 bench/bench_zk2_build.py
"""

import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
from bench_zk2_synstore import filled_network  # noqa: E402
from benchkit import in_child, table, tree_files, write_floor  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking  # noqa: E402

TILES, ROWS_PER_NPU = 4, 34000
# Lines of 256 bits left for synapse rows: 1280 KiB of weight space, less the part of the
# index (32 bits per neuron of the grid) that the 128 KiB index space cannot hold.
ROWS_AVAILABLE = (1280 * 8192 - max(0, 32 * TILES * 16384 - 128 * 8192)) // 256


def model():
    """netscan of a small LIF network: the update functions and the initial-value names."""
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    net.E = bp.dyn.LifRef(4, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=0.1, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.5, pre=4, post=4), 0.6),
        syn=bp.dyn.Expon.desc(size=4, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    return netscan(net, 20.0)


def build_inputs(tmp):
    """The measuring child's inputs: the model's functions and the filled network."""
    scan = model()
    neuron_num, matrix = filled_network(TILES, ROWS_PER_NPU, seed=5)
    init = {name: np.full(neuron_num, float(np.ravel(values)[0]))
            for name, values in scan.parameterInit.items()}
    return scan.neuron_name, scan.compiler_input, init, neuron_num, matrix, tmp


def build(neuron_name, compiler_input, init, neuron_num, matrix, tmp):
    hw = zk2_config({"nRow": 2, "nCol": 2}).hw_config
    b = zk2_spiking([neuron_num // 2, neuron_num // 2], init, matrix, neuron_name,
                    compiler_input, hw)
    cwd = os.getcwd()
    os.chdir(tmp)   # the store's capacity log lands in the working directory
    try:
        b.gen_bin_data(Path(tmp) / "images")
    finally:
        os.chdir(cwd)
    return len(matrix), dict(b.debug.log_running_time)


def main():
    neuron_num = TILES * 16384
    with tempfile.TemporaryDirectory() as tmp:
        built = in_child(build, tmp, setup=build_inputs)
        synapses, stages = built.result
        files = tree_files(Path(tmp) / "images")
        size = sum(len(d) for _, d in files)
        t_plain = write_floor(files, Path(tmp) / "copy")
    print(f"zk2 build: {TILES} tiles ({TILES * 4} NPUs), {neuron_num} neurons, {synapses} "
          f"synapses, {ROWS_PER_NPU} rows per NPU ({ROWS_PER_NPU / ROWS_AVAILABLE:.0%} of the "
          f"{ROWS_AVAILABLE} it can hold); {len(files)} files, {size / 2**20:.0f} MiB")
    table([("step", ""), ("time [s]", ".2f"), ("peak RSS [MiB]", ".0f")],
          [("gen_bin_data (whole build)", built.seconds, built.peak_mib)]
          + [("  " + label, seconds, None) for label, seconds in stages.items()]
          + [("one buffered write per file", t_plain, None)])
    print(f"build / write: x{built.seconds / t_plain:.1f}")


if __name__ == "__main__":
    main()
