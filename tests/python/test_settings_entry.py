"""Settings where they enter each build road: a NumPy integer builds exactly what the int
builds, a negative zk2 group_to_disable what 0 builds, and each value the kit refuses is
named with its message."""

import hashlib
import logging
import os
import shutil
import warnings

import numpy as np
import pytest
from chip_facts import ZK2
from boundary_sweep import _road_build, _Roads

from vexakit import BuildWarning, VexakitWarning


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


def _configuration(name):
    from vexakit.BrainpyLib import zk1_spiking, zk2_spiking
    return getattr({"zk2": zk2_spiking, "zk1": zk1_spiking}[name[:3]], name)


def _config(name):
    def make(settings):
        return _configuration(name)(settings).hw_config
    make.settings = {"zk2_config": ZK2_TAKES, "zk1_config": ZK1_TAKES}[name].split(", ")
    return make


ZK2_TAKES = ("nCol, nRow, Tile_NpuNum, Router_GroupNum, Base, Split, Dtype, Is_Y_First, "
             "group_to_disable, only_ncu, offset")
ZK1_TAKES = "nCol, nRow, Tile_NpuNum, Router_GroupNum, Dtype, Is_Y_First, group_to_disable"
# (reader, settings given, the start of the one warning given or None). Every key is
# taken: one a reader does not read is left unread (dropped by a configuration), one of
# the other chip generation in silence.
BY_NAME = [
    (_config("zk2_config"), {"dtype": "int8"}, "zk2_config: unknown setting 'dtype' is not "
     "read (the nearest the kit knows: 'Dtype'); zk2_config takes nCol, nRow, Tile_NpuNum, "
     "Router_GroupNum, Base, Split, Dtype, Is_Y_First, group_to_disable, only_ncu and "
     "offset"),
    (_config("zk1_config"), {"dtype": "int8"}, "zk1_config: unknown setting 'dtype' is not "
     "read (the nearest the kit knows: 'Dtype')"),
    (_config("zk2_config"), {"router_groupnum": 4094}, "zk2_config: unknown setting "
     "'router_groupnum' is not read (the nearest the kit knows: 'Router_GroupNum')"),
    (_config("zk2_config"), {"isAsic": 0}, "zk2_config: unknown setting 'isAsic' is not read "
     "(the nearest the kit knows: 'IsAsic', a zk1 setting)"),
    (_config("zk2_config"), {"my_note": "x"}, "zk2_config: unknown setting 'my_note' is not "
     "read; zk2_config takes"),
    (_config("zk2_config"), {3: 1}, "zk2_config: 3 is not read, a setting's name being a text"),
    # One dict for both chips, and the 28nm file's keys.
    (_config("zk1_config"), {"Base": 2, "Split": 4, "only_ncu": True, "offset": 1, "nCol": 2},
     None),
    (_config("zk2_config"), {"IsAsic": False, "cfg": 3, "Npu_EdgeNum": 1, "X_TileNum": 6,
                             "nCol": 2}, None),
    # Computed or written keys give way to the value made, warned where the user may
    # have meant to set them.
    (_config("zk1_config"), {"IsAsic": False}, "zk1_config: 'IsAsic' is no setting to give "
     "and is ignored (zk1_config sets it: True, not False); set hw_config['IsAsic'] = False "
     "after zk1_config to build for the FPGA target"),
    (_config("zk2_config"), {"Npu_NeuronNum": 2 * ZK2.ncu_lines}, "zk2_config: 'Npu_NeuronNum' "
     "is no setting to give and is ignored (zk2_config computes it from Dtype and Base: "
     f"{ZK2.ncu_lines}, not {2 * ZK2.ncu_lines})"),
    (_config("zk1_config"), {"nRow": 2, "TotalTileNum": 36}, "zk1_config: 'TotalTileNum' is "
     "no setting to give and is ignored (zk1_config computes it from nRow and nCol: 12, not "
     "36); give the mesh's nRow and nCol"),
    (_config("zk2_config"), {"nTile": 2}, "zk2_config: 'nTile' is no setting to give and is "
     "ignored (the build's layout writes it)"),
    (_config("zk1_config"), {"Dtype": "int8", "cfg": 3, "Npu_NeuronNum": 8192, "IsAsic": 1,
                             "Platform": "mine"}, None),
    (_zk2_driver, {"Dtyp": "int8"}, "the zk2 hardware configuration: unknown setting 'Dtyp' "
     "is not read (the nearest the kit knows: 'Dtype')"),
    (_zk1_driver, {"Split": 2, "only_ncu": True}, None),
    (_28nm_file, {"Y_Tilenum": 6}, "the 28nm hardware file: unknown setting 'Y_Tilenum' is "
     "not read (the nearest the kit knows: 'Y_TileNum')"),
]


@pytest.mark.parametrize("reader, extra, text", BY_NAME,
                         ids=[f"{c[0].__name__}-{next(iter(c[1]))}" for c in BY_NAME])
def test_a_key_not_read_is_left_with_a_warning_where_the_user_may_have_meant_it(reader,
                                                                                 extra, text):
    given = dict(extra)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        made = reader(given)
    assert [str(w.message)[:len(text)] for w in caught] == ([text] if text else [])
    assert all(w.category is BuildWarning for w in caught)
    assert given == extra
    if hasattr(reader, "settings"):   # what a configuration makes of the keys it reads
        assert made == reader({k: v for k, v in extra.items() if k in reader.settings})
    if text:   # made an error, the warning stops a misspelling
        with warnings.catch_warnings():
            warnings.simplefilter("error", VexakitWarning)
            with pytest.raises(BuildWarning):
                reader(dict(extra))


def test_settings_that_are_no_mapping_are_refused():
    with pytest.raises(TypeError, match=r"^zk2_config takes a mapping of settings by name, "
                                        r"not list$"):
        _config("zk2_config")(["nCol"])


@pytest.mark.parametrize("name, settings", [("zk2_config", {"Dtype": "int16", "nRow": 2}),
                                            ("zk1_config", {"Dtype": "int8", "nCol": 3})])
def test_a_hardware_configuration_given_back_makes_one(name, settings):
    """Before its build the same configuration, after it the one of the grid its layout
    wrote, without a word; an IsAsic set false in a zk1 one is warned of."""
    from vexakit.BrainpyLib import zk1_spiking, zk2_spiking
    make = _configuration(name)
    hw = make(settings).hw_config
    with warnings.catch_warnings():
        warnings.simplefilter("error", VexakitWarning)
        assert make(dict(hw)).hw_config == hw
        driver = zk2_spiking.zk2_spiking if name == "zk2_config" else zk1_spiking.zk1_spiking
        driver([100], {}, {}, "LifRef", None, hw)
        built = dict(hw, FileType="bin", neuron_num=100)
        grid = {k: hw[k] for k in ("nRow", "nCol")}
        assert grid != {k: make(settings).hw_config[k] for k in grid}   # the layout's own
        assert make(built).hw_config == make(dict(settings, **grid)).hw_config
    if name == "zk1_config":
        with pytest.warns(BuildWarning, match=r"^zk1_config: 'IsAsic' is no setting to give"):
            assert make(dict(built, IsAsic=False)).hw_config["IsAsic"] is True
