"""Connection data of a 10-million-synapse network: CSR build against a nested dict.

Builds an excitatory/inhibitory BrainPy network whose four projections hold 10 million
synapses, then measures, each in a forked child so that peaks do not mix:
  - csr:  the extraction's connection step (NumPy merge into the C++ holder);
  - dict: the same synapses as nested Python dicts, written one synapse at a time.
Prints time and peak resident memory of both and their ratios.
"""

import gc
import os
import sys
import time
import warnings

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import numpy as np  # noqa: E402
from scipy.sparse import csr_matrix  # noqa: E402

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


def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def measure(label, work, scan):
    """Run `work` in a child; report seconds and the rise of the peak resident size."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        # The child runs NumPy and the core only, no JAX computation, so JAX's threads
        # cannot deadlock it.
        warnings.simplefilter("ignore", RuntimeWarning)
        pid = os.fork()
    if pid == 0:
        os.close(read)
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the peak counter at the current size
        base = kib("VmRSS")
        start = time.perf_counter()
        count = work(scan)
        seconds = time.perf_counter() - start
        peak = kib("VmHWM") - base
        os.write(write, f"{seconds} {peak} {count}".encode())
        os._exit(0)
    os.close(write)
    out = os.read(read, 256).decode()
    os.waitpid(pid, 0)
    seconds, peak, count = out.split()
    return label, float(seconds), int(peak), int(count)


def csr_build(scan):
    scan.get_connection_matrix()
    return scan.nConn


def main():
    t0 = time.perf_counter()
    scan = netscan(network(), 0.0)
    print(f"network: {scan.neuron_num} neurons, {scan.nConn} synapses "
          f"(extracted in {time.perf_counter() - t0:.1f} s)")
    if scan.nConn < 10_000_000 * 0.99:
        sys.exit("network too small for this benchmark")
    rows = [measure("csr (NumPy + C++ holder)", csr_build, scan),
            measure("nested Python dict", nested_dict, scan)]
    print(f"{'build':<28}{'time [s]':>10}{'peak RSS [MiB]':>16}{'synapses':>12}")
    for label, seconds, peak, count in rows:
        print(f"{label:<28}{seconds:>10.2f}{peak / 1024:>16.0f}{count:>12}")
    (_, t_csr, m_csr, n_csr), (_, t_dict, m_dict, n_dict) = rows
    assert n_csr == n_dict, "the two builds disagree on the synapse count"
    print(f"dict / csr: time x{t_dict / t_csr:.1f}, peak memory x{m_dict / max(m_csr, 1):.1f}")


if __name__ == "__main__":
    main()
