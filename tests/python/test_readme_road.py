"""The README's quick start on zk2 and its zk1 road, its FPGA build and its
graph-convolution commands, run as written from scratch directories: the stand-in computes
each run from the built images, the verdicts on it are clean, and a reference a step off
or a millivolt off is a mismatch on either chip, as is the zk1 road with its route table
zeroed."""

import json
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from chip_facts import ZK2
from readme_blocks import README, ROOT, readme_block
from zk2_run_helpers import spread_population
from zk2_run_helpers import PYTHON_DIR, SANITIZER_ENV

QUICKSTART = ROOT / "examples" / "quickstart.py"


@pytest.fixture(scope="module")
def quickstart(tmp_path_factory):
    """The quick start's namespace after a run in a scratch directory, then the README's
    zk1 road of its network in the same namespace (its verdict as `zk1_mismatch`)."""
    where = tmp_path_factory.mktemp("quickstart")
    namespace = {"__name__": "readme_quickstart"}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(where)
        mp.setenv("PYTHONPATH", str(PYTHON_DIR))  # for the stand-in's own process
        exec(compile(readme_block("it is this script:\n\n"), str(README), "exec"), namespace)
        namespace["zk2_mismatch"] = namespace["mismatch"]
        namespace["zk2_images"], namespace["zk2_results"] = namespace["images"], namespace["results"]
        zk1 = readme_block("after the quick start's step 2 (its BrainPy run serves both chips):\n\n")
        exec(compile(zk1, str(README), "exec"), namespace)
        namespace["zk1_mismatch"] = namespace["mismatch"]
        namespace["zk1_images"], namespace["zk1_results"] = namespace["images"], namespace["results"]
    namespace["where"] = where
    return namespace


def test_the_readme_shows_the_shipped_script():
    assert readme_block("it is this script:\n\n") == QUICKSTART.read_text(encoding="utf8")


def test_quickstart_runs_are_computed_and_pass_on_both_chips(quickstart):
    assert quickstart["zk2_mismatch"] is False
    assert quickstart["zk1_mismatch"] is False
    where, steps = quickstart["where"], quickstart["steps"]
    for chip in ("zk2", "zk1"):
        spikes = np.load(where / quickstart[f"{chip}_images"] / "soft_data" / "N_spike.npy")
        assert spikes.shape == (steps + 1, 100) and spikes[1:].sum() > 30, chip
        hw = np.load(where / quickstart[f"{chip}_results"] / "hw_s.npy")
        assert hw[1:].sum() == spikes[1:].sum(), chip


# One neuron past a zk2 tile and more: two tiles.
TILE = ZK2.neurons_per_npu["fp32"] * ZK2.tile_npus
ONE_POPULATION = TILE + 16


def one_population_network():
    """One LifRef population over two zk2 tiles, each neuron sending to three spread over
    both tiles."""
    return spread_population(ONE_POPULATION)


def test_the_road_runs_one_population_larger_than_a_tile(tmp_path, monkeypatch):
    # The quick start's stages on one population of two tiles, which the stand-in used to
    # refuse, its weight lines read where the build had put index words.
    import brainpy as bp
    from vexakit.BrainpyLib.netscan import netscan
    from vexakit.BrainpyLib.zk2_launch import zk2_launch
    from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PYTHONPATH", str(ROOT / "python"))
    steps, inpI = 20, 20.0
    scan = netscan(one_population_network(), inpI)
    sizes = [end - start for start, end in scan.index_map.values()]
    assert sizes == [ONE_POPULATION]
    images, results = Path("images"), Path("results")
    zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, zk2_config({}).hw_config).gen_bin_data(images)
    assert json.loads((images / "config.json").read_text())["nTile"] == 2
    net = one_population_network()
    net.E.add_inp_fun("inpI", lambda V: inpI)
    runner = bp.DSRunner(net, monitors={"spike": net.E.spike, "V": net.E.V},
                         progress_bar=False)
    runner.run((steps + 1) * bp.math.get_dt())
    (images / "soft_data").mkdir()
    for name in ("spike", "V"):
        np.save(images / "soft_data" / f"N_{name}.npy", runner.mon[name])
    standin = [sys.executable, "-m", "vexakit.standin"]
    assert zk2_launch(images, results).run_from_driver(steps, command_name=standin) == 0
    assert ("dumps: computed from the image directory by the kit's interpreter\n"
            in (results / ".vexakit-run").read_text())
    check = zk2_verdict(images, results, steps)
    hw_s, _ = check.bin2npy(print_log=False)
    assert check.npyVSnpy(w_dump=False, print_log=False) is False
    # Neurons of both tiles spike.
    assert hw_s[1:, :TILE].sum() > 100 and hw_s[1:, TILE:ONE_POPULATION].sum() > 0


def _run_and_check(quickstart, chip, monkeypatch):
    """The quick start's run of `chip` again on the stand-in, decoded and checked."""
    from vexakit.BrainpyLib.zk1_launch import zk1_launch
    from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
    from vexakit.BrainpyLib.zk2_launch import zk2_launch
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    monkeypatch.chdir(quickstart["where"])
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    images, results = quickstart[f"{chip}_images"], quickstart[f"{chip}_results"]
    steps, standin = quickstart["steps"], quickstart["standin"]
    if chip == "zk2":
        assert zk2_launch(images, results).run_from_driver(steps, command_name=standin) == 0
        check = zk2_verdict(images, results, steps)
        check.bin2npy(print_log=False)
        return check.npyVSnpy(w_dump=False, print_log=False)
    assert zk1_launch(images, results).run_from_host(steps, standin, run=True) == [0, 0]
    check = zk1_verdict(images, results, steps)
    check.bin2npy(print_log=False)
    return check.npyVSnpy(print_log=False)


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
@pytest.mark.parametrize("wrong", ["V off by 1 mV", "rows a step off"])
def test_a_wrong_reference_is_a_mismatch(quickstart, monkeypatch, capsys, chip, wrong):
    # The run is computed from the images, so the reference in soft_data decides nothing
    # of it: a wrong one is a mismatch.
    soft = quickstart["where"] / quickstart[f"{chip}_images"] / "soft_data"
    saved = {name: np.load(soft / f"N_{name}.npy") for name in ("spike", "V")}
    changed = {name: a.copy() for name, a in saved.items()}
    if wrong == "V off by 1 mV":
        changed["V"][60, 7] += 1.0
    else:  # each row one step later
        for a in changed.values():
            a[1:] = a[:-1].copy()
    try:
        for name, a in changed.items():
            np.save(soft / f"N_{name}.npy", a)
        assert _run_and_check(quickstart, chip, monkeypatch) is True
        first = [line for line in capsys.readouterr().out.splitlines()
                 if line.startswith("vexakit-chip-standin: zk")]
        assert first and first[-1].endswith("computed from the image directory by the kit's "
                                            "interpreter")
    finally:
        for name, a in saved.items():
            np.save(soft / f"N_{name}.npy", a)


def test_the_tolerance_section_judges_a_run_against_the_standins_dumps(quickstart, monkeypatch,
                                                                      capsys):
    # The quick start's run is the stand-in's as well: the two agree to the last bit.
    monkeypatch.chdir(quickstart["where"])
    monkeypatch.setenv("PYTHONPATH", str(ROOT / "python"))
    # The block inside a list item: indented by six spaces, to the item's next text.
    text = README.read_text(encoding="utf8")
    lead = "not a fault of the\n  run;\n\n"
    lines = text[text.index(lead) + len(lead):].split("\n  (on zk1")[0]
    block = textwrap.dedent(lines)
    namespace = dict(quickstart, images=quickstart["zk2_images"],
                     results=quickstart["zk2_results"])
    exec(compile(block, str(README), "exec"), namespace)
    assert capsys.readouterr().out.splitlines()[-2:] == ["hw_s 0.0", "hw_v 0.0"]


def test_the_zk1_road_with_a_zeroed_route_table_is_a_mismatch(quickstart, monkeypatch):
    # The run follows the route tables: a table of zeros delivers no spike's weights, so
    # the network runs on its input current alone and parts from BrainPy's.
    table = quickstart["where"] / quickstart["zk1_images"] / "route_info" / "route_info_0.bin"
    built = table.read_bytes()
    try:
        table.write_bytes(bytes(len(built)))
        assert _run_and_check(quickstart, "zk1", monkeypatch) is True
    finally:
        table.write_bytes(built)


def test_readme_fpga_build_of_the_quickstart_network(quickstart, monkeypatch):
    monkeypatch.chdir(quickstart["where"])
    code = readme_block("for the quick start's network, after its `netscan`:\n\n")
    exec(compile(code, str(README), "exec"), dict(quickstart))
    built = quickstart["where"] / "fpga_images"
    assert (built / "uop_32bit").is_dir() and (built / "property").is_dir()


def test_graphconv_commands_from_a_fresh_directory(tmp_path):
    shown = json.loads(readme_block("a JSON object with two keys:\n\n"))
    assert shown == json.loads((ROOT / "examples" / "config28nm.json").read_text())
    env = {"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin:/bin", "JAX_PLATFORMS": "cpu",
           **SANITIZER_ENV}
    for line in readme_block("From a fresh directory:\n\n").splitlines():
        argv = shlex.split(line.replace("<checkout>", str(ROOT)))
        if argv[0] == "python":
            argv[0] = sys.executable
        subprocess.run(argv, cwd=tmp_path, env=env, check=True, capture_output=True)
    image = tmp_path / "bin" / "weight" / "weight_0.bin"
    assert np.frombuffer(image.read_bytes(), "<u4")[:5].tolist() == [3, 34, 16, 2, 34]
