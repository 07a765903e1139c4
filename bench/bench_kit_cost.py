"""The kit's cost beside BrainPy's, each figure beside its goal; the script names every
goal missed and, in its full form, exits with status 1 when one is.

Networks: the quick start's E/I network of LifRef neurons (4:1, COBA, FullProjAlignPostMg
with FixedProb connections): 250 synapses a neuron (drawn with repeats allowed), dense (2 %
of the pairs) or sparse (5 synapses a neuron); and the chip-filling zk2 int8 network
(bench/chipfill.py). Each network is made in a fresh child process, and every timing is of
a first call there, as a user's script makes it. Measured:
  - netscan a synapse: the 250-synapse network of 16,000 to 1,000,000 neurons, netscan's
    time in ns a synapse (goal: under 10) and its peak resident rise over the constructed
    network in bytes a synapse (goal: under 10), the best of three processes;
  - scale: the dense network of 1,000 to 128,000 neurons: BrainPy's construction, netscan
    (the same goals from 16,000 neurons on), the zk2 binary build (default grid) or its
    refusal for a network no default grid holds, and the decoding and the verdict of a
    zk2 run of as many neurons (100 steps; its result directory written by the stand-in's
    dump writer): the share of the user's wait that is the kit's (netscan, build,
    decoding, verdict) against the construction; goal: under 5 % from 16,000 neurons on;
  - refusal: the zk2 and zk1 builds of the dense networks no grid of the default settings
    holds, to the over-capacity refusal, in ns a synapse (the best of three; goal: under
    15, from 16,000 neurons on), and their peak rise a neuron (goal: at most 16); zk1 compiles its programs before
    its store counts, a fixed cost apart from the network's size, so its figure a neuron
    is the store's; and zk2 int8 on 22 tiles (1,376,257 neurons of the sparse network,
    its synapses drawn with repeats allowed), whose index alone fills every NPU;
  - byte stages: zk2 binary and text builds and the zk1 fp32 build of the sparse network
    against one buffered write of the same files into the same file system (no flush in
    either), shown with no goal (what counts of a build is its share of the user's wait,
    above); a build's compile stage is shown apart, with a note where it dominates;
  - the chip-filling zk2 int8 network (1,376,256 neurons, 100 steps): netscan and the
    build beside the construction and the build's write floor; the decoding (`bin2npy`)
    against one read of its dumps and one write of the five arrays it saves (goal: within
    1.2x) and the verdict (`npyVSnpy`) against one read of the six arrays it compares
    (goal: within 1.5x).

    PYTHONPATH=python python3 bench/bench_kit_cost.py

With VEXAKIT_BENCH_SHORT (make bench BENCH_SHORT=1, as CI runs it) the largest networks are
left out and the table says so: netscan a synapse at 16,000 and 590,000 neurons (590,000 in
1,000,000's place), scale at 1,000, 4,000 and 16,000, the byte stages at 16,000, and the
chip-filling network once; the goals are judged all the same, and a miss is named without
failing the run (most figures are timed once there, on whatever else the machine runs).
"""

import os
import sys
import tempfile
import time
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("JAX_PLATFORMS", "cpu")
# The write floor flushes nothing, so the builds are timed without the flush of their
# staged directory before it moves in (like with like); VEXAKIT_STAGE_FLUSH=1 times them
# with it.
os.environ.setdefault("VEXAKIT_STAGE_FLUSH", "0")

import chipfill  # noqa: E402
from benchkit import SHORT, in_child, measured, quiet, tree_files, write_floor  # noqa: E402

DENSE, SPARSE, PER_NEURON = 0.02, 5, 250  # connection probability; synapses a neuron
STEPS = 100  # steps of the runs decoded and judged


def network(n, dense=True, repeats=False, per_neuron=None):
    import brainpy as bp
    bp.math.random.seed(42)
    net = bp.DynSysGroup()
    net.initState = (0, 42)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    ne = n * 4 // 5
    net.E, net.I = bp.dyn.LifRef(ne, **lif), bp.dyn.LifRef(n - ne, **lif)
    prob = per_neuron / n if per_neuron else DENSE if dense else SPARSE / n
    for name, pre, post, w, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                       ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                       ("I2E", net.I, net.E, 6.7, 10.0, -80.0),
                                       ("I2I", net.I, net.I, 6.7, 10.0, -80.0)):
        conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=7,
                                 allow_multi_conn=repeats)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post))
    return chipfill.constructed(net)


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


# --- scale and refusal ----------------------------------------------------------------------

def _to_refusal(make, run="gen_bin_data"):
    """(seconds, the refusal's head or None for a build that is made) of one build."""
    with tempfile.TemporaryDirectory() as tmp, quiet():
        os.chdir(tmp)
        build = make()
        start = time.perf_counter()
        try:
            getattr(build, run)(Path(tmp) / "images")
        except ValueError as e:
            return time.perf_counter() - start, str(e)[:60]
        return time.perf_counter() - start, None


def _refusals(make, first):
    """(the best of the first refusal's time and two more (one in the short form), the
    peak rise of the second): the peak of a process's first build holds its one-time
    growth (modules, caches), some hundred kB whatever the network."""
    again = measured(lambda: _to_refusal(make))
    more = [] if SHORT else [_to_refusal(make)[0]]
    return min([first, again.result[0]] + more), again.peak_kib * 1024


def scale(n):
    """The dense network in one fresh process: {construction seconds, synapses, netscan's
    first call (Measured), and per chip whose build is refused: (first seconds, best
    seconds, peak rise, message head)}; zk2's build when made: (seconds, None); the
    seconds of the decoding and the verdict of a run of as many neurons ("run")."""
    from vexakit.BrainpyLib import zk1_spiking, zk2_spiking  # noqa: F401 (before the clock)
    from vexakit.BrainpyLib.netscan import netscan
    start = time.perf_counter()
    net = network(n)
    construct = time.perf_counter() - start
    scanned = measured(lambda: netscan(net, 20.0))
    scan = scanned.result
    out = {"construct": construct, "synapses": scan.nConn,
           "netscan": scanned._replace(result=None)}
    first, head = _to_refusal(lambda: zk2_build(scan))
    out["zk2"] = (first, None, None, None)
    if head:
        out["zk2"] = (first, *_refusals(lambda: zk2_build(scan), first), head)
        # zk1 compiles its programs first (a fixed cost), then its store counts.
        first, said = _to_refusal(lambda: zk1_build(scan))
        if said:
            best, _ = _refusals(lambda: zk1_build(scan), first)
            store = measured(lambda: zk1_store_refusal(scan))
            out["zk1"] = (first, best, store.peak_kib * 1024, said)
    del net, scan, scanned
    with tempfile.TemporaryDirectory() as tmp:
        out["run"] = chipfill.decode_and_verdict(*chipfill.run_directory(tmp, n, STEPS), STEPS)
    return out


def constructed(n):
    """The 250-synapse network of n neurons (made before the clock, netscan imported as a
    user's script imports it)."""
    from vexakit.BrainpyLib import netscan, zk2_spiking  # noqa: F401
    return (network(n, repeats=True, per_neuron=PER_NEURON),)


def scanned_synapses(net):
    """netscan's first call on `net`: the synapses it read."""
    from vexakit.BrainpyLib.netscan import netscan
    return netscan(net, 20.0).nConn


def zk1_store_refusal(scan):
    """The zk1 store's part of a refusal (the message's head)."""
    from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
    from vexakit.Mapping.zk1_synstore import zk1_synstore
    sizes = [end - start for start, end in scan.index_map.values()]
    config = zk1_config({}).hw_config
    zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, config)  # lays the tiles out in `config`
    try:
        zk1_synstore(scan.connection_matrix, sum(sizes), sizes, scan.parameterInit, config,
                     getattr(scan.compiler_input, "remaining_params", None)).weight_files()
    except ValueError as e:
        return str(e)[:60]
    return None


INT8_NEURONS = 22 * 4 * 16384 - 65535  # one neuron into the 22nd tile of int8 NPUs


def scanned_sparse(n):
    from vexakit.BrainpyLib import zk2_spiking  # noqa: F401
    from vexakit.BrainpyLib.netscan import netscan
    return (netscan(network(n, dense=False, repeats=True), 20.0),)


def int8_refusal(scan):
    """(seconds, message head) of the zk2 int8 build's refusal."""
    return _to_refusal(lambda: zk2_build(scan, {"Dtype": "int8"}))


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
            with quiet():
                getattr(make(), run)(target)  # unmeasured: the first build's imports
            best, stages = float("inf"), {}
            for _ in range(1 if SHORT else 3):
                build = make()
                with quiet():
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


# --- the report -------------------------------------------------------------------------------

def verdict(value, goal, under=True):
    met = value is not None and (value < goal if under else value <= goal)
    return "meets" if met else "MISSES"


def _netscan_figures(figures, n, synapses, seconds, peak_kib, what=""):
    ns, per = seconds / synapses * 1e9, peak_kib * 1024 / synapses
    judged = n >= 16000
    figures.append((f"netscan, {n} neurons{what} ({synapses} synapses), first call "
                    f"{seconds:.3f} s", f"{ns:.1f} ns/synapse", "under 10" if judged else "",
                    verdict(ns, 10) if judged else ""))
    # In a smaller network the process's own growth is most of a rise.
    figures.append(("  netscan peak rise over the constructed network", f"{per:.1f} B/synapse",
                    "under 10" if judged else "", verdict(per, 10) if judged else ""))


def main():
    cores = len(os.sched_getaffinity(0))
    print(f"kit cost beside BrainPy's ({cores} cores){' (short form)' if SHORT else ''}")
    figures = []  # (figure, value text, goal text, verdict)

    # netscan a synapse, at a fixed number a neuron: flat from 16,000 neurons to a full chip.
    sizes = (16000, 590000) if SHORT else (16000, 64000, 147000, 590000, 1000000)
    for n in sizes:
        runs = [in_child(scanned_synapses, n, setup=constructed) for _ in range(3)]
        best = min(runs, key=lambda m: m.seconds)
        _netscan_figures(figures, n, best.result, best.seconds,
                         min(m.peak_kib for m in runs), f", {PER_NEURON} a neuron")
    if SHORT:
        figures.append(("netscan, 1000000 neurons: left out of the short form (590000 in its "
                        "place)", "-", "", ""))

    for n in (1000, 4000, 16000) if SHORT else (1000, 4000, 16000, 64000, 128000):
        m = in_child(scale, n).result
        synapses, scan = m["synapses"], m["netscan"]
        build_seconds, _, _, head = m["zk2"]
        decode, judged = m["run"]
        kit = scan.seconds + build_seconds + decode + judged
        part = kit / m["construct"]
        built = "zk2 refusal" if head else "zk2 build"
        _netscan_figures(figures, n, synapses, scan.seconds, scan.peak_kib, ", 2 %")
        figures.append((f"  share (construction {m['construct']:.2f} s; netscan, {built} "
                        f"{build_seconds:.3f} s, decoding {decode:.3f} s, verdict "
                        f"{judged:.3f} s of {STEPS} steps)", f"{part:.1%}",
                        "under 5 %" if n >= 16000 else "",
                        verdict(part, 0.05) if n >= 16000 else ""))
        for chip in ("zk2", "zk1") if head else ():
            if chip not in m:
                figures.append((f"  {chip} build: made, no refusal", "-", "", ""))
                continue
            _, best, peak, said = m[chip]
            # Below 16,000 neurons a refusal is mostly zk1's program compile, a fixed cost
            # paid to name zk1 as the way on, and far too short for a user to wait on.
            weighed = n >= 16000
            ns = best / synapses * 1e9
            figures.append((f"  {chip} refusal: {said}...", f"{ns:.1f} ns/synapse",
                            "under 15" if weighed else "", verdict(ns, 15) if weighed else ""))
            part_of = "the store's, past its compile" if chip == "zk1" else "a second build"
            figures.append((f"  {chip} refusal peak rise a neuron ({part_of})",
                            f"{peak / n:.1f} B/neuron", "at most 16" if weighed else "",
                            verdict(peak / n, 16, False) if weighed else ""))
    if SHORT:
        figures.append(("scale, 64000 and 128000 neurons: left out of the short form", "-",
                        "", ""))

    if SHORT:
        figures.append((f"zk2 int8 refusal, {INT8_NEURONS} neurons: left out of the short form",
                        "-", "", ""))
    else:
        m = in_child(int8_refusal, INT8_NEURONS, setup=scanned_sparse)
        took, head = m.result
        figures.append((f"zk2 int8 refusal, {INT8_NEURONS} neurons (22 tiles): {head}...",
                        f"{took:.3f} s", "", ""))
        per = m.peak_kib * 1024 / INT8_NEURONS
        figures.append(("  its peak rise a neuron", f"{per:.1f} B/neuron", "at most 16",
                        verdict(per, 16, False)))

    for n in (16000,) if SHORT else (64000, 128000):
        for name, took, compiled, floor, mb in in_child(byte_stages, n).result:
            # The goal is the byte stages'; the compile is a fixed cost of every build.
            rest = (took - compiled) / floor
            dominates = " (the compile's fixed cost dominates)" if compiled > took - compiled \
                else ""
            figures.append((f"{name} ({mb:.1f} MB, write {floor:.3f} s): build {took:.3f} s, "
                            f"compile {compiled:.3f} s{dominates}", f"x{took / floor:.1f}",
                            "", "(whole build)"))
            figures.append((f"  {name}: the build less its compile", f"x{rest:.1f}", "", ""))

    chip_figures(figures)

    width = max(len(f[0]) for f in figures)
    print(f"{'figure':<{width}}  {'value':>16}  {'goal':>10}  verdict")
    for figure, value, goal, result in figures:
        print(f"{figure:<{width}}  {value:>16}  {goal:>10}  {result}")
    missed = [f[0].strip() for f in figures if f[3] == "MISSES"]
    print("goals missed: " + ("; ".join(missed) if missed else "none"))
    # The short form times most figures once on whatever else the machine runs: it names a
    # miss, and only the full form fails on one.
    if missed and not SHORT:
        sys.exit(1)


def chip_run():
    """chipfill.run in a directory of its own."""
    with tempfile.TemporaryDirectory() as root:
        return chipfill.run(root)


def chip_figures(figures):
    """The chip-filling network's road: the best of three runs (one in the short form),
    each stage's best taken apart with its floor of the same run."""
    runs = [in_child(chip_run).result for _ in range(1 if SHORT else 3)]

    def best(stage):
        return min(runs, key=lambda r: r[stage] / r[f"{stage}_floor"])

    first = runs[0]
    figures.append((f"chip-filling zk2 int8 network ({chipfill.NEURONS} neurons, "
                    f"{first['synapses']} synapses, {chipfill.STEPS} steps): construction",
                    f"{min(r['construct'] for r in runs):.3f} s", "", ""))
    figures.append(("  netscan", f"{min(r['netscan'] for r in runs):.3f} s", "", ""))
    r = best("build")
    figures.append((f"  build against one write of its files ({r['build']:.3f} s, floor "
                    f"{r['build_floor']:.3f} s)", f"x{r['build'] / r['build_floor']:.2f}", "",
                    ""))
    r = best("decode")
    ratio = r["decode"] / r["decode_floor"]
    figures.append((f"  decoding against one read of its {r['dump_bytes'] / 1e9:.2f} GB of "
                    f"dumps and one write of its {r['array_bytes'] / 1e9:.2f} GB of arrays "
                    f"({r['decode']:.2f} s, floor {r['decode_floor']:.2f} s)", f"x{ratio:.2f}",
                    "within x1.2", verdict(ratio, 1.2, False)))
    r = best("verdict")
    ratio = r["verdict"] / r["verdict_floor"]
    figures.append((f"  verdict against one read of the {r['compared_bytes'] / 1e9:.2f} GB it "
                    f"compares ({r['verdict']:.2f} s, floor {r['verdict_floor']:.2f} s)",
                    f"x{ratio:.2f}", "within x1.5", verdict(ratio, 1.5, False)))


if __name__ == "__main__":
    main()
