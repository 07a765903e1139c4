"""Word and hexadecimal writers shared by the image builders, and small value helpers.

Arrays become unsigned words here; the bytes and text are produced by the C++ core
(vexakit._core.common_io).
"""

from __future__ import annotations

import numbers
import operator
import os

import numpy as np

from vexakit._core import common_io as _io

__all__ = ["Fake", "array_to_hex", "save_hex_file", "div_round_up", "get_hex_data",
           "quantize", "reverse_by_group"]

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
        fails leaves the file as it was."""
        if not isinstance(dtype, str):
            raise TypeError(f"dtype must be a text such as '<u4', not {type(dtype).__name__}")
        _io.append_words(os.fspath(file_path), _words(arr), dtype)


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
    _io.save_hex_file(os.fspath(file_path), items, operator.index(each_row_num))


def div_round_up(a, b):
    """The smallest whole n with n * b >= a (for b > 0)."""
    return _io.div_round_up(operator.index(a), operator.index(b))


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
    return _io.quantize(float(value), operator.index(zero_point), operator.index(_type))


def reverse_by_group(value, groupSize):
    """Values laid out one column per group of `groupSize` consecutive values, each group
    reversed down its column (the group's first value in the last row); a short last
    group is completed with zeros. Returns a (groupSize, groups) array of float64."""
    flat = np.ascontiguousarray(np.asarray(value, dtype=np.float64).ravel())
    return _io.reverse_by_group(flat, operator.index(groupSize))
