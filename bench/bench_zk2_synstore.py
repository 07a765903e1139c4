"""zk2 synapse images: the transform and the mode-0 store against writing their bytes.

Measured in one run, each step in a forked child so that peaks do not mix:
  - transform: a 10-million-synapse excitatory/inhibitory network (8000 + 2000 neurons,
    connection probability 0.1) packed into SRAM rows (fp32, Split 1, Base 1), beside
    one buffered write per NPU of the same rows as memory lines;
  - store: a 2-tile network whose every NPU holds 38000 rows (93 % of the 40960 lines of
    its weight space), built and written as binary images (`zk2_synstore_mode0` and
    `write_to_bin`), beside one buffered write of the same bytes per file.
Prints time and peak resident memory (rise over the child's start) and their ratios.
"""

import ctypes
import gc
import os
import tempfile
import time
from pathlib import Path

import numpy as np

from vexakit.BrainpyLib.connection_matrix import ConnectionMatrix, FLOAT32
from vexakit.Mapping.synfold import Transform_Weight_Index
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0

NE, NI, PROB = 8000, 2000, 0.1
ROWS_PER_NPU = 38000
FILL_TILES = 2


def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def measure(work):
    """Run `work` in a child; returns (seconds, peak rise in KiB, work's number)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)  # freed memory back, so reuse shows as growth
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the peak counter at the current size
        base = kib("VmRSS")
        start = time.perf_counter()
        result = work()
        seconds = time.perf_counter() - start
        os.write(write, f"{seconds} {kib('VmHWM') - base} {result}".encode())
        os._exit(0)
    os.close(write)
    out = os.read(read, 256).decode()
    os.waitpid(pid, 0)
    seconds, peak, result = out.split()
    return float(seconds), int(peak), int(result)


def random_matrix(neuron_num, sources, destinations, seed):
    rng = np.random.default_rng(seed)
    weights = rng.normal(0.5, 0.2, len(sources)).astype(np.float32)
    return ConnectionMatrix.from_writes(
        neuron_num, sources.astype(np.uint32), destinations.astype(np.uint32),
        weights.view(np.uint32), np.zeros(0, np.uint8), FLOAT32)


def ten_million():
    n = NE + NI
    rng = np.random.default_rng(1)
    sources, destinations = [], []
    for first in range(0, n, 1000):  # each pair connected with probability PROB
        rows, cols = np.nonzero(rng.random((min(1000, n - first), n)) < PROB)
        sources.append(rows + first)
        destinations.append(cols)
    return random_matrix(n, np.concatenate(sources), np.concatenate(destinations), 2)


def config(tiles):
    return {"Base": 1, "Split": 1, "Dtype": "fp32", "nRow": 1, "nCol": tiles, "nTile": tiles,
            "Tile_NpuNum": 4, "Npu_NeuronNum": 4096, "group_to_disable": 0, "only_ncu": False,
            "offset": 0}


def filled_network():
    """Every NPU of the grid receives ROWS_PER_NPU distinct (source, destination) pairs."""
    n = FILL_TILES * 16384
    rng = np.random.default_rng(3)
    pairs = []
    for npu in range(FILL_TILES * 4):
        keys = rng.choice(n * 4096, ROWS_PER_NPU, replace=False)
        pairs.append((keys // 4096, npu * 4096 + keys % 4096))
    sources = np.concatenate([p[0] for p in pairs])
    destinations = np.concatenate([p[1] for p in pairs])
    return n, random_matrix(n, sources, destinations, 4)


def write_whole(files):
    for path, data in files:
        with open(path, "wb") as f:
            f.write(data)


def main():
    matrix = ten_million()
    print(f"transform: {matrix.neuron_num} neurons, {len(matrix)} synapses")
    transform = Transform_Weight_Index(NE, NI, config(1))

    def run_transform():
        rows, _ = transform(matrix)
        return sum(len(r) for r in rows)

    with tempfile.TemporaryDirectory() as tmp:
        def write_rows():
            rows, _ = transform(matrix)
            lines = [np.ascontiguousarray(r[:, ::-1]).tobytes() for r in rows]
            start = time.perf_counter()
            write_whole((Path(tmp) / f"rows{n}.bin", data) for n, data in enumerate(lines))
            return int((time.perf_counter() - start) * 1e6)

        t_pack, m_pack, n_rows = measure(run_transform)
        _, _, write_us = measure(write_rows)
    print(f"{'step':<40}{'time [s]':>10}{'peak RSS [MiB]':>16}")
    print(f"{'transform (' + str(n_rows) + ' rows)':<40}{t_pack:>10.2f}{m_pack / 1024:>16.0f}")
    print(f"{'one buffered write of the rows':<40}{write_us / 1e6:>10.2f}")
    print(f"transform / write: x{t_pack / (write_us / 1e6):.1f}")

    neuron_num, filled = filled_network()
    with tempfile.TemporaryDirectory() as tmp:
        def build_and_write():
            s = zk2_synstore_mode0(filled, neuron_num, [neuron_num // 2, neuron_num // 2],
                                   {"V": np.zeros(neuron_num)}, config(FILL_TILES))
            s.write_to_bin(Path(tmp) / "images", True)
            return sum(1 for _ in (Path(tmp) / "images").rglob("*.bin"))

        t_store, m_store, n_files = measure(build_and_write)
        files = [(Path(tmp) / "copy" / p.name, p.read_bytes())
                 for p in sorted((Path(tmp) / "images").rglob("*.bin"))]
        (Path(tmp) / "copy").mkdir()
        size = sum(len(d) for _, d in files)

        def plain_write():
            start = time.perf_counter()
            write_whole(files)
            return int((time.perf_counter() - start) * 1e6)

        _, _, plain_us = measure(plain_write)
    print(f"store: {FILL_TILES * 4} NPUs x {ROWS_PER_NPU} rows "
          f"({ROWS_PER_NPU / 40960:.0%} of the weight space), {n_files} files, "
          f"{size / 2**20:.0f} MiB")
    print(f"{'build and write_to_bin':<40}{t_store:>10.2f}{m_store / 1024:>16.0f}")
    print(f"{'one buffered write per file':<40}{plain_us / 1e6:>10.2f}")
    print(f"store / write: x{t_store / (plain_us / 1e6):.1f}")


if __name__ == "__main__":
    main()
