"""Settings where they enter each build road: a NumPy integer builds exactly what the int
builds, a negative zk2 group_to_disable what 0 builds, and each value the kit refuses is
named with its message."""

import hashlib
import logging
import os
import shutil

import numpy as np
import pytest
from boundary_sweep import _road_build, _Roads


@pytest.fixture(scope="module")
def roads(tmp_path_factory):
    logging.getLogger("vexakit").setLevel(logging.ERROR)
    workdir = tmp_path_factory.mktemp("settings")
    yield str(workdir), _Roads(str(workdir))
    logging.getLogger("vexakit").setLevel(logging.NOTSET)


def images(root):
    """Every file of a build but its log (which times the stages): path -> digest."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if name != "log.txt":
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def built(roads, road, key, value, where):
    workdir, r = roads
    directory = os.path.join(workdir, "build")
    shutil.rmtree(directory, ignore_errors=True)
    _road_build(r, road, directory, key, value, where)
    return images(directory)


# (road, setting, value, where it is set, the value that builds the same images). `user`:
# the user's settings; `late`: the hardware configuration after the driver was made.
SAME_AS = [
    ("zk2 bin", "nRow", np.int64(2), "user", 2),
    ("zk2 bin", "nCol", np.int32(3), "user", 3),
    ("zk2 bin", "Tile_NpuNum", np.int8(4), "user", 4),
    ("zk2 bin", "Router_GroupNum", np.int64(512), "user", 512),
    ("zk2 bin", "Base", np.int64(1), "user", 1),
    ("zk2 bin", "Split", np.int16(2), "user", 2),
    ("zk2 bin", "offset", np.uint16(2), "user", 2),
    ("zk2 bin", "group_to_disable", np.int64(3), "user", 3),
    ("zk2 hex", "Split", np.int64(2), "late", 2),
    ("zk2 bin", "group_to_disable", -1, "user", 0),           # none disabled, as with 0
    ("zk2 bin", "group_to_disable", np.int64(-5), "late", 0),
    ("zk1", "nRow", np.int64(2), "user", 2),
    ("zk1", "Router_GroupNum", np.int32(512), "user", 512),
    ("zk1", "group_to_disable", np.int64(0), "late", 0),
    ("FPGA", "nCol", np.int64(3), "user", 3),
    ("gcn_runner", "Router_GroupNum", np.int64(2), "late", 2),
    ("gcn_runner", "group_to_disable", -1, "late", 0),
    ("zk2_gcnflow", "offset", np.int64(1), "late", 1),
]


@pytest.mark.parametrize("road, key, value, where, same", SAME_AS,
                         ids=[f"{c[0]}-{c[1]}-{c[2]!r}-{c[3]}" for c in SAME_AS])
def test_a_setting_builds_what_its_plain_value_builds(roads, road, key, value, where, same):
    made = built(roads, road, key, value, where)
    assert made and made == built(roads, road, key, same, where)


# (road, setting, value, where, error, message)
NAMED = [
    ("zk2 bin", "Is_Y_First", "True", "user", TypeError,
     "Is_Y_First must be a bool, 0 or 1, not 'True'"),
    ("zk2 bin", "Is_Y_First", 2, "late", TypeError, "Is_Y_First must be a bool, 0 or 1, not 2"),
    ("zk2 bin", "nRow", np.True_, "user", TypeError,
     "nRow takes an integer from 1 to 2147483647 (tile rows of the mesh), not np.True_"),
    ("zk2 bin", "Tile_NpuNum", np.int64(8), "user", ValueError,
     "Tile_NpuNum must be 4 on zk2 (the NPUs of a zk2 tile), not 8"),
    ("zk2 hex", "offset", -1, "user", ValueError,
     "offset takes an integer from 0 to 2147483647 (added to the tile number in the image file "
     "names), not -1"),
    ("zk1", "group_to_disable", -1, "user", ValueError,
     "group_to_disable takes an integer from 0 to 9223372036854775807 (the leading neuron "
     "groups of each zk1 tile that the int16 and int8 initial values write disabled), not -1"),
    ("zk1", "Tile_NpuNum", np.int64(4), "user", ValueError,
     "Tile_NpuNum must be 16 on zk1 (the NPUs of a zk1 tile), not 4"),
    ("zk2_gcnflow", "Tile_NpuNum", 4, "user", ValueError,
     "Tile_NpuNum must be 16 for zk1 programs, not 4: a zk1 chip has 16 NPUs, whose enable mask "
     "fills bits 16 to 31 of the control and property words"),
]


@pytest.mark.parametrize("road, key, value, where, error, message", NAMED,
                         ids=[f"{c[0]}-{c[1]}-{c[2]!r}-{c[3]}" for c in NAMED])
def test_a_refused_setting_is_named(roads, road, key, value, where, error, message):
    with pytest.raises(error) as refused:
        built(roads, road, key, value, where)
    assert str(refused.value) == message


def _zk2_driver(extra):
    from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
    hw = zk2_config({}).hw_config
    hw.update(extra)
    zk2_spiking([100], {}, {}, "LifRef", None, hw)


def _zk1_driver(extra):
    from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
    hw = zk1_config({}).hw_config
    hw.update(extra)
    zk1_spiking([100], {}, {}, "LifRef", None, hw)


def _28nm_file(extra):
    from vexakit.hw_settings import check_28nm
    check_28nm({"Npu_NeuronNum": 1, "Tile_NpuNum": 16, "nRow": 1, "nCol": 1, "nTile": 1,
                "Base": 1, "Split": 1, "Dtype": "fp32", "group_to_disable": 0, "offset": 0,
                "only_ncu": False, "Is_Y_First": True, "Router_GroupNum": 1,
                "Y_TileNum": 6, **extra})


def _config(name):
    def make(settings):
        from vexakit.BrainpyLib import zk1_spiking, zk2_spiking
        getattr({"zk2": zk2_spiking, "zk1": zk1_spiking}[name[:3]], name)(settings)
    return make


ZK2_TAKES = ("nCol, nRow, Tile_NpuNum, Router_GroupNum, Base, Split, Dtype, Is_Y_First, "
             "group_to_disable, only_ncu and offset")
# (reader, keys added, the refusal's text or its start)
BY_NAME = [
    (_config("zk2_config"), {"dtype": "int8"}, "zk2_config: unknown setting 'dtype' (the "
     "nearest the kit knows: 'Dtype'); zk2_config takes " + ZK2_TAKES),
    (_config("zk1_config"), {"dtype": "int8"}, "zk1_config: unknown setting 'dtype' (the "
     "nearest the kit knows: 'Dtype'); zk1_config takes nCol, nRow, Tile_NpuNum, "
     "Router_GroupNum, Dtype, Is_Y_First and group_to_disable"),
    (_config("zk2_config"), {"router_groupnum": 4094}, "zk2_config: unknown setting "
     "'router_groupnum' (the nearest the kit knows: 'Router_GroupNum')"),
    (_config("zk2_config"), {"isAsic": 0}, "zk2_config: unknown setting 'isAsic' (the nearest "
     "the kit knows: 'IsAsic', a zk1 setting)"),
    (_config("zk2_config"), {"NCol": 2}, "zk2_config: unknown setting 'NCol' (the nearest the "
     "kit knows: 'nCol')"),
    (_config("zk2_config"), {"speed": 2}, "zk2_config: unknown setting 'speed'; zk2_config "
     "takes"),
    (_config("zk1_config"), {"Base": 2}, "zk1_config: 'Base' is a zk2 setting, which a zk1 "
     "build does not read"),
    (_config("zk2_config"), {"IsAsic": False}, "zk2_config: 'IsAsic' is a zk1 setting, which a "
     "zk2 build does not read"),
    # A computed key is taken only with the value computed, a key a build writes only in
    # a hardware configuration given back (one holding its Platform).
    (_config("zk1_config"), {"IsAsic": False}, "zk1_config: 'IsAsic' is no setting to give "
     "(zk1_config sets it: True, not False); set hw_config['IsAsic'] = False after zk1_config "
     "to build for the FPGA target"),
    (_config("zk2_config"), {"Npu_NeuronNum": 8192}, "zk2_config: 'Npu_NeuronNum' is no "
     "setting to give (zk2_config computes it from Dtype and Base: 4096, not 8192)"),
    (_config("zk2_config"), {"Platform": "ZK1"}, "zk2_config: 'Platform' is no setting to give "
     "(zk2_config sets it: 'ZK2', not 'ZK1')"),
    (_config("zk2_config"), {"nTile": 2}, "zk2_config: 'nTile' is no setting to give (the "
     "build's layout writes it)"),
    (_config("zk1_config"), {"nRow": 2, "TotalTileNum": 36}, "zk1_config: 'TotalTileNum' is no "
     "setting to give (zk1_config computes it from nRow and nCol: 12, not 36); a zk1 hardware "
     "configuration after its build holds the grid its layout wrote"),
    (_config("zk2_config"), {"X_TileNum": 6}, "zk2_config: 'X_TileNum' is a key of the 28nm "
     "hardware file, which zk2_config does not read"),
    (_config("zk2_config"), {3: 1}, "zk2_config: a setting's name is a text, not 3"),
    (_zk2_driver, {"Dtyp": "int8"}, "the zk2 hardware configuration: unknown setting 'Dtyp' "
     "(the nearest the kit knows: 'Dtype')"),
    (_zk1_driver, {"Split": 2}, "the zk1 hardware configuration: 'Split' is a zk2 setting"),
    (_28nm_file, {"Y_Tilenum": 6}, "the 28nm hardware file: unknown setting 'Y_Tilenum' (the "
     "nearest the kit knows: 'Y_TileNum')"),
]


@pytest.mark.parametrize("reader, extra, text", BY_NAME,
                         ids=[f"{c[0].__name__}-{next(iter(c[1]))}" for c in BY_NAME])
def test_every_setting_is_checked_by_name(reader, extra, text):
    from vexakit.hw_settings import SettingNameError
    given = dict(extra)
    with pytest.raises(SettingNameError) as refused:
        reader(given)
    assert str(refused.value).startswith(text)
    assert isinstance(refused.value, ValueError) and isinstance(refused.value, KeyError)
    assert given == extra


@pytest.mark.parametrize("name, settings", [("zk2_config", {"Dtype": "int16", "nRow": 2}),
                                            ("zk1_config", {"Dtype": "int8", "nCol": 3})])
def test_a_hardware_configuration_given_back_makes_the_same(name, settings):
    from vexakit.BrainpyLib import zk1_spiking, zk2_spiking
    make = getattr({"zk2": zk2_spiking, "zk1": zk1_spiking}[name[:3]], name)
    hw = make(settings).hw_config
    assert make(dict(hw)).hw_config == hw
    # After a zk2 build too, the keys it wrote left out (a zk1 build's grid is refused
    # above, by its TotalTileNum).
    if name == "zk2_config":
        zk2_spiking.zk2_spiking([100], {}, {}, "LifRef", None, hw)
        built = dict(hw, FileType="bin")
        assert make(built).hw_config == {k: v for k, v in hw.items() if k != "nTile"}
