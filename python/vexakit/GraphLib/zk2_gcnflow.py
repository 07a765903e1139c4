"""The 28nm build driver with the zk1 instruction stage.

    runner = gcn_runner(network, spike_in, "hw28nm.yaml")
    runner.gen_bin_data("images")

The same driver as `vexakit.GraphLib.gcn_runner`; here the synapse images are those of
`zk2_synstore_mode0` (binary, with the network's initial values, through the store's 28nm
weight stage `Weight28nm`), the instruction images those of the zk1 point-neuron compiler
driver (`Compiler28nmSNN` of the zk1 compiler-driver module) and the route tables those
of `zk2_Router` in run mode 0. The YAML hardware file must hold, beside the keys of the
tile summary (`Tile_NpuNum`, `Npu_NeuronNum`, `Y_TileNum`), the keys these stages read
(the zk2 layout keys and the zk1 compiler's `IsAsic` and `cfg`).
"""

from vexakit.GraphLib import _runner28nm
from vexakit.GraphLib._runner28nm import StageTable, bind

__all__ = ["gcn_runner"]


class gcn_runner(_runner28nm.gcn_runner):  # noqa: N801
    __doc__ = _runner28nm.gcn_runner.__doc__

    zk1_instructions = True
    stages = StageTable(
        netscan=bind("util.netscan", "netscan"),
        weight=bind("Mapping.zk2_synstore", "Weight28nm"),
        pulse_feeder=bind("Common.Common", "pulse_feeder"),
        compiler=bind("SNNCompiler.zk1_progwriter", "Compiler28nmSNN"),
        router=bind("Mapping.Router", "zk2_Router"),
        div_round_up=bind("Common.Common", "div_round_up"),
    )
