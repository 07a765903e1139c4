"""The chip-filling zk2 int8 network and its run, for the benchmarks: every step a user
waits for, each beside its floor.

The network is one population of the quick start's LifRef neurons with one projection
onto itself (COBA, FullProjAlignPostMg), grown to fill a zk2 chip in int8 (21 tiles of 4
NPUs of 16,384 neurons: 1,376,256 neurons), with few synapses (one from every tenth
neuron: some 137,000), so that its index leaves the NPUs room for their weights.
Its run is made without a chip: the reference arrays under soft_data are drawn (whole
numbers in int8's range, as an int8 run holds), and the dumps of 100 steps are written
from them by the stand-in's dump writer, so that the verdict passes. Then, timed:

  - BrainPy's construction of the network; netscan's first call; the zk2 int8 build
    (gen_bin_data) and its floor, one buffered write of its files;
  - the decoding (`bin2npy`) and its floor: one read of every dump and one write of the
    five arrays it saves (their headers and rows, written from one row in pieces of 128
    KiB, as the kit writes);
  - the verdict (`npyVSnpy`: spikes, V and wacc1) and its floor: one read of the six
    arrays it compares (through a buffer of 256 KiB).

`run(root)` does all of it in the calling process (best called in a fresh child: the
timings are of a first call) and returns the times. Each timed stage starts once the file
system has written back what the last left (its floor as well), so that no stage pays for
another's writes, and with the files it reads in the cache, as its floor finds them (the
machine's memory may not hold every file of the run, and a file read again from the disk
would be timed in one and not the other). The decoding and its floor are each timed right
after as many bytes of files were removed, so that both find the system's free memory
alike.
"""

import io
import json
import mmap
import os
import shutil
import time
from pathlib import Path

import numpy as np

from benchkit import quiet

TILES, PER_NPU = 21, 16384
NEURONS = TILES * 4 * PER_NPU  # 1,376,256
STEPS = 100
# The grid that holds the network's index beside its weights: 21 tiles on 3 x 7.
SETTINGS = {"Dtype": "int8", "nRow": 3, "Split": 1, "Base": 1}
_CHUNK = 16  # steps of the reference written at once
# The most a floor hands the system in one write: a longer buffered write makes the page
# cache take the file's pages in large blocks, which the system may have to gather first
# (5.5 GB written a row of 11 MB a call took five times as long as in pieces of 128 KiB,
# and the kit writes in such pieces).
_WRITE_PIECE = 128 << 10


def chip_network():
    import brainpy as bp
    bp.math.random.seed(42)
    net = bp.DynSysGroup()
    net.initState = (0, 42)
    net.E = bp.dyn.LifRef(NEURONS, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0,
                          tau_ref=5.0)
    conn = bp.conn.FixedProb(1.0 / NEURONS, pre_ratio=0.1, pre=NEURONS, post=NEURONS, seed=7,
                             allow_multi_conn=True)
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.6),
        syn=bp.dyn.Expon.desc(NEURONS, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    return constructed(net)


def constructed(net):
    """`net` once JAX has computed every array of its construction: JAX dispatches its
    work and returns before it is done, and the first call that reads an array waits for
    it, so a scan right after would be timed with the tail of BrainPy's construction (0.4 s
    of a network of a million neurons)."""
    import jax
    for array in jax.live_arrays():
        array.block_until_ready()
    return net


def _files(directory):
    return sorted(p for p in Path(directory).rglob("*") if p.is_file())


def _write_floor(directory, target):
    """One buffered write of the files under `directory` (their bytes read before the
    clock) at their places under target, in pieces of _WRITE_PIECE bytes."""
    data = [(target / p.relative_to(directory), memoryview(p.read_bytes()))
            for p in _files(directory)]
    for path, _ in data:
        path.parent.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    for path, b in data:
        with open(path, "wb", buffering=0) as f:
            for at in range(0, len(b), _WRITE_PIECE):
                f.write(b[at:at + _WRITE_PIECE])
    return time.perf_counter() - start


def reference(soft, neurons, steps=STEPS, whole=True):
    """The reference arrays under `soft`, steps 0 to `steps`: spikes as BrainPy's
    monitors give them (bool), V and the two accumulators as float32 (whole numbers in
    int8's range with `whole`, as an int8 run holds)."""
    soft.mkdir(parents=True)
    rng = np.random.default_rng(0)
    shape = (steps + 1, neurons)
    np.save(soft / "N_spike.npy", rng.random(shape, np.float32) < 0.02)
    for name in ("V", "wacc1", "wacc2"):
        values = rng.integers(-128, 128, shape, dtype=np.int8) if whole else \
            rng.standard_normal(shape, np.float32)
        np.save(soft / f"N_{name}.npy", values.astype(np.float32))


def dumps(images, results, config, steps=STEPS):
    """The dumps of steps 0 to `steps`, written from the reference by the stand-in's
    writer (u, which has no reference, as zeros), for the run `config` describes."""
    from vexakit._core import zk2_run
    soft = images / "soft_data"
    loaded = {k: np.load(soft / f"N_{k}.npy", mmap_mode="r")
              for k in ("spike", "V", "wacc1", "wacc2")}
    per_npu = zk2_run.neurons_per_npu(config["Dtype"], config["Base"])
    columns = config["nTile"] * 4 * per_npu
    for first in range(0, steps + 1, _CHUNK):
        rows = slice(first, min(first + _CHUNK, steps + 1))
        s, v, w1, w2 = (np.zeros((rows.stop - first, columns)) for _ in range(4))
        for to, k in ((s, "spike"), (v, "V"), (w1, "wacc1"), (w2, "wacc2")):
            to[:, :config["nNeuron"]] = loaded[k][rows]
        zk2_run.write_standin_dumps(os.fspath(results), config["mode"], config["Base"],
                                    config["Dtype"], config["nTile"], first, True, s, v,
                                    np.zeros_like(s), w1, w2)


def run_directory(root, neurons, steps=STEPS, int8=False):
    """(image directory, result directory) of a zk2 run of `neurons` neurons on the tiles
    they fill, steps 0 to `steps`: config.json, the reference and the dumps, as a run of a
    network of that many neurons leaves them. fp32 at Base 1, or with `int8` as the
    chip-filling network is built (int8 at Base 2, three rows of tiles)."""
    from vexakit._core import zk2_run
    settings = dict(Dtype=3, Base=1, Split=1, nRow=3) if int8 else \
        dict(Dtype=0, Base=0, Split=0, nRow=2)
    per_npu = zk2_run.neurons_per_npu(settings["Dtype"], settings["Base"])
    tiles = -(-neurons // (4 * per_npu))
    config = dict(mode=0, nNeuron=neurons, nCol=-(-tiles // settings["nRow"]), nTile=tiles,
                  Is_Y_First=1, syn_calcu_tw=1, neu_calcu_len=1, syn_calcu_len=1, **settings)
    images, results = Path(root) / "images", Path(root) / "results"
    images.mkdir(parents=True)
    (images / "config.json").write_text(json.dumps(config))
    reference(images / "soft_data", neurons, steps, whole=int8)
    dumps(images, results, config, steps)
    return images, results


def decode_and_verdict(images, results, steps=STEPS):
    """(seconds of the decoding, seconds of the verdict) of a run's result directory."""
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    checker = zk2_verdict(images, results, steps)
    os.sync()
    start = time.perf_counter()
    checker.bin2npy(print_log=False)
    decode = time.perf_counter() - start
    os.sync()
    with quiet():
        start = time.perf_counter()
        checker.npyVSnpy(print_log=False)
        verdict = time.perf_counter() - start
    return decode, verdict


def decoding_floor(results, dump_paths, scratch, neurons=NEURONS, steps=STEPS):
    """One read of every dump and one write of the five arrays a decoding of `neurons`
    columns and steps 0 to `steps` saves (header and rows, from one row, in pieces of
    _WRITE_PIECE bytes)."""
    row = memoryview(np.zeros(neurons)).cast("B")
    pieces = [row[at:at + _WRITE_PIECE] for at in range(0, len(row), _WRITE_PIECE)]
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        header, {"descr": "<f8", "fortran_order": False, "shape": (steps + 1, neurons)})
    buffer = _buffer(max(p.stat().st_size for p in dump_paths))
    # Each dump opened, read in one call and closed, as the decoding reads it: a file
    # object of `open` costs more than the read of a small dump.
    names = [os.fspath(p) for p in dump_paths]
    scratch.mkdir()
    start = time.perf_counter()
    for name in names:
        fd = os.open(name, os.O_RDONLY)
        os.readv(fd, [buffer])
        os.close(fd)
    for k in range(5):
        with open(scratch / f"floor{k}.npy", "wb", buffering=0) as f:
            f.write(header.getvalue())
            for _ in range(steps + 1):
                for piece in pieces:
                    f.write(piece)
    return time.perf_counter() - start


def _buffer(size):
    """A buffer of `size` bytes at the start of a page: the system copies the file cache to
    a page's 16th byte, where the allocator puts a block of 128 KiB or more (a bytearray's
    too), at a fifth of its pace on some processors, which a floor must not pay."""
    return mmap.mmap(-1, max(size, 1))


def _read(paths):
    """Seconds of one read of every file of `paths`, through a buffer the cache holds (one
    of 16 MB, which it does not, took a fifth longer) at the start of a page (`_buffer`)."""
    buffer = _buffer(256 << 10)
    start = time.perf_counter()
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.readinto(buffer):
                pass
    return time.perf_counter() - start


def _gone(directory, reads):
    """`directory` removed, once the file system wrote back what it holds, and the next
    stage's `reads` in the cache."""
    os.sync()
    shutil.rmtree(directory)
    os.sync()
    _cached(reads)


def _cached(paths):
    """`paths` read twice: in the cache as files in use are, the second read having moved
    them among the pages the system keeps longest (which the first timed stage to read
    them would otherwise pay for, and not its floor after it)."""
    _read(paths)
    _read(paths)


def verdict_floor(paths):
    """One read of every array the verdict compares."""
    return _read(paths)


def run(root):
    """Every stage of the chip-filling network's road, timed, in this process: a dict of
    seconds (construct, netscan, build, build_floor, decode, decode_floor, verdict,
    verdict_floor) and sizes (synapses, dump_bytes, array_bytes, compared_bytes)."""
    from vexakit.BrainpyLib import zk2_spiking as _  # noqa: F401 (before the clock)
    from vexakit.BrainpyLib.netscan import netscan
    from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    root = Path(root)
    out = {}
    start = time.perf_counter()
    net = chip_network()
    out["construct"] = time.perf_counter() - start
    with quiet():
        start = time.perf_counter()
        scan = netscan(net, 20.0)
        out["netscan"] = time.perf_counter() - start
        out["synapses"] = scan.nConn
        sizes = [end - begin for begin, end in scan.index_map.values()]
        images, results = root / "images", root / "results"
        build = zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix,
                            scan.neuron_name, scan.compiler_input,
                            zk2_config(SETTINGS).hw_config)
        os.sync()
        start = time.perf_counter()
        build.gen_bin_data(images)
        out["build"] = time.perf_counter() - start
    del net, scan, build
    os.sync()
    out["build_floor"] = _write_floor(images, root / "build_floor")
    shutil.rmtree(root / "build_floor")
    from vexakit._run_description import read_run_description
    _, config = read_run_description(images)
    assert config["nTile"] == TILES and config["nNeuron"] == NEURONS, config
    reference(images / "soft_data", NEURONS)
    dumps(images, results, config)
    dump_paths = _files(results)
    out["dump_bytes"] = sum(p.stat().st_size for p in dump_paths)

    checker = zk2_verdict(images, results, STEPS)
    # The decoding and its floor each write 5.6 GB of new files, which take the system's
    # free memory: each is timed right after as many bytes of files went (the first is
    # written once untimed for the floor), so that both find it alike (the first stage to
    # write after the run's files were made paid up to three times its floor's time).
    decoding_floor(results, dump_paths, root / "ballast")
    _gone(root / "ballast", dump_paths)
    out["decode_floor"] = decoding_floor(results, dump_paths, root / "decode_floor")
    _gone(root / "decode_floor", dump_paths)
    start = time.perf_counter()
    decoded = checker.bin2npy(print_log=False)
    out["decode"] = time.perf_counter() - start
    del decoded
    arrays = [results / f"hw_{k}.npy" for k in ("s", "v", "u", "wacc1", "wacc2")]
    out["array_bytes"] = sum(p.stat().st_size for p in arrays)

    compared = [results / "hw_s.npy", images / "soft_data/N_spike.npy", results / "hw_v.npy",
                images / "soft_data/N_V.npy", results / "hw_wacc1.npy",
                images / "soft_data/N_wacc1.npy"]
    out["compared_bytes"] = sum(p.stat().st_size for p in compared)
    os.sync()
    _cached(compared)
    with quiet():
        start = time.perf_counter()
        failed = checker.npyVSnpy(print_log=False)
        out["verdict"] = time.perf_counter() - start
    assert not failed, "the chip-filling run's verdict failed"
    os.sync()
    out["verdict_floor"] = verdict_floor(compared)
    return out
