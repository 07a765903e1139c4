"""The whole zk2 build against writing its bytes.

A LIF network over a 2 x 2 tile mesh (16 NPUs, 65536 neurons) whose every NPU receives
34000 synapse rows (92 % of the 36864 lines its weight space keeps beside the index of a
4-tile grid) is built with
`zk2_spiking.gen_bin_data`: synapse images, instruction images, route tables, log.txt and
config.json. Beside it, in one run: one buffered write per file of the same bytes (the
I/O limit). The build runs in a forked child; printed are its time, its stage times and
its peak resident memory (rise over the child's start).

    PYTHONPATH=python python3 bench/bench_zk2_build.py
"""

import json
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
from bench_zk2_synstore import measure, random_matrix, write_whole  # noqa: E402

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


def filled_network():
    """Every NPU of the grid receives ROWS_PER_NPU distinct (source, destination) pairs."""
    n = TILES * 16384
    rng = np.random.default_rng(5)
    pairs = []
    for npu in range(TILES * 4):
        keys = rng.choice(n * 4096, ROWS_PER_NPU, replace=False)
        pairs.append((keys // 4096, npu * 4096 + keys % 4096))
    sources = np.concatenate([p[0] for p in pairs])
    destinations = np.concatenate([p[1] for p in pairs])
    return n, random_matrix(n, sources, destinations, 6)


def main():
    scan = model()
    neuron_num, matrix = filled_network()
    init = {name: np.full(neuron_num, float(np.ravel(values)[0]))
            for name, values in scan.parameterInit.items()}
    with tempfile.TemporaryDirectory() as tmp:
        out, times_file = Path(tmp) / "images", Path(tmp) / "times.json"

        def build():
            hw = zk2_config({"nRow": 2, "nCol": 2}).hw_config
            b = zk2_spiking([neuron_num // 2, neuron_num // 2], init, matrix, scan.neuron_name,
                            scan.compiler_input, hw)
            cwd = os.getcwd()
            os.chdir(tmp)   # the store's capacity log lands in the working directory
            try:
                b.gen_bin_data(out)
            finally:
                os.chdir(cwd)
            times_file.write_text(json.dumps(b.debug.log_running_time))
            return sum(1 for p in out.rglob("*") if p.is_file())

        t_build, m_build, n_files = measure(build)
        stages = json.loads(times_file.read_text())
        files = [(Path(tmp) / "copy" / str(i), p.read_bytes())
                 for i, p in enumerate(sorted(p for p in out.rglob("*") if p.is_file()))]
        (Path(tmp) / "copy").mkdir()
        size = sum(len(d) for _, d in files)

        def plain_write():
            start = time.perf_counter()
            write_whole(files)
            return int((time.perf_counter() - start) * 1e6)

        _, _, plain_us = measure(plain_write)
    print(f"zk2 build: {TILES} tiles ({TILES * 4} NPUs), {neuron_num} neurons, {len(matrix)} "
          f"synapses, {ROWS_PER_NPU} rows per NPU ({ROWS_PER_NPU / ROWS_AVAILABLE:.0%} of the "
          f"{ROWS_AVAILABLE} it can hold); {n_files} files, {size / 2**20:.0f} MiB")
    print(f"{'step':<40}{'time [s]':>10}{'peak RSS [MiB]':>16}")
    print(f"{'gen_bin_data (whole build)':<40}{t_build:>10.2f}{m_build / 1024:>16.0f}")
    for label, seconds in stages.items():
        print(f"{'  ' + label:<40}{seconds:>10.2f}")
    print(f"{'one buffered write per file':<40}{plain_us / 1e6:>10.2f}")
    print(f"build / write: x{t_build / (plain_us / 1e6):.1f}")


if __name__ == "__main__":
    main()
