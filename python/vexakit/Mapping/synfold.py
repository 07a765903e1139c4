"""The zk2 synapse index transform: `Transform_Weight_Index`.

A call packs the connection matrix, per NPU of the tile grid, into SRAM rows of a memory
line's words (zk2.memory_line_words) and counts the rows of every source row group. The
packing runs in the C++ core over the matrix's CSR arrays; a nested mapping given by a
caller is turned into CSR arrays once per call. Rows come back as read-only (rows, line
words) uint32 NumPy views, counts as one
(NPUs, groups) int64 array.
"""

from __future__ import annotations

import operator

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import synfold as _synfold
from vexakit.BrainpyLib.connection_matrix import ZK2_WEIGHTS, read_connections
from vexakit.hw_settings import NCU_STATE

__all__ = ["Transform_Weight_Index", "FP32", "FP16", "INT8", "NCU_STATE"]

_KERNELS = {(1, 1): "transform_sp1_b1", (1, 2): "transform_sp1_b2", (2, 1): "transform_sp2_b1",
            (2, 2): "transform_sp2_b2", (4, 1): "transform_sp4_b1"}


def _number(w) -> float:
    if isinstance(w, (bool, np.bool_)) or not isinstance(w, (int, float, np.integer, np.floating)):
        raise TypeError(f"a weight must be a number, not {type(w).__name__}")
    return float(w)


def FP32(w) -> int:  # noqa: N802
    """The single-precision bit pattern of weight `w` (a number)."""
    return _synfold.encode_fp32(_number(w))


def FP16(w) -> int:  # noqa: N802
    """The half-precision bit pattern of weight `w`, 0 .. 65535."""
    return _synfold.encode_fp16(_number(w))


def INT8(w) -> int:  # noqa: N802
    """The byte (0 .. 255) of `w` quantised to a signed 8-bit value."""
    return _synfold.encode_int8(_number(w))


class Transform_Weight_Index:  # noqa: N801
    """Packs a connection matrix into per-NPU SRAM rows and per-group row counts."""

    def __init__(self, ex_num, ih_num, config):
        self.base = config["Base"]
        self.split = config["Split"]
        self.ex_num = ex_num
        self.ih_num = ih_num
        self._dtype = config["Dtype"]
        self.tile_num = config["nRow"] * config["nCol"]
        self.npu_num = self.tile_num * _sheet.zk2.tile_npus
        self.FP32, self.FP16, self.INT8 = FP32, FP16, INT8
        if self.base not in (1, 2) or self.split not in (1, 2, 4):
            raise AssertionError("base should be [1, 2] and split should be in [1, 2, 4].")
        if (self.split, self.base) not in _KERNELS:
            raise ValueError(f"Split {self.split} with Base {self.base} has no packing kernel "
                             f"(transform_sp{self.split}_b{self.base})")
        self.ncu_state = NCU_STATE
        self.trans_type = {"fp32": FP32, "fp16": FP16, "int8": INT8, "int16": FP16}
        self.nNeuron_per_Npu = self.ncu_state[self._dtype]["scale"] * self.base
        tile_npu_num = config["Tile_NpuNum"]
        self.nNeuron_per_tile = tile_npu_num * self.nNeuron_per_Npu
        # The numbers the core packs and counts by, which the stores count and write
        # the synapse images by as well.
        self.geometry = _synfold.TransformGeometry(
            operator.index(ex_num), operator.index(ih_num), operator.index(self.base),
            operator.index(self.split), self._dtype, operator.index(config["nRow"]),
            operator.index(config["nCol"]), operator.index(tile_npu_num))
        self.total_num = self.geometry.total_num
        self.weight_write_list = [[] for _ in range(self.npu_num)]
        self.index_suffix = [[] for _ in range(self.npu_num)]
        self._packed = None

    def __call__(self, connection_matrix):
        """Runs the kernel of this Split and Base; returns (weight_write_list, the row
        counts of index_suffix as a new 2-D int64 array: one row per NPU, one column per
        source row group). A new call replaces the results of an earlier one."""
        self.connection_matrix = connection_matrix
        name = f"transform_sp{self.split}_b{self.base}"
        print("Running kernel: ", name)
        print("dtype: " + str(self._dtype))
        getattr(self, name)()
        # A new array: editing what the caller got leaves the transform's counts alone.
        return self.weight_write_list, np.array(self.index_suffix, dtype=np.int64)

    def mix_dict(self, num_per_row, dict_list):
        """Gives every mapping of an NPU the keys of the group's other mappings, with 0,
        after its own keys, in the order the group's positions first bring them."""
        if num_per_row == 1:
            return dict_list
        for mappings in dict_list[:self.npu_num]:
            for j in range(num_per_row):
                own = mappings[j]
                for k, other in enumerate(mappings[:num_per_row]):
                    if k == j:
                        continue
                    for key in list(other):
                        if key not in own:
                            own[key] = 0
        return dict_list

    def _pack(self, split, base):
        if base != self.base:
            raise ValueError(f"kernel for Base {base} called on a transform set up for Base "
                             f"{self.base}")
        csr = read_connections(self.connection_matrix, ZK2_WEIGHTS)
        packed = _synfold.pack(csr, self.geometry, split)
        self.num_per_sram_row = self.geometry.sources_per_group
        self._packed = packed
        self.weight_write_list = [packed.rows(p) for p in range(packed.npu_num)]
        self.index_suffix = packed.counts

    def transform_sp1_b1(self):
        """One destination per row: [id, 0, excitatory word, inhibitory word, 0, 0, 0, 0]."""
        self._pack(1, 1)

    def transform_sp1_b2(self):
        """One destination per row: [id, 0, 0, upper half, 0, 0, lower half, 0]."""
        self._pack(1, 2)

    def transform_sp2_b1(self):
        """Two destinations per row: [id, 0, excitatory word, inhibitory word] each."""
        self._pack(2, 1)

    def transform_sp2_b2(self):
        """Two destinations per row: [id, 0, upper half, lower half] each."""
        self._pack(2, 2)

    def transform_sp4_b1(self):
        """Four destinations per row: [id, packed word] each."""
        self._pack(4, 1)
