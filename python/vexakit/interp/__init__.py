"""The kit's interpreters of its chips: a built image directory stepped as the chip steps
it, from the files alone.

- `vexakit.interp.zk2`: zk2 point-neuron runs in mode 0, fp32 pages at Base 1, Split 1
  or 2 (`Zk2Chip`);
- `vexakit.interp.zk1`: zk1 fp32 runs, every NPU of every tile that its chip's NPU
  enable mask enables, over the routes of the zk1 route tables (`Zk1Chip`), its statement
  words read in `zk1_words`, its NPU in `zk1_npu`, the build's files in `zk1_files`;
- `vexakit.interp.fpga`: zk1's FPGA target (`FpgaChip`).

Each is written from the chip's statement words and memory layouts, not from the kit's
emitters: a change of an emitter shows as a run that parts from BrainPy's, never as an
interpreter that moves with it. Anything an interpreter cannot read raises (ValueError or
NotImplementedError naming the file and the word, and where in the file it lies), so a
run never passes on a word it skipped.
The stand-in chip tool (`vexakit.standin`) writes its dumps from these runs, and the
kit's tests compare them with BrainPy's.

Arrays are NumPy float32, one value per neuron: each statement runs once over all the
neurons of a step (or all the synapse events of a round), never neuron by neuron. The zk1
engine hands its weight and membrane loops, read into register operations, to the core
(`vexakit._core.zk1_engine`), which runs them over the same rows with the same float32
roundings.
"""

from __future__ import annotations

import os

import numpy as np

from vexakit._run_description import open_regular, read_run_description

__all__ = ["occurrence", "read_exact", "rounds", "run_description", "spans", "stable_order"]


def run_description(directory, config: dict | None, unheld=None, chip: str = "") -> dict:
    """`config`, or the run description config.json of `directory` where it is None;
    NotImplementedError when `unheld(config)` says why the interpreter of `chip` does not
    run the build it describes."""
    if config is None:
        config = read_run_description(os.fspath(directory))[1]
    why = unheld(config) if unheld is not None else None
    if why is not None:
        raise NotImplementedError(f"the {chip} interpreter does not run {why}")
    return config


def read_exact(path, dtype, count: int | None = None, copy: bool = True) -> np.ndarray:
    """The words of the regular file `path` as `dtype`: exactly `count` of them where
    given, else the whole file, which must hold whole words (a read-only view of the bytes
    read with `copy` false). ValueError naming the file for any other size."""
    dtype = np.dtype(dtype)
    path = os.fspath(path)
    with open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        want = size if count is None else count * dtype.itemsize
        if size != want or size % dtype.itemsize:
            expected = (f"{want} bytes" if count is not None
                        else f"whole {dtype.itemsize}-byte words")
            raise ValueError(f"{path}: expected {expected}, found {size} bytes")
        data = f.read(want)
    if len(data) != want:
        raise ValueError(f"{path}: expected {want} bytes, read {len(data)}")
    words = np.frombuffer(data, dtype=dtype)
    return words.copy() if copy else words


def stable_order(keys: np.ndarray) -> np.ndarray:
    """np.argsort(keys, kind="stable") of non-negative integer keys, sorted 16 bits at a
    time, low bits first: NumPy sorts 16-bit keys by radix, in one pass over them, where
    wider ones take a comparison sort."""
    keys = np.asarray(keys)
    if not keys.size or int(keys.max()) < 1 << 16:
        return np.argsort(keys.astype(np.uint16), kind="stable")
    order = np.argsort((keys & 0xFFFF).astype(np.uint16), kind="stable")
    return order[stable_order(keys[order] >> 16)]


def occurrence(keys: np.ndarray) -> np.ndarray:
    """For each element of `keys` (non-negative integers), how many equal elements come
    before it."""
    n = len(keys)
    by_key = stable_order(keys)
    ordered = keys[by_key]
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]])
    rank = np.empty(n, dtype=np.int64)
    rank[by_key] = np.arange(n) - np.repeat(starts, np.diff(np.r_[starts, n]))
    return rank


def rounds(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(order, bounds): the positions of `keys` (non-negative integers, at least one) in
    rounds that hold each key at most once, a key's positions in their order: round r
    is order[bounds[r]:bounds[r + 1]]."""
    rank = occurrence(keys)
    order = stable_order(rank)
    return order, np.searchsorted(rank[order], np.arange(int(rank.max()) + 2))


def spans(begin: np.ndarray, count: np.ndarray) -> np.ndarray:
    """The indices begin[k] .. begin[k] + count[k] - 1 of every k, in order."""
    count = np.asarray(count, dtype=np.int64)
    total = int(count.sum())
    return np.repeat(np.asarray(begin, dtype=np.int64) - np.cumsum(count) + count,
                     count) + np.arange(total)
