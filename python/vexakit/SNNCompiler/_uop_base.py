"""The hardware parameter record of the zk1 program generators and of the FPGA target's
adapter: `UOPBase`. Both read it, so it sits below both (users import it from
`vexakit.SNNCompiler.snn_compiler_zk1.hwparams`).

Its fields are the timer lengths and register start values the zk1 program templates write,
the number-format code, and the words of the FPGA property list. `neu_num` is the 32-bit
zk1 hardware word every NPU program loads into R_NEU_NUMS:

    bits 31-17 rate | 16-13 rnd | 12-11 cfg | 10-0 neuron count
"""

from __future__ import annotations

import operator
from dataclasses import dataclass

from vexakit import _core
from vexakit._core.chip_sheet import zk1 as _zk1_sheet
from vexakit.hw_settings import ZK1_RATE, ZK1_RND

__all__ = ["UOPBase"]

_ROWS = _zk1_sheet.rows_per_npu  # memory lines an NPU's neurons take, by format


@dataclass
class UOPBase:
    """Hardware parameters with their defaults; every generator starts from them."""

    result_bits: int = 3           # result-field width of FPGA statements
    tw: int = 5000000              # timing word of the FPGA property list
    step_max: int = 0              # step bound word of the FPGA property list
    rate: int = ZK1_RATE           # spike-rate field of the hardware word
    neu_num_for32: int = 1023      # neuron-count word of the FPGA property list
    rnd: int = ZK1_RND             # rounding-mode field of the hardware word
    cfg: int = 0                   # number-format code: 0 fp32, 1 fp16, 2 int16, 3 int8
    weight_phase: int = 2**25      # weight-accumulation timer (integer formats)
    ndma_phase: int = 32800        # NDMA read and write timers
    total_step: int = 0            # start value of R_STEP_REG
    _neu_num: int = _ROWS["fp32"]  # neuron-count field of the hardware word (an NPU's rows)
    Ix: float = 0.0                # input current the float32 generator hands the compiler

    @property
    def neu_num(self) -> int:
        """The zk1 hardware word of rate, rnd, cfg and the neuron count. A field that does
        not fit its width raises (checked in the order count, cfg, rnd, rate)."""
        return _core.zk1_progs.hardware_word(self.rate, self.rnd, self.cfg, self._neu_num)

    @neu_num.setter
    def neu_num(self, value: int) -> None:
        if isinstance(value, bool) or not hasattr(value, "__index__"):
            raise TypeError(f"neu_num must be an int, not {type(value).__name__}")
        value = operator.index(value)
        _core.zk1_progs.hardware_word(self.rate, self.rnd, self.cfg, value)
        self._neu_num = value
