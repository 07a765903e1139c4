"""The stand-in chip tool's computed run beside its floor: BrainPy's compiled run of the
same steps plus one bare write of the dump files the run leaves.

The networks are the demo's E/I network (`examples/demo.py`: LifRef neurons, 4 : 1, Expon
synapses with COBA outputs, the demo's constant input current) with about 6 synapses a
neuron at 64,000 and 128,000 neurons, built for zk2 (mode 0, fp32) and zk1 fp32, and with
250 synapses a neuron at 64,000 neurons for zk1 (no zk2 grid of the default settings holds
it), each run for 1,000 steps. The builds are made outside the clock (BrainPy draws the
large networks' connections for minutes). Timed side by side, each the best of three:
- BrainPy: `DSRunner.run` of the network for the steps, compiled (a first run compiles
  the step and is not counted);
- the stand-in: the run wrapper starting it (zk2: `run_from_driver`, steps 0 .. 999; zk1:
  `run_from_host`, its deploy and simulation phases of steps 1 .. 1000), the whole process
  of reading the images, computing every step and writing every step's dumps, in a fresh
  process of its own;
- the bare write: the files the stand-in's run left, each written once into a new file
  of the same name in the same file system (one buffered write a file; directories made
  and contents read outside the clock).
Dirty pages are flushed (sync) before each timing, so that none starts behind another's
writes. Printed per network and chip: the times, the ratio of the stand-in to its floor
(BrainPy + bare write; goal: at most 1.5), the stand-in's peak resident size (looked at
every 50 ms while it runs) at a tenth of the steps and at all of them (goal: flat, the whole run within 1.1x of the short one
and 64 MiB), and the verdict of the short run against BrainPy's (mismatch False: the
stand-in computed what BrainPy did) with the first step whose spikes differ ("What the
tolerance means" in the README). The script names every goal missed and exits with status
1 when one is.

    PYTHONPATH=python python3 bench/bench_standin_run.py

`make bench BENCH_SHORT=1` runs the 4,000-neuron network for 100 steps, each timing once,
and names a miss without failing.
"""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import numpy as np  # noqa: E402
from benchkit import SHORT, in_child, table  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import demo  # noqa: E402

from vexakit.BrainpyLib import zk1_spiking as zk1_build  # noqa: E402
from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk1_launch import zk1_launch  # noqa: E402
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict  # noqa: E402
from vexakit.BrainpyLib.zk2_launch import zk2_launch  # noqa: E402
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking  # noqa: E402
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict  # noqa: E402

# (neurons, synapses a neuron, chips)
NETWORKS = ([(4000, 6, ("zk2", "zk1"))] if SHORT else
            [(64000, 6, ("zk2", "zk1")), (128000, 6, ("zk2", "zk1")), (64000, 250, ("zk1",))])
STEPS = 100 if SHORT else 1000
REPEAT = 1 if SHORT else 3
GOAL, FLAT, FLAT_SLACK_MIB = 1.5, 1.1, 64
INPUT = demo.INPUT
STANDIN = [sys.executable, "-m", "vexakit.standin"]


def network(n: int, fan_in: int, input_current: float | None = None) -> bp.DynSysGroup:
    """The demo's E/I network of `n` neurons (seeded: every copy starts alike)."""
    bp.math.clear_name_cache()
    return demo.network(n * 4 // 5, n // 5, fan_in / n, input_current)


def brainpy_runs(n: int, fan_in: int, steps: int):
    """(the best seconds of a compiled run of `steps` steps, spikes, V, the initial V)."""
    net = network(n, fan_in, INPUT)
    start = np.concatenate([np.asarray(net.E.V), np.asarray(net.I.V)])
    times, mon = [], None
    for _ in range(1 + REPEAT):
        runner = bp.DSRunner(net, monitors={"E.spike": net.E.spike, "I.spike": net.I.spike,
                                            "E.V": net.E.V, "I.V": net.I.V},
                             progress_bar=False)
        if mon is not None:
            net.reset_state()
            for population, V in ((net.E, start[:net.E.num]), (net.I, start[net.E.num:])):
                population.V.value = bp.math.asarray(V)
        began = time.perf_counter()
        runner.run(steps * bp.math.get_dt())
        times.append(time.perf_counter() - began)
        mon = mon or {k: np.asarray(v) for k, v in runner.mon.items()}
    spikes = np.concatenate([mon["E.spike"], mon["I.spike"]], axis=1)
    V = np.concatenate([mon["E.V"], mon["I.V"]], axis=1)
    return min(times[1:]), spikes, V, start


def save(images: Path, spikes, V) -> None:
    (images / "soft_data").mkdir(exist_ok=True)
    np.save(images / "soft_data" / "N_spike.npy", spikes)
    np.save(images / "soft_data" / "N_V.npy", V)


def builds(n: int, fan_in: int, chips, where: Path) -> dict:
    scan = netscan(network(n, fan_in), INPUT)
    sizes = [end - start for start, end in scan.index_map.values()]
    side = 1 if n <= 16384 else 2
    made = {}
    with contextlib.redirect_stdout(io.StringIO()), contextlib.chdir(where):
        if "zk2" in chips:
            made["zk2"] = where / "zk2_images"
            zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input,
                        zk2_config({"nRow": side, "nCol": side}).hw_config
                        ).gen_bin_data(made["zk2"])
        if "zk1" in chips:
            made["zk1"] = where / "zk1_images"
            zk1_build.zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix,
                                  scan.neuron_name, scan.compiler_input,
                                  zk1_build.zk1_config({}).hw_config).gen_bin_data(made["zk1"])
    return made


def _standin_peak(done: threading.Event, peak: list) -> None:
    """Until `done`: the largest peak resident size (VmHWM, KiB) of this process's
    stand-in children, looked at every 50 ms. (A child's rusage would also count the
    parent's size, which its start shares until the stand-in is loaded.)"""
    me = str(os.getpid())
    while not done.wait(0.05):
        for proc in Path("/proc").iterdir():
            try:
                if not proc.name.isdigit():
                    continue
                status = (proc / "status").read_text()
                if f"\nPPid:\t{me}\n" not in status:
                    continue
                if b"vexakit.standin" not in (proc / "cmdline").read_bytes():
                    continue
                hwm = next(line for line in status.splitlines() if line.startswith("VmHWM:"))
                peak[0] = max(peak[0], int(hwm.split()[1]))
            except (OSError, StopIteration):
                continue


def standin_run(chip: str, images: str, results: str, steps: int):
    """The run wrapper's run of the stand-in (in a fresh process of `in_child`): the
    stand-in's peak resident size in KiB."""
    done, peak = threading.Event(), [0]
    watch = threading.Thread(target=_standin_peak, args=(done, peak))
    watch.start()
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            if chip == "zk2":
                ok = zk2_launch(images, results).run_from_driver(
                    steps - 1, command_name=STANDIN) == 0
            else:
                ok = zk1_launch(images, results).run_from_host(steps, STANDIN,
                                                               run=True) == [0, 0]
    finally:
        done.set()
        watch.join()
    if not ok or "computed from the image directory" not in out.getvalue():
        raise RuntimeError(f"the stand-in's {chip} run failed:\n{out.getvalue()}")
    return peak[0]


def timed_run(chip, images, results, steps):
    """(best seconds, peak KiB of the stand-in) of REPEAT runs, each into a new tree."""
    best, peak = None, 0
    for _ in range(REPEAT):
        shutil.rmtree(results, ignore_errors=True)
        os.sync()
        m = in_child(standin_run, chip, str(images), str(results), steps)
        best = m.seconds if best is None else min(best, m.seconds)
        peak = max(peak, m.result)
    return best, peak


def bare_write(tree: Path, target: Path) -> tuple[float, int, int]:
    """(best seconds, files, bytes) of writing every file of `tree` once under `target`:
    new files, one buffered write each; the directories made and the contents read
    outside the clock."""
    files = sorted(p.relative_to(tree) for p in tree.rglob("*")
                   if p.is_file() and not p.name.startswith("."))
    best, total = None, 0
    for _ in range(REPEAT):
        shutil.rmtree(target, ignore_errors=True)
        for directory in sorted({f.parent for f in files}):
            (target / directory).mkdir(parents=True, exist_ok=True)
        os.sync()
        took, total = 0.0, 0
        for rel in files:
            data = (tree / rel).read_bytes()
            began = time.perf_counter()
            with open(target / rel, "wb") as f:
                f.write(data)
            took += time.perf_counter() - began
            total += len(data)
        best = took if best is None else min(best, took)
    shutil.rmtree(target, ignore_errors=True)
    return best, len(files), total


def verdict(chip, images, results, steps, spikes):
    """(mismatch, first step whose spikes differ or "-") of the run in `results`."""
    n = spikes.shape[1]
    with contextlib.redirect_stdout(io.StringIO()):
        check = (zk2_verdict(images, results, steps - 1) if chip == "zk2"
                 else zk1_verdict(images, results, steps))
        check.bin2npy(print_log=False)
        options = {"w_dump": False} if chip == "zk2" else {}
        mismatch = check.npyVSnpy(print_log=False, **options)
    hw = np.load(Path(results) / "hw_s.npy")[:, :n] != 0
    # Both numbered from the chip's first dumped step: BrainPy's row 0.
    got = hw if chip == "zk2" else hw[1:]
    differ = np.flatnonzero(np.any(got != spikes[:len(got)], axis=1))
    return mismatch, str(int(differ[0]) + (chip == "zk1")) if differ.size else "-"


def main() -> None:
    rows, missed = [], []
    short = max(STEPS // 10, 1)
    for n, fan_in, chips in NETWORKS:
        with tempfile.TemporaryDirectory(prefix="bench-standin-") as tmp:
            made = builds(n, fan_in, chips, Path(tmp))
            compiled, spikes, V, start = brainpy_runs(n, fan_in, STEPS)
            for chip in chips:
                images, results = made[chip], Path(tmp) / f"{chip}_results"
                # zk2 numbers steps from 0 (the state after one update), zk1 from 1 (after
                # one update; row 0 the start).
                if chip == "zk2":
                    save(images, spikes[:short], V[:short])
                else:
                    save(images, np.concatenate([np.zeros((1, n)), spikes[:short]]),
                         np.concatenate([start[None], V[:short]]))
                m = in_child(standin_run, chip, str(images), str(results), short)
                peak_short = m.result
                mismatch, first_differing = verdict(chip, images, results, short, spikes)
                seconds, peak = timed_run(chip, images, results, STEPS)
                write, files, size = bare_write(results, Path(tmp) / "bare")
                shutil.rmtree(results)
                ratio = seconds / (compiled + write)
                flat = peak <= FLAT * peak_short + FLAT_SLACK_MIB * 1024
                name = f"{n} neurons, {fan_in} a neuron"
                if ratio > GOAL:
                    missed.append(f"{name}, {chip}: x{ratio:.2f} of the floor")
                if not flat:
                    missed.append(f"{name}, {chip}: peak {peak / 1024:.0f} MiB at {STEPS} "
                                  f"steps, {peak_short / 1024:.0f} MiB at {short}")
                rows.append((name, chip, seconds, compiled, write, files, size / 1e9, ratio,
                             peak_short / 1024, peak / 1024, str(mismatch), first_differing))
                # Each row as it is measured: a long run stopped later keeps what it found.
                print(f"{name}, {chip}: stand-in {seconds:.2f} s, BrainPy {compiled:.2f} s, "
                      f"bare write {write:.2f} s, ratio {ratio:.2f}", flush=True)
    print(f"The stand-in's computed run beside its floor (BrainPy's compiled run + one bare "
          f"write of its dumps), {STEPS} steps, {len(os.sched_getaffinity(0))} cores"
          f"{' (short form)' if SHORT else ''}")
    table([("network", "<"), ("chip", "<"), ("stand-in [s]", ".2f"),
           ("BrainPy [s]", ".2f"), ("bare write [s]", ".2f"), ("files", "d"), ("GB", ".2f"),
           (f"ratio (goal {GOAL})", ".2f"), (f"peak {short} steps [MiB]", ".0f"),
           (f"peak {STEPS} [MiB]", ".0f"), (f"mismatch ({short} steps)", ">"),
           ("first step differing", ">")], rows)
    print("goals missed: " + ("; ".join(missed) if missed else "none"))
    # The short form times each once on whatever else the machine runs: it names a miss,
    # and only the full form fails on one.
    if missed and not SHORT:
        sys.exit(1)


if __name__ == "__main__":
    main()
