"""Routing of a 10-million-synapse connection matrix over meshes of 16, 64 and 108 chips.

The synapses are random (each source reaches neurons anywhere in the network), so
every router group reaches every chip that holds neurons: the widest trees there are. Each row is
measured in a fresh child so that peaks do not mix:
  - floor:   one plain pass over the same CSR arrays (NumPy sum of indptr and indices);
  - flows:   connection_into_npu_flow (destination chips of every router group, the log);
  - routing: gen_routing (flows, then one route tree per group, and route_path);
  - images:  gen_routing, then write_to_bin of every tile's zk2 route table.
Prints time and the rise of the peak resident size, and each time over the floor.
"""

import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))

from benchkit import in_child, table  # noqa: E402
from vexakit.BrainpyLib.connection_matrix import ConnectionMapping, ConnectionMatrix  # noqa: E402
from vexakit.Mapping.Router import zk2_Router  # noqa: E402

SYNAPSES = 10_000_000


def matrix(neuron_num, seed=7):
    """neuron_num (a power of two) sources with the same number of random destinations
    each, listed in a shuffled order, as the extraction's CSR holder."""
    rng = np.random.default_rng(seed)
    per_source = -(-SYNAPSES // neuron_num)  # at least SYNAPSES in all
    indptr = (np.arange(neuron_num + 1, dtype=np.uint64) * per_source).astype(np.uint32)
    # Row s holds (a + k * b) mod neuron_num for k < per_source: distinct, since b is odd
    # and neuron_num a power of two.
    a = rng.integers(0, neuron_num, size=(neuron_num, 1), dtype=np.int64)
    b = 2 * rng.integers(0, neuron_num // 2, size=(neuron_num, 1), dtype=np.int64) + 1
    rows = (a + np.arange(per_source, dtype=np.int64) * b) % neuron_num
    rows.sort(axis=1)
    indices = rows.astype(np.uint32).ravel()
    values = np.zeros(len(indices), np.uint32)
    sources = rng.permutation(neuron_num).astype(np.uint32)
    csr = ConnectionMatrix(neuron_num, indptr, indices, values, np.zeros(0, np.uint8), 0,
                           sources)
    return ConnectionMapping(csr)


def prepared(config, neuron_num):
    """The measuring child's inputs: the matrix is made there, not sent."""
    cm = matrix(neuron_num)
    assert len(cm.csr) >= SYNAPSES
    return cm, config, neuron_num


def floor(cm, config, neuron_num):
    csr = cm.csr
    int(csr.indptr.sum(dtype=np.uint64)) + int(csr.indices.sum(dtype=np.uint64))


def flows(cm, config, neuron_num):
    zk2_Router(config, neuron_num).connection_into_npu_flow(cm)


def routing(cm, config, neuron_num):
    zk2_Router(config, neuron_num).gen_routing(cm)


def images(cm, config, neuron_num):
    router = zk2_Router(config, neuron_num)
    router.gen_routing(cm)
    with tempfile.TemporaryDirectory() as tmp:
        router.write_to_bin(tmp)


def cases():
    """(mesh label, configuration, neuron count): 16 and 64 chips filled with 1024 neurons
    each in 16 router groups of 64, and the default zk2 mesh of 18 x 6 tiles (16 groups of
    1024 neurons a tile) two thirds filled."""
    for side in (4, 8):
        yield (f"{side}x{side}", {"nCol": side, "nRow": side, "Tile_NpuNum": 4,
                                  "Npu_NeuronNum": 256, "Router_GroupNum": 64,
                                  "Is_Y_First": True}, side * side * 1024)
    yield ("18x6", {"nCol": 18, "nRow": 6, "Tile_NpuNum": 4, "Npu_NeuronNum": 4096,
                    "Router_GroupNum": 1024, "Is_Y_First": True}, 2**20)


def main():
    rows = []
    for label, config, neuron_num in cases():
        groups = zk2_Router(config, neuron_num).npu_num
        measured = [(work.__name__, in_child(work, config, neuron_num, setup=prepared))
                    for work in (floor, flows, routing, images)]
        t_floor = measured[0][1].seconds
        rows += [(label, groups, name, m.seconds, m.seconds / t_floor, m.peak_mib)
                 for name, m in measured]
    table([("mesh", ""), ("groups", "d"), ("step", "<"), ("time [s]", ".3f"), ("x floor", ".1f"),
           ("peak RSS [MiB]", ".1f")], rows)


if __name__ == "__main__":
    main()
