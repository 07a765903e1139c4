"""vexakit.Mapping.Router: configuration, destination chips and log, route trees on random
meshes (checked by a walker of our own), and the zk2 and zk1 route-table images."""

import itertools
import random
import re

import numpy as np
import pytest

from vexakit.BrainpyLib.Common import array_to_hex, save_hex_file
from vexakit.BrainpyLib.connection_matrix import (FLOAT32, ConnectionMapping, SynapseBlock,
                                                  build_connection_matrix)
from vexakit.Mapping.Router import (DIRECTION, DIRECTION_NAME, FIVE_DIRECTION, OneChip, Router,
                                    zk1_Router, zk2_Router)


def config(ncol, nrow, y_first=True, npu=4, neurons=4096, group=1024):
    return {"nCol": ncol, "nRow": nrow, "Tile_NpuNum": npu, "Npu_NeuronNum": neurons,
            "Router_GroupNum": group, "Is_Y_First": y_first}


def chip_id(x, y, ncol, nrow, y_first):
    return x * nrow + y if y_first else y * ncol + x


def mapping(pairs, neuron_num):
    """A netscan-style connection mapping over the core's CSR holder."""
    src = np.array([p[0] for p in pairs], dtype=np.uint32)
    dst = np.array([p[1] for p in pairs], dtype=np.uint32)
    block = SynapseBlock(src, dst, np.zeros(len(pairs), np.uint32), FLOAT32)
    return ConnectionMapping(build_connection_matrix([block], neuron_num))


# ---- configuration and mesh ---------------------------------------------------------------

def test_constants_and_chip_matrix_of_both_numberings():
    assert [int(d) for d in FIVE_DIRECTION] == [0, 1, 2, 3, 4]
    assert DIRECTION_NAME == ("WEST", "SOUTH", "EAST", "NORTH")
    expected = {  # id: neighbours, for nCol 3 and nRow 2
        True: {0: {"SOUTH": 1, "EAST": 2}, 1: {"NORTH": 0, "EAST": 3},
               2: {"SOUTH": 3, "WEST": 0, "EAST": 4}, 3: {"NORTH": 2, "WEST": 1, "EAST": 5},
               4: {"SOUTH": 5, "WEST": 2}, 5: {"NORTH": 4, "WEST": 3}},
        False: {0: {"SOUTH": 3, "EAST": 1}, 1: {"SOUTH": 4, "WEST": 0, "EAST": 2},
                2: {"SOUTH": 5, "WEST": 1}, 3: {"NORTH": 0, "EAST": 4},
                4: {"NORTH": 1, "WEST": 3, "EAST": 5}, 5: {"NORTH": 2, "WEST": 4}},
    }
    for y_first, table in expected.items():
        r = zk2_Router(config(3, 2, y_first), 10)
        assert [c.id for c in r.chip_matrix] == list(range(6))
        for chip in r.chip_matrix:
            assert {DIRECTION(d).name: c.id for d, c in chip.neighbor_chips.items()} == \
                table[chip.id]
            x, y = r.convert_id_to_xy(chip.id)
            assert chip_id(x, y, 3, 2, y_first) == chip.id
        assert (r.TotalChips, r.GroupNumOfChip, r.npu_num) == (6, 16, 96)
        assert r.npus_to_chips == [g // 16 for g in range(96)]
        assert r.router_load.shape == (6, 5) and not r.router_load.any()
    assert isinstance(OneChip(3).neighbor_chips, dict)


def test_configuration_is_read_and_checked():
    cfg = config(2, 2)
    del cfg["Router_GroupNum"]
    with pytest.raises(KeyError, match="Router_GroupNum"):
        zk2_Router(cfg, 10)
    with pytest.raises(ZeroDivisionError):
        zk2_Router(config(2, 2, group=0), 10)
    with pytest.raises(TypeError, match="nCol must be an integer"):
        zk2_Router(dict(config(2, 2), nCol=2.0), 10)
    with pytest.raises(ValueError, match="nRow must not be negative"):
        zk2_Router(config(2, -1), 10)
    for good, as_bool, text in ((True, True, "True"), (False, False, "False"), (1, True, "1"),
                                (0, False, "0"), (np.bool_(True), True, "True"),
                                (np.int64(0), False, "0")):
        r = zk2_Router(config(2, 2, good), 10)
        assert r.Is_Y_First is as_bool
        # The log prints the setting as the configuration holds it.
        r.connection_into_npu_flow({})
        assert r.log[3] == f"Is_Y_First: {text}\n"
    for bad in ("True", "", 2, -1, 1.0, None):
        with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
            zk1_Router(config(2, 2, bad), 10)
    with pytest.raises(TypeError, match="mode must be an integer"):
        zk2_Router(config(2, 2), 10, mode="2")
    with pytest.raises(ValueError, match="neuron_num must not be negative"):
        zk2_Router(config(2, 2), -1)


@pytest.mark.parametrize("cls", [zk2_Router, zk1_Router])
def test_more_router_groups_than_a_table_holds_are_refused_when_made(cls):
    assert cls(config(32, 32), 10).npu_num == 16384  # a full table
    with pytest.raises(ValueError, match="more than the 16384 router groups a route table"):
        cls(config(33, 32), 10)
    with pytest.raises(ValueError, match="route table holds"):
        cls(config(1, 1, npu=16384, neurons=1025, group=1), 10)


# ---- destination chips, folding and the log --------------------------------------------------

def test_flows_log_and_route_path_from_csr_and_plain_mapping():
    cfg = config(4, 1, y_first=False, npu=1, neurons=1000, group=250)  # 4 groups a chip
    pairs = [(1600, 10), (1600, 700), (300, 3999), (10, 2100), (10, 20), (300, 1100),
             (300, 3500), (20, 1999)]
    plain = {}
    for s, d in pairs:
        plain.setdefault(s, {})[d] = 0.5
    results = []
    for cm in (mapping(pairs, 4000), plain, {s: list(d) for s, d in plain.items()}):
        r = zk2_Router(cfg, 4000)
        path = r.gen_routing(cm)
        assert path is r.route_path and path.shape == (16, 4, 5) and path.dtype == np.float64
        results.append((r.npu_flows_to_chips, r.log, path.tobytes()))
    assert results[0] == results[1] == results[2]
    flows, log, _ = results[0]
    # group 0: 2100 (chip 2) before 20 (chip 0) before 1999 (chip 1); group 1: 3999, 1100,
    # 3500 (chips 3, 1, 3); group 6: 10, 700 (chip 0 twice)
    assert flows == {0: [2, 0, 1], 1: [3, 1], 6: [0]}
    assert log == ["-----------Router-----------\n", "X_NumOfChips_used: 4\n",
                   "Y_NumOfChips_used: 1\n", "Is_Y_First: False\n", "RouterGroupRange: 250\n",
                   "Router_GroupNum: 1000\n", "npu_flows_to_chips: \n", "\tp0: [2, 0, 1]\n",
                   "\tp1: [3, 1]\n", "\tp6: [0]\n"]
    r = zk2_Router(cfg, 4000)
    r.gen_routing({})
    assert r.log[-1] == "npu_flows_to_chips: \n" and not r.route_path.any()
    assert list(r.vertex_to_npus[[0, 249, 250, 3999]]) == [0, 0, 1, 15]
    assert list(r.vertex_to_chips[[0, 999, 1000, 3999]]) == [0, 0, 1, 3]


@pytest.mark.parametrize("npu, neurons, group, tiles, network, refused", [
    # zk1 int16 at the default group size: a tile's 63 whole groups hold 64512 neurons.
    (16, 4094, 1024, 1, 64512, None),
    (16, 4094, 1024, 1, 65280, "Router_GroupNum 1024 does not divide the 65504 neurons of a "
     "tile: a tile's 63 whole router groups hold its first 64512 neurons, and the network's "
     "65280 neurons reach past them (neuron 64512 would be routed as another tile's). Set "
     "Router_GroupNum to a divisor of 65504: 4094 (one router group an NPU); 736 or 1424, the "
     "nearest to 1024; the network then takes 1 tile"),
    (16, 4094, 1024, 2, 100000, "the network then takes 2 tiles"),   # else silently misrouted
    (16, 4094, 4094, 2, 131008, None),
    (4, 4096, 1000, 2, 16001, "1000 does not divide the 16384 neurons of a tile"),
    (4, 4096, 4096, 1, 16385, "the network's 16385 neurons need 2 tiles of 16384 neurons "
     "(Tile_NpuNum 4 x Npu_NeuronNum 4096), more than the 1 of the mesh (nRow 1 x nCol 1)"),
])
def test_every_neuron_lies_in_a_router_group_of_its_own_tile(npu, neurons, group, tiles,
                                                             network, refused):
    r = zk1_Router(config(tiles, 1, npu=npu, neurons=neurons, group=group), network)
    if refused is None:
        r.gen_routing({network - 1: [0]})
        assert r.npu_flows_to_chips == {(network - 1) // group: [0]}
        return
    with pytest.raises(ValueError, match=re.escape(refused)):
        r.gen_routing({})
    assert not r._core.has_flows


@pytest.mark.parametrize("cols,rows,moves", [
    (18, 6, {54: 0, 107: 53, 53: 53, 5: 5, 59: 5}),
    (3, 3, {8: 4, 4: 0, 3: 3}),
])
def test_mode_2_folds_the_second_half_of_the_chips(cols, rows, moves):
    cfg = config(cols, rows, npu=1, neurons=16, group=16)  # one group of 16 neurons a chip
    n = cols * rows * 16
    r = zk2_Router(cfg, n, mode=2)
    r.gen_routing({0: [c * 16 for c in moves]})
    assert r.npu_flows_to_chips == {0: list(dict.fromkeys(moves.values()))}
    split = cols * rows // 2
    assert r.npus_to_chips == [c - split if c >= split else c for c in range(cols * rows)]
    assert zk2_Router(cfg, n, mode=1).npus_to_chips == list(range(cols * rows))
    path = zk2_Router(cfg, n, mode=2).gen_routing({(split + 1) * 16: [0]})
    assert path[split + 1, 1, DIRECTION.NORTH] == 1.0  # routed from chip 1, (0, 1)


def test_bad_neuron_numbers_raise_and_change_nothing():
    r = zk2_Router(config(1, 1, npu=1, neurons=8, group=4), 8)
    r.gen_routing({0: [5]})
    before = (r.log, r.route_path.copy(), r.router_load.copy())
    for cm, error in (({1: [8]}, IndexError), ({9: [1]}, IndexError), ({1: [-1]}, IndexError),
                      ({1: [2**70]}, IndexError), ({1: [1.0]}, TypeError),
                      ({1: [0], 0: ["3"]}, TypeError)):
        with pytest.raises(error):
            r.gen_routing(cm)
        assert r.log == before[0]
        assert (r.route_path == before[1]).all() and (r.router_load == before[2]).all()
    r.gen_routing({9: []})  # a source without destinations is never looked up
    with pytest.raises(TypeError, match="mapping"):
        r.gen_routing([(0, 1)])
    with pytest.raises(AttributeError):
        Router(config(1, 1), 8).gen_routing({})  # the base class has no mode
    with pytest.raises(AttributeError, match="log"):
        zk2_Router(config(1, 1), 8).log


# ---- route trees on random meshes --------------------------------------------------------

STEP = {DIRECTION.WEST: (-1, 0), DIRECTION.SOUTH: (0, 1), DIRECTION.EAST: (1, 0),
        DIRECTION.NORTH: (0, -1)}


def walk_tree(plane, src, dsts, ncol, nrow, y_first):
    """Follows the direction flags of one group's plane from its source chip: every chip
    is entered once, no flag leads off the mesh, every flagged chip is on the tree, LOCAL
    lies exactly on the destinations and each is reached over a shortest path."""
    def xy(c):
        return (c // nrow, c % nrow) if y_first else (c % ncol, c // ncol)

    hops = {src: 0}
    frontier = [src]
    while frontier:
        chip = frontier.pop()
        x, y = xy(chip)
        for d, (dx, dy) in STEP.items():
            if plane[chip, d]:
                nx, ny = x + dx, y + dy
                assert 0 <= nx < ncol and 0 <= ny < nrow, "a flag leads off the mesh"
                nxt = chip_id(nx, ny, ncol, nrow, y_first)
                assert nxt not in hops, f"chip {nxt} is entered twice"
                hops[nxt] = hops[chip] + 1
                frontier.append(nxt)
    flagged = set(np.flatnonzero(plane.any(axis=1)).tolist())
    assert flagged <= set(hops), "flags on chips the tree does not reach"
    assert set(np.flatnonzero(plane[:, DIRECTION.LOCAL]).tolist()) == set(dsts)
    sx, sy = xy(src)
    for d in dsts:
        dx, dy = xy(d)
        assert hops[d] == abs(sx - dx) + abs(sy - dy), f"destination {d} not on a shortest path"


@pytest.mark.parametrize("y_first", [True, False])
@pytest.mark.parametrize("ncol,nrow,density", [(2, 3, 0.5), (5, 4, 0.3), (7, 7, 0.15),
                                               (12, 5, 0.08), (1, 6, 0.5)])
def test_every_tree_reaches_every_destination_by_a_shortest_path(ncol, nrow, density, y_first):
    rng = np.random.default_rng(ncol * 100 + nrow)
    per_chip = 64  # neurons; groups of 16, so 4 groups a chip
    n = ncol * nrow * per_chip
    cfg = config(ncol, nrow, y_first, npu=1, neurons=per_chip, group=16)
    sources = rng.choice(n, size=max(1, n // 8), replace=False)
    pairs = []
    for s in sources:
        chips = np.flatnonzero(rng.random(ncol * nrow) < density)
        pairs += [(int(s), int(c) * per_chip + int(rng.integers(per_chip))) for c in chips]
    r = zk2_Router(cfg, n)
    path = r.gen_routing(mapping(pairs, n))
    assert len(r.npu_flows_to_chips) > 0
    for group in range(r.npu_num):
        dsts = r.npu_flows_to_chips.get(group, [])
        if not dsts:
            assert not path[group].any()
            continue
        walk_tree(path[group], r.npus_to_chips[group], dsts, ncol, nrow, y_first)
    assert (r.router_load == path.sum(axis=0)).all()  # loads count every flag once


def test_get_one_src_routing_checks_its_ids():
    r = zk2_Router(config(3, 3), 10)
    with pytest.raises(IndexError, match="destination chip 9 is not on the mesh of 9 chips"):
        r.get_one_src_routing(0, [9])
    with pytest.raises(IndexError):
        r.get_one_src_routing(-1, [0])
    with pytest.raises(TypeError):
        r.get_one_src_routing(0, [1.5])
    plane = r.get_one_src_routing(0, np.array([2], dtype=np.uint8))
    assert plane.shape == (9, 5) and plane[2, DIRECTION.LOCAL] == 1.0


# ---- route-table images -------------------------------------------------------------------

def test_bram_index_tables():
    r2 = zk2_Router(config(1, 1), 1)
    zk2_positions = {0: 3, 1024: 2, 2048: 1, 3072: 0, 1: 7, 1025: 6, 1023: 4095, 4095: 4092,
                     4096: 4099, 16383: 16380}
    assert {g: r2.get_bram_index(g) for g in zk2_positions} == zk2_positions
    words = np.arange(16384, dtype=np.uint16)
    reshaped = r2.bin_reshape(words)
    assert reshaped.shape == (16384, 1) and list(words) == list(np.arange(16384))
    binary_word = {0: 0, 1024: 1, 2048: 2, 3072: 3, 1: 4, 1025: 5, 1023: 4092, 4095: 4095,
                   4096: 4096, 16383: 16383}
    table = np.zeros(16384, np.int64)
    for g in binary_word:
        table[r2.get_bram_index(g)] = g
    assert {g: int(np.flatnonzero(r2.bin_reshape(table).ravel() == g)[0])
            for g in binary_word if g} == {g: p for g, p in binary_word.items() if g}
    with pytest.raises(ValueError):
        r2.bin_reshape(np.arange(6))
    r1 = zk1_Router(config(1, 1, npu=16), 1)
    zk1_positions = {0: 15, 1: 31, 1023: 16383, 1024: 14, 1030: 110, 15360: 0, 16383: 16368}
    assert {g: r1.get_bram_index(g) for g in zk1_positions} == zk1_positions
    with pytest.raises(ValueError):
        r1.get_bram_index(-1)


def words_of(path):
    return np.fromfile(path, dtype="<u2")


@pytest.mark.parametrize("y_first", [True, False])
def test_zk2_route_words_at_their_image_positions(tmp_path, y_first):
    ncol, nrow = (8, 10) if y_first else (10, 8)
    n = ncol * nrow * 16384  # 16 groups of 1024 a chip, 1280 groups
    chip = 1025 // 16  # chip of group 1025
    x, y = (chip // nrow, chip % nrow) if y_first else (chip % ncol, chip // ncol)
    north, east = chip_id(x, y - 1, ncol, nrow, y_first), chip_id(x + 1, y, ncol, nrow, y_first)
    r = zk2_Router(config(ncol, nrow, y_first), n)
    r.gen_routing({0: [1], 1025 * 1024: [north * 16384, east * 16384]})
    r.write_to_bin(tmp_path)
    r.write_to_bin(tmp_path / "again")
    r.write_to_bin(tmp_path / "again")
    r.write_to_bin(tmp_path, file_type="hex")
    files = sorted((tmp_path / "route_info").iterdir())
    assert len(files) == ncol * nrow and {f.stat().st_size for f in files} == {32768}
    assert (tmp_path / "route_info" / "tile0.bin").read_bytes() == \
        (tmp_path / "again" / "route_info" / "tile0.bin").read_bytes()

    tile0, source = words_of(tmp_path / "route_info" / "tile0.bin"), words_of(
        tmp_path / "route_info" / f"tile{chip}.bin")
    assert tile0[0] == 0x8010  # group 0 delivered into chip 0
    assert source[5] == 0x8029  # group 1025: NORTH and EAST
    assert (tmp_path / "route_info" / f"tile{chip}.bin").read_bytes()[10:12] == b"\x29\x80"
    assert source[1] == 0x8020 and source[0] == 0x8000  # idle groups 1024 and 0: enable, tag
    assert not source[5120:].any()  # no group beyond npu_num 1280 (from position 4 * 1280)
    assert r.route_info[1025, chip] == 0x8029 and r.route_info.shape == (1280, ncol * nrow)

    hex_dir = tmp_path / "hex" / "route_info"
    text = (hex_dir / f"tile{chip}.hex").read_text()
    items = [line[i:i + 4] for line in text.splitlines() for i in range(0, 64, 4)]
    assert len(items) == 16384 and items[6] == "8029"
    assert (hex_dir / "tile0.hex").read_text()[12:16] == "8010"
    table = np.zeros((16384, 1), np.uint16)  # the same text through Common's writers
    table[[r.get_bram_index(g) for g in range(r.npu_num)], 0] = r.route_info[:, chip]
    save_hex_file(tmp_path / "common.hex", array_to_hex(table), each_row_num=16)
    assert (tmp_path / "common.hex").read_text() == text


@pytest.mark.parametrize("y_first", [True, False])
def test_zk1_route_words_at_their_image_positions(tmp_path, y_first):
    ncol, nrow = (8, 10) if y_first else (10, 8)
    cfg = config(ncol, nrow, y_first, npu=16, neurons=1024)  # 16 groups a chip
    n = ncol * nrow * 16384
    chip = 1030 // 16
    x, y = (chip // nrow, chip % nrow) if y_first else (chip % ncol, chip // ncol)
    east = chip_id(x + 1, y, ncol, nrow, y_first)
    r = zk1_Router(cfg, n)
    r.gen_routing({1030 * 1024: [1030 * 1024 + 1, east * 16384]})
    r.write_to_bin(str(tmp_path))
    r.write_to_bin(tmp_path)
    files = sorted((tmp_path / "route_info").iterdir())
    assert len(files) == ncol * nrow and {f.stat().st_size for f in files} == {32768}
    words = words_of(tmp_path / "route_info" / f"route_info_{chip}.bin")
    assert words[110] == 0x8032  # group 1030: LOCAL and EAST
    assert words[14] == 0x0020 and words[15] == 0  # idle groups 1024 and 0: tag only
    assert words_of(tmp_path / "route_info" / f"route_info_{east}.bin")[110] == 0x8030
    nonzero = set(np.flatnonzero(words).tolist())
    assert nonzero <= {r.get_bram_index(g) for g in range(r.npu_num)}


def test_write_to_bin_refusals(tmp_path):
    r = zk2_Router(config(2, 1), 10)
    with pytest.raises(AttributeError, match="gen_routing"):
        r.write_to_bin(tmp_path)
    assert not (tmp_path / "route_info").exists()
    r.gen_routing({})
    for bad, error in (("txt", ValueError), ("BIN", ValueError), (None, TypeError)):
        with pytest.raises(error):
            r.write_to_bin(tmp_path, file_type=bad)
    assert not any(tmp_path.iterdir())
    with pytest.raises(AttributeError, match="route_info"):
        r.route_info
    with pytest.raises(TypeError):
        r.write_to_bin(42)
    (tmp_path / "route_info").write_text("a file in the way")
    with pytest.raises(OSError):
        r.write_to_bin(tmp_path)
