"""What the dense and pooling operand stores share: cutting a matrix into square blocks
(a memory line's words a side), the per-NPU image paths, and the checks made before an image writer touches a file."""

from __future__ import annotations

import numbers
import operator
import os

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import zk2_operand_image as _image
from vexakit.tooling import path_arg

BLOCK = _sheet.zk2.memory_line_words  # side of an operand block: a memory line a block row
NPUS = _sheet.zk2.tile_npus  # NPUs of a tile: NPU n is NPU n % NPUS of tile n // NPUS


def flatten_blocks(matrix, transposed, row_first, flip) -> np.ndarray:
    """The matrix's whole BLOCK x BLOCK blocks one after another (block rows outer when
    `row_first`), each block row by row, its columns reversed when `flip`. Rows and
    columns past the last whole block are left out. Keeps the matrix's element type."""
    m = np.asarray(matrix)
    if m.ndim != 2:
        raise ValueError(f"an operand must be a two-dimensional matrix, not of shape {m.shape}")
    if transposed:
        m = m.T
    rows, cols = m.shape[0] // BLOCK, m.shape[1] // BLOCK
    # (block row, row in block, block column, column in block)
    blocks = m[:rows * BLOCK, :cols * BLOCK].reshape(rows, BLOCK, cols, BLOCK)
    order = (0, 2, 1, 3) if row_first else (2, 0, 1, 3)
    blocks = blocks.transpose(order)
    if flip:
        blocks = blocks[..., ::-1]
    return blocks.reshape(-1).copy()


def tile_count(config) -> int:
    nTile = operator.index(config["nTile"])
    if nTile < 0:
        raise ValueError(f"nTile must be 0 or more, not {nTile}")
    return nTile


def path_list(download_dir, nTile_of, index_name, weight_name, extension, announce=None):
    """Creates download_dir/<index_name>, then download_dir/<weight_name>, and gives the
    index and weight file path of every NPU in NPU order. `nTile_of()` is read after the
    index directory exists; `announce(nTile)` runs before the paths are formed."""
    download_dir = path_arg(download_dir, "download_dir")
    index_dir = os.path.join(download_dir, index_name)
    # By path: a build gives its stage here, a directory of its own made fresh (see
    # tooling.staged_directory) that no other user can swap a link into; called on its
    # own, it writes where its caller points, as any writer of a path does.
    os.makedirs(index_dir, exist_ok=True)
    nTile = nTile_of()
    if announce is not None:
        announce(nTile)
    names = [f"tile{n // NPUS}_npu{n % NPUS}.{extension}" for n in range(NPUS * nTile)]
    index_path_list = [os.path.join(index_dir, name) for name in names]
    weight_dir = os.path.join(download_dir, weight_name)
    os.makedirs(weight_dir, exist_ok=True)
    weight_path_list = [os.path.join(weight_dir, name) for name in names]
    return [index_path_list, weight_path_list]


def _header_int(value, what) -> int:
    try:
        return operator.index(value)
    except TypeError:
        if isinstance(value, numbers.Real) and float(value).is_integer():
            return int(value)
        raise TypeError(f"{what} must be an integer, not {value!r}") from None


def image_writer(config):
    """The writer of a call, holding its header: block_dim (exactly four values) and iMode,
    each a signed 32-bit word (OverflowError beyond)."""
    nBlock_in_npu, blockSize_m, blockSize_k, blockSize_n = config["block_dim"]
    dims = [_header_int(v, "block_dim") for v in (nBlock_in_npu, blockSize_m, blockSize_k,
                                                  blockSize_n)]
    return _image.OperandImageWriter(dims, _header_int(config["iMode"], "iMode"))


def checked_operand(operands, name, n) -> np.ndarray:
    """Entry n of an operand list as a numeric matrix whose sides are multiples of BLOCK and
    whose values fit single precision."""
    m = np.asarray(operands[n])
    if m.ndim != 2 or m.shape[0] % BLOCK or m.shape[1] % BLOCK:
        raise ValueError(f"{name}[{n}] of NPU {n} has shape {m.shape}: an operand needs two "
                         f"sides that are multiples of {BLOCK}")
    if m.dtype.kind not in "biuf":
        raise TypeError(f"{name}[{n}] of NPU {n} holds {m.dtype} values, not numbers")
    with np.errstate(over="ignore", invalid="ignore"):
        single = m.astype(np.float32)
    if m.dtype.kind == "f":
        bad = np.isinf(single) & np.isfinite(m)
        if bad.any():
            value = m[tuple(np.argwhere(bad)[0])]
            raise OverflowError(f"{name}[{n}] of NPU {n} holds {value!r}, too large for "
                                f"single precision")
    return m


def as_words(values) -> np.ndarray:
    """Flattened operand values as single-precision words (already checked to fit)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return np.ascontiguousarray(values, dtype=np.float32)


def too_large():
    return ValueError(_image.TOO_LARGE)


NPU_IMAGE_WORDS = _image.NPU_IMAGE_WORDS
NPU_IMAGE_BYTES = _image.NPU_IMAGE_BYTES
WEIGHT_REGION_BYTES = _image.WEIGHT_REGION_BYTES
HEADER_WORDS = _image.HEADER_WORDS
pad_dense = _image.pad_dense
pad_pooling = _image.pad_pooling
