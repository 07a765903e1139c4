"""The 28nm build driver on the zk2 stages.

    runner = gcn_runner(network, spike_in, "hw28nm.yaml")
    runner.gen_bin_data("images")

`network` is a BrainPy network carrying `neuron_scale` (the excitatory and inhibitory
population sizes); `spike_in` the input spike matrix (rows: steps from step 1 on, columns:
neurons; nonzero is a spike). The YAML hardware file gives `Tile_NpuNum`,
`Npu_NeuronNum` and `Y_TileNum` for the tile summary, and every key the stages read (the
zk2 layout `nRow`, `nCol`, `nTile`, `Base`, `Split`, `Dtype`, `group_to_disable`,
`offset`, `only_ncu`, `Router_GroupNum`, `Is_Y_First`), each checked by kind and range
before anything is written. The images: the mode-0 synapse store's (`Weight28nm`), the
input spike files (`pulse_feeder.spike_data_to_bin`), the zk2 point-neuron program
(`Compiler28nmSNN`) and the zk2 route tables (`Router28nm`), written beside the directory
and moved in when the last stage is done.
"""

from vexakit.GraphLib import _runner28nm
from vexakit.GraphLib._runner28nm import StageTable, bind

__all__ = ["gcn_runner"]


class gcn_runner(_runner28nm.gcn_runner):  # noqa: N801
    __doc__ = _runner28nm.gcn_runner.__doc__

    stages = StageTable(
        netscan=bind("util.netscan", "netscan"),
        weight=bind("Mapping.zk2_synstore", "Weight28nm"),
        pulse_feeder=bind("Common.Common", "pulse_feeder"),
        compiler=bind("SNNCompiler.zk2_progwriter", "Compiler28nmSNN"),
        router=bind("Mapping.Router", "Router28nm"),
        div_round_up=bind("Common.Common", "div_round_up"),
    )
