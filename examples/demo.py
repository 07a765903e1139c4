"""vexakit demo: the 32-bit immediates a zk2 program is built from, the zk2 instruction
images of a small BrainPy network and of the matrix and pooling workloads, and the whole
zk2 image directory of an E/I network of a few thousand neurons.

The small network: 8 excitatory and 2 inhibitory LIF neurons with exponential conductance
synapses. netscan extracts it; the point-neuron driver compiles its update equations
into the core program and writes one image per NPU of a 1 x 2 tile grid (8 NPUs).

The E/I network: 4000 excitatory and 1000 inhibitory LIF neurons, sparse random
connectivity, every neuron driven by the constant input current INPUT; zk2_spiking
writes its synapse, neuron-parameter, instruction and route images, log.txt and
config.json into one directory. The run road then takes that directory through the
kit's stand-in chip tool twice, once clean and once with a corrupted neuron: input of
the software reference, run (the stand-in steps the images with the kit's interpreter of
the chip), decoding of the dumps, the verdict against the reference and the spike plot.
The zk1 road does the same for a smaller network on zk1, whose reference is numbered as
zk1 numbers its steps (`reference_run`).

The reference is BrainPy's own run of the very network the chip gets: the same
populations and projections (no synaptic delay, which the chip does not carry), drawn
from the same seed, and the same constant input current, which netscan takes as inpI
and BrainPy as an input function of each population.

    python3 examples/demo.py [image directory]      (default: build/demo/zk2_images)
"""

import contextlib
import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IBinary, IEEE754  # noqa: E402
from vexakit.SNNCompiler.zk2_progwriter import (  # noqa: E402
    Compiler_matrix, Compiler_pool, Compiler_SNN)

import shutil  # noqa: E402

import numpy as np  # noqa: E402

import vexakit  # noqa: E402
from vexakit import standin  # noqa: E402
from vexakit.BrainpyLib.zk2_launch import zk2_launch  # noqa: E402
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict  # noqa: E402


def immediates() -> None:
    print("zk2 immediates (binary32 patterns, most significant bit first):")
    for value in [1.0, -65.0, 0.1, 21.3, 1e-5, float("inf")]:
        imm = IEEE754(value)
        print(f"  {value!r:>8}  {imm.bin_value}  {imm!r}")
    print("raw pattern 1 (an integer immediate):", repr(IEEE754(1)))
    print("negated 1.0:", repr(-IEEE754(1.0)))
    print("a 4-bit register number 13:", IBinary(13, 4).bin_value)


def show_images(root: Path, directory: Path) -> None:
    files = sorted(p for p in directory.rglob("*") if p.is_file())
    print(f"  {directory}: {len(files)} images, e.g. {files[0].relative_to(root)}"
          f" ({files[0].stat().st_size} bytes)")


SEED = 42  # the network's initState seed
INPUT = 20.0  # the constant input current of every neuron: netscan's inpI


def network(n_exc: int = 8, n_inh: int = 2, prob: float = 0.3,
            input_current: float | None = None) -> bp.DynSysGroup:
    """The E/I network; with `input_current`, every neuron also receives that constant
    current in every step, as the chip gives it netscan's inpI (the software reference)."""
    # Seeded, so that every copy of the network holds the same initial states: the chip
    # starts from those of the copy netscan reads, the software run from its own copy's.
    bp.math.random.seed(SEED)
    net = bp.DynSysGroup()
    net.initState = (0, SEED)
    # tau_ref 5.05 ms holds 50 steps of 0.1 ms after every spike; at 5.0 ms BrainPy's
    # float32 clock holds 49 after some, which zk1's fixed count does not follow.
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.05,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = bp.dyn.LifRef(n_exc, **lif)
    net.I = bp.dyn.LifRef(n_inh, **lif)
    for name, pre, post, weight, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                            ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                            ("I2E", net.I, net.E, 6.7, 10.0, -80.0),
                                            ("I2I", net.I, net.I, 6.7, 10.0, -80.0)):
        conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=7)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
            syn=bp.dyn.Expon.desc(size=post.num, tau=tau), out=bp.dyn.COBA.desc(E=E),
            post=post))
    if input_current is not None:
        for population in (net.E, net.I):
            population.add_inp_fun("inpI", lambda V: input_current)
    return net


def network_images(root: Path) -> None:
    scan = netscan(network(), INPUT)
    print(f"\nnetwork: {scan.neuron_num} {scan.neuron_name} neurons, {scan.syn_name} synapses"
          f" with {scan.out_name} output")
    hw_config = {"Npu_NeuronNum": 4096, "nRow": 1, "nCol": 2, "nTile": 2,
                 "Base": 1, "Split": 1, "Dtype": "fp32"}
    driver = Compiler_SNN(hw_config, scan.compiler_input)
    driver.write_to_bin(root / "network")
    driver.write_to_hex(root / "network")
    print(f"point-neuron program: {len(driver.uop_result)} words, synapse block"
          f" {driver.syn_calcu_len}, neuron block {driver.neu_calcu_len}; images of"
          f" {driver.npu_num} NPUs:")
    show_images(root, root / "network" / "uop")
    show_images(root, root / "network" / "hex" / "uop_64bit")


def workload_images(root: Path) -> None:
    print(f"\nmatrix-multiply and pooling images of one tile (4 NPUs) under {root}:")
    config = {"nTile": 1}
    Compiler_matrix(config).write_to_bin(root / "matrix")
    Compiler_matrix(config).write_to_hex(root / "matrix")
    Compiler_pool(config).write_to_bin(root / "pool")
    Compiler_pool(config).write_to_hex(root / "pool")
    for sub in ("matrix/uop", "matrix/hex/uop_GEMM", "pool/uop", "pool/hex/uop_Pool"):
        show_images(root, root / sub)


def whole_build(root: Path) -> None:
    scan = netscan(network(*EI_NETWORK), INPUT)
    sizes = [end - start for start, end in scan.index_map.values()]
    print(f"\nE/I network: {sizes[0]} + {sizes[1]} {scan.neuron_name} neurons")
    hw_config = zk2_config({"nRow": 6, "nCol": 18}).hw_config
    build = zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, hw_config)
    target = root / "ei_network"
    # The synapse store also leaves its capacity log in the working directory.
    with contextlib.chdir(root):
        build.gen_bin_data(target)
    files = [p for p in target.rglob("*") if p.is_file()]
    size = sum(p.stat().st_size for p in files)
    print(f"whole zk2 image directory: {target}")
    print(f"  {len(files)} files, {size / 2**20:.1f} MiB; tiles {hw_config['nTile']}"
          f" ({hw_config['nRow']} x {hw_config['nCol']}); stage times"
          + "".join(f", {label} {seconds:.2f} s"
                    for label, seconds in build.debug.log_running_time.items()))
    for sub in ("index", "weight", "ncu", "uop", "route_info"):
        show_images(root, target / sub)
    print("  run description", target / "config.json", "and build log", target / "log.txt")


def zk1_road(root: Path) -> dict:
    """Build a small E/I network for zk1, run it on the stand-in chip tool and check the
    decoded results against BrainPy's run of the same network; the verdicts of the clean
    and the corrupted run, by label."""
    from vexakit.BrainpyLib import zk1_spiking as zk1_build
    from vexakit.BrainpyLib.zk1_launch import zk1_launch
    from vexakit.BrainpyLib.zk1_verdict import zk1_verdict

    print("\nzk1 road: build, run on the stand-in chip tool, check")
    if zk1_build.Compiler_SNN is None:
        print("  skipped: the zk1 compiler driver (vexakit.SNNCompiler.zk1_progwriter) is "
              "not installed yet")
        return {}
    scan = netscan(network(*ZK1_NETWORK), INPUT)
    sizes = [end - start for start, end in scan.index_map.values()]
    hw_config = zk1_build.zk1_config({}).hw_config
    images, results = root / "zk1_images", root / "zk1_results"
    zk1_build.zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                          scan.compiler_input, hw_config).gen_bin_data(images)
    print(f"  images: {images} (config.json, log.txt, weight/, npu_ctrl/, uop_96bit/, "
          f"route_info/, ...)")
    steps = ZK1_STEPS
    software_reference(images, steps, ZK1_NETWORK, chip="zk1")
    standin = [sys.executable, "-m", "vexakit.standin"]
    verdicts = {}
    for corrupt in ("", "5"):
        os.environ["VEXAKIT_STANDIN_CORRUPT"] = corrupt
        launch = zk1_launch(str(images), str(results))
        statuses = launch.run_from_host(steps, standin, run=True)
        check = zk1_verdict(str(images), str(results), steps)
        check.bin2npy(print_log=False)
        failed = check.npyVSnpy(print_log=bool(corrupt))
        what = f"neuron {corrupt} corrupted by the stand-in" if corrupt else "clean"
        print(f"  run ({what}): statuses {statuses}; results {results} (hw_s.npy, hw_v.npy, "
              f"hw_u.npy); mismatch: {failed}")
        verdicts["corrupted" if corrupt else "clean"] = failed
    os.environ.pop("VEXAKIT_STANDIN_CORRUPT", None)
    return verdicts


RUN_STEPS = 10          # steps 0 .. RUN_STEPS
CORRUPTED_NEURON = 4100  # an excitatory neuron in NPU 1 of tile 0
EI_NETWORK = (4000, 1000, 0.0015)  # the zk2 road's network: E and I sizes, connection prob
ZK1_NETWORK = (80, 20, 0.1)        # the zk1 road's
ZK1_STEPS = 50                     # steps 1 .. ZK1_STEPS


def reference_run(steps: int, shape: tuple, chip: str = "zk2") -> tuple[np.ndarray, np.ndarray]:
    """The user's own simulation of the network the chip runs: spikes and membrane
    potentials, one row a step as the chip's check numbers them, E neurons then I neurons
    (the run's neuron order). The network is built anew from the same seed, so that it
    starts where the chip does, with netscan's constant input current given to every
    population.

    zk2 dumps steps 0 .. steps, step i the state after i + 1 updates: rows 0 .. steps are
    BrainPy's monitor rows. zk1 dumps steps 1 .. steps, step k the state after k updates:
    row k is BrainPy's monitor row k - 1, and row 0 the state the network starts from
    (its initial V, no spikes), which the zk1 check does not judge."""
    net = network(*shape, input_current=INPUT)
    start = np.concatenate([np.asarray(net.E.V), np.asarray(net.I.V)]).astype(np.float32)
    runner = bp.DSRunner(net, monitors={"E.spike": net.E.spike, "I.spike": net.I.spike,
                                        "E.V": net.E.V, "I.V": net.I.V}, progress_bar=False)
    runner.run((steps + 1 if chip == "zk2" else steps) * bp.math.get_dt())
    mon = runner.mon
    spikes = np.concatenate([mon["E.spike"], mon["I.spike"]], axis=1).astype(np.int32)
    V = np.concatenate([mon["E.V"], mon["I.V"]], axis=1).astype(np.float32)
    if chip == "zk1":
        spikes = np.concatenate([np.zeros((1, spikes.shape[1]), np.int32), spikes])
        V = np.concatenate([start[None], V])
    return spikes, V


def software_reference(target: Path, steps: int, shape: tuple, chip: str = "zk2") -> None:
    """The reference run saved under soft_data, where the checker looks for it."""
    spikes, V = reference_run(steps, shape, chip)
    soft = target / "soft_data"
    soft.mkdir(exist_ok=True)
    np.save(soft / "N_spike.npy", spikes)
    np.save(soft / "N_V.npy", V)
    print(f"software reference: {spikes.shape[0]} steps x {spikes.shape[1]} neurons,"
          f" {int(spikes.sum())} spikes, saved in {soft}")


def standin_tool(root: Path) -> str:
    """The kit's stand-in for the chip run tool: the installed console script, or a
    launcher for this checkout."""
    installed = shutil.which("vexakit-chip-standin")
    if installed:
        return installed
    launcher = root / "vexakit-chip-standin"
    package_parent = Path(vexakit.__file__).resolve().parents[1]
    launcher.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {str(package_parent)!r})\n"
                        "from vexakit.standin import main\nsys.exit(main())\n")
    launcher.chmod(0o755)
    return str(launcher)


def run_and_check(root: Path) -> dict:
    """The zk2 road of the E/I network's image directory; the verdicts of the clean and
    the corrupted run, by label."""
    target = root / "ei_network"
    print(f"\nrun road of {target}: stand-in run, decoding, verdict and spike plot")
    software_reference(target, RUN_STEPS, EI_NETWORK)
    tool = standin_tool(root)
    verdicts = {}
    for label, corrupt in (("clean", None), ("corrupted", CORRUPTED_NEURON)):
        upload = root / f"results_{label}"
        print(f"\n--- {label} run" + (f" (neuron {corrupt} corrupted)" if corrupt else "") + " ---")
        # The wrapper passes the tool no options; the stand-in reads the corruption here.
        if corrupt is None:
            os.environ.pop(standin.CORRUPT_VARIABLE, None)
        else:
            os.environ[standin.CORRUPT_VARIABLE] = str(corrupt)
        try:
            status = zk2_launch(str(target), str(upload)).run_from_driver(RUN_STEPS, command_name=tool)
        finally:
            os.environ.pop(standin.CORRUPT_VARIABLE, None)
        if status != 0:
            raise SystemExit(f"the stand-in run failed with status {status}")
        checker = zk2_verdict(str(target), str(upload), RUN_STEPS)
        checker.bin2npy()
        failed = checker.npyVSnpy(w_dump=False)
        checker.npy2plot()
        print(f"verdict: {'MISMATCH' if failed else 'all steps match'}; mismatch: {failed}")
        print(f"  dumps: {upload}/step0 .. step{RUN_STEPS}")
        print(f"  decoded arrays: {', '.join(str(upload / f'hw_{k}.npy') for k in ('s', 'v', 'u', 'wacc1', 'wacc2'))}")
        print(f"  spike plot: {upload / 'spike_plot.png'}")
        verdicts[label] = failed
    return verdicts


def main() -> None:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo/zk2_images").resolve()
    immediates()
    network_images(root)
    workload_images(root)
    whole_build(root)
    run_and_check(root)
    zk1_road(root)


if __name__ == "__main__":
    main()
