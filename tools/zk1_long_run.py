"""A long faithful zk1 run through the README's road: the demo's E/I network (LifRef
neurons, 4 : 1, Expon synapses with COBA outputs, the demo's constant input current) built
for zk1 fp32, its software reference saved under soft_data as zk1 numbers its steps, the
run made by the stand-in chip tool (`zk1_launch.run_from_host`), the dumps decoded and
judged by `zk1_verdict`. Printed: the verdict, the first step whose spikes differ (with
the neurons that differ there and their V on both sides) and the largest |dV| before it.

A run the chip computes faithfully equals BrainPy's step for step: where a V lands
exactly on V_th, BrainPy spikes (V >= V_th) and so must the chip. Over tens of thousands
of steps such a V is not rare.

    PYTHONPATH=python python3 tools/zk1_long_run.py [--steps 50000] [--neurons 2000]
        [--prob 0.003] [--work DIR]

Not part of `make test`: the dumps take 0.52 MB a step (26 GB at 50,000 steps; the run
is refused where the file system has less free), removed when the run is judged. 50,000
steps of 2,000 neurons took 6 minutes on a shared 8-core machine (BrainPy's reference 1,
the stand-in 2, the decoding and the verdict 3), and the removal of the dumps as long.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import numpy as np  # noqa: E402

import demo  # noqa: E402
from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk1_launch import zk1_launch  # noqa: E402
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking  # noqa: E402
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict  # noqa: E402

STANDIN = [sys.executable, "-m", "vexakit.standin"]


def judge(images: Path, results: Path, steps: int) -> dict:
    """The verdict and where the run first parts from the reference."""
    check = zk1_verdict(images, results, steps)
    hw_s, hw_v = check.bin2npy(print_log=False)
    mismatch = check.npyVSnpy(print_log=False)
    ref_s = np.load(images / "soft_data" / "N_spike.npy", mmap_mode="r")
    ref_v = np.load(images / "soft_data" / "N_V.npy", mmap_mode="r")
    n = ref_s.shape[1]
    first, largest = None, 0.0
    for k in range(1, steps + 1):  # row k: the state after k updates
        if not np.array_equal(hw_s[k, :n] == 1, ref_s[k] == 1):
            first = k
            break
        largest = max(largest, float(np.abs(hw_v[k, :n].astype(np.float64) - ref_v[k]).max()))
    out = {"mismatch": mismatch, "first": first, "largest_dV": largest,
           "chip_spikes": int((hw_s[1:, :n] == 1).sum()), "brainpy_spikes": int(ref_s[1:].sum())}
    if first is not None:
        differ = np.flatnonzero((hw_s[first, :n] == 1) != (ref_s[first] == 1))
        out["neurons"] = [(int(i), bool(hw_s[first, i] == 1), float(hw_v[first - 1, i]),
                           float(hw_v[first, i]), float(ref_v[first, i])) for i in differ[:5]]
        rows = np.flatnonzero([not np.array_equal(hw_s[k, :n] == 1, ref_s[k] == 1)
                               for k in range(1, steps + 1)])
        out["differing_steps"] = int(rows.size)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=50000)
    parser.add_argument("--neurons", type=int, default=2000)
    parser.add_argument("--prob", type=float, default=0.003)
    parser.add_argument("--work", default=None, help="where the images and results go")
    parser.add_argument("--keep", action="store_true", help="keep the dumps and images")
    args = parser.parse_args()
    shape = (args.neurons * 4 // 5, args.neurons // 5, args.prob)
    work = Path(args.work or tempfile.mkdtemp(prefix="zk1-long-run-"))
    images, results = work / "images", work / "results"
    began = time.monotonic()
    scan = netscan(demo.network(*shape), demo.INPUT)
    sizes = [end - start for start, end in scan.index_map.values()]
    zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, zk1_config({}).hw_config).gen_bin_data(images)
    demo.software_reference(images, args.steps, shape[:3], chip="zk1")
    print(f"built and referenced in {time.monotonic() - began:.0f} s", flush=True)
    began = time.monotonic()
    zk1_launch(images, results).run_from_host(args.steps, STANDIN, run=True)
    print(f"stand-in run of {args.steps} steps in {time.monotonic() - began:.0f} s", flush=True)
    began = time.monotonic()
    found = judge(images, results, args.steps)
    print(f"judged in {time.monotonic() - began:.0f} s")
    print(f"{sum(sizes)} neurons ({sizes[0]} + {sizes[1]}, prob {args.prob}, inpI "
          f"{demo.INPUT}), {args.steps} steps: mismatch {found['mismatch']}; spikes chip "
          f"{found['chip_spikes']}, BrainPy {found['brainpy_spikes']}")
    if found["first"] is None:
        print(f"rasters equal at every step; largest |dV| {found['largest_dV']:.3g} mV")
    else:
        print(f"first differing step {found['first']} (largest |dV| before it "
              f"{found['largest_dV']:.3g} mV), {found['differing_steps']} steps differ")
        for i, chip_spike, before, chip_v, ref_v in found["neurons"]:
            print(f"  neuron {i}: chip spike {chip_spike}, chip V {before!r} before the step, "
                  f"{chip_v!r} after; BrainPy V {ref_v!r}")
    if not args.keep:
        shutil.rmtree(results, ignore_errors=True)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
