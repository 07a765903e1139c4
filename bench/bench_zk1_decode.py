"""zk1 dump decoding: the peak memory of `zk1_verdict.bin2npy` at two step counts of one
network, side by side in one run, and its time.

The result directory is that of a zk1 fp32 run of 4,000 neurons (one tile): a spike dump
and a weight-check dump a step, as the chip tools write them. Its steps hold a few
distinct dumps, each step's files hard links to one of them, so that 10,000 steps take
the disk of a few (the decoding reads every step's files all the same). Each decoding
runs in a fresh child process; printed per step count: the peak resident size the
decoding added, its time, and the size of the three result arrays it saves. The goal is
a peak flat in the step count: the long run's at most 4 MiB above the short one's, and
below 64 MiB (the three arrays held whole would take their saved size and more); the
script names a goal missed and exits with status 1.

    PYTHONPATH=python python3 bench/bench_zk1_decode.py

`make bench BENCH_SHORT=1` decodes 100 and 1,000 steps and names a miss without failing.
"""

import json
import os
import sys
import tempfile

import numpy as np
from benchkit import SHORT, in_child, table

from vexakit._core import chip_sheet

NEURONS = 4000
STEPS = (100, 1000) if SHORT else (1000, 10000)
DISTINCT = 8  # dumps of different contents, the steps' files linked to them in turn
LINES, LINE_BYTES = chip_sheet.zk1.memory_lines, chip_sheet.zk1.line_bytes


def result_directory(root, steps):
    """(images, results): a zk1 fp32 build's config.json and the dumps of `steps` steps."""
    images, results = os.path.join(root, "img"), os.path.join(root, f"res{steps}")
    os.makedirs(images, exist_ok=True)
    with open(os.path.join(images, "config.json"), "w") as f:
        json.dump(dict(nNeuron=NEURONS, nRow=1, nCol=1, nTile=1, Is_Y_First=1, Dtype=0), f)
    pool = os.path.join(root, "pool")
    if not os.path.isdir(pool):
        os.makedirs(pool)
        rng = np.random.default_rng(5)
        for k in range(DISTINCT):
            fired = np.flatnonzero(rng.random(NEURONS) < 0.02).astype("<u4")
            with open(os.path.join(pool, f"spike{k}"), "wb") as f:
                f.write(np.concatenate(([fired.size], fired)).astype("<u4").tobytes())
            lines = np.zeros((LINES, LINE_BYTES // 4), dtype="<f4")
            lines[:NEURONS, 0] = rng.normal(-60.0, 5.0, NEURONS)
            lines[:NEURONS, 5] = rng.normal(0.0, 1.0, NEURONS)
            lines.tofile(os.path.join(pool, f"weight{k}"))
    for k in range(steps + 1):
        for leaf in ("spike_check", "weight_check"):
            os.makedirs(os.path.join(results, f"step{k}", leaf))
        if k:
            source = k % DISTINCT
            os.link(os.path.join(pool, f"spike{source}"),
                    os.path.join(results, f"step{k}/spike_check/spike_check_0.bin"))
            os.link(os.path.join(pool, f"weight{source}"),
                    os.path.join(results, f"step{k}/weight_check/weight_check_0.bin"))
    return images, results


def prepare(images, results, steps):
    from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
    return (zk1_verdict(images, results, steps),)


def decode(check):
    check.bin2npy(print_log=False)
    return os.path.getsize(os.path.join(check.upload_dir, "hw_v.npy"))


def main():
    rows, peaks = [], []
    with tempfile.TemporaryDirectory(prefix="vexakit-bench-zk1-decode-") as root:
        for steps in STEPS:
            images, results = result_directory(root, steps)
            m = in_child(decode, images, results, steps, setup=prepare)
            peaks.append(m.peak_mib)
            rows.append((steps, m.peak_mib, m.seconds, 3 * m.result / 2**20))
    print(f"zk1 dump decoding, fp32, {NEURONS} neurons (one tile), fresh process each:")
    table([("steps", "d"), ("peak added [MiB]", ".1f"), ("time [s]", ".2f"),
           ("saved arrays [MiB]", ".1f")], rows)
    growth = peaks[1] - peaks[0]
    print(f"peak of {STEPS[1]} steps less the peak of {STEPS[0]} steps: {growth:.1f} MiB "
          f"(goal: at most 4)")
    missed = [text for text, miss in (
        (f"the peak grows with the steps (by {growth:.1f} MiB)", growth > 4),
        (f"the peak of {STEPS[1]} steps is {peaks[1]:.0f} MiB (goal: below 64)",
         peaks[1] >= 64)) if miss]
    for text in missed:
        print("goal missed:", text)
    return 1 if missed and not SHORT else 0


if __name__ == "__main__":
    sys.exit(main())
