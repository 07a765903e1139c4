"""The 28nm build driver in both bindings: a real BrainPy network built into weight,
spike, instruction and route images equal to what each bound stage writes by itself; the
tile summary; the stage times; a failing stage; the module paths; `run`."""

import dataclasses
import filecmp
import logging
import os
import subprocess
import sys
from pathlib import Path

import brainpy as bp
import numpy as np
import pytest

from vexakit.GraphLib import _runner28nm, gcn_runner, zk2_gcnflow
from vexakit.GraphLib._runner28nm import MODULE_PATHS, bind

BINDINGS = {"gcn_runner": gcn_runner.gcn_runner, "zk2_gcnflow": zk2_gcnflow.gcn_runner}
# Where each binding's instruction stage writes its images (zk2 NPU images; zk1 per-chip
# instruction files with their control words).
INSTRUCTION_DIRS = {"gcn_runner": ("uop",), "zk2_gcnflow": ("uop_96bit", "npu_ctrl")}
STAGE_LABELS = ["Network analysis", "Weight bin data", "Spike bin data", "Compiler bin data",
                "Route bin data"]
N_E, N_I = 40, 10

# Tiles of 16 NPUs (as the zk1 compiler needs) of one neuron each: the 50 neurons need
# four tiles, laid on a 4 x 1 grid. Beside the driver's three keys, what the stages read:
# the zk2 store and router, and the zk1 compiler's target and number format (fp32 chip).
HW = {"Tile_NpuNum": 16, "Npu_NeuronNum": 1, "Y_TileNum": 6,
      "nRow": 4, "nCol": 1, "nTile": 4, "Base": 1, "Split": 1, "Dtype": "fp32",
      "group_to_disable": 0, "offset": 0, "only_ncu": False, "Router_GroupNum": 4,
      "Is_Y_First": True, "IsAsic": True, "cfg": 0, "FileType": "hex"}


def hw_file(directory, **changes):
    settings = {**HW, **changes}
    path = Path(directory) / "hw.yaml"
    lines = [f"{k}: {str(v).lower() if isinstance(v, bool) else v}" for k, v in settings.items()]
    path.write_text("\n".join(lines) + "\n", encoding="utf8")
    return path


def build_network():
    """The 40 + 10 LifRef network every test here builds."""
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Constant(-57.5))
    net.E = bp.dyn.LifRef(N_E, **lif)
    net.I = bp.dyn.LifRef(N_I, **lif)
    for name, pre, post, tau, E in (("E2E", net.E, net.E, 5.0, 0.0),
                                    ("E2I", net.E, net.I, 5.0, 0.0),
                                    ("I2E", net.I, net.E, 10.0, -80.0)):
        comm = bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.3, pre=pre.num, post=post.num, seed=3),
                                     0.6)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=comm, syn=bp.dyn.Expon.desc(size=post.num, tau=tau),
            out=bp.dyn.COBA.desc(E=E), post=post))
    net.neuron_scale = [N_E, N_I]
    return net


@pytest.fixture(scope="module")
def network():
    return build_network()


SPIKES = np.zeros((3, N_E + N_I))
SPIKES[0, 3] = SPIKES[2, [1, 47]] = 1


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vexakit"]


class Clock:
    """perf_counter stand-in: each reading is `step` later than the one before."""

    def __init__(self, step):
        self.now, self.step = 0.0, step

    def __call__(self):
        self.now += self.step
        return self.now


def assert_same_tree(built, direct):
    """Both trees hold the same files with the same bytes."""
    names = sorted(p.relative_to(direct) for p in direct.rglob("*") if p.is_file())
    assert sorted(p.relative_to(built) for p in built.rglob("*") if p.is_file()) == names
    _, mismatch, errors = filecmp.cmpfiles(built, direct, [str(n) for n in names],
                                           shallow=False)
    assert (mismatch, errors) == ([], [])


# --- whole builds -----------------------------------------------------------------------

@pytest.mark.parametrize("binding", BINDINGS)
def test_build_equals_the_bound_stages(binding, network, tmp_path, caplog, monkeypatch):
    runner_class = BINDINGS[binding]
    stages = runner_class.stages
    config_file = hw_file(tmp_path)
    with caplog.at_level(logging.INFO, logger="vexakit"):
        runner = runner_class(network, SPIKES, config_file)
        assert "Used tile num: 4, rows: 4, cols: 1" in messages(caplog)
        assert (runner.neuron_num, runner.used_tile_num) == (N_E + N_I, 4)
        assert runner.neuron_scale is network.neuron_scale
        assert list(runner.debug.log_running_time) == ["Network analysis"]
        assert runner.config["FileType"] == "hex"

        built = tmp_path / "built"
        runner.gen_bin_data(built)
        assert messages(caplog)[-1] == "All bin data finished."
    # The YAML's FileType gives way to "bin", and the spike stage writes binary files.
    assert runner.config["FileType"] == "bin"
    assert list(runner.debug.log_running_time) == STAGE_LABELS
    for kind in ("ncu", "index", "weight", "spike", "spike_in", "route_info",
                 *INSTRUCTION_DIRS[binding]):
        assert any((built / kind).iterdir()), kind
    assert [p.name for p in (built / "spike_in").glob("spike_in_*")] == ["spike_in_0.bin"]

    # The NCU images hold the network's initial values (-57.5 for every neuron).
    ncu = np.fromfile(built / "ncu" / "tile0_npu0.bin", dtype="<f4")
    assert np.count_nonzero(ncu == -57.5) >= N_E + N_I

    # Each stage class called directly, with the same values, writes the same files.
    direct = tmp_path / "direct"
    config = dict(runner.config)
    stages.weight(runner.connection_matrix, runner.neuron_num, network.neuron_scale, config,
                  parameterInit=runner.parameterInit).write_to_bin(direct)
    stages.pulse_feeder.spike_data_to_bin(SPIKES, 1, direct, filetype="bin",
                                          max_bin_size=4096)
    stages.compiler(config, runner.neuron_num, network).write_to_bin(direct)
    router = stages.router(config, runner.neuron_num)
    router.gen_routing(runner.connection_matrix)
    router.write_to_bin(direct)
    assert_same_tree(built, direct)

    # A second build replaces the four stage times and keeps the analysis time.
    analysis = runner.debug.log_running_time["Network analysis"]
    monkeypatch.setattr(_runner28nm.time, "perf_counter", Clock(100.0))
    runner.gen_bin_data(tmp_path / "again")
    assert list(runner.debug.log_running_time.items()) == [
        ("Network analysis", analysis), ("Weight bin data", 100.0), ("Spike bin data", 100.0),
        ("Compiler bin data", 100.0), ("Route bin data", 100.0)]
    assert_same_tree(tmp_path / "again", direct)


def test_failing_instruction_stage(network, tmp_path, caplog):
    error = RuntimeError("the instruction stage failed")

    class FailingCompiler:
        def __init__(self, config, neuron_num, network):
            raise error

    class Failing(gcn_runner.gcn_runner):
        stages = dataclasses.replace(gcn_runner.gcn_runner.stages, compiler=FailingCompiler)

    runner = Failing(network, SPIKES, hw_file(tmp_path))
    out = tmp_path / "out"
    with caplog.at_level(logging.INFO, logger="vexakit"), pytest.raises(RuntimeError) as raised:
        runner.gen_bin_data(out)
    assert raised.value is error
    assert "All bin data finished." not in messages(caplog)
    assert list(runner.debug.log_running_time) == STAGE_LABELS[:3]
    # What the stages before it wrote is not moved in: no directory is made.
    assert not out.exists()
    # Over an earlier build, the earlier build stays as it was.
    gcn_runner.gcn_runner(network, SPIKES, hw_file(tmp_path)).gen_bin_data(out)
    before = {p: p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}
    with pytest.raises(RuntimeError):
        Failing(network, SPIKES[::-1], hw_file(tmp_path)).gen_bin_data(out)
    assert {p: p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()} == before


# zk2_gcnflow's instruction stage is zk1's, which reads the target and the number-format
# code too: a value it cannot take is refused before anything is written.
@pytest.mark.parametrize("changes, error, message", [
    ({"cfg": 3}, ValueError, r"^cfg must be 0, the code of Dtype 'fp32', not 3$"),
    ({"cfg": "'0'"}, TypeError, r"^cfg must be 0, the code of Dtype 'fp32', not '0'$"),
    ({"IsAsic": 2}, TypeError, r"^IsAsic must be a bool, 0 or 1, not 2$"),
], ids=["cfg of another Dtype", "cfg no integer", "IsAsic no flag"])
def test_the_zk1_instruction_stages_settings_are_refused_before_a_file_is_written(
        network, tmp_path, changes, error, message):
    runner = zk2_gcnflow.gcn_runner(network, SPIKES, hw_file(tmp_path, **changes))
    with pytest.raises(error, match=message):
        runner.gen_bin_data(tmp_path / "out")
    assert not (tmp_path / "out").exists()


# --- construction without the stages --------------------------------------------------

class CountOnly:
    """A network analysis that only counts: the tile summary needs nothing more."""

    def __init__(self, network, inpI):
        assert inpI == 0
        self.neuron_num = network.neuron_num
        self.parameterInit = {}

    def get_neuron_num(self):
        return self.neuron_num

    def get_connection_matrix(self):
        self.connection_matrix = {}


class Counting(gcn_runner.gcn_runner):
    stages = dataclasses.replace(gcn_runner.gcn_runner.stages, netscan=CountOnly)


class Sized:
    def __init__(self, neuron_num):
        self.neuron_num = neuron_num
        self.neuron_scale = [neuron_num, 0]


@pytest.mark.parametrize("neurons, tiles, rows, cols", [
    (64, 4, 4, 1),      # an exact multiple of the 16 neurons of a tile
    (65, 5, 5, 1),      # one neuron more: one tile more
    (96, 6, 6, 1),      # as many tiles as a column holds
    (97, 7, 6, 2),      # one tile more than Y_TileNum: two columns of Y_TileNum rows
    (12 * 16 + 1, 13, 6, 3),
])
def test_tile_summary(neurons, tiles, rows, cols, tmp_path, caplog):
    with caplog.at_level(logging.INFO, logger="vexakit"):
        runner = Counting(Sized(neurons), None, hw_file(tmp_path, X_TileNum=9))
    assert (runner.used_tile_num, runner.used_tile_rows, runner.used_tile_cols) == (
        tiles, rows, cols)
    assert messages(caplog)[-1] == f"Used tile num: {tiles}, rows: {rows}, cols: {cols}"
    # The driver adds nothing to the hardware configuration.
    assert runner.config == {**HW, "X_TileNum": 9}


@pytest.mark.parametrize("yaml_text, error, analysed", [
    ("Tile_NpuNum: 4\nNpu_NeuronNum: 4\n", KeyError, True),
    ("- 4\n- 4\n", KeyError, True),
    ("", KeyError, True),
    ("Tile_NpuNum: [4\n", "yaml", False),
    # an alias may stand for far more values than the file holds: refused as it is read
    ("Tile_NpuNum: &n 4\nNpu_NeuronNum: *n\n", ValueError, False),
])
def test_hardware_file_refusals(yaml_text, error, analysed, tmp_path, caplog):
    import yaml

    path = tmp_path / "hw.yaml"
    path.write_text(yaml_text, encoding="utf8")
    with caplog.at_level(logging.INFO, logger="vexakit"), \
            pytest.raises(yaml.YAMLError if error == "yaml" else error):
        Counting(Sized(10), None, path)
    assert any(m.startswith("Network analysis finished.") for m in messages(caplog)) == analysed


def test_network_without_sizes_fails_before_the_file_is_read(tmp_path):
    class Unsized:
        neuron_num = 10

    with pytest.raises(AttributeError, match="neuron_scale"):
        Counting(Unsized(), None, tmp_path / "absent.yaml")
    with pytest.raises(FileNotFoundError):
        Counting(Sized(10), None, tmp_path / "absent.yaml")


# --- deliverables, module paths, run -----------------------------------------------------

def test_deliverables_load_in_a_fresh_interpreter():
    top_level = sorted({path.split(".")[0] for path in MODULE_PATHS})
    code = ("import sys, vexakit.GraphLib.gcn_runner as a, vexakit.GraphLib.zk2_gcnflow as b\n"
            "assert a.gcn_runner.stages and b.gcn_runner.stages\n"
            f"print(sorted(set({top_level!r}) & set(sys.modules)))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # The module paths resolve to the kit's modules; no top-level package is installed.
    assert done.stdout.strip() == "[]"


def test_module_paths_and_binding():
    import vexakit.BrainpyLib.Common as common
    import vexakit.Mapping.zk2_synstore as synstore

    assert all(module.startswith("vexakit.") for module in MODULE_PATHS.values())
    assert bind("Common.Common", "div_round_up") is common.div_round_up
    assert gcn_runner.gcn_runner.stages.weight is synstore.Weight28nm
    with pytest.raises(ImportError, match="no_such_stage"):
        bind("Mapping.zk2_synstore", "no_such_stage")


@pytest.mark.parametrize("binding", BINDINGS)
def test_run_does_nothing_and_says_so(binding, tmp_path, caplog, monkeypatch):
    class Quick(BINDINGS[binding]):
        stages = dataclasses.replace(BINDINGS[binding].stages, netscan=CountOnly)

    runner = Quick(Sized(30), None, hw_file(tmp_path))
    monkeypatch.chdir(tmp_path)
    before = sorted(tmp_path.iterdir())
    with caplog.at_level(logging.INFO, logger="vexakit"):
        assert runner.run(5, 0, "results") is None
        assert runner.run(5, 0, "results", False) is None
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 2 and all("zk1_launch" in w and "zk2_launch" in w for w in warnings)
    assert sorted(tmp_path.iterdir()) == before
