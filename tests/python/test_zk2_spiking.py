"""The zk2 build driver: hardware configuration, tile layout, stage timer, the binary and
text builds of real BrainPy networks, config.json and log.txt, and the refusals that leave
a directory as it was."""

import json
import re
import logging
import os
import re
from pathlib import Path
from types import SimpleNamespace

import brainpy as bp
import numpy as np
import pytest
from chip_facts import ZK2
from test_zk2_progwriter import conductance_network, point_network
from zk2_run_helpers import OVER_CAPACITY

from vexakit.BrainpyLib import zk2_spiking as zs
from vexakit.BrainpyLib.eqbank import build_log_warnings
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk2_spiking import (Debug, SynapseGroupLayoutError, zk2_config,
                                             zk2_spiking)
from vexakit.Mapping import zk2_synstore
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_neuron_gen import UOP_zk2_SNN
from vexakit.SNNCompiler.zk2_progwriter import Compiler_SNN
from vexakit.tooling import KIT_MARKER

KEYS = ["nCol", "nRow", "Tile_NpuNum", "Router_GroupNum", "Base", "Split", "Dtype", "Is_Y_First",
        "Platform", "Npu_NeuronNum", "group_to_disable", "only_ncu", "offset"]
DEFAULTS = [18, 6, ZK2.tile_npus, 1024, 1, 1, "fp32", True, "ZK2", ZK2.ncu_lines, 0, False, 0]


@pytest.fixture(autouse=True)
def _work_in_tmp(tmp_path_factory, monkeypatch):
    # The synapse store leaves its capacity log in the working directory, which must not
    # lie inside an image directory (the build would refuse to replace its ancestor).
    monkeypatch.chdir(tmp_path_factory.mktemp("cwd"))


# --- hardware configuration ------------------------------------------------------------------

def test_defaults():
    for made in (zk2_config(), zk2_config({}), zk2_config(config={})):
        assert list(made.hw_config.items()) == list(zip(KEYS, DEFAULTS))


@pytest.mark.parametrize("dtype, base, per_npu", [
    ("fp32", 1, ZK2.ncu_lines), ("int8", 2, 8 * ZK2.ncu_lines), ("fp16", 1, 2 * ZK2.ncu_lines),
    ("int16", 1, 2 * ZK2.ncu_lines)])
def test_neurons_per_npu(dtype, base, per_npu):
    assert zk2_config({"Dtype": dtype, "Base": base}).hw_config["Npu_NeuronNum"] == per_npu


def test_users_values_taken():
    user = {"Is_Y_First": 0, "only_ncu": 1, "nCol": 3, "offset": 3}
    before = dict(user)
    made = zk2_config(user)
    hw = made.hw_config
    assert made.config is user and user == before
    assert list(hw) == KEYS
    assert (hw["Platform"], hw["Npu_NeuronNum"], hw["nCol"], hw["offset"]) == (
        "ZK2", ZK2.ncu_lines, 3, 3)
    # The truth settings keep the value given; every reader takes them alike.
    assert hw["Is_Y_First"] == 0 and hw["only_ncu"] == 1
    assert made.init_hw_config() == hw and made.init_hw_config() is not hw


@pytest.mark.parametrize("dtype", ["fp64", "FP32"])
def test_unknown_dtype(dtype):
    with pytest.raises(KeyError, match=dtype):
        zk2_config({"Dtype": dtype})


@pytest.mark.parametrize("key, value", [("Is_Y_First", "yes"), ("Is_Y_First", ""),
                                        ("Is_Y_First", 2), ("only_ncu", None), ("only_ncu", "no")])
def test_truth_settings_refused(key, value):
    with pytest.raises(TypeError, match=f"{key} must be a bool, 0 or 1"):
        zk2_config({key: value})


@pytest.mark.parametrize("key, value, kind, text", [
    ("nRow", "6", TypeError, "nRow takes an integer from 1 to 2147483647 (tile rows of the mesh), "
     "not '6'"),
    ("nRow", None, TypeError, "nRow takes an integer from 1 to 2147483647 (tile rows of the "
     "mesh), not None"),
    ("nCol", 0, ValueError, "nCol takes an integer from 1 to 2147483647 (tile columns of the "
     "mesh), not 0"),
    ("Tile_NpuNum", 0, ValueError, "Tile_NpuNum must be 4 on zk2 (the NPUs of a zk2 tile), not 0"),
    ("Router_GroupNum", 0, ValueError, "Router_GroupNum takes an integer from 1 to 16384 (neurons "
     "per router group; a tile holds 16384), not 0"),
    ("Router_GroupNum", True, TypeError, "Router_GroupNum takes an integer from 1 to 16384 "
     "(neurons per router group; a tile holds 16384), not True"),
    ("Base", 2.0, TypeError, "Base takes 1 or 2, not 2.0"),
    ("Base", 3, AssertionError, "base should be [1, 2] and split should be in [1, 2, 4]. Base "
     "takes 1 or 2, not 3"),
    ("Split", 8, AssertionError, "base should be [1, 2] and split should be in [1, 2, 4]. Split "
     "takes 1, 2 or 4, not 8"),
    ("Dtype", "bogus", KeyError, "'bogus': Dtype takes 'fp32', 'fp16', 'int16' or 'int8'"),
    ("group_to_disable", "x", TypeError, "group_to_disable takes an integer from "
     "-9223372036854775808 to 9223372036854775807 (the NCU groups of each NPU numbered below it "
     "are written disabled; 0 or less: none), not 'x'"),
    ("offset", -1, ValueError, "offset takes an integer from 0 to 2147483647 (added to the tile "
     "number in the image file names), not -1"),
])
def test_settings_refused_by_name(key, value, kind, text):
    with pytest.raises(kind) as refused:
        zk2_config({key: value})
    assert str(refused.value) == text
    # The same value put into the configuration afterwards is refused by the driver.
    hw = zk2_config().hw_config
    hw[key] = value
    with pytest.raises(kind) as refused:
        driver([100], hw)
    assert str(refused.value) == text


def test_config_not_a_mapping():
    with pytest.raises(TypeError):
        zk2_config(5)


# --- layout and timer ------------------------------------------------------------------------

def driver(sizes, hw, mode=0, name="LifRef", matrix=None):
    return zk2_spiking(sizes, {}, {} if matrix is None else matrix, name, None, hw, mode=mode)


TILE = ZK2.tile_npus * ZK2.ncu_lines   # fp32 neurons of a tile at Base 1


@pytest.mark.parametrize("neurons, tiles, columns_first, rows_first", [
    (TILE, 1, (1, 1), (1, 1)), (TILE + 1, 2, (2, 1), (1, 2)),
    (13 * TILE - 12992, 13, (6, 3), (1, 13)), (123 * TILE - 15232, 123, (6, 21), (7, 18))])
def test_layout(neurons, tiles, columns_first, rows_first):
    for flag, grid in ((True, columns_first), (False, rows_first)):
        hw = zk2_config({"Is_Y_First": flag}).hw_config
        driver([neurons], hw)
        assert (hw["nTile"], (hw["nRow"], hw["nCol"])) == (tiles, grid)


def test_population_sizes():
    hw = zk2_config().hw_config
    one = driver([5000], hw)
    assert (one.population_sizes, one.neuron_num) == ([5000, 5000], 5000)
    sizes = [3000, 1000]
    two = driver(sizes, hw)
    assert two.population_sizes is sizes and two.neuron_num == 4000 and two.config is hw
    hw = zk2_config().hw_config
    driver([], hw)
    assert (hw["nTile"], hw["nRow"], hw["nCol"]) == (0, 6, 0)
    with pytest.raises(TypeError):
        driver(5, zk2_config().hw_config)


def test_timer(caplog):
    timer = Debug()
    with caplog.at_level(logging.INFO, logger="vexakit"):
        timer.record_running_time(0.5, "A")
        timer.record_running_time(1.5, label="B", printTime=True)
        timer.record_running_time(2.0, "A")
    assert [r.getMessage() for r in caplog.records] == [
        "A finished.", "B finished. Time cost: 1.50 s", "A finished."]
    assert list(timer.log_running_time.items()) == [("A", 2.0), ("B", 1.5)]


# --- run description and build log, from a driver whose build parts are stubs ----------------

TIMES = {"Weight bin data": 0.5234, "Compiler bin data": 12.7, "Route bin data": 1.0,
         "Weight hex data": 153.2}


def stub_build(directory, mode=0, sizes=(10,), n_tile=1, n_col=1, store_tw=30, late=(),
               **user):
    hw = zk2_config(user).hw_config
    d = driver(list(sizes), hw, mode=mode)
    hw.update(nTile=n_tile, nRow=6, nCol=n_col, **dict(late))
    d.weight = SimpleNamespace(syn_calcu_tw=store_tw, log=["-----------Weight-----------\n", "w\n"])
    d.compiler = SimpleNamespace(neu_calcu_len=100, syn_calcu_len=7)
    d.router = SimpleNamespace(log=["-----------Router-----------\n", "r\n"])
    d.download_dir = directory
    d.debug.log_running_time.update(TIMES)
    return d


def written(directory):
    return json.loads((Path(directory) / "config.json").read_text())


@pytest.mark.parametrize("settings, window", [
    (dict(Dtype="fp16", n_tile=1), 100),
    (dict(Dtype="fp16", n_tile=2), 180),
    (dict(Dtype="fp16", n_tile=2, n_col=19), 500000180),
    (dict(Dtype="fp16", n_tile=2, n_col=18), 180),
    (dict(Dtype="int8", mode=1, store_tw=1), 1000),
    (dict(store_tw=0), 100),
    (dict(store_tw=101), 101),
])
def test_time_window(tmp_path, settings, window):
    d = stub_build(tmp_path, **settings)
    d.write_log()
    assert written(tmp_path)["syn_calcu_tw"] == window
    assert d.weight.log[-1] == f"tw_in_ms: {window * 1.25e-06:2f} ms"


@pytest.mark.parametrize("settings, lengths, codes", [
    (dict(), (104, 7), (0, 0, 0)),
    (dict(Dtype="int8", Base=2, Split=2), (132, 7), (3, 1, 1)),
    (dict(mode=3, late=dict(Base=7)), (128, 128), (0, 6, 0)),
])
def test_program_lengths_and_codes(tmp_path, settings, lengths, codes):
    d = stub_build(tmp_path, **settings)
    if settings.get("mode") == 3:
        del d.compiler      # mode 3 never reads the driver
    d.write_log()
    c = written(tmp_path)
    assert (c["neu_calcu_len"], c["syn_calcu_len"]) == lengths
    assert (c["Dtype"], c["Base"], c["Split"]) == codes


def test_run_files_exact(tmp_path):
    directory = tmp_path / "bilder_ä😀"
    directory.mkdir()
    d = stub_build(directory, Is_Y_First=True, n_tile=3, n_col=2)
    d.write_log()
    path = str(directory.resolve())
    debug = f'["{path}", -1, 3, -1, 6, 2, 3, 1, 0, 0, 0, 100, 104, 7, 10, 1, 1, 1, 0]'
    expected = dict(mode=0, nNeuron=10, nRow=6, nCol=2, nTile=3, Is_Y_First=1, Dtype=0, Base=0,
                    Split=0, syn_calcu_tw=100, neu_calcu_len=104, syn_calcu_len=7, debug=debug)
    text = (directory / "config.json").read_text(encoding="ascii")
    assert text == json.dumps(expected, indent=4)
    assert "\\u00e4\\ud83d\\ude00" in text
    assert (directory / "log.txt").read_text() == (
        "-----------Hardware Config-----------\n"
        " Used tile num: 3, rows: 6, cols: 2\n"
        " Base: 1, Split: 1\n"
        " nNeuron: 10\n\n"
        "-----------RunningTime-----------\n"
        " Weight bin data: 0.52 s\n"
        " Compiler bin data: 13 s\n"
        " Route bin data: 1 s\n"
        " Weight hex data: 1.5e+02 s\n"
        " \n"
        "-----------Weight-----------\n"
        " w\n"
        " tw_in_ms: 0.000125 ms"
        "-----------Router-----------\n"
        " r\n")
    # Again: the same two files, and still one time-window piece.
    before = {n: (directory / n).read_bytes() for n in ("config.json", "log.txt")}
    d.write_log()
    assert {n: (directory / n).read_bytes() for n in before} == before
    assert sum(p.startswith("tw_in_ms") for p in d.weight.log) == 1


def test_write_log_refusals(tmp_path):
    d = stub_build(tmp_path)
    del d.weight
    with pytest.raises(AttributeError):
        d.write_log()
    d = stub_build(tmp_path)
    d.debug.log_running_time[3] = 1.0
    with pytest.raises(TypeError, match="stage label"):
        d.write_log()
    assert not (tmp_path / "config.json").exists() and not (tmp_path / "log.txt").exists()
    d = stub_build(tmp_path, mode=7)
    with pytest.raises(KeyError):
        d.write_log()
    assert d.weight.log[-1] == "w\n"


# --- refusals before anything is removed or written ------------------------------------------

def user_directory(tmp_path):
    d = tmp_path / "images"
    d.mkdir()
    (d / "notes.txt").write_text("mine")
    return d


def assert_untouched(d):
    assert sorted(p.name for p in d.iterdir()) == ["notes.txt"]
    assert (d / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("mode, name, user, neurons, message", [
    (4, "LifRef", {}, 100, "mode must be 0, 1, 2 or 3"),
    (-1, "LifRef", {}, 100, "mode must be"),
    ("0", "LifRef", {}, 100, "mode must be"),
    (3, "hhchannel", {}, 100, "^run mode 3 is for the conductance models HHtemp and "
                              "HHChannel, which the kit does not build, not for 'hhchannel'"),
    (2, "LifRef", {}, 100, "mode 2 needs"),                    # one tile
    (2, "LifRef", {}, 3 * 16384, "mode 2 needs"),              # odd column
    (2, "LifRef", {}, 8 * 16384, "layout is 6 x 2"),           # two columns
    (2, "LifRef", {"Is_Y_First": False, "nCol": 2}, 4 * 16384, "single row"),
    (0, "LifRef", {"Router_GroupNum": 1}, 2 * 16384,
     "^Router_GroupNum 1 gives the 2 tiles of the grid 32768 router groups, more than the "
     "16384 a route table holds: Router_GroupNum takes 2 to 16384 for this grid$"),
])
def test_refusals_leave_directory(tmp_path, mode, name, user, neurons, message):
    d = user_directory(tmp_path)
    hw = zk2_config(user).hw_config
    build = driver([neurons], hw, mode=mode, name=name)
    grid = dict(hw)
    for gen in (build.gen_bin_data, build.gen_hex_data):
        with pytest.raises(ValueError, match=message):
            gen(d)
        assert_untouched(d)
        assert hw == grid and not hasattr(build, "weight")


def test_directory_of_the_user_not_removed(tmp_path):
    d = user_directory(tmp_path)
    hw = zk2_config().hw_config
    with pytest.raises(ValueError):
        driver([100], hw).gen_bin_data(d)
    assert_untouched(d)
    assert "FileType" not in hw


def test_missing_store_refused(tmp_path, monkeypatch):
    monkeypatch.delattr(zk2_synstore, "zk2_synstore_mode1")
    d = user_directory(tmp_path)
    with pytest.raises(NotImplementedError, match="zk2_synstore_mode1"):
        driver([100], zk2_config().hw_config, mode=1).gen_bin_data(d)
    assert_untouched(d)


# --- builds of real BrainPy networks ---------------------------------------------------------

def ei_network(senders=("E", "I")):
    net = bp.DynSysGroup()
    net.initState = (0, 5)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = bp.dyn.LifRef(80, **lif)
    net.I = bp.dyn.LifRef(20, **lif)
    for name, pre, post, weight, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                            ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                            ("I2E", net.I, net.E, 6.7, 10.0, -80.0),
                                            ("I2I", net.I, net.I, 6.7, 10.0, -80.0)):
        if name[0] not in senders:
            continue
        conn = bp.conn.FixedProb(0.2, pre=pre.num, post=post.num, seed=11)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
            syn=bp.dyn.Expon.desc(size=post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


def one_population(model, synapse=None, **params):
    net = bp.DynSysGroup()
    net.initState = (0, 5)
    net.E = model(10, **params)
    conn = bp.conn.FixedProb(0.3, pre=10, post=10, seed=2)
    if synapse is None:
        net.E2E = bp.dyn.FullProjAlignPostMg(
            pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(size=10, tau=5.0), out=bp.dyn.CUBA.desc(), post=net.E)
    else:  # a synapse kept per presynaptic neuron, through a linear layer
        net.E2E = bp.dyn.FullProjAlignPreDSMg(
            pre=net.E, delay=None, syn=synapse.desc(size=10), comm=bp.dnn.CSRLinear(conn, 0.5),
            out=bp.dyn.CUBA(), post=net.E)
    return net


NETWORKS = {
    "LifRef E/I": ei_network,
    "LifRef E only": lambda: ei_network(senders=("E",)),
    "Izhikevich": lambda: point_network(bp.dyn.Izhikevich),
    "IzhikevichRef E only": lambda: one_population(bp.dyn.IzhikevichRef, tau_ref=5.0),
    "LifRef 20 ms": lambda: one_population(bp.dyn.LifRef, tau_ref=20.0),
    "HH": lambda: point_network(bp.dyn.HH),
    "HH NMDA": lambda: one_population(bp.dyn.HH, synapse=bp.dyn.NMDA),
    "IzhikevichRef NMDA": lambda: one_population(bp.dyn.IzhikevichRef, synapse=bp.dyn.NMDA,
                                                 tau_ref=5.0),
    "HHChannel": lambda: conductance_network("HHChannel", ("m", "h", "n")),
    "HHtemp": lambda: conductance_network("HHtemp", ("m17", "h17", "m18", "h18", "n", "a", "b")),
}
_SCANS = {}


def scanned(name):
    if name not in _SCANS:
        _SCANS[name] = netscan(NETWORKS[name](), 20.0)
    return _SCANS[name]


def build_of(name, mode=0, **user):
    scan = scanned(name)
    sizes = [end - start for start, end in scan.index_map.values()]
    hw = zk2_config({"nRow": 2, "nCol": 3, **user}).hw_config
    return zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                       scan.compiler_input, hw, mode=mode)


def tree(directory):
    return {str(p.relative_to(directory)): p.read_bytes()
            for p in sorted(Path(directory).rglob("*")) if p.is_file()}


def without_times(log_text):
    return [line for line in log_text.splitlines() if " data: " not in line]


def expected_log(build):
    hw = build.config
    times = "".join(f" {label}: {format(t, '.2g')} s\n"
                    for label, t in build.debug.log_running_time.items())
    return (f"-----------Hardware Config-----------\n Used tile num: {hw['nTile']}, rows: "
            f"{hw['nRow']}, cols: {hw['nCol']}\n Base: {hw['Base']}, Split: {hw['Split']}\n "
            f"nNeuron: {build.neuron_num}\n\n-----------RunningTime-----------\n{times} \n"
            + " ".join(build.weight.log)
            + " ".join(list(build.router.log) + build_log_warnings(build.compiler_input)))


IMAGE_DIRS = {"index", "weight", "ncu", "spike", "uop", "route_info"}


@pytest.mark.parametrize("name, mode", [
    ("LifRef E/I", 0), ("Izhikevich", 0),
    ("LifRef E/I", 1), ("Izhikevich", 1)])
def test_point_network_build(tmp_path, monkeypatch, name, mode):
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "a" / "images"
    # Is_Y_First given as 1 lays out and describes the run as True does; the build log
    # prints it as given.
    y_first = 1 if mode else True
    build = build_of(name, mode, Is_Y_First=y_first)
    build.gen_bin_data(str(out))
    assert f"\n Is_Y_First: {y_first}\n" in (out / "log.txt").read_text()
    hw = build.config
    assert (hw["nTile"], hw["nRow"], hw["nCol"], hw["FileType"]) == (1, 1, 1, "bin")
    assert {p.name for p in out.iterdir()} == IMAGE_DIRS | {"config.json", "log.txt", KIT_MARKER}
    for kind in ("index", "weight", "ncu", "uop"):
        assert sorted(p.name for p in (out / kind).iterdir()) == [
            f"tile0_npu{n}.bin" for n in range(4)]
    assert [p.name for p in (out / "route_info").iterdir()] == ["tile0.bin"]
    assert isinstance(build.compiler, Compiler_SNN) and build.download_dir == out
    c = written(out)
    assert list(c) == ["mode", "nNeuron", "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base",
                       "Split", "syn_calcu_tw", "neu_calcu_len", "syn_calcu_len", "debug"]
    assert (c["mode"], c["nNeuron"], c["neu_calcu_len"], c["syn_calcu_len"]) == (
        mode, build.neuron_num, build.compiler.neu_calcu_len + 4, build.compiler.syn_calcu_len)
    assert (out / "log.txt").read_text() == expected_log(build)
    # BrainPy integrates both networks with exponential Euler, which the chip computes for
    # LifRef only: the Izhikevich build's log names its populations and the way out.
    warned = [line for line in (out / "log.txt").read_text().splitlines() if "Warning" in line]
    if name == "Izhikevich":
        populations = ", ".join(build.compiler_input.populations)
        assert len(warned) == 1 and f"populations {populations} (Izhikevich)" in warned[0]
        assert "'exp_auto'" in warned[0] and "method='euler'" in warned[0]
    else:
        assert warned == []
    assert list(build.debug.log_running_time) == [
        "Weight bin data", "Compiler bin data", "Route bin data"]

    # The same driver again: the same files (log.txt up to its times).
    first = tree(out)
    build.gen_bin_data(out, gen_config=False)
    again = tree(out)
    assert {k: v for k, v in again.items() if k != "log.txt"} == {
        k: v for k, v in first.items() if k != "log.txt"}
    assert without_times(again["log.txt"].decode()) == without_times(first["log.txt"].decode())


def test_text_build_describes_the_same_images(tmp_path, caplog):
    build = build_of("LifRef E/I", Dtype="fp32")
    build.gen_bin_data(tmp_path)
    fresh = build_of("LifRef E/I")
    with caplog.at_level(logging.INFO, logger="vexakit"):
        fresh.gen_hex_data(tmp_path)
    # Each stage logs its label alone, its seconds kept for the record.
    assert [m for m in caplog.messages if "hex data finished" in m] == [
        "Weight hex data finished.", "Spike hex data finished.", "Compiler hex data finished.",
        "Route hex data finished.", "All hex data finished."]
    assert fresh.config["FileType"] == "hex"
    assert not any(hasattr(fresh, a) for a in ("weight", "compiler", "router", "download_dir"))
    assert list(fresh.debug.log_running_time) == [
        "Weight hex data", "Spike hex data", "Compiler hex data", "Route hex data"]
    hexdir = tmp_path / "hex"
    for kind in ("index", "weight", "ncu"):
        for n in range(4):
            text = (hexdir / kind / f"tile0_npu{n}.hex").read_text()
            words = np.frombuffer(bytes.fromhex("".join(text.splitlines())), ">u4")
            words = words.reshape(-1, 8)[:, ::-1].astype("<u4").tobytes()
            assert words == (tmp_path / kind / f"tile0_npu{n}.bin").read_bytes(), (kind, n)
    for n in range(4):
        lines = (hexdir / "uop_64bit" / f"uop_tile0_npu{n}.hex").read_text().split()
        assert np.array([int(x, 16) for x in lines], "<u8").tobytes() == (
            tmp_path / "uop" / f"tile0_npu{n}.bin").read_bytes()
    table = np.array([int(x[i:i + 4], 16) for x in
                      (hexdir / "route_info" / "tile0.hex").read_text().split()
                      for i in range(0, len(x), 4)], "<u2")
    assert table.reshape(-1, 4)[:, ::-1].tobytes() == (tmp_path / "route_info/tile0.bin").read_bytes()


def test_only_ncu_writes_no_run_files(tmp_path, caplog):
    build = build_of("LifRef E/I", only_ncu=True)
    with caplog.at_level(logging.INFO, logger="vexakit"):
        build.gen_bin_data(tmp_path / "out")
    assert [m for m in caplog.messages if "bin data finished" in m] == [
        "Weight bin data finished.", "Compiler bin data finished.", "Route bin data finished.",
        "All bin data finished."]
    assert "log generated." not in caplog.text
    names = {p.name for p in (tmp_path / "out").iterdir()}
    assert "config.json" not in names and "log.txt" not in names and "uop" in names


Router_gen_routing, Router_write_to_bin = zs.zk2_Router.gen_routing, zs.zk2_Router.write_to_bin


def full_disk(written_first):
    """A route-table writer that writes one file, then finds the disk full."""
    def write(self, save_dir, *args, **kwargs):
        (Path(save_dir) / written_first).parent.mkdir(parents=True, exist_ok=True)
        (Path(save_dir) / written_first).write_bytes(b"part")
        raise OSError(28, "No space left on device")
    return write


@pytest.mark.parametrize("failing", ["routing", "writing"])
@pytest.mark.parametrize("gen", ["gen_bin_data", "gen_hex_data"])
def test_route_stage_and_writing_failures_keep_the_earlier_build(tmp_path, monkeypatch,
                                                                 caplog, failing, gen):
    out = tmp_path / "images"
    out.mkdir()                                   # empty: the build may take it
    getattr(build_of("LifRef E/I"), gen)(out)
    (out / "soft_data").mkdir()
    (out / "soft_data" / "N_V.npy").write_bytes(b"reference")
    assert (out / KIT_MARKER).exists()
    before = tree(out)

    def broken(self, connection_matrix):
        raise RuntimeError("route walk went astray")
    if failing == "routing":
        monkeypatch.setattr(zs.zk2_Router, "gen_routing", broken)
    else:
        monkeypatch.setattr(zs.zk2_Router, "write_to_bin", full_disk("route_info/tile0.bin"))
    for target in (out, tmp_path / "new" / "images"):
        with pytest.raises((RuntimeError, OSError), match="astray|No space"):
            getattr(build_of("LifRef E/I", Base=1), gen)(target)
    assert tree(out) == before
    assert [p.name for p in tmp_path.iterdir()] == ["images"]     # and no new directory
    monkeypatch.setattr(zs.zk2_Router, "gen_routing", Router_gen_routing)
    monkeypatch.setattr(zs.zk2_Router, "write_to_bin", Router_write_to_bin)
    # A binary build that goes through replaces the directory whole, and says what went
    # with it; the text build writes beside what is there.
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        getattr(build_of("LifRef E/I"), gen)(out)
    if gen == "gen_bin_data":
        assert not (out / "soft_data").exists()
        assert "soft_data held the software reference" in caplog.text
    else:
        assert (out / "soft_data" / "N_V.npy").read_bytes() == b"reference"
        assert "soft_data" not in caplog.text


def test_store_refusal_keeps_previous_build(tmp_path, monkeypatch):
    out = tmp_path / "images"
    build_of("LifRef E/I").gen_bin_data(out)
    before = tree(out)
    with pytest.raises(SynapseGroupLayoutError, match="Split 4 with Base 1"):
        build_of("LifRef E/I", Split=4).gen_bin_data(out)
    assert tree(out) == before

    # A program the compiler refuses is refused before the directory goes, too.
    def refuse(self):
        raise NotImplementedError("no instruction for this")
    monkeypatch.setattr(UOP_zk2_SNN, "func_to_zk2_uop", refuse)
    for gen in (build_of("LifRef E/I").gen_bin_data, build_of("LifRef E/I").gen_hex_data):
        with pytest.raises(NotImplementedError, match="no instruction"):
            gen(out)
        assert tree(out) == before


def test_working_directory_never_removed(tmp_path, monkeypatch):
    out = tmp_path / "images"
    build = build_of("LifRef E/I")
    build.gen_bin_data(out)
    monkeypatch.chdir(out)
    with pytest.raises(ValueError):
        build_of("LifRef E/I").gen_bin_data(".")
    assert (out / "config.json").exists()


def test_page_refusals_before_writing(tmp_path):
    # HH keeps V, m, h and n, and NMDA g, x and the weight sum of its group apart: seven
    # words where a page line holds six.
    d = user_directory(tmp_path)
    for build, kind, text in (
            (build_of("HH NMDA"), ValueError,
             r"^HH keeps 7 values in each neuron's parameter page \(V, w1, m, h, n, g1, x1\), "
             r"and a zk2 page line holds 6 at Base 1 \(the one setting of a point-neuron "
             r"build\): no zk2 setting holds it; build the network with fewer synapse groups "
             r"or a synapse model that keeps fewer states \(Expon keeps one word a group\)$"),
            # A Base 2 line holds two neurons: refused whatever the model.
            (build_of("Izhikevich", Base=2), ValueError,
             r"^Izhikevich: a zk2 point-neuron program computes one neuron from its "
             r"parameter-page line, and at Base 2 a line holds two neurons \(slots 0-2 and "
             r"3-5\), which the program cannot compute where the chip loads and dumps them: "
             r"build with Base 1$")):
        for gen in (build.gen_bin_data, build.gen_hex_data):
            with pytest.raises(kind, match=text):
                gen(d)
            assert_untouched(d)


def test_refractory_hold_longer_than_a_page_word_counts_refused_before_writing(tmp_path):
    # 20 ms at dt 0.1 ms: 200 steps, and an int8 word counts to 127.
    build = build_of("LifRef 20 ms", Dtype="int8")
    d = user_directory(tmp_path)
    for gen in (build.gen_bin_data, build.gen_hex_data):
        with pytest.raises(ValueError, match=r"^LifRef: the zk2 program counts its refractory "
                           r"hold of 200 steps in a state of each neuron's parameter page, which "
                           r"a Dtype int8 word counts only to 127: build with Dtype fp32$"):
            gen(d)
        assert_untouched(d)


@pytest.mark.parametrize("name, dtype, keys, way", [
    # A page word of int16 counts the hold but is no float32 clock.
    ("IzhikevichRef E only", "int16", ["V", "g1", "u", "unused slot 3", "hold_left"],
     "build with Dtype fp32 for the very steps BrainPy holds"),
    # V, NMDA's weight sum, u, g1 and x1 leave one fp32 word: the counter.
    ("IzhikevichRef NMDA", "fp32", ["V", "w1", "u", "hold_left", "g1", "x1"],
     "its page has one word free for the hold (V, w1, u, hold_left, g1, x1); with two free "
     "(fewer synaptic states) and Dtype fp32 the program holds the very steps BrainPy holds"),
])
def test_refractory_counter_where_the_clock_does_not_fit(tmp_path, caplog, name, dtype, keys,
                                                          way):
    # The counter holds 50 steps where BrainPy's clock holds 49 after some spikes, and the
    # build says so, once (an int16 build's check advice reads the page's states too).
    build = build_of(name, Dtype=dtype)
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        build.gen_bin_data(tmp_path / "images")
    assert build.weight.parameterInit_key == keys
    model = name.split()[0]
    said = [r.getMessage() for r in caplog.records
            if f"{model} at Base 1 with Dtype {dtype} holds 50 steps after every spike, where "
               "BrainPy's float32 clock holds a step more or less" in r.getMessage()]
    assert len(said) == 1 and said[0].endswith(way)


def test_over_capacity_refusal_names_a_setting_that_builds(tmp_path, monkeypatch):
    # 4096 neurons with about 12 synapses each, all in NPU 0: more rows than it holds at
    # Split 1, one destination a row.
    net = bp.DynSysGroup()
    net.initState = (0, 5)
    net.E = bp.dyn.LifRef(3277, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.I = bp.dyn.LifRef(819, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    for name, pre, post in (("E2E", net.E, net.E), ("E2I", net.E, net.I), ("I2E", net.I, net.E),
                            ("I2I", net.I, net.I)):
        conn = bp.conn.FixedProb(0.003, pre=pre.num, post=post.num, seed=3)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=0.0),
            post=post))
    scan = netscan(net, 20.0)
    monkeypatch.chdir(tmp_path)

    def build(**user):
        hw = zk2_config(user).hw_config
        return zk2_spiking([3277, 819], scan.parameterInit, scan.connection_matrix,
                           scan.neuron_name, scan.compiler_input, hw)

    # An earlier build in the directory outlives the refusal byte for byte, and a refused
    # build into a new directory (binary or text) makes none.
    build(Split=2).gen_bin_data(tmp_path / "built")
    before = tree(tmp_path / "built")
    # The refusal comes from the synapse counts, before any neuron's state is laid out.
    monkeypatch.setattr(zk2_synstore.zk2_synstore_mode0, "_laid_states",
                        lambda self: pytest.fail("the states were laid out"))
    with pytest.raises(ValueError, match="^" + OVER_CAPACITY + "nConn in following npu exceeds limit"):
        build().gen_bin_data(tmp_path / "built")
    assert tree(tmp_path / "built") == before
    for gen in (build().gen_hex_data, build().gen_bin_data):
        with pytest.raises(ValueError) as e:
            gen(tmp_path / "refused")
        assert not (tmp_path / "refused").exists()
    message = str(e.value)
    assert message.startswith(OVER_CAPACITY + "nConn in following npu exceeds limit: [0]; weight rows needed / "
                              "available: NPU 0 ")
    # Split 4 and Base 2 would hold the rows too, but their rows mix the weights of the two
    # presynaptic populations, which this program keeps apart: only Split 2 is named.
    assert re.fullmatch(r".*\. Settings of this grid that hold the network and keep its two "
                        r"synapse groups apart: Split 2 with Base 1 \(1 tile\), fullest NPU "
                        r"\d+ of 40960 rows\. A larger grid holds less: .*; no grid holds it at "
                        r"Split 1 with Base 1", message)
    assert written(tmp_path / "built")["Split"] == 1


@pytest.mark.parametrize("name, mode, user", [("HHChannel", 3, {}), ("HHtemp", 3, {}),
                                              ("HHChannel", 3, {"Base": 2}), ("HHtemp", 0, {})])
def test_conductance_network_refused_before_writing(tmp_path, name, mode, user):
    # The four step programs carry a neuron's values between programs in registers outside
    # its page, which a core serving thousands of neurons does not keep; and they are no
    # point-neuron program either.
    build = build_of(name, mode=mode, **user)
    d = user_directory(tmp_path)
    for gen in (build.gen_bin_data, build.gen_hex_data):
        with pytest.raises(NotImplementedError, match=(
                f"^{name}: the four step programs of a conductance model carry each neuron's "
                f"values from one program to the next in registers outside its parameter page "
                r"\(the first saves R3-R7 into R11-R15, the last restores them\)")):
            gen(d)
        assert_untouched(d)
    assert not hasattr(build, "weight")


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("split, base", [(1, 1), (2, 1), (1, 2), (2, 2), (4, 1)])
@pytest.mark.parametrize("name", ["LifRef E only", "LifRef E/I"])
def test_synapse_groups_reach_their_conductances(tmp_path, name, split, base, mode):
    # The program adds a destination's first weight word into g1 and its second into g2.
    # Only Base 1 rows with one or two destinations file a weight by its source's
    # population; at Split 4 a network with two synapse groups is refused before anything
    # is written, and one with a single group builds as before.
    scan = scanned(name)
    # Mode 2 pairs tiles: a build claims two tiles' worth of neurons (states padded).
    sizes = [32768, 32768] if mode == 2 else [e - s for s, e in scan.index_map.values()]
    hw = zk2_config({"Split": split, "Base": base}).hw_config
    build = zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, hw, mode=mode)
    d = user_directory(tmp_path)
    if base == 2:
        # A Base 2 page line holds two neurons, which no point-neuron program computes.
        with pytest.raises(ValueError, match="at Base 2 a line holds two neurons"):
            build.gen_bin_data(d)
        assert_untouched(d)
        return
    if name == "LifRef E/I" and (split, base) not in ((1, 1), (2, 1)):
        rows = "file every source of a row group in one weight word"
        message = (
            f"the network has two synapse groups: w1 and g1 take the weights of the first "
            f"population (sources 0 to {sizes[0] - 1}), w2 and g2 those of the later "
            f"population; but the synapse rows of Split {split} with Base {base} {rows}, so "
            f"the E and I weights would reach the wrong conductances. Settings that keep them "
            f"apart: Split 1 with Base 1, Split 2 with Base 1")
        for gen in (build.gen_bin_data, build.gen_hex_data):
            with pytest.raises(SynapseGroupLayoutError, match=f"^{re.escape(message)}$"):
                gen(d)
            assert_untouched(d)
        assert not hasattr(build, "weight")
        return
    build.gen_bin_data(tmp_path / "out")
    c = written(tmp_path / "out")
    assert (c["mode"], c["Split"], c["Base"]) == (mode, split - 1, base - 1)


@pytest.mark.parametrize("flag, user", [(True, {"nRow": 6}), (False, {"nCol": 18})])
def test_mode2_build_halves_once(tmp_path, flag, user):
    scan = scanned("LifRef E/I")
    hw = zk2_config({"Is_Y_First": flag, **user}).hw_config
    build = zk2_spiking([2 * 16384], scan.parameterInit, scan.connection_matrix,
                        scan.neuron_name, scan.compiler_input, hw, mode=2)
    for _ in range(2):
        build.gen_bin_data(tmp_path / "out")
        c = written(tmp_path / "out")
        assert (c["nTile"], c["nRow"], c["nCol"]) == (1, 1, 1)
        assert (hw["nTile"], hw["nRow"], hw["nCol"]) == (1, 1, 1)
    assert os.path.exists(tmp_path / "out" / "route_info" / "tile1.bin")


def test_json_strings_as_python_writes_them():
    from vexakit._core import zk2_build
    rng = np.random.default_rng(9)
    alphabet = [chr(c) for c in (*range(0, 0x80), 0xE4, 0x7FF, 0x800, 0xD800, 0xDFFF, 0xFFFF,
                                 0x10000, 0x1F600, 0x10FFFF)]
    texts = ["", 'say "x" \\ y', "\x7f\x00\x1f"] + [
        "".join(rng.choice(alphabet, 12)) for _ in range(300)]
    for t in texts:
        assert zk2_build.json_string(t.encode("utf-8", "surrogatepass")) == json.dumps(t)
    for bad in (b"\xff", b"\xc3", b"\xe0\x80\x80", b"\xf4\x90\x80\x80", b"a\x80"):
        with pytest.raises(ValueError):
            zk2_build.json_string(bad)


def test_window_beyond_64_bits(tmp_path):
    d = stub_build(tmp_path, Dtype="int8", store_tw=2**60)
    with pytest.raises(OverflowError):
        d.write_log()
