"""The zk2 result checker (`zk2_verdict`): the dumps of a chip run decoded into result
arrays, the identity test of replicated runs and small dump inspection utilities.

Decoding reads every dump once, in C++ (`vexakit._core.zk2_run`); the layouts of the
spike_check and ncu_check dumps are described once there and shared with the kit's
stand-in chip tool. A dump shorter than its layout, a (Base, Dtype) without a layout
and a mode outside 0 to 3 raise before anything is printed or saved.
"""

from __future__ import annotations

import operator
import os

import yaml

from vexakit._core import zk2_run as _run

__all__ = ["zk2_verdict"]


def _ceil_div(a, b):
    return -(-a // b)


class zk2_verdict:
    """Result checker of a zk2 run: image directory `download_dir` (with config.json),
    result directory `upload_dir`, steps 0 to `nStep`."""

    def __init__(self, download_dir, upload_dir, nStep, single_neuron=False):
        self.download_dir = download_dir
        self.upload_dir = upload_dir
        self.nStep = nStep
        self.nNpu_per_tile = 4
        self.single_neuron = single_neuron
        with open(os.path.join(download_dir, "config.json"), encoding="utf8") as f:
            self.config = yaml.safe_load(f)
        dType2scale = {0: 1, 1: 2, 2: 2, 3: 4}
        self.nNeuron = 1 if single_neuron else self.config["nNeuron"]
        self.base = self.config["Base"]
        self.dType = self.config["Dtype"]
        if single_neuron:
            self.nNeuron_per_npu = 1
        else:
            self.nNeuron_per_npu = dType2scale[self.dType] * 4096 * (self.base + 1)
        self.nNeuron_per_tile = self.nNeuron_per_npu * self.nNpu_per_tile
        self.mode = self.config["mode"]
        if self.mode in (0, 1, 3):
            self.nTile = _ceil_div(self.nNeuron, self.nNeuron_per_tile)
            self.nNpu = _ceil_div(self.nNeuron, self.nNeuron_per_npu)
        if self.mode == 2:
            self.nTile = _ceil_div(self.nNeuron, 2 * self.nNeuron_per_tile)
            self.nNpu = _ceil_div(self.nNeuron, 2 * self.nNeuron_per_npu)

    # ---- decoding -------------------------------------------------------------------------

    def bin2npy(self, spike_dump=True, v_dump=True, nChip=None, print_log=True, prefix="",
                nStep=None):
        """Decode the dumps of steps 0 to `nStep` (default the checker's) into hw_s, hw_v,
        hw_u, hw_wacc1 and hw_wacc2, save them as .npy files in upload_dir (first nNeuron
        columns) and return [hw_s] and/or [hw_v] as saved."""
        spike_dump = bool(spike_dump == True)  # noqa: E712 -- 1 counts, 2 or "yes" do not
        v_dump = bool(v_dump == True)  # noqa: E712
        mode = operator.index(self.mode)
        if mode not in (0, 1, 2, 3):
            raise ValueError(f"mode must be 0, 1, 2 or 3, not {mode}")
        steps = operator.index(self.nStep if nStep is None else nStep)
        if not isinstance(prefix, str):
            raise TypeError(f"prefix must be text, not {type(prefix).__name__}")
        if nChip is not None:
            nChip = operator.index(nChip)
            if nChip < 0:
                raise ValueError(f"nChip must be 0 or more, not {nChip}")
            self.nNeuron = nChip * 36 * self.nNpu_per_tile * self.nNeuron_per_npu
            if mode == 2:
                self.nNeuron *= 2
        arrays = _run.bin2npy(
            os.fspath(self.upload_dir), mode, operator.index(self.base),
            operator.index(self.dType), operator.index(self.nNeuron_per_npu),
            operator.index(self.nTile), spike_dump, v_dump, nChip, bool(print_log), prefix,
            steps, operator.index(self.nNeuron))
        keep = self.nNeuron
        output = []
        if spike_dump:
            output.append(arrays[0][:, :keep])
        if v_dump:
            output.append(arrays[1][:, :keep])
        return output

    def checkIdentity(self, target_upload_dir, nChip) -> bool:
        """Compare every dump (two-half naming) of tiles 0 .. 36 * nChip - 1 with tile 0's,
        steps 0 to nStep; print a report per failing tile and NPU; True when all agree."""
        return _run.check_identity(os.fspath(target_upload_dir), operator.index(self.nStep),
                                   operator.index(nChip))

    # ---- inspection -----------------------------------------------------------------------

    @staticmethod
    def bytes2float(v) -> float:
        """Four dump bytes (v[0] least significant) as the single-precision value."""
        return _run.bytes_to_float(*(operator.index(v[i]) for i in range(4)))

    def ref_v(self, step) -> None:
        """Print the first six words of step<step>/ncu_check/tile0_npu0.bin as R7 to R2."""
        _run.ref_v(os.fspath(self.upload_dir), operator.index(step))

    @staticmethod
    def receive_spike(data) -> list:
        """The indices i >= 1 at which data[i] > data[i - 1]."""
        n = len(data)
        return [i for i in range(1, n) if data[i] > data[i - 1]]
