"""Measures how far a faithful chip run parts from BrainPy's run of the same network: the
figures behind the README's "What the tolerance means".

Each network (an 80 + 20 E/I network of one model family, as the kit's tests build them)
is built by the kit and stepped from its image directory with the test-side interpreters
of the chip's instructions (zk2: tests/python/zk2_image_run.py; zk1 fp32:
tests/python/zk1_network_run.py), beside BrainPy's DSRunner run. For each it prints the
spikes of both, the steps whose rasters agree, the largest |dV| before the rasters first
differ, and the steps the result checker's default tolerance (`max_diff` 0.001 mV) flags.

    PYTHONPATH=python python3 tools/tolerance_table.py [--no-fma] [name ...]

`--no-fma` runs BrainPy without fused multiply-add (XLA_FLAGS=--xla_cpu_max_isa=AVX), as
the chip rounds a product and a sum each. Not part of `make test`: a run takes minutes.
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

if "--no-fma" in sys.argv:
    sys.argv.remove("--no-fma")
    os.environ["XLA_FLAGS"] = (os.environ.get("XLA_FLAGS", "") + " --xla_cpu_max_isa=AVX").strip()
os.environ.setdefault("JAX_PLATFORMS", "cpu")

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path.insert(0, str(TESTS))

import numpy as np  # noqa: E402
import zk1_network_run as zk1  # noqa: E402
from zk2_image_run import compare_images  # noqa: E402
from zk2_image_table import print_table  # noqa: E402
from zk2_network_run import NETWORKS  # noqa: E402

DEFAULT_MAX_DIFF = 1e-3  # the result checker's default tolerance on V, in mV

# (chip, family, network): the zk2 networks of zk2_network_run, the zk1 cases of
# zk1_network_run.
ZK2 = [("Lif", "Lif CUBA"), ("Lif", "Lif COBA"), ("Lif", "LifRef 5 ms"),
       ("Izhikevich", "Izhikevich euler"), ("Izhikevich", "IzhikevichRef euler"),
       ("AdEx/AdQua", "ExpIF euler"), ("AdEx/AdQua", "AdExIF euler"),
       ("AdEx/AdQua", "AdQuaIF euler"), ("HH", "HH COBA")]
ZK1 = [("Lif", "Lif CUBA"), ("Lif", "Lif COBA"), ("Lif", "LifRef 5 ms"),
       ("Izhikevich", "Izhikevich euler"), ("Izhikevich", "IzhikevichRef euler 2.5 ms")]


def figures(chip_spikes, chip_V, bp_spikes, bp_V) -> list[str]:
    """spikes chip/BrainPy, steps with identical rasters, max |dV| before the first step
    whose rasters differ, and the steps where some neuron's |dV| exceeds the default."""
    same = np.all(chip_spikes == bp_spikes, axis=1)
    before = len(same) if same.all() else int(np.argmin(same))
    dV = np.abs(chip_V.astype(np.float64) - bp_V.astype(np.float64))
    largest = float(dV[:before].max(initial=0.0))
    flagged = int(np.count_nonzero(np.any(dV > DEFAULT_MAX_DIFF, axis=1)))
    return [f"{int(chip_spikes.sum())}/{int(bp_spikes.sum())}",
            f"{int(same.sum())}/{len(same)}", f"{largest:.2g}", f"{flagged}/{len(same)}"]


def zk2_row(family: str, name: str) -> list[str]:
    c = compare_images(NETWORKS[name])
    return ["zk2", family, name] + figures(c.chip_spikes, c.chip_V, c.bp_spikes, c.bp_V)


def zk1_row(family: str, name: str) -> list[str]:
    case = zk1.CASES[name]
    chip = zk1.chip_run(case)
    spikes, V, _ = zk1.brainpy_run(case)
    return ["zk1 fp32", family, name] + figures(chip.spikes, chip.V, spikes, V)


def main(names: list[str]) -> None:
    rows = [["chip", "family", "network", "spikes chip/BrainPy", "steps with equal rasters",
             "max |dV| (mV)", f"steps over {DEFAULT_MAX_DIFF:g}", "seconds"]]
    runs = [(zk2_row, f, n) for f, n in ZK2] + [(zk1_row, f, n) for f, n in ZK1]
    for row_of, family, name in runs:
        if names and name not in names:
            continue
        start = time.perf_counter()
        rows.append(row_of(family, name) + [f"{time.perf_counter() - start:.0f}"])
    print("BrainPy", "without" if "xla_cpu_max_isa=AVX" in os.environ.get("XLA_FLAGS", "")
          else "with", "fused multiply-add where the CPU has it")
    print_table(rows)


if __name__ == "__main__":
    main(sys.argv[1:])
