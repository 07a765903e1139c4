"""The README's input-spike example, run as written: a spike source reaches the chip as the
first population of the network's model with the input's spikes, and BrainPy's run of
that network computes what the network with the spike source computes."""

import sys
from pathlib import Path

import brainpy as bp
import numpy as np
from readme_blocks import README, readme_block
from zk1_road_helpers import use_compiler
from zk2_run_helpers import PYTHON_DIR

from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict



def monitored(net, steps):
    runner = bp.DSRunner(net, monitors={"In": net.In.spike, "Out.spike": net.Out.spike,
                                        "Out.V": net.Out.V}, progress_bar=False)
    runner.run((steps + 1) * bp.math.get_dt())
    # Copied out: a later runner may reuse the monitor record.
    return {key: np.asarray(value) for key, value in runner.mon.items()}


def test_readme_input_spike_example(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))  # for the stand-in's own process
    example = {"__name__": "readme_inputs"}
    code = readme_block("The example, run from a scratch directory:\n\n")
    exec(compile(code, str(README), "exec"), example)
    assert example["mismatch"] is False
    steps, spikes = example["steps"], example["spikes"]
    assert len(list(Path("inputs_images/spike_injected").glob("step*"))) == steps

    # The user's network, whose source is a SpikeTimeGroup firing as the input says.
    class WithSource(bp.DynSysGroup):
        def __init__(self):
            super().__init__()
            bp.math.random.seed(example["seed"])
            rows, cols = np.nonzero(spikes)
            n_in, n_out = example["n_in"], example["n_out"]
            self.In = bp.dyn.SpikeTimeGroup(n_in, indices=cols,
                                            times=(rows + 1) * bp.math.get_dt())
            self.Out = bp.dyn.LifRef(n_out, V_initializer=bp.init.Normal(-55.0, 2.0),
                                     **example["lif"])
            conn = bp.conn.FixedProb(0.3, pre=n_in, post=n_out, seed=example["seed"])
            self.In2Out = bp.dyn.FullProjAlignPostMg(
                pre=self.In, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
                syn=bp.dyn.Expon.desc(n_out, tau=5.0), out=bp.dyn.COBA.desc(E=0.0),
                post=self.Out)

    bp.math.clear_name_cache()
    source = monitored(WithSource(), steps)
    bp.math.clear_name_cache()
    driven = monitored(example["Driven"](), steps)
    np.testing.assert_array_equal(driven["In"][1:], spikes)
    np.testing.assert_array_equal(driven["In"], source["In"])
    np.testing.assert_array_equal(driven["Out.spike"], source["Out.spike"])
    np.testing.assert_array_equal(driven["Out.V"], source["Out.V"])
    # The input drives Out: without it Out relaxes and stays silent.
    assert source["Out.spike"][2:].sum() > 0

    # One matrix means the same steps on zk1: the same build, input and BrainPy run pass
    # there too, the reference's rows as zk1 numbers its steps (row k: after k updates).
    use_compiler(monkeypatch)
    images, results = Path("inputs_zk1_images"), Path("inputs_zk1_results")
    scan = example["scan"]
    zk1_spiking(example["sizes"], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, zk1_config({}).hw_config).gen_bin_data(images)
    (images / "soft_data").mkdir()
    for name in ("spike", "V"):
        rows = np.load(Path("inputs_images/soft_data") / f"N_{name}.npy")
        np.save(images / "soft_data" / f"N_{name}.npy",
                np.concatenate([np.zeros((1, rows.shape[1])), rows[:steps]]))
    launch = zk1_launch(images, results)
    launch.gen_ext_spike(spikes.astype(np.int32))
    assert launch.run_from_host(steps, [sys.executable, "-m", "vexakit.standin"],
                                run=True) == [0, 0]
    check = zk1_verdict(images, results, steps)
    check.bin2npy(print_log=False)
    assert check.npyVSnpy(print_log=False) is False
