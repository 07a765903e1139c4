"""The check of a zk2 run on the cores a user has: the decoding (`bin2npy`) and the verdict
(`npyVSnpy`: spikes, V and wacc1), each beside its floor, on 2 cores and on all of them.

Runs (their result directories written by the stand-in's dump writer from a drawn
reference, as bench/chipfill.py makes them, so that the verdict passes):
  - 16,000 neurons, fp32, 100 steps;
  - the chip-filling zk2 int8 network's run: 1,376,256 neurons on 21 tiles, 100 steps;
  - 4,000 neurons, fp32, 10,000 steps (a long run of many small dumps).
Floors:
  - the decoding: one read of every dump and one write of the five arrays it saves;
  - the verdict: one read of the six arrays it compares.
Each timing is of a first call in a fresh process pinned to its cores (the affinity is set
before the process starts, as taskset sets it), with what it reads in the file cache and
the file system's writing done, as chipfill prepares its stages; a stage and its floor take
turns, REPEAT times each, and the ratio is of their medians. Goals, on 2 cores and on all:
the decoding within 1.2x and the verdict within 1.5x of their floors. The script names every
goal missed and, in its full form, exits with status 1 when one is.

    TMPDIR=/some/roomy/disk PYTHONPATH=python python3 bench/bench_zk2_check.py

The chip-filling run's files take some 14 GB on the disk at once. `make bench BENCH_SHORT=1`
takes the 16,000-neuron run and 4,000 neurons for 1,000 steps, each timing once.
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import chipfill
from benchkit import SHORT, in_child, median, table

# (name, neurons, steps, int8)
RUNS = ([("16,000 neurons, 100 steps", 16000, 100, False),
         ("4,000 neurons, 1,000 steps", 4000, 1000, False)] if SHORT else
        [("16,000 neurons, 100 steps", 16000, 100, False),
         ("1,376,256 neurons (chip-filling int8), 100 steps", chipfill.NEURONS, 100, True),
         ("4,000 neurons, 10,000 steps", 4000, 10000, False)])
REPEAT = 1 if SHORT else 5
DECODE_GOAL, VERDICT_GOAL = 1.2, 1.5
ARRAYS = [f"hw_{k}.npy" for k in ("s", "v", "u", "wacc1", "wacc2")]


def compared(images, results):
    """The six arrays the verdict compares."""
    soft = Path(images) / "soft_data"
    return [Path(results) / "hw_s.npy", soft / "N_spike.npy", Path(results) / "hw_v.npy",
            soft / "N_V.npy", Path(results) / "hw_wacc1.npy", soft / "N_wacc1.npy"]


def dump_files(results):
    return [p for p in chipfill._files(results) if p.suffix == ".bin"]


# --- the timed work, each in a fresh child (set-up unmeasured) ---------------------------

def _written_and_gone(*paths):
    """What the file system holds written back, then `paths` (files or directories)
    removed and written back too: a decoding and its floor each find the system's free
    memory alike."""
    os.sync()
    for p in map(Path, paths):
        if p.is_dir():
            shutil.rmtree(p)
        elif p.exists():
            p.unlink()
    os.sync()


def decode_setup(images, results, steps, scratch):
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    _written_and_gone(scratch, *(Path(results) / a for a in ARRAYS))
    chipfill._cached(dump_files(results))
    return (zk2_verdict(images, results, steps),)


def decode(checker):
    checker.bin2npy(print_log=False)


def decode_floor_setup(results, steps, scratch, neurons):
    _written_and_gone(scratch)
    paths = dump_files(results)
    chipfill._cached(paths)
    return results, paths, Path(scratch), neurons, steps


def decode_floor(results, paths, scratch, neurons, steps):
    chipfill.decoding_floor(results, paths, scratch, neurons, steps)


def verdict_setup(images, results, steps):
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    os.sync()
    chipfill._cached(compared(images, results))
    return (zk2_verdict(images, results, steps),)


def verdict(checker):
    from benchkit import quiet
    with quiet():
        failed = checker.npyVSnpy(print_log=False)
    if failed:
        raise RuntimeError("the verdict failed a run made from its reference")


def verdict_floor_setup(images, results, steps):
    os.sync()
    paths = compared(images, results)
    chipfill._cached(paths)
    return (paths,)


def verdict_floor(paths):
    chipfill.verdict_floor(paths)


# --- pinned children -----------------------------------------------------------------------

def pinned(cores, work, *args, setup):
    """Seconds of work(*setup(*args)) in a fresh child whose every thread runs on `cores`
    only: the child is started with this process's affinity set to them."""
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        return in_child(work, *args, setup=setup).seconds
    finally:
        os.sched_setaffinity(0, mine)


def side_by_side(cores, subject, floor):
    """(median seconds of the subject, of its floor): `subject` and `floor` are
    (work, args, setup), run in turns."""
    times = {"subject": [], "floor": []}
    for _ in range(REPEAT):
        for key, (work, args, setup) in (("floor", floor), ("subject", subject)):
            times[key].append(pinned(cores, work, *args, setup=setup))
    return median(times["subject"]), median(times["floor"])


def main():
    everything = sorted(os.sched_getaffinity(0))
    core_sets = [("2 pinned", set(everything[:2])), (f"all {len(everything)}", set(everything))]
    rows, missed = [], []
    for name, neurons, steps, int8 in RUNS:
        with tempfile.TemporaryDirectory(prefix="bench-zk2-check-") as tmp:
            images, results = chipfill.run_directory(tmp, neurons, steps, int8)
            images, results = str(images), str(results)
            scratch = str(Path(tmp) / "floor")
            dumps = sum(p.stat().st_size for p in dump_files(results))
            # The arrays the verdict reads, decoded once before any timing.
            pinned(set(everything), decode, images, results, steps, scratch,
                   setup=decode_setup)
            saved = sum((Path(results) / a).stat().st_size for a in ARRAYS)
            read = sum(p.stat().st_size for p in compared(images, results))
            for cores_name, cores in core_sets:
                d, d_floor = side_by_side(
                    cores, (decode, (images, results, steps, scratch), decode_setup),
                    (decode_floor, (results, steps, scratch, neurons), decode_floor_setup))
                v, v_floor = side_by_side(
                    cores, (verdict, (images, results, steps), verdict_setup),
                    (verdict_floor, (images, results, steps), verdict_floor_setup))
                for stage, took, floor, goal in (("decoding", d, d_floor, DECODE_GOAL),
                                                 ("verdict", v, v_floor, VERDICT_GOAL)):
                    ratio = took / floor
                    if ratio > goal:
                        missed.append(f"{name}, {cores_name} cores: {stage} x{ratio:.2f} of "
                                      f"its floor (goal {goal})")
                    rows.append((name, cores_name, stage, took, floor, ratio, goal))
                print(f"{name}, {cores_name} cores: decoding {d:.3f} s (floor {d_floor:.3f} s),"
                      f" verdict {v:.3f} s (floor {v_floor:.3f} s)", flush=True)
            print(f"  {name}: {dumps / 1e9:.2f} GB of dumps, {saved / 1e9:.2f} GB of arrays "
                  f"saved, {read / 1e9:.2f} GB compared", flush=True)
    load = os.getloadavg()[0]
    print(f"The check of a zk2 run beside its floors (decoding: one read of the dumps and one "
          f"write of the arrays; verdict: one read of the arrays compared), medians of "
          f"{REPEAT}, load {load:.1f}{' (short form)' if SHORT else ''}")
    table([("run", "<"), ("cores", "<"), ("stage", "<"), ("time [s]", ".3f"),
           ("floor [s]", ".3f"), ("ratio", ".2f"), ("goal", ".1f")], rows)
    print("goals missed: " + ("; ".join(missed) if missed else "none"))
    # The short form times each once on whatever else the machine runs: it names a miss,
    # and only the full form fails on one.
    if missed and not SHORT:
        sys.exit(1)


if __name__ == "__main__":
    main()
