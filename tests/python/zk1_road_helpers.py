"""Small zk1 networks, a build with a stand-in compiler stage where the zk1 compiler driver
is not installed, and the stand-in chip tool as a command for the run wrapper."""

import os
import sys

import brainpy as bp
import numpy as np
from chip_facts import ZK1

from vexakit.BrainpyLib import zk1_spiking as zs
from vexakit.BrainpyLib.netscan import netscan
from vexakit._build_files import zk1_build_files

STANDIN = [sys.executable, "-m", "vexakit.standin"]

class ImageOnlyCompiler:
    """Writes the compiler driver's files (zeros) where the real driver is missing."""

    def __init__(self, config, compiler_input):
        self.config = config
        config["neuron_num"] = compiler_input.neuron_num

    def image_files(self):
        c = self.config
        files = zk1_build_files(c["neuron_num"], c["cfg"], c["Npu_NeuronNum"],
                                c["nRow"] * c["nCol"])
        # The store's and the router's files are theirs.
        return [f for f in files if f.path.split("/")[0] not in ("weight", "route_info")]

    def write_to_bin(self, save_dir, image_files=None):
        for f in self.image_files() if image_files is None else image_files:
            path = os.path.join(save_dir, f.path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(bytes(f.size))


def use_compiler(monkeypatch):
    """The real compiler driver when installed, else the image-only stand-in."""
    if zs.Compiler_SNN is None:
        monkeypatch.setattr(zs, "Compiler_SNN", ImageOnlyCompiler)


def ei_network(ne=60, ni=20, p=0.1):
    net = bp.DynSysGroup()
    net.initState = (0, 11)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = bp.dyn.LifRef(ne, **lif)
    net.I = bp.dyn.LifRef(ni, **lif)
    for k, (pre, post, w, E) in enumerate(((net.E, net.E, 2.0, 0.0), (net.E, net.I, 3.0, 0.0),
                                           (net.I, net.E, -4.0, -80.0))):
        conn = bp.conn.FixedProb(p, pre=pre.num, post=post.num, seed=k + 5)
        setattr(net, f"P{k}", bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


# The neurons of a zk1 fp32 tile; every SENDING_EVERY-th neuron of `two_tile_network`
# sends a synapse.
FP32_TILE = ZK1.neurons_per_npu["fp32"] * ZK1.tile_npus
SENDING_EVERY = 7


def two_tile_network(n=FP32_TILE + 100):
    """One LIF population past a zk1 fp32 tile, `n` neurons (the last tile partial), every
    SENDING_EVERY-th neuron sending one synapse, those of both tiles' ends among them; V
    drawn about 5 mV below threshold, so that some spike at once."""
    net = bp.DynSysGroup()
    net.initState = (0, 11)
    net.E = bp.dyn.LifRef(n, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
                          V_initializer=bp.init.Normal(-55.0, 2.0))
    sources = np.arange(0, n, SENDING_EVERY)
    conn = bp.conn.IJConn(i=sources, j=(sources * 13 + 5) % n)(n, n)
    net.P = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=0.1, comm=bp.dnn.EventCSRLinear(conn, 2.0),
        syn=bp.dyn.Expon.desc(size=n, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    return net


def driver(scan, settings=None):
    sizes = [end - start for start, end in scan.index_map.values()]
    hw = zs.zk1_config(settings or {}).hw_config
    return zs.zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                          scan.compiler_input, hw)


def simulate(scan, steps, current=200.0):
    """A software reference of `steps` steps of the scanned LIF network (Euler steps of
    0.1 ms over its connection matrix, constant input current): spikes and V, row i = step
    i, row 0 zero."""
    n = int(scan.neuron_num)
    w = np.zeros((n, n))
    for src, row in scan.connection_matrix.items():
        for dst, weight in row.items():
            w[src, dst] = float(weight)
    v = np.asarray(scan.parameterInit["V"], dtype=float).copy()
    s_out, v_out = np.zeros((steps + 1, n)), np.zeros((steps + 1, n))
    fired = np.zeros(n)
    for k in range(1, steps + 1):
        v = v + 0.1 / 20.0 * (-60.0 - v + current) + 0.05 * (fired @ w)
        fired = (v >= -50.0).astype(float)
        v = np.where(fired > 0, -60.0, v)
        s_out[k], v_out[k] = fired, v
    return s_out, v_out


def scan_of(net):
    return netscan(net, 0.0)
