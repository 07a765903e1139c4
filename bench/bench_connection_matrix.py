"""Connection data of a 10-million-synapse network: CSR build against a nested dict.

Builds an excitatory/inhibitory BrainPy network whose four projections hold 10 million
synapses, then measures, each in a fresh child so that peaks do not mix:
  - csr:  the extraction's connection step (NumPy merge into the C++ holder);
  - dict: the same synapses as nested Python dicts, written one synapse at a time.
Prints time and peak resident memory of both and their ratios.
"""

import os
import sys

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import numpy as np  # noqa: E402
from scipy.sparse import csr_matrix  # noqa: E402

from benchkit import in_child, table  # noqa: E402
from vexakit.BrainpyLib.netscan import getAttribute, netscan  # noqa: E402

NE, NI, PROB = 8000, 2000, 0.1  # 10^4 x 10^4 x 0.1 = 10^7 synapses


def network():
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    net.E = bp.dyn.LifRef(NE, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.I = bp.dyn.LifRef(NI, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    for name, pre, post, w, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                       ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                       ("I2E", net.I, net.E, 6.7, 10.0, -80.0),
                                       ("I2I", net.I, net.I, 6.7, 10.0, -80.0)):
        conn = bp.conn.FixedProb(PROB, pre=pre.num, post=post.num, seed=len(name) + int(w))
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(size=post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


def nested_dict(scan):
    """The synapses as nested dicts, one Python entry per synapse."""
    matrix = {}
    for conn in scan.layers.values():
        src0 = scan.index_map[getAttribute(conn, "pre").name][0]
        dst0 = scan.index_map[getAttribute(conn, "post").name][0]
        comm = conn.comm
        indptr = np.asarray(comm.indptr)
        indices = np.asarray(comm.indices)
        data = np.ones(indptr[-1]) * np.asarray(comm.weight)
        coo = csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, int(indices.max()) + 1),
                         dtype=np.float32).tocoo()
        for row, col, value in zip(coo.row, coo.col, coo.data):
            matrix.setdefault(int(row) + src0, {})[int(col) + dst0] = value
    return sum(len(r) for r in matrix.values())


def extracted():
    """The network as netscan gives it, made in the measuring child."""
    return netscan(network(), 0.0)


def csr_build(scan):
    scan.get_connection_matrix()
    return scan.nConn


def main():
    csr = in_child(csr_build, setup=extracted)
    print(f"network: {NE + NI} neurons, {csr.result} synapses")
    if csr.result < 10_000_000 * 0.99:
        sys.exit("network too small for this benchmark")
    nested = in_child(nested_dict, setup=extracted)
    table([("build", ""), ("time [s]", ".2f"), ("peak RSS [MiB]", ".0f"), ("synapses", "d")],
          [("csr (NumPy + C++ holder)", csr.seconds, csr.peak_mib, csr.result),
           ("nested Python dict", nested.seconds, nested.peak_mib, nested.result)])
    assert csr.result == nested.result, "the two builds disagree on the synapse count"
    print(f"dict / csr: time x{nested.seconds / csr.seconds:.1f}, "
          f"peak memory x{nested.peak_kib / max(csr.peak_kib, 1):.1f}")


if __name__ == "__main__":
    main()
