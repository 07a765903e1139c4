"""zk1 weight files of a 10-million-synapse network, in fp32 and in int8.

The network: 120 000 neurons (a first population of 100 000), 84 synapses per source.
Each group of 8 consecutive sources draws its destinations from its own pool of 256
neurons, so that an int8 tile's entries (one per group and destination) still fit the
22-bit address field of an index word; in fp32 the pools spread over 8 tiles.

For each format, measured side by side in one run, the store in a fresh child so that
peaks do not mix:
  - store: `zk1_synstore(...)` over the CSR view that netscan gives, then `write_to_bin`
           (every section of every tile computed, then each file replaced whole);
  - write: the same bytes, already in memory, written with one buffered write per file.
Prints the times, their ratio and the peak resident memory of the store.
"""

import contextlib
import io
import tempfile
import time
from pathlib import Path

import numpy as np

from benchkit import in_child, table, tree_files, write_floor
from vexakit.BrainpyLib.connection_matrix import FLOAT32, ConnectionMapping, ConnectionMatrix
from vexakit.Mapping.zk1_synstore import zk1_synstore

NEURONS, FIRST, FANOUT, POOL = 120_000, 100_000, 84, 256
FORMATS = {"fp32": (0, 1024), "int8": (3, 8192)}


def network(seed=7):
    rng = np.random.default_rng(seed)
    groups = NEURONS // 8
    base = rng.integers(0, NEURONS - POOL, groups)
    start = rng.integers(0, POOL, NEURONS)
    stride = 2 * rng.integers(0, POOL // 2, NEURONS) + 1  # odd: FANOUT distinct places
    j = np.arange(FANOUT)
    dst = base[np.arange(NEURONS) // 8][:, None] + (start[:, None] + j * stride[:, None]) % POOL
    src = np.repeat(np.arange(NEURONS, dtype=np.uint32), FANOUT)
    weights = rng.integers(-8, 9, src.size).astype(np.float32).view(np.uint32)
    csr = ConnectionMatrix.from_writes(NEURONS, src, dst.ravel().astype(np.uint32), weights,
                                       np.zeros(0, np.uint8), FLOAT32)
    return ConnectionMapping(csr)


def build_and_write(matrix, cfg, npu, out_dir):
    config = {"cfg": cfg, "Npu_NeuronNum": npu, "Tile_NpuNum": 16, "group_to_disable": 0}
    store = zk1_synstore(matrix, NEURONS, [FIRST, NEURONS - FIRST],
                         {"V": np.full(NEURONS, -65.0)}, config)
    with contextlib.redirect_stdout(io.StringIO()):  # the "used_tile" line
        store.write_to_bin(out_dir)


def warm_store(cfg, npu, out_dir):
    """The measuring child's inputs, after one unmeasured store (directories, page cache)."""
    matrix = network()
    build_and_write(matrix, cfg, npu, out_dir)
    return matrix, cfg, npu, out_dir


def main():
    t0 = time.perf_counter()
    print(f"network: {NEURONS} neurons, {len(network().csr)} synapses "
          f"(made in {time.perf_counter() - t0:.1f} s)")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, (cfg, npu) in FORMATS.items():
            store_dir = Path(tmp) / name
            store = in_child(build_and_write, cfg, npu, store_dir, setup=warm_store)
            files = tree_files(store_dir / "weight")
            count, size = len(files), sum(len(d) for _, d in files)
            t_plain = write_floor(files, Path(tmp) / f"{name}_plain")
            del files
            rows.append((name, count, size / 2**20, store.seconds, t_plain,
                         store.seconds / t_plain, store.peak_mib))
    table([("format", ""), ("files", "d"), ("MiB", ".0f"), ("store [s]", ".2f"),
           ("write [s]", ".2f"), ("ratio", ".1f"), ("store peak [MiB]", ".0f")], rows)


if __name__ == "__main__":
    main()
