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
