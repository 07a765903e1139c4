"""zk1 build: hardware configuration, tile layout, build order, config.json and log.txt."""

import json
import logging
import os
import re

import brainpy as bp
import numpy as np
import pytest

from vexakit.BrainpyLib import models
from vexakit.BrainpyLib import zk1_spiking as zs
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.tooling import KIT_MARKER

from test_zk1_networks import network
from zk1_road_helpers import driver, ei_network, scan_of, use_compiler

DEFAULTS = [("nCol", 6), ("nRow", 6), ("TotalTileNum", 36), ("Tile_NpuNum", 16),
            ("Router_GroupNum", 1024), ("Dtype", "fp32"), ("cfg", 0), ("Is_Y_First", True),
            ("Npu_NeuronNum", 1024), ("Npu_EdgeNum", 4096), ("Platform", "ZK1"),
            ("IsAsic", True), ("group_to_disable", 0)]


@pytest.mark.parametrize("dtype,cfg,per_npu,edges", [
    (None, 0, 1024, 4096), ("fp32", 0, 1024, 4096), ("fp16", 1, None, None),
    ("int16", 2, 4094, 20480), ("int8", 3, 8192, 40960)])
def test_hw_config_of_each_dtype(dtype, cfg, per_npu, edges):
    user = {} if dtype is None else {"Dtype": dtype}
    hw = zk1_config(user).hw_config
    want = dict(DEFAULTS, Dtype=dtype or "fp32", cfg=cfg, Npu_NeuronNum=per_npu,
                Npu_EdgeNum=edges)
    assert list(hw.items()) == list(want.items())


def test_user_keys_fixed_keys_and_errors():
    user = {"nCol": 4, "nRow": 2, "group_to_disable": None}
    c = zk1_config(user)
    assert c.config is user and c.hw_config["TotalTileNum"] == 8
    assert c.hw_config["IsAsic"] is True and c.hw_config["cfg"] == 0
    assert c.hw_config["Npu_NeuronNum"] == 1024 and c.hw_config["group_to_disable"] is None
    assert c.init_hw_config() == c.hw_config and c.init_hw_config() is not c.hw_config
    with pytest.raises(KeyError, match="FP32"):
        zk1_config({"Dtype": "FP32"})
    with pytest.raises(TypeError):
        zk1_config({"nCol": None})


@pytest.mark.parametrize("key, value, kind, text", [
    ("nRow", None, TypeError, "nRow takes an integer from 1 to 2147483647 (tile rows of the "
     "mesh), not None"),
    ("Router_GroupNum", 10**12, ValueError, "Router_GroupNum takes an integer from 1 to 16384 "
     "(neurons per router group; a tile holds 16384), not 1000000000000"),
    ("Dtype", "FP32", KeyError, "'FP32': Dtype takes 'fp32', 'fp16', 'int16' or 'int8'"),
    ("group_to_disable", -1, ValueError, "group_to_disable takes an integer from 0 to "
     "9223372036854775807 (the leading neuron groups of each zk1 tile that the int16 and int8 "
     "initial values write disabled), not -1"),
    # Computed by zk1_config from Dtype, or set by a script afterwards (IsAsic).
    ("cfg", 9, ValueError, "cfg must be 0, the code of Dtype 'fp32' (zk1_config computes it), "
     "not 9"),
    ("Npu_NeuronNum", 7, ValueError, "Npu_NeuronNum must be 1024, the neurons an NPU holds "
     "with Dtype 'fp32' (zk1_config computes it), not 7"),
    ("IsAsic", "no", TypeError, "IsAsic must be a bool, 0 or 1, not 'no'"),
])
def test_settings_refused_by_name(key, value, kind, text):
    if key not in ("cfg", "Npu_NeuronNum", "IsAsic"):
        with pytest.raises(kind) as refused:
            zk1_config({key: value})
        assert str(refused.value) == text
    hw = zk1_config({}).hw_config
    hw[key] = value
    with pytest.raises(kind) as refused:
        zk1_spiking([100], {}, {}, "x", None, hw)
    assert str(refused.value) == text


def layout(sizes, **settings):
    hw = zk1_config(settings).hw_config
    d = zk1_spiking(sizes, {}, {}, "LifRef", None, hw)
    return d, hw


@pytest.mark.parametrize("n,y_first,tiles,rows,cols", [
    (16384, True, 1, 1, 1), (16385, True, 2, 2, 1), (100000, True, 7, 6, 2),
    (100000, False, 7, 2, 6), (40000, False, 3, 1, 3), (0, True, 0, 6, 0)])
def test_layout_table(n, y_first, tiles, rows, cols):
    d, hw = layout([n], Is_Y_First=y_first)
    assert (hw["nTile"], hw["nRow"], hw["nCol"], d.used_tile_num) == (tiles, rows, cols, tiles)
    assert d.population_sizes == [n, n] and d.neuron_num == n
    assert "nTile" not in zk1_config({}).hw_config


def test_layout_beyond_the_mesh_warns_and_int16_capacity(caplog):
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        _, hw = layout([600000, 100000])
    assert (hw["nTile"], hw["nRow"], hw["nCol"]) == (43, 6, 8)
    assert "needs 43 tiles" in caplog.text and "6 rows x 6 cols" in caplog.text
    # int16 tiles hold 65504 neurons, which router groups of 4094 divide and the default
    # 1024 does not (refused where a network reaches past a tile's 63 whole groups).
    assert layout([65504], Dtype="int16", Router_GroupNum=4094)[1]["nTile"] == 1
    assert layout([65505], Dtype="int16", Router_GroupNum=4094)[1]["nTile"] == 2
    assert layout([64512], Dtype="int16")[1]["nTile"] == 1
    with pytest.raises(ValueError, match=r"Router_GroupNum 1024 does not divide the 65504 "
                                         r"neurons of a tile.*4094 \(one router group an NPU\)"):
        layout([64513], Dtype="int16")
    hw = zk1_config({}).hw_config
    zk1_spiking([20000], {}, {}, "x", None, hw)          # 2 rows x 1 col
    zk1_spiking([7 * 16384], {}, {}, "x", None, hw)      # starts from what the first wrote
    assert (hw["nRow"], hw["nCol"]) == (2, 4)


@pytest.mark.parametrize("settings,text", [({"Dtype": "fp16"}, "fp16"),
                                           ({"Tile_NpuNum": 8}, "Tile_NpuNum must be 16")])
def test_refused_before_anything_is_written(settings, text):
    hw = zk1_config({"Dtype": settings.get("Dtype", "fp32")}).hw_config
    hw.update(settings)
    before = dict(hw)
    with pytest.raises(ValueError, match=text):
        zk1_spiking([100], {}, {}, "x", None, hw)
    assert hw == before


class Router:
    log = ["-----------Router-----------\n", "X_NumOfChips_used: 1\n"]


@pytest.mark.parametrize("seconds,text", [(0.4821, "0.48"), (1.733, "1.7"), (0.05236, "0.052"),
                                          (2.0, "2"), (12.34, "12"), (123.4, "1.2e+02"),
                                          (0.0000123, "1.2e-05"), (99.6, "1e+02"),
                                          (9.96, "10")])
def test_durations_in_the_build_log(tmp_path, seconds, text):
    d, _ = layout([20000])
    d.download_dir, d.router = tmp_path, Router()
    d.debug.log_running_time["Weight bin data"] = seconds
    d.write_log()
    assert f" Weight bin data: {text} s\n" in (tmp_path / "log.txt").read_text()


def test_config_json_and_log_txt_byte_for_byte(tmp_path, caplog):
    d, hw = layout([np.int64(20000)])
    d.download_dir, d.router = tmp_path, Router()
    for label, t in (("Weight bin data", 0.4821), ("Compiler bin data", 1.733),
                     ("Route bin data", 0.05236)):
        d.debug.log_running_time[label] = t
    hw["FileType"] = "bin"
    with caplog.at_level(logging.INFO, logger="vexakit"):
        d.write_log()
    assert (tmp_path / "config.json").read_bytes() == (
        b'{\n    "nNeuron": 20000,\n    "nRow": 2,\n    "nCol": 1,\n    "nTile": 2,\n'
        b'    "Is_Y_First": 1,\n    "Dtype": 0\n}')
    assert (tmp_path / "log.txt").read_text() == (
        "-----------Hardware Config-----------\n Used tile num: 2, rows: 2, cols: 1\n"
        " nNeuron: 20000\n\n-----------RunningTime-----------\n Weight bin data: 0.48 s\n"
        " Compiler bin data: 1.7 s\n Route bin data: 0.052 s\n \n"
        "-----------Router-----------\n X_NumOfChips_used: 1\n")
    assert caplog.messages == ["log generated."]
    d.debug.log_running_time.clear()
    d.write_log()
    assert "-----------RunningTime-----------\n \n---" in (tmp_path / "log.txt").read_text()


@pytest.fixture(scope="module")
def scan():
    return scan_of(ei_network())


def test_build_of_a_real_network(scan, tmp_path, monkeypatch, caplog):
    use_compiler(monkeypatch)
    out = tmp_path / "img"
    d = driver(scan)
    functions = dict(scan.compiler_input.v_func[0])
    with caplog.at_level(logging.INFO, logger="vexakit"):
        d.gen_bin_data(out)
    messages = caplog.messages
    # The build reads the network's record and leaves it for the next (the FPGA target's).
    assert scan.compiler_input.v_func[0] == functions
    d.gen_bin_data(out)  # a kit-made directory is replaced
    assert [m.split(" finished")[0] for m in messages if "finished" in m] == [
        "Weight bin data", "Compiler bin data", "Route bin data", "All HW data"]
    assert messages[-1] == "log generated."
    for name in ("weight/weight_0.bin", "route_info/route_info_0.bin", "config.json",
                 "log.txt", KIT_MARKER):
        assert (out / name).is_file(), name
    assert json.loads((out / "config.json").read_text()) == dict(
        nNeuron=80, nRow=1, nCol=1, nTile=1, Is_Y_First=1, Dtype=0)
    assert d.config["FileType"] == "bin" and list(d.debug.log_running_time) == [
        "Weight bin data", "Compiler bin data", "Route bin data"]


@pytest.mark.parametrize("is_asic, dtype, chip", [(True, "fp32", "zk1"),
                                                   (False, "fp32", "the FPGA target"),
                                                   (True, "int8", None)])
def test_fixed_hold_at_a_clock_tie_warns(scan, tmp_path, monkeypatch, caplog, is_asic, dtype,
                                         chip):
    # tau_ref 5 ms at dt 0.1 ms: the chip counts 50 steps after every spike, BrainPy's
    # float32 clock 49 after some. The int8 program holds its built-in model's steps and
    # warns that it runs its own model instead.
    use_compiler(monkeypatch)
    d = driver(scan, {"Dtype": dtype})
    d.config["IsAsic"] = is_asic
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        d.gen_bin_data(tmp_path / "img")
    held = [m for m in caplog.messages if "after every spike" in m]
    if chip is None:
        (builtin,) = [m for m in caplog.messages if "built-in" in m]
        assert not held and builtin == (
            "int8 build: the chip runs the built-in V <- V + (V*1 + g*1)*1 + I, g <- g*1 per "
            "8-bit lane (I 1 in NPU 15, 0 elsewhere; threshold 20 + 6 x NPU number, "
            "refractory setting 6) update, not the network's LifRef model; only the neuron "
            "count is taken from the network")
        # The build log says so too.
        assert f"-----------Program-----------\n Warning: {builtin}\n" in (
            tmp_path / "img" / "log.txt").read_text()
        return
    assert held == [
        f"LifRef on {chip} holds 50 steps after every spike, where BrainPy's float32 "
        "clock holds a step more or less after some spikes (tau_ref 5.0 ms at dt 0.1 ms): "
        "a tau_ref clear of a whole number of steps (5.05 ms) or a dt exact in binary "
        "(such as 0.125 ms) gives a software run the chip follows spike for spike"]


def test_refused_model_leaves_the_earlier_build_whole(scan, tmp_path):
    # ExpIF needs exp, which zk1 lacks, HH three states beside V besides, and AdQuaIF a
    # reset of w that no zk1 tail makes: the compiler refuses them, for their reason,
    # before the directory of an earlier build is removed, and a new directory is never
    # made.
    out = tmp_path / "img"
    driver(scan).gen_bin_data(out)
    before = {p: p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}
    refused = [(bp.dyn.ExpIF, "^暂不支持指令 exponential"),
               (bp.dyn.HH, r"^HH keeps 3 .* \(Not support more than 2 remaining params\)"),
               # the reason the model table gives for AdQuaIF, not one for every model
               (bp.dyn.AdQuaIF, "^zk1 cannot run AdQuaIF: "
                                + re.escape(models.neuron("AdQuaIF").lacking("zk1"))
                                + r": zk2 runs AdQuaIF \(")]
    for (model, text), target in zip(refused, (out, tmp_path / "new", tmp_path / "new")):
        with pytest.raises(NotImplementedError, match=text):
            driver(scan_of(network(model))).gen_bin_data(target)
    assert {p: p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()} == before
    assert not (tmp_path / "new").exists()


def test_download_dir_is_removed_only_under_the_kit_rule(scan, tmp_path, monkeypatch):
    use_compiler(monkeypatch)
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "thesis.tex").write_text("keep")
    d = driver(scan)
    with pytest.raises(ValueError):
        d.gen_bin_data(mine)
    assert (mine / "thesis.tex").read_text() == "keep" and "FileType" not in d.config
    with pytest.raises(ValueError):
        d.gen_bin_data(os.getcwd())
    (tmp_path / "plain").write_text("x")
    with pytest.raises(OSError):
        d.gen_bin_data(tmp_path / "plain")
    monkeypatch.setattr(zs, "Compiler_SNN", None)
    with pytest.raises(NotImplementedError):
        d.gen_bin_data(tmp_path / "new")
    assert not (tmp_path / "new").exists()
