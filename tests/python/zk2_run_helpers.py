"""Image and result directories for the zk2 run tests, and the stand-in chip tool as a
command the run wrapper can start without the package being installed.

`image_dir` makes a small image directory by hand, with the files the build driver
writes (zeros): no program to run, so the stand-in fills a run of it from the reference
(`--from-reference`). `built_image_dir` is the hook for a real
build: it gives the directory the zk2 build driver writes for a small BrainPy network
once that driver exists (and skips until then), or the directory named by the variable
VEXAKIT_ZK2_IMAGE_DIR (copied, so the run cannot touch it).
"""

import json
import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

import vexakit
from vexakit._build_files import zk2_run_files

# Where the package the tests import stands (the checkout's, or the tree of the sanitizer
# build's), for the processes they start.
PYTHON_DIR = Path(vexakit.__file__).parents[1]
# What a process started with an environment of its own keeps of this one's: the
# sanitizers' runtime, which a sanitizer build's extension needs loaded first.
SANITIZER_ENV = {key: os.environ[key] for key in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
                 if key in os.environ}

# What a zk2 capacity refusal opens with, before the NPUs over and their rows.
OVER_CAPACITY = "The network has more synapses than the weight memory of this zk2 grid holds: "

BASE_CONFIG = dict(mode=0, nNeuron=5000, nRow=1, nCol=2, nTile=2, Is_Y_First=1, Dtype=0,
                   Base=0, Split=0, syn_calcu_tw=100, neu_calcu_len=200, syn_calcu_len=300)


def write_config(directory, **changes):
    config = dict(BASE_CONFIG, **changes)
    Path(directory).mkdir(parents=True, exist_ok=True)
    (Path(directory) / "config.json").write_text(json.dumps(config, indent=4))
    return config


def image_dir(directory, **changes):
    """A hand-made image directory: config.json and every image file a build of that
    configuration writes, of its size and all zeros."""
    d = Path(directory)
    config = write_config(d, **changes)
    write_image_files(d, zk2_run_files(config))
    return config


def write_image_files(directory, files):
    """Zero-filled (sparse) files of the sizes the ImageFile list gives."""
    for f in files:
        path = Path(directory) / f.path
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as out:
            out.truncate(f.size if f.size is not None else f.minimum)


def save_reference(directory, **arrays):
    """Saves arrays as the software reference (keys spike, V, wacc1, wacc2)."""
    soft = Path(directory) / "soft_data"
    soft.mkdir(parents=True, exist_ok=True)
    for key, array in arrays.items():
        np.save(soft / f"N_{key}.npy", array)


def standin_command(directory, from_reference=False):
    """An executable that runs the stand-in from this checkout (what the installed
    `vexakit-chip-standin` console script does); with `from_reference`, one that fills
    its dumps from the reference (a hand-made image directory holds no program to run)."""
    path = Path(directory) / "vexakit-chip-standin"
    argv = '["--from-reference"] + sys.argv[1:]' if from_reference else "sys.argv[1:]"
    path.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {str(PYTHON_DIR)!r})\n"
                    f"from vexakit.standin import main\nsys.exit(main({argv}))\n")
    path.chmod(0o755)
    return str(path)


def lif_network():
    """A small BrainPy network: 40 LIF neurons with recurrent synapses."""
    import brainpy as bp

    net = bp.DynSysGroup()
    net.initState = (0, 3)
    net.E = bp.dyn.LifRef(40, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    conn = bp.conn.FixedProb(0.2, pre=40, post=40, seed=3)
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=0.1, comm=bp.dnn.EventCSRLinear(conn, 0.6),
        syn=bp.dyn.Expon.desc(size=40, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    return net


def spread_population(n):
    """One LifRef population of `n` neurons, each sending to three spread over all (over
    every tile the population takes)."""
    import brainpy as bp
    bp.math.clear_name_cache()
    bp.math.random.seed(3)
    net = bp.DynSysGroup()
    net.initState = (0, 3)
    net.E = bp.dyn.LifRef(n, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.05,
                          V_initializer=bp.init.Normal(-55.0, 2.0))
    targets = (np.arange(n)[:, None] * 7 + np.arange(1, 4) * 5003) % n
    conn = bp.conn.CSRConn(targets.reshape(-1), np.arange(0, 3 * n + 1, 3))(n, n)
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.6),
        syn=bp.dyn.Expon.desc(n, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    return net

def built_image_dir(directory):
    """A real zk2 build of a small network, or skip while the build driver is missing."""
    ready = os.environ.get("VEXAKIT_ZK2_IMAGE_DIR")
    if ready:
        shutil.copytree(ready, directory)
        return json.loads((Path(directory) / "config.json").read_text())
    spiking = pytest.importorskip("vexakit.BrainpyLib.zk2_spiking",
                                  reason="the zk2 build driver is not built yet")
    from vexakit.BrainpyLib.netscan import netscan

    scan = netscan(lif_network(), 20.0)
    hw_config = spiking.zk2_config({"nRow": 1, "nCol": 1}).hw_config
    builder = spiking.zk2_spiking([40], scan.parameterInit, scan.connection_matrix,
                                  scan.neuron_name, scan.compiler_input, hw_config)
    builder.gen_bin_data(str(directory))
    return json.loads((Path(directory) / "config.json").read_text())
