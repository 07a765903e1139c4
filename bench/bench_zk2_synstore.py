"""zk2 synapse images: the transform and the mode-0 store against writing their bytes.

Measured in one run, each step in a fresh child so that peaks do not mix:
  - transform: a 10-million-synapse excitatory/inhibitory network (8000 + 2000 neurons,
    connection probability 0.1) packed into SRAM rows (fp32, Split 1, Base 1), beside
    one buffered write per NPU of the same rows as memory lines;
  - store: a 2-tile network whose every NPU holds 38000 rows (93 % of the 40960 lines of
    its weight space), built and written as binary images (`zk2_synstore_mode0` and
    `write_to_bin`), beside one buffered write of the same bytes per file.
Prints time and peak resident memory (rise over the child's start) and the ratios of
the times.
"""

import tempfile
from pathlib import Path

import numpy as np

from benchkit import in_child, table, tree_files, write_floor
from vexakit.BrainpyLib.connection_matrix import ConnectionMatrix, FLOAT32
from vexakit.Mapping.synfold import Transform_Weight_Index
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0

NE, NI, PROB = 8000, 2000, 0.1
ROWS_PER_NPU = 38000
FILL_TILES = 2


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


def filled_network(tiles=FILL_TILES, rows_per_npu=ROWS_PER_NPU, seed=3):
    """Every NPU of a grid of `tiles` tiles receives rows_per_npu distinct (source,
    destination) pairs; returns the neuron count and the matrix."""
    n = tiles * 16384
    rng = np.random.default_rng(seed)
    pairs = []
    for npu in range(tiles * 4):
        keys = rng.choice(n * 4096, rows_per_npu, replace=False)
        pairs.append((keys // 4096, npu * 4096 + keys % 4096))
    sources = np.concatenate([p[0] for p in pairs])
    destinations = np.concatenate([p[1] for p in pairs])
    return n, random_matrix(n, sources, destinations, seed + 1)


def transform_inputs():
    return Transform_Weight_Index(NE, NI, config(1)), ten_million()


def run_transform(transform, matrix):
    rows, _ = transform(matrix)
    return sum(len(r) for r in rows)


def store_inputs(out_dir):
    neuron_num, matrix = filled_network()
    return matrix, neuron_num, out_dir


def build_and_write(matrix, neuron_num, out_dir):
    s = zk2_synstore_mode0(matrix, neuron_num, [neuron_num // 2, neuron_num // 2],
                           {"V": np.zeros(neuron_num)}, config(FILL_TILES))
    s.write_to_bin(out_dir, True)
    return sum(1 for _ in Path(out_dir).rglob("*.bin"))


def main():
    transform, matrix = transform_inputs()
    print(f"transform: {matrix.neuron_num} neurons, {len(matrix)} synapses")
    packed = in_child(run_transform, setup=transform_inputs)
    rows, _ = transform(matrix)
    lines = [(f"rows{n}.bin", np.ascontiguousarray(r[:, ::-1]).tobytes())
             for n, r in enumerate(rows)]
    del transform, matrix, rows
    with tempfile.TemporaryDirectory() as tmp:
        t_rows = write_floor(lines, tmp)
    del lines
    table([("step", ""), ("time [s]", ".2f"), ("peak RSS [MiB]", ".0f")],
          [(f"transform ({packed.result} rows)", packed.seconds, packed.peak_mib),
           ("one buffered write of the rows", t_rows, None)])
    print(f"transform / write: x{packed.seconds / t_rows:.1f}")

    with tempfile.TemporaryDirectory() as tmp:
        images = Path(tmp) / "images"
        store = in_child(build_and_write, images, setup=store_inputs)
        files = [f for f in tree_files(images) if f[0].suffix == ".bin"]
        size = sum(len(d) for _, d in files)
        t_plain = write_floor(files, Path(tmp) / "copy")
    print(f"store: {FILL_TILES * 4} NPUs x {ROWS_PER_NPU} rows "
          f"({ROWS_PER_NPU / 40960:.0%} of the weight space), {store.result} files, "
          f"{size / 2**20:.0f} MiB")
    table([("step", ""), ("time [s]", ".2f"), ("peak RSS [MiB]", ".0f")],
          [("build and write_to_bin", store.seconds, store.peak_mib),
           ("one buffered write per file", t_plain, None)])
    print(f"store / write: x{store.seconds / t_plain:.1f}")


if __name__ == "__main__":
    main()
