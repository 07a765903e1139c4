"""The kit's cost beside BrainPy's, each figure beside its goal.

Networks: the quick start's E/I network of LifRef neurons (4:1, COBA, FullProjAlignPostMg
with FixedProb connections), dense (2 % of the pairs) or sparse (5 synapses a neuron).
Measured in one run, each step in a fresh child process where memory is measured:
  - share: BrainPy's construction of the dense network against the kit's part of the
    user's wait, netscan's first call in the process (no program compiled for a model's
    numbers) and the zk2 binary build (default grid); goal: under 5 % of construction;
  - memory: netscan's peak resident rise over the constructed network, in bytes a
    synapse; goal: under 16;
  - refusal: the zk2 and zk1 builds of a dense network no grid of the default settings
    holds, to the over-capacity refusal, in ns a synapse; goal: under 15;
  - byte stages: zk2 binary and text builds and the zk1 fp32 build of the sparse network
    against one buffered write of the same files into the same file system (no flush in
    either), and the decoding of a result directory (`bin2npy`) against one read of its
    dumps and one save of every array it saves; goal: within 2x. A build's compile stage (the
    update functions lowered and compiled, a fixed cost whatever the network's size) is
    shown apart: the goal is the rest of the build's, the whole build is shown beside it,
    with a note where the compile dominates.

    PYTHONPATH=python python3 bench/bench_kit_cost.py

With VEXAKIT_BENCH_SHORT (make bench BENCH_SHORT=1) only the smallest network of each
part runs, timed once (the refusal: zk2's, at 4000 neurons).
"""

import contextlib
import io
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("JAX_PLATFORMS", "cpu")
# The write floor flushes nothing, so the builds are timed without the flush of their
# staged directory before it moves in (like with like); VEXAKIT_STAGE_FLUSH=1 times them
# with it.
os.environ.setdefault("VEXAKIT_STAGE_FLUSH", "0")

from benchkit import SHORT, in_child, seconds, tree_files, write_floor  # noqa: E402

DENSE, SPARSE = 0.02, 5  # connection probability; synapses a neuron


def network(n, dense=True):
    import brainpy as bp
    bp.math.random.seed(42)
    net = bp.DynSysGroup()
    net.initState = (0, 42)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    ne = n * 4 // 5
    net.E, net.I = bp.dyn.LifRef(ne, **lif), bp.dyn.LifRef(n - ne, **lif)
    prob = DENSE if dense else SPARSE / n
    for name, pre, post, w, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                       ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                       ("I2E", net.I, net.E, 6.7, 10.0, -80.0),
                                       ("I2I", net.I, net.I, 6.7, 10.0, -80.0)):
        conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=7)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


def _quiet():
    logging.getLogger("vexakit").setLevel(logging.ERROR)
    return contextlib.redirect_stdout(io.StringIO())


def zk2_build(scan, settings=None):
    from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
    sizes = [end - start for start, end in scan.index_map.values()]
    return zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                       scan.compiler_input, zk2_config(dict(settings or {})).hw_config)


def zk1_build(scan):
    from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
    sizes = [end - start for start, end in scan.index_map.values()]
    return zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                       scan.compiler_input, zk1_config({}).hw_config)


# --- share ---------------------------------------------------------------------------------

def share(n):
    """(construction, netscan's first call, zk2 build, whether the build was refused)
    seconds, in one fresh process. A dense network of more than some thousand neurons is
    more than one tile of the default grid holds: its build is the refusal, and the time
    to it is the user's wait."""
    from vexakit.BrainpyLib import zk2_spiking  # noqa: F401  (imported before the clock)
    from vexakit.BrainpyLib.netscan import netscan
    t0 = time.perf_counter()
    net = network(n)
    t1 = time.perf_counter()
    scan = netscan(net, 20.0)
    t2 = time.perf_counter()
    refused = False
    with tempfile.TemporaryDirectory() as tmp, _quiet():
        os.chdir(tmp)
        try:
            zk2_build(scan).gen_bin_data(Path(tmp) / "images")
        except ValueError:
            refused = True
    return t1 - t0, t2 - t1, time.perf_counter() - t2, refused


# --- memory and refusal ------------------------------------------------------------------

def constructed(n):
    return (network(n),)


def scanned_size(net):
    from vexakit.BrainpyLib.netscan import netscan
    scan = netscan(net, 20.0)
    return scan.nConn


def scanned(n, chip):
    from vexakit.BrainpyLib.netscan import netscan
    return netscan(network(n), 20.0), chip


def refused(scan, chip):
    """Seconds to the over-capacity refusal of a build (the message's head as well)."""
    build = zk2_build(scan) if chip == "zk2" else zk1_build(scan)
    with tempfile.TemporaryDirectory() as tmp, _quiet():
        os.chdir(tmp)
        start = time.perf_counter()
        try:
            build.gen_bin_data(Path(tmp) / "images")
        except ValueError as e:
            return time.perf_counter() - start, scan.nConn, str(e)[:60]
    return None, scan.nConn, "built: no refusal"


def refusal(scan, chip):
    return min((refused(scan, chip) for _ in range(1 if SHORT else 3)),
               key=lambda r: r[0] if r[0] is not None else float("inf"))


# --- byte stages -----------------------------------------------------------------------------

def _compile_seconds(stages):
    return sum(v for k, v in stages.items() if k.startswith("Compiler"))


def byte_stages(n):
    """[(stage, seconds, compile seconds, write floor seconds, MB)] of the sparse network."""
    from vexakit.BrainpyLib.netscan import netscan
    scan = netscan(network(n, dense=False), 20.0)
    settings = {"nRow": 4} if n > 65536 else {}
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, make, run in (
                ("zk2 binary", lambda: zk2_build(scan, settings), "gen_bin_data"),
                ("zk2 text", lambda: zk2_build(scan, settings), "gen_hex_data"),
                ("zk1 fp32", lambda: zk1_build(scan), "gen_bin_data")):
            target = Path(tmp) / name.replace(" ", "_")
            with _quiet():
                getattr(make(), run)(target)  # unmeasured: the first build's imports
            best, stages = float("inf"), {}
            for _ in range(1 if SHORT else 3):
                build = make()
                with _quiet():
                    start = time.perf_counter()
                    getattr(build, run)(target)
                    took = time.perf_counter() - start
                if took < best:
                    best, stages = took, dict(build.debug.log_running_time)
            files = tree_files(target)
            floor = write_floor(files, Path(tmp) / "floor" / target.name)
            out.append((f"{name}, {n} neurons", best, _compile_seconds(stages), floor,
                        sum(len(d) for _, d in files) / 1e6))
    return out


def decoding(tiles):
    """(bin2npy seconds, its floor: one read of every dump and one save of every array it
    saves, MB)."""
    from bench_zk2_decode import standin_dumps
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    steps, per_npu = 20, 4096
    with tempfile.TemporaryDirectory() as root:
        with _quiet():
            dl, ul = standin_dumps(root, tiles, per_npu, steps)
        dumps = [p for p in Path(ul).rglob("*.bin")]
        size = sum(p.stat().st_size for p in dumps)
        checker = zk2_verdict(dl, ul, steps)
        decode = seconds(lambda: checker.bin2npy(print_log=False), 3)
        # Every array the decoding saves (it returns two of its five).
        arrays = [np.load(p) for p in sorted(Path(ul).glob("hw_*.npy"))]

        def read_and_save():
            for p in dumps:
                p.read_bytes()
            for k, a in enumerate(arrays):
                np.save(os.path.join(root, f"floor{k}.npy"), a)
        floor = seconds(read_and_save, 3)
        return decode, floor, size / 1e6


# --- the report -------------------------------------------------------------------------------

def verdict(value, goal, under=True):
    met = value is not None and (value < goal if under else value <= goal)
    return "meets" if met else "MISSES"


def main():
    cores = len(os.sched_getaffinity(0))
    print(f"kit cost beside BrainPy's ({cores} cores){' (short form)' if SHORT else ''}")
    figures = []  # (figure, value text, goal text, verdict)

    for n in (1000,) if SHORT else (1000, 4000, 16000):
        construct, scan, build, refused = in_child(share, n).result
        part = (scan + build) / construct
        built = "zk2 refusal" if refused else "zk2 build"
        figures.append((f"share, {n} neurons (construction {construct:.2f} s, netscan "
                        f"{scan:.3f} s, {built} {build:.3f} s)", f"{part:.1%}", "under 5 %",
                        verdict(part, 0.05)))

    for n in (4000,) if SHORT else (16000, 64000):
        measured = in_child(scanned_size, n, setup=constructed)
        per = measured.peak_kib * 1024 / measured.result
        figures.append((f"netscan peak rise, {n} neurons ({measured.result} synapses)",
                        f"{per:.1f} B/synapse", "under 16", verdict(per, 16)))

    for n, chips in ((4000, ("zk2",)),) if SHORT else ((16000, ("zk2", "zk1")),
                                                      (64000, ("zk2", "zk1"))):
        for chip in chips:
            took, synapses, head = in_child(refusal, n, chip, setup=scanned).result
            per = None if took is None else took / synapses * 1e9
            figures.append((f"{chip} refusal, {n} neurons ({synapses} synapses): {head}...",
                            "-" if per is None else f"{per:.1f} ns/synapse", "under 15",
                            verdict(per, 15)))

    for n in (16000,) if SHORT else (64000, 128000):
        for name, took, compiled, floor, mb in in_child(byte_stages, n).result:
            # The goal is the byte stages'; the compile is a fixed cost of every build.
            rest = (took - compiled) / floor
            dominates = " (the compile's fixed cost dominates)" if compiled > took - compiled \
                else ""
            figures.append((f"{name} ({mb:.1f} MB, write {floor:.3f} s): build {took:.3f} s, "
                            f"compile {compiled:.3f} s{dominates}", f"x{took / floor:.1f}",
                            "", "(whole build)"))
            figures.append((f"  {name}: the build less its compile", f"x{rest:.1f}",
                            "within x2", verdict(rest, 2, False)))

    decode, floor, mb = in_child(decoding, 2 if SHORT else 8).result
    figures.append((f"bin2npy, {mb:.0f} MB of dumps, against reading them and saving the "
                    f"arrays", f"x{decode / floor:.1f}", "within x2",
                    verdict(decode / floor, 2, False)))

    width = max(len(f[0]) for f in figures)
    print(f"{'figure':<{width}}  {'value':>16}  {'goal':>10}  verdict")
    for figure, value, goal, result in figures:
        print(f"{figure:<{width}}  {value:>16}  {goal:>10}  {result}")
    missed = [f[0].strip() for f in figures if f[3] == "MISSES"]
    print("goals missed: " + ("; ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
