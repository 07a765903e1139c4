"""The stand-in chip tool's computed run against BrainPy's own run of the same network.

The network is the demo's E/I network (`examples/demo.py`: LifRef neurons, 4 : 1, Expon
synapses with COBA outputs, each neuron receiving about 6 synapses, the demo's constant
input current)
at 4,000 and 64,000 neurons, 100 steps. It is built for zk2 (mode 0, fp32) and zk1 fp32
outside the clock (BrainPy draws the large network's connections for minutes). Timed side by side, each once:
- BrainPy: `DSRunner.run` of the network for 100 steps, as a user's script runs it (its
  first run, which compiles the step), and later runners' runs of it (compiled; the best
  of three);
- zk2: the run wrapper starting the stand-in, which computes steps 0 .. 99 from the image
  directory and writes every step's dumps (the whole process: start, reading the images,
  the run, the dumps);
- zk1: the run wrapper's deploy and simulation phases of steps 1 .. 100 likewise;
each stand-in run the best of three.
Printed per network and chip: the times, the stand-in's time over BrainPy's first and
second run, the verdict of the computed run against BrainPy's (mismatch False: the
stand-in computed what BrainPy did) and the first step whose spikes differ (zk1 spikes
where V_th - V is negative, BrainPy where V >= V_th: a V that lands exactly on V_th parts
them, "What the tolerance means" in the README).

    PYTHONPATH=python python3 bench/bench_standin_run.py

`make bench BENCH_SHORT=1` runs the 4,000-neuron network alone.
"""

import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import numpy as np  # noqa: E402
from benchkit import SHORT, table  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import demo  # noqa: E402

from vexakit.BrainpyLib import zk1_spiking as zk1_build  # noqa: E402
from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk1_launch import zk1_launch  # noqa: E402
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict  # noqa: E402
from vexakit.BrainpyLib.zk2_launch import zk2_launch  # noqa: E402
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking  # noqa: E402
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict  # noqa: E402

SIZES = (4000,) if SHORT else (4000, 64000)
STEPS, FAN_IN, INPUT, REPEAT = 100, 6, demo.INPUT, 3
STANDIN = [sys.executable, "-m", "vexakit.standin"]


def network(n: int, input_current: float | None = None) -> bp.DynSysGroup:
    """The demo's E/I network of `n` neurons (seeded: every copy starts alike)."""
    bp.math.clear_name_cache()
    return demo.network(n * 4 // 5, n // 5, FAN_IN / n, input_current)


def brainpy_runs(n: int):
    """(seconds of the first run, of a second run, spikes, V, the initial V)."""
    net = network(n, INPUT)
    start = np.concatenate([np.asarray(net.E.V), np.asarray(net.I.V)])
    times, mon = [], None
    for _ in range(2 if SHORT else 1 + REPEAT):
        runner = bp.DSRunner(net, monitors={"E.spike": net.E.spike, "I.spike": net.I.spike,
                                            "E.V": net.E.V, "I.V": net.I.V},
                             progress_bar=False)
        if times:
            net.reset_state()
            for population, V in ((net.E, start[:net.E.num]), (net.I, start[net.E.num:])):
                population.V.value = bp.math.asarray(V)
        began = time.perf_counter()
        runner.run(STEPS * bp.math.get_dt())
        times.append(time.perf_counter() - began)
        mon = mon or {k: np.asarray(v) for k, v in runner.mon.items()}
    spikes = np.concatenate([mon["E.spike"], mon["I.spike"]], axis=1)
    V = np.concatenate([mon["E.V"], mon["I.V"]], axis=1)
    return times[0], min(times[1:]), spikes, V, start


def save(images: Path, spikes, V) -> None:
    (images / "soft_data").mkdir(exist_ok=True)
    np.save(images / "soft_data" / "N_spike.npy", spikes)
    np.save(images / "soft_data" / "N_V.npy", V)


def builds(n: int, where: Path) -> tuple[Path, Path]:
    scan = netscan(network(n), INPUT)
    sizes = [end - start for start, end in scan.index_map.values()]
    side = 1 if n <= 16384 else 2
    zk2, zk1 = where / "zk2_images", where / "zk1_images"
    with contextlib.redirect_stdout(io.StringIO()):
        zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                    scan.compiler_input,
                    zk2_config({"nRow": side, "nCol": side}).hw_config).gen_bin_data(zk2)
        zk1_build.zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix,
                              scan.neuron_name, scan.compiler_input,
                              zk1_build.zk1_config({}).hw_config).gen_bin_data(zk1)
    return zk2, zk1


def timed(action):
    """The best time of `action` over three runs (one with BENCH_SHORT), what the last
    returned and printed."""
    best = None
    for _ in range(1 if SHORT else REPEAT):
        with contextlib.redirect_stdout(io.StringIO()) as out:
            began = time.perf_counter()
            result = action()
            seconds = time.perf_counter() - began
        best = seconds if best is None else min(best, seconds)
    return best, result, out.getvalue()


def main() -> None:
    rows = []
    for n in SIZES:
        with tempfile.TemporaryDirectory(prefix="bench-standin-") as tmp:
            zk2, zk1 = builds(n, Path(tmp))
            first, second, spikes, V, start = brainpy_runs(n)
            # zk2 numbers steps from 0 (the state after one update), zk1 from 1 (after one
            # update; row 0 the start).
            save(zk2, spikes, V)
            save(zk1, np.concatenate([np.zeros((1, n)), spikes]),
                 np.concatenate([start[None], V]))
            runs = {
                "zk2": (lambda: zk2_launch(zk2, Path(tmp) / "zk2_results").run_from_driver(
                    STEPS - 1, command_name=STANDIN) == 0,
                        lambda: zk2_verdict(zk2, Path(tmp) / "zk2_results", STEPS - 1)),
                "zk1": (lambda: zk1_launch(zk1, Path(tmp) / "zk1_results").run_from_host(
                    STEPS, STANDIN, run=True) == [0, 0],
                        lambda: zk1_verdict(zk1, Path(tmp) / "zk1_results", STEPS)),
            }
            for chip, (run, verdict) in runs.items():
                seconds, ok, out = timed(run)
                if not ok or "computed from the image directory" not in out:
                    raise SystemExit(f"the stand-in's {chip} run of {n} neurons failed:\n{out}")
                with contextlib.redirect_stdout(io.StringIO()):
                    check = verdict()
                    check.bin2npy(print_log=False)
                    options = {"w_dump": False} if chip == "zk2" else {}
                    mismatch = check.npyVSnpy(print_log=False, **options)
                hw = np.load(Path(tmp) / f"{chip}_results" / "hw_s.npy")[:, :n] != 0
                # Both numbered from the chip's first dumped step: BrainPy's row 0.
                got = hw if chip == "zk2" else hw[1:]
                differ = np.flatnonzero(np.any(got != spikes[:len(got)], axis=1))
                first_differing = str(int(differ[0]) + (chip == "zk1")) if differ.size else "-"
                rows.append((f"{n} neurons", chip, first, second, seconds, seconds / first,
                             seconds / second, int(spikes.sum()), str(mismatch),
                             first_differing))
    print(f"The stand-in's computed run against BrainPy's run, {STEPS} steps")
    table([("network", "<"), ("chip", "<"), ("BrainPy first run [s]", ".2f"),
           ("BrainPy again [s]", ".2f"), ("stand-in [s]", ".2f"), ("/ first", ".2f"),
           ("/ again", ".2f"), ("spikes", "d"), ("mismatch", ">"),
           ("first step differing", ">")], rows)


if __name__ == "__main__":
    main()
