"""zk1 weight files of a 10-million-synapse network, in fp32 and in int8.

The network: 120 000 neurons (a first population of 100 000), 84 synapses per source.
Each group of 8 consecutive sources draws its destinations from its own pool of 256
neurons, so that an int8 tile's entries (one per group and destination) still fit the
22-bit address field of an index word; in fp32 the pools spread over 8 tiles.

For each format, measured side by side in one run, each in a forked child so that peaks
do not mix:
  - store: `zk1_synstore(...)` over the CSR view that netscan gives, then `write_to_bin`
           (every section of every tile computed, then each file replaced whole);
  - write: the same bytes, already in memory, written with one buffered write per file.
Prints the times, their ratio and the peak resident memory of each.
"""

import contextlib
import io
import os
import tempfile
import time
from pathlib import Path

import numpy as np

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


def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def in_child(work):
    """(seconds, peak RSS rise in KiB) of work() run in a forked child."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak counter starts again at the current size
        base = kib("VmRSS")
        t0 = time.perf_counter()
        work()
        seconds = time.perf_counter() - t0
        os.write(write, f"{seconds} {kib('VmHWM') - base}".encode())
        os._exit(0)
    os.close(write)
    seconds, peak = os.read(read, 128).decode().split()
    os.waitpid(pid, 0)
    os.close(read)
    return float(seconds), int(peak)


def build_and_write(matrix, cfg, npu, out_dir):
    config = {"cfg": cfg, "Npu_NeuronNum": npu, "Tile_NpuNum": 16, "group_to_disable": 0}
    store = zk1_synstore(matrix, NEURONS, [FIRST, NEURONS - FIRST],
                         {"V": np.full(NEURONS, -65.0)}, config)
    with contextlib.redirect_stdout(io.StringIO()):  # the "used_tile" line
        store.write_to_bin(out_dir)


def plain_write(contents, out_dir):
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, data in contents:
        with open(out_dir / name, "wb") as f:
            f.write(data)


def main():
    t0 = time.perf_counter()
    matrix = network()
    print(f"network: {NEURONS} neurons, {len(matrix.csr)} synapses "
          f"(made in {time.perf_counter() - t0:.1f} s)")
    print(f"{'format':<8}{'files':>6}{'MiB':>8}{'store [s]':>11}{'write [s]':>11}{'ratio':>8}"
          f"{'store peak [MiB]':>18}{'write peak [MiB]':>18}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, (cfg, npu) in FORMATS.items():
            store_dir = Path(tmp) / name
            build_and_write(matrix, cfg, npu, store_dir)  # warm: directories, page cache
            t_store, m_store = in_child(lambda: build_and_write(matrix, cfg, npu, store_dir))
            files = sorted((store_dir / "weight").iterdir())
            contents = [(p.name, p.read_bytes()) for p in files]
            size = sum(len(d) for _, d in contents)
            plain_dir = Path(tmp) / f"{name}_plain"
            plain_write(contents, plain_dir)
            t_plain, m_plain = in_child(lambda: plain_write(contents, plain_dir))
            del contents
            print(f"{name:<8}{len(files):>6}{size / 2**20:>8.0f}{t_store:>11.2f}{t_plain:>11.2f}"
                  f"{t_store / t_plain:>8.1f}{m_store / 1024:>18.0f}{m_plain / 1024:>18.0f}")


if __name__ == "__main__":
    main()
