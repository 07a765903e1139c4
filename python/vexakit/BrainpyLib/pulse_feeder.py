"""Input spike files of a zk2 run (`zk2_pulse_feeder`).

Row r of the input matrix is the input of step r + 1, column c neuron c of tile 0 (NPU
c // nNeuron_per_Npu); any nonzero entry is a spike. For each step and each of tile 0's
NPUs (the chip sheet's zk2.tile_npus), `write_to_bin` writes download_dir/spike_injected/step<r+1>/tile0_npu<k>.bin
(the neuron numbers as signed 64-bit little-endian integers) or .hex (one number a line,
8 lower-case hexadecimal digits), and the spike counts per step and NPU to
download_dir/inpS_log.txt.

Each `write_to_bin` replaces the whole spike_injected tree: the new tree is written
beside the old one and takes its place only when complete, so files of an earlier call
(more steps, the other extension) never reach the next run. A spike_injected tree the
kit did not make is refused and left as it is. The tree, the step directories
`create_dir` adds to it and the log are written by the kit's tree writer
(`vexakit.tooling.replace_kit_tree`), holding download_dir's lock, by descriptor and
never through a link; what a stopped writer left beside them goes with the next one.
"""

from __future__ import annotations

import os

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import zk2_run as _run
from vexakit.tooling import integer_arg, path_arg, replace_kit_file

__all__ = ["zk2_pulse_feeder"]

LOG = "inpS_log.txt"  # the spike counts, in download_dir
_NPUS = _sheet.zk2.tile_npus


class zk2_pulse_feeder:
    """Spike files of tile 0 from an input spike matrix and the map of config.json."""

    # Values a 32-bit word packs, by config.json's Dtype code.
    dType2scale = {code: _sheet.zk2.values_per_word[name]
                   for code, name in enumerate(_sheet.FORMATS)}

    def __init__(self, inpS, config):
        self.config = config
        self.nRow = config["nRow"]
        self.nCol = config["nCol"]
        self.nTile_layout = self.nRow * self.nCol
        self.nNpu_layout = self.nTile_layout * _NPUS
        self.nNeuron = config["nNeuron"]
        matrix = np.asarray(inpS)
        if matrix.ndim != 2:
            raise ValueError(f"input spike matrix must be two-dimensional, not of shape "
                             f"{matrix.shape}")
        self.nStep = matrix.shape[0]
        self.dType2scale[config["Dtype"]]  # an unknown code is a KeyError naming it
        self.nNeuron_per_Npu = _run.neurons_per_npu(integer_arg(config["Dtype"], "Dtype"),
                                                    integer_arg(config["Base"], "Base"))
        self.nNeuron_per_Ncu = self.nNeuron_per_Npu // _sheet.zk2.npu_ncus
        width = _NPUS * self.nNeuron_per_Npu
        if matrix.shape[1] > width:
            raise ValueError(f"input spike matrix has {matrix.shape[1]} columns, more than "
                             f"the {width} neurons of tile 0")
        self.inpS = np.zeros((self.nStep, width), dtype=np.float64)
        self.inpS[:, :matrix.shape[1]] = matrix

    def create_dir(self, download_dir) -> None:
        """Create spike_injected and its step directories 1 .. nStep (nothing removed)."""
        _run.create_spike_dirs(path_arg(download_dir, "download_dir"), self.nStep)

    def write_config(self, download_dir, print_log) -> None:
        """Write the spike counts per step and NPU to inpS_log.txt (and print them)."""
        directory = path_arg(download_dir, "download_dir")
        if not os.path.isdir(directory):
            raise FileNotFoundError(2, "No such file or directory",
                                    os.path.join(directory, LOG))
        counts = self.inpS.reshape(self.nStep, _NPUS, self.nNeuron_per_Npu).sum(axis=2)
        if print_log:
            print(counts)
        replace_kit_file(directory, LOG, str(counts).encode(), "spike writer")

    def write_to_bin(self, download_dir, binary, print_log=False) -> None:
        """The spike files of every step ('.bin' when `binary`, else '.hex') and the log."""
        _run.replace_spike_tree(path_arg(download_dir, "download_dir"), self.inpS,
                                self.nNeuron_per_Npu, bool(binary))
        self.write_config(download_dir, print_log)
