"""Word and hexadecimal writers shared by the image builders, and small value helpers.

Arrays become unsigned words here; the bytes and text are produced by the C++ core
(vexakit._core.common_io).
"""

from __future__ import annotations

import numbers
import operator
import os
import tempfile
from pathlib import Path

import numpy as np

from vexakit._core import common_io as _io
from vexakit.tooling import integer_arg, path_arg, replace_kit_tree

__all__ = ["Fake", "array_to_hex", "save_hex_file", "div_round_up", "get_hex_data",
           "quantize", "reverse_by_group", "pulse_feeder"]

_U64_LIMIT = float(2**64)


def _words(arr) -> np.ndarray:
    """`arr` (a number, a sequence or an array of any shape) as a flat array of unsigned
    64-bit words in row-major order. Reals are cut toward zero; negative values, NaN and
    values that no word holds are refused."""
    a = np.asarray(arr)
    kind = a.dtype.kind
    if kind == "O":
        try:
            a = np.array([operator.index(v) for v in a.ravel()], dtype=object)
        except TypeError:
            raise TypeError("words must be integers or reals") from None
        if a.size and (min(a) < 0 or max(a) >= 2**64):
            raise ValueError("words must lie in 0 .. 2**64 - 1")
        return np.array(a, dtype=np.uint64)
    if kind in "biu":
        if kind == "i" and a.size and a.min() < 0:
            raise ValueError(f"words must not be negative, got {a.min()}")
        return np.ascontiguousarray(a.ravel(), dtype=np.uint64)
    if kind == "f":
        flat = a.ravel().astype(np.float64)
        if not np.isfinite(flat).all() or (flat.size and (flat.min() <= -1.0
                                                         or flat.max() >= _U64_LIMIT)):
            raise ValueError("real words must be finite and lie in 0 .. 2**64 - 1")
        return np.ascontiguousarray(np.trunc(flat), dtype=np.uint64)
    raise TypeError(f"words must be integers or reals, not {a.dtype}")


class Fake:
    """File writer of the image builders."""

    @staticmethod
    def fwrite(file_path, arr, dtype):
        """Append `arr` to `file_path` as little-endian words of `dtype` ("<u1", "<u2",
        "<u4" or "<u8"), creating the file and its directories when missing. A call that
        fails leaves the file as it was.

        The file is not written in place: each call writes its earlier bytes and the new
        words to a new file that then takes its name, so that another name of the same
        file (a hard link, as a build staged beside a live directory holds) keeps what it
        held. Each call so writes the whole file: many words to one file go in one call."""
        if not isinstance(dtype, str):
            raise TypeError(f"dtype must be a text such as '<u4', not {type(dtype).__name__}")
        path = path_arg(file_path, "file_path")
        words = _word_bytes(_words(arr), dtype)
        try:
            with open(path, "rb") as existing:
                earlier = existing.read()
        except FileNotFoundError:
            earlier = b""
        _io.write_file_atomically(path, earlier + words)


def _word_bytes(words: np.ndarray, dtype: str) -> bytes:
    """`words` as the little-endian bytes of `dtype`, each word checked against its width
    by the core's writer (into a scratch file of its own, before the target is read)."""
    with tempfile.TemporaryDirectory(prefix="vexakit-words-") as scratch:
        path = os.path.join(scratch, "words")
        _io.append_words(path, words, dtype)
        with open(path, "rb") as written:
            return written.read()


def array_to_hex(arr) -> list:
    """The words of `arr` (row-major) as hexadecimal texts, lower case, zero-padded to
    two digits per byte of the array's element type."""
    a = np.asarray(arr)
    if a.dtype.kind not in "biu":
        raise TypeError(f"array_to_hex needs integer words, not {a.dtype}")
    return _io.array_to_hex(_words(a), 2 * a.dtype.itemsize)


def save_hex_file(file_path, hex_data, each_row_num=16):
    """Write the hexadecimal texts `hex_data` to `file_path`, `each_row_num` a line with
    no separator, each line ended by a line feed. The file is replaced whole."""
    items = list(hex_data)
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"hex items must be texts, not {type(item).__name__}")
    _io.save_hex_file(path_arg(file_path, "file_path"), items,
                      integer_arg(each_row_num, "each_row_num"))


_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1


def div_round_up(a, b):
    """The smallest whole n with n * b >= a (for b > 0): a / b rounded toward plus
    infinity, exact for integers of any width."""
    a, b = operator.index(a), operator.index(b)
    if _I64_MIN <= a <= _I64_MAX and _I64_MIN <= b <= _I64_MAX and not (
            a == _I64_MIN and b == -1):
        return _io.div_round_up(a, b)
    return -(-a // b)  # beyond 64 bits Python's integers give the exact quotient


def get_hex_data(t):
    """The 8 hexadecimal digits of a 32-bit word from its text such as '0x1f'."""
    if not isinstance(t, str):
        raise TypeError(f"get_hex_data needs a hexadecimal text, not {type(t).__name__}")
    return _io.get_hex_data(t)


def quantize(value, zero_point=0, _type=8):
    """`value` as a signed integer of `_type` bits (8 or 16): rounded to nearest, ties
    to even, shifted by `zero_point` and saturated."""
    if not isinstance(value, numbers.Real):
        raise TypeError(f"quantize needs a real number, not {type(value).__name__}")
    return _io.quantize(float(value), integer_arg(zero_point, "zero_point"),
                        integer_arg(_type, "_type"))


def reverse_by_group(value, groupSize):
    """Values laid out one column per group of `groupSize` consecutive values, each group
    reversed down its column (the group's first value in the last row); a short last
    group is completed with zeros. Returns a (groupSize, groups) array of float64."""
    flat = np.ascontiguousarray(np.asarray(value, dtype=np.float64).ravel())
    return _io.reverse_by_group(flat, integer_arg(groupSize, "groupSize"))


class pulse_feeder:  # noqa: N801
    """Input spike files of the zk1 and 28nm runs.

    `spike_data_to_bin(inpS, first_step, download_dir, filetype="bin", max_bin_size=4096)`
    writes the spikes of `inpS` (rows: consecutive steps from `first_step` on; columns:
    global neuron numbers; a nonzero entry is a spike) under `download_dir`/spike_in as
    one stream of 32-bit words: for every step that has spikes, in step order, the step
    number, the number of spikes and the neuron numbers in ascending order. The stream is
    cut into files of at most `max_bin_size` words, "spike_in_<k>.bin" (little-endian
    words) or, with `filetype` "hex", "spike_in_<k>.hex" (one word a line as 8 lower-case
    hexadecimal digits); k counts from 0, and reading the files in that order gives the
    stream back. A run without any spike gets an empty spike_in directory. The matrix is
    checked by `spike_matrix` (finite numbers; a negative entry is a spike too). A zk1 run
    reads a record's step as BrainPy's run counts its steps (from 0): `zk1_launch` writes
    row r as step r + 1, as the zk2 spike writer does, and the chip joins those spikes to
    the ones of its update r + 2 (the dump of step r + 2, BrainPy's monitor row r + 1).
    """

    DIRECTORY = "spike_in"

    @staticmethod
    def spike_data_to_bin(inpS, first_step, download_dir, filetype="bin", max_bin_size=4096):
        """Write the input spike files (see the class); returns their paths in order. The
        earlier spike_in tree is replaced whole once the new one is written; TypeError or
        ValueError for a malformed spike matrix or setting, before anything is written."""
        words = _spike_stream(inpS, first_step)
        if filetype not in ("bin", "hex"):
            raise ValueError(f"filetype must be 'bin' or 'hex', not {filetype!r}")
        size = operator.index(max_bin_size)
        if size < 1:
            raise ValueError(f"max_bin_size must be 1 or more, not {size}")
        root = Path(path_arg(download_dir, "download_dir"))
        if not root.is_dir():
            raise FileNotFoundError(f"no download directory {str(root)!r}")
        final = root / pulse_feeder.DIRECTORY
        files = {}
        for k, start in enumerate(range(0, words.size, size)):
            chunk = words[start:start + size]
            if filetype == "bin":
                data = chunk.astype("<u4").tobytes()
            else:
                data = "".join(f"{int(w):08x}\n" for w in chunk).encode("ascii")
            files[f"spike_in_{k}.{filetype}"] = data
        # Written beside the earlier tree and exchanged with it whole, holding the download
        # directory's lock: a run reads the one tree or the other, never a part.
        replace_kit_tree(root, pulse_feeder.DIRECTORY, files, "spike writer")
        names = list(files)
        return [str(final / n) for n in names]


def spike_matrix(inpS) -> np.ndarray:
    """`inpS` as the input spike matrix of a run: a two-dimensional [step x neuron] array
    of finite numbers, any nonzero entry (a negative one too) a spike. TypeError for what
    holds no numbers, ValueError for another shape or a NaN or infinity, named with its
    place; the caller has written and removed nothing yet."""
    matrix = None if inpS is None else np.asarray(inpS)
    if matrix is None or matrix.dtype.kind not in "biuf":
        kind = "None" if matrix is None else str(matrix.dtype)
        raise TypeError(f"inpS must be a [step x neuron] matrix of numbers, not {kind}")
    if matrix.ndim != 2:
        raise ValueError(f"inpS must be a two-dimensional [step x neuron] matrix, not of "
                         f"shape {matrix.shape}")
    if matrix.dtype.kind == "f" and not np.isfinite(matrix).all():
        step, neuron = np.argwhere(~np.isfinite(matrix))[0]
        raise ValueError(f"inpS holds {matrix[step, neuron]} at row {step}, column {neuron}: "
                         "an input spike matrix holds finite numbers (nonzero: a spike)")
    return matrix


class SpikeWidthError(ValueError, AssertionError):
    """An input spike matrix with more columns than tile 0 holds neurons: a ValueError,
    and an AssertionError as well, which the zk2 run wrapper raised for one."""


def refuse_wide_input(matrix: np.ndarray, tile_neurons: int, held: str) -> None:
    """SpikeWidthError, in one line giving the matrix's shape and both widths, where the [step x neuron] input
    spike `matrix` has more columns than the `tile_neurons` neurons tile 0 holds (`held`:
    in which number format, from config.json's codes)."""
    if matrix.shape[1] > tile_neurons:
        raise SpikeWidthError(
            f"inpS shape error, the shape is {matrix.shape}: {matrix.shape[1]} columns, more "
            f"than the {tile_neurons} neurons tile 0 holds {held}: column c of an input spike "
            "matrix is neuron c of tile 0")


def _spike_stream(inpS, first_step) -> np.ndarray:
    """The word stream of `inpS` (see `pulse_feeder`) as uint32; the refusals of
    `spike_matrix`, and ValueError for steps or neurons past 32-bit words."""
    try:
        first = operator.index(first_step)
    except TypeError:
        raise TypeError(f"first_step must be an integer, not {first_step!r}") from None
    a = spike_matrix(inpS)
    if first < 0 or first + a.shape[0] > 2**32 or a.shape[1] > 2**32:
        raise ValueError(f"steps {first} .. {first + a.shape[0] - 1} or {a.shape[1]} neurons "
                         f"do not fit 32-bit words")
    steps, neurons = np.nonzero(a)
    if steps.size == 0:
        return np.zeros(0, dtype=np.uint32)
    active, counts = np.unique(steps, return_counts=True)
    out = np.empty(2 * active.size + steps.size, dtype=np.uint32)
    # Each step's record starts after the records before it: 2 header words per step.
    starts = 2 * np.arange(active.size) + np.concatenate(([0], np.cumsum(counts)[:-1]))
    out[starts] = active + first
    out[starts + 1] = counts
    body = np.ones(out.size, dtype=bool)
    body[starts] = body[starts + 1] = False
    out[body] = neurons  # np.nonzero gives row-major order: ascending within each step
    return out
