"""The instruction stage of the 28nm build driver, over either generation's point-neuron
compiler driver.

The 28nm driver hands the stage the BrainPy network itself; the compiler drivers take the
network's compiler input record. The stage reads the network with netscan and feeds the
record to the generation's `Compiler_SNN`. A 28nm build has no constant input current (its
input arrives as spikes), so the network is read with input current 0.
"""

from __future__ import annotations

__all__ = ["NetworkCompiler28nm"]


class NetworkCompiler28nm:
    """`(config, neuron_num, network)` then `write_to_bin(download_dir)`; a subclass
    names the compiler driver (`driver_class`) that writes the instruction images."""

    driver_class = None

    def __init__(self, config, neuron_num, network):
        # netscan needs BrainPy; the compiler driver modules load without it.
        from vexakit.BrainpyLib.netscan import netscan

        self.config = config
        self.neuron_num = neuron_num
        self.network = network
        self.compiler_input = netscan(network, 0).compiler_input
        self.driver = self.driver_class(config, self.compiler_input)

    def write_to_bin(self, download_dir):
        """Writes the driver's binary instruction images into `download_dir`."""
        self.driver.write_to_bin(download_dir)
