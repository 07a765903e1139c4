"""The zk1 hardware word as four fixed-width binary fields: `HardwareSpec`."""

from __future__ import annotations

from dataclasses import dataclass, field

from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics import IBinary

__all__ = ["HardwareSpec"]


@dataclass
class HardwareSpec:
    """The four fields of the zk1 hardware word, least significant first."""

    neuron_number: IBinary = field(default_factory=lambda: IBinary(0, 11))
    floating_fix_number_config: IBinary = field(default_factory=lambda: IBinary(0, 2))
    rounding_mode: IBinary = field(default_factory=lambda: IBinary(0, 4))
    spike_rate: IBinary = field(default_factory=lambda: IBinary(0, 15))

    @property
    def cfg_bin(self) -> str:
        """The word as binary digits, spike rate first (32 digits with the default widths)."""
        return (self.spike_rate.bin_value + self.rounding_mode.bin_value
                + self.floating_fix_number_config.bin_value + self.neuron_number.bin_value)
