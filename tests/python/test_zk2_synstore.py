"""The mode-0 zk2 synapse store: directory tree, NCU pages and images, index and weight
images, the weight log, and the checks that keep a bad image off the disk."""

import os
import re
import subprocess
import sys
import struct

import brainpy as bp
import numpy as np
import pytest
from chip_facts import ZK2
from zk2_run_helpers import OVER_CAPACITY

from vexakit.BrainpyLib.netscan import netscan
from vexakit.Mapping.synfold import FP16, FP32, INT8
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0

SCALE = ZK2.values_per_word


def hw(dtype="fp32", base=1, split=1, n_row=1, n_col=1, **extra):
    config = {"Base": base, "Split": split, "Dtype": dtype, "nRow": n_row, "nCol": n_col,
              "nTile": 1, "Tile_NpuNum": ZK2.tile_npus,
              "Npu_NeuronNum": ZK2.neurons_per_npu[dtype] * base,
              "group_to_disable": 0, "only_ncu": False, "offset": 0}
    config.update(extra)
    return config


def store(matrix=None, neuron_num=8, scale=(6, 2), init=None, **config):
    return zk2_synstore_mode0({} if matrix is None else matrix, neuron_num, list(scale),
                              {} if init is None else init, hw(**config))


def words_of_text(text: str) -> np.ndarray:
    """Text lines (word 7 first) as rows of words 0..7."""
    digits = "".join(text.splitlines())
    return np.frombuffer(bytes.fromhex(digits), ">u4").reshape(-1, 8)[:, ::-1]


def words_of_binary(data: bytes) -> np.ndarray:
    return np.frombuffer(data, "<u4").reshape(-1, 8)


# --- directory tree and names ----------------------------------------------------------

@pytest.mark.parametrize("binary,tree,ext", [(True, "", "bin"), (False, "hex/", "hex")])
def test_tree_and_names_with_offset(tmp_path, binary, tree, ext):
    s = store(n_col=2, offset=3)
    ncu, weight, index = s.create_path(str(tmp_path / "new" / "dir"), binary)
    root = tmp_path / "new" / "dir"
    names = [f"tile{t}_npu{n}.{ext}" for t in (3, 4) for n in range(4)]
    assert [p.name for p in ncu] == [p.name for p in weight] == [p.name for p in index] == names
    assert {str(p.parent.relative_to(root)) for p in ncu + weight + index} == {
        f"{tree}ncu", f"{tree}weight", f"{tree}index"}
    assert (root / "spike" / "spike.bin").read_bytes() == bytes(ZK2.spike_area_bytes)
    assert not (root / f"{tree}ncu1").exists()
    s.create_path(root, binary)  # again: accepted, spike area rewritten
    assert (root / "spike" / "spike.bin").read_bytes() == bytes(ZK2.spike_area_bytes)


# --- line forms and padding --------------------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("0" * 56 + "12345678", [0x78, 0x56, 0x34, 0x12] + [0] * 28),
    ("00000001" + "0" * 56, [0] * 28 + [1, 0, 0, 0]),
    ("aBcDeF01", [0x01, 0xEF, 0xCD, 0xAB]),
    ("", []),
])
def test_trans_line(text, expected):
    assert zk2_synstore_mode0.trans_line(text) == expected


@pytest.mark.parametrize("text", ["0123456789", "0000000g", "+0000001", "0000 001"])
def test_trans_line_refuses(text):
    with pytest.raises(ValueError):
        zk2_synstore_mode0.trans_line(text)


@pytest.mark.parametrize("binary,start,max_num,added", [
    (True, 0, 32768, 131072), (False, 0, 32768, 266240), (True, 3200, 32768, 127872),
    (True, 131072, 32771, 12), (False, 266240, 32771, 0), (True, 1441792, 360448, 0),
    (True, 1441824, 360448, 0),
])
def test_addpadding(binary, start, max_num, added):
    s = store()
    data = [0] * start if binary else ["0"] * start
    assert s.addpadding(data, max_num, binary) is data
    assert len(data) == start + added
    tail = data[start:]
    if binary:
        assert tail == [0xFF, 0xFF, 0, 0] * (added // 4)
    else:
        assert "".join(tail) == ("0000ffff" * 8 + "\n") * (added // 65)


# --- index and weight images ---------------------------------------------------------------

def test_index_and_weight_lines(tmp_path):
    s = store()
    counts = np.zeros((4, 16), np.int64)
    counts[0, :8] = [3, 2, 0, 1, 0, 0, 0, 4]
    rows = [[[5, 0, 7, 0, 0, 0, 0, 1]] * 10, [], [], []]
    for binary in (True, False):
        ncu, weight, index = s.create_path(tmp_path, binary)
        s.gen_weight(counts, rows, weight, index, binary, False)
    line = ("0000600400006000000060000000600000005001000050000000300200000003")
    text = (tmp_path / "hex/index/tile0_npu0.hex").read_text().splitlines()
    assert text[0] == line and text[1] == "0000a000" * 8
    assert text[2:] == ["0000ffff" * 8] * (ZK2.index_region_words // 8 - 2)
    data = (tmp_path / "index/tile0_npu0.bin").read_bytes()
    assert data[:32] == bytes.fromhex("03000000023000000050000001500000"
                                      "00600000006000000060000004600000")
    assert len(data) == ZK2.index_region_bytes
    assert data[64:] == b"\xff\xff\x00\x00" * (ZK2.index_region_words - 16)
    row_text = "00000005" "00000000" "00000007" + "00000000" * 4 + "00000001"
    assert (tmp_path / "hex/weight/tile0_npu0.hex").read_text() == (row_text + "\n") * 10
    assert (tmp_path / "weight/tile0_npu0.bin").read_bytes() == bytes.fromhex(
        "01000000" + "00000000" * 4 + "07000000" "00000000" "05000000") * 10
    assert (tmp_path / "weight/tile0_npu1.bin").read_bytes() == b""
    # the first index word of every NPU starts at 0; an empty NPU has only zeros
    assert (tmp_path / "index/tile0_npu1.bin").read_bytes()[:64] == bytes(64)


def test_sources_of_every_later_population_are_packed():
    # Populations of 10, 5 and 16380 neurons fill two tiles; the third population's
    # sources beyond the first tile keep their synapses, in the word of group 2.
    s = store({0: {1: 1.0}, 16390: {2: 0.5}}, 16395, (10, 5, 16380), n_row=2)
    rows, counts = s.generator(connection_matrix=s.connection_matrix)
    assert counts.shape == (8, 32768) and counts[0, 16390] == 1
    assert rows[0].tolist() == [[1, 0, 0x3F800000, 0, 0, 0, 0, 0],
                                [2, 0, 0, 0x3F000000, 0, 0, 0, 0]]


@pytest.mark.parametrize("counts,rows,error,message", [
    ([[4096] + [0] * 7] + [[0] * 8] * 3, [[[0] * 8] * 4096, [], [], []], ValueError,
     "source row group 0 has 4096 rows in NPU 0"),
    ([[0] * 8, [0] * 7 + [5000], [0] * 8, [0] * 8], [[], [[0] * 8] * 5000, [], []], ValueError,
     "source row group 7 has 5000 rows in NPU 1"),
    ([[0] * 6] * 4, [[]] * 4, ValueError, "not a whole number of index lines"),
    ([[1] + [0] * 7] * 4, [[]] * 4, ValueError, "NPU 0 has 0 rows but its counts add up to 1"),
    ([[0] * 8] * 4, [[[1.5] * 8], [], [], []], TypeError, "integers"),
    ([[0] * 8] * 4, [[[-1] * 8], [], [], []], ValueError, "0 .. 2\\*\\*32 - 1"),
])
def test_gen_weight_refuses_before_writing(tmp_path, counts, rows, error, message):
    s = store()
    ncu, weight, index = s.create_path(tmp_path, True)
    with pytest.raises(error, match=message):
        s.gen_weight(counts, rows, weight, index, True, True)
    assert list((tmp_path / "index").iterdir()) == list((tmp_path / "weight").iterdir()) == []


def test_binary_and_text_images_hold_the_same_lines(tmp_path):
    matrix = {s: {(7 * s + 3 * k) % 60000: (-1) ** k * (s + k) / 8 for k in range(5)}
              for s in range(200)}
    init = {"V": np.linspace(-70, -50, 300), "u": np.arange(300) % 7 - 3.0}
    s = store(matrix, 300, (200, 100), init, dtype="int8", base=2, split=2, group_to_disable=10)
    s.write_to_bin(tmp_path, True)
    s.write_to_bin(tmp_path, False)
    for kind in ("ncu", "index", "weight"):
        for n in range(4):
            text = (tmp_path / f"hex/{kind}/tile0_npu{n}.hex").read_text()
            binary = (tmp_path / f"{kind}/tile0_npu{n}.bin").read_bytes()
            a, b = words_of_text(text), words_of_binary(binary)
            if kind == "ncu":  # K = 8: the disabled headers differ in word 6 only
                assert (b[:10, 6] == 0xAAAAAAAA).all() and (a[:10, 6] == 0).all()
                a, b = a[10:], b[10:]
            assert (a == b).all(), (kind, n)
            last = text.splitlines()[-1]
            assert bytes(zk2_synstore_mode0.trans_line(last)) == binary[-32:]


# --- NCU parameter image and pages ------------------------------------------------------------

# (dtype, base, values 0.. of group 0, group_to_disable, text line of group 0, binary record)
NCU_LINES = {
    "fp32 K1": ("fp32", 1, [1.0, 2.0], 0, "80000000A0000000" "3f800000" "40000000" + "0" * 32,
                "00" * 16 + "00000040" "0000803f" "000000a0" "00000080"),
    "fp32 K2 off": ("fp32", 2, [1.0], 1, "0" * 16 + "3f800000" + "0" * 40,
                    "00" * 20 + "0000803f" + "00" * 8),
    "fp16 K2": ("fp16", 1, [1.5, -2.0], 0, "C0000000AA000000" "3e00c000" + "0" * 40,
                "00" * 20 + "00c0003e" "000000aa" "000000c0"),
    "int8 K4": ("int8", 1, [5, -1], 0, "F0000000AAAA0000" "05ff0000" + "0" * 40,
                "00" * 20 + "0000ff05" "0000aaaa" "000000f0"),
    "fp16 K4 off": ("fp16", 2, [-2.0], 4096, "0" * 16 + "c0000000" + "0" * 40,
                    "00" * 20 + "0000" "00c0" + "00" * 8),
    "int16 K2": ("int16", 1, [-2, 300], 0, "C0000000AA000000" "fffe012c" + "0" * 40,
                 "00" * 20 + "2c01feff" "000000aa" "000000c0"),
    "int8 K8": ("int8", 2, [1, 2, 3, -128], 0, "FF000000AAAAAAAA" "01020380" + "0" * 40,
                "00" * 20 + "80030201" "aaaaaaaa" "000000ff"),
    "int8 K8 off": ("int8", 2, [1], 1, "0" * 16 + "01000000" + "0" * 40,
                    "00" * 20 + "00000001" "aaaaaaaa" "00000000"),
}


@pytest.mark.parametrize("name", NCU_LINES)
def test_ncu_lines(tmp_path, name):
    dtype, base, values, disabled, text, record = NCU_LINES[name]
    s = store(dtype=dtype, base=base, group_to_disable=disabled)
    s.npu_content[0, 0, :len(values), 0] = values
    for binary in (True, False):
        ncu, _, _ = s.create_path(tmp_path, binary)
        s.gen_ncu(ncu, binary)
    lines = (tmp_path / "hex/ncu/tile0_npu0.hex").read_text().splitlines()
    data = (tmp_path / "ncu/tile0_npu0.bin").read_bytes()
    assert lines[0] == text and len(lines) == ZK2.ncu_lines and len(data) == ZK2.ncu_page_bytes
    assert data[:32].hex() == record


def test_group_to_disable_counts_groups(tmp_path):
    s = store(group_to_disable=10)
    ncu, _, _ = s.create_path(tmp_path, False)
    s.gen_ncu(ncu, False)
    headers = [line[:16] for line in (tmp_path / "hex/ncu/tile0_npu2.hex").read_text().splitlines()]
    assert headers == ["0" * 16] * 10 + ["80000000A0000000"] * (ZK2.ncu_lines - 10)


def test_pages_base_1_and_2():
    four = {k: np.full(5, v) for k, v in zip("ABCD", (1.0, 2.0, 3.0, 4.0))}
    s = store(init=four, neuron_num=5)
    assert s.npu_content.shape == (1, 4, 6, ZK2.ncu_lines) and s.npu_content.dtype == np.float32
    assert s.npu_content[0, 0, :, 0].tolist() == [1, 2, 3, 4, 0, 0]
    assert s.npu_content[0, 0, :, 5].tolist() == [0] * 6
    pairs = {"V": np.arange(7.0), "w": 100 + np.arange(7.0), "g": 200 + np.arange(7.0)}
    s = store(init=pairs, neuron_num=7, base=2)
    # group m: neuron 2m + 1 in slots 0..2, neuron 2m in slots 3..5
    assert s.npu_content[0, 0, :, 1].tolist() == [3, 103, 203, 2, 102, 202]
    assert s.npu_content[0, 0, :, 3].tolist() == [0, 0, 0, 6, 106, 206]
    lines = ZK2.ncu_lines
    big = store(init={"V": np.arange(2.0 * lines + 1808)}, neuron_num=2 * lines + 1808)
    assert big.npu_content[0, 1, 0, :3].tolist() == [lines + k for k in range(3)]
    assert big.npu_content[0, 2, 0, 1807] == 2 * lines + 1807
    assert big.npu_content[0, 2, 0, 1808] == 0
    assert not big.npu_content[0, 3].any()
    lanes = store(init={"V": np.arange(8.0), "u": np.array([-3.7] * 8)}, dtype="int8")
    assert lanes.npu_content.dtype == np.int8
    assert lanes.npu_content[0, 0, :8, 1].tolist() == [7, 6, 5, 4, -4, -4, -4, -4]


@pytest.mark.parametrize("base,names,message", [
    (1, 7, "^7 state variables .x0, x1, x2, x3, x4, x5, x6. do not fit the NCU parameter "
           "page: a Base 1 page holds 6$"),
    (2, 4, "^4 state variables .x0, x1, x2, x3. do not fit the NCU parameter page: a Base 2 "
           "page holds 3; with Base 1 a page holds 6$")])
def test_too_many_state_variables(base, names, message):
    with pytest.raises(IndexError, match=message):
        store(init={f"x{k}": np.zeros(4) for k in range(names)}, base=base)
    store(init={f"x{k}": np.zeros(4) for k in range(names - 1)}, base=base)


@pytest.mark.parametrize("dtype,values,name", [
    ("int8", [0, 128], "V"), ("int8", [-129.5, 0], "V"), ("int16", [40000.0], "V"),
])
def test_integer_values_out_of_range(dtype, values, name):
    with pytest.raises(ValueError, match=f"initial values of '{name}' lie outside the {dtype}"):
        store(init={"g": np.zeros(2), name: np.array(values)}, dtype=dtype)
    store(init={"V": np.array([-128.0, 127.9])}, dtype="int8")  # 127.9 rounds down to 127


def test_force_init_reaches_the_images(tmp_path):
    s = store(init={"V": np.zeros(8)}, neuron_num=8)
    s.force_init(-60.0, [1, 5])
    s.write_to_bin(tmp_path, False)
    lines = (tmp_path / "hex/ncu/tile0_npu0.hex").read_text().splitlines()
    assert [line[16:24] for line in lines[:6]] == ["00000000", "c2700000", "00000000",
                                                   "00000000", "00000000", "c2700000"]
    s8 = store(init={"V": np.zeros(8)}, dtype="int8")
    with pytest.raises(ValueError, match="outside the int8 range"):
        s8.force_init(1000, 0)
    assert s8.parameterInit_value[0][0][0, 0] == 0
    with pytest.raises(IndexError):
        store().force_init(1.0, 0)


# --- the weight log --------------------------------------------------------------------------

def test_weight_log_and_its_check(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = store(neuron_num=800, n_col=2)
    s.genLog([range(n) for n in (10, 20, 30, 41, 0, 0, 0, 4)], check_weight=True)
    assert s.syn_calcu_tw == 758
    assert s.log == ["-----------Weight-----------\n",
                     "nConn total: 105, corresponding fanout: 0.13\n",
                     "nConn in each tile: \n", "[101   4]\n\n"]
    s.genLog([range(n) for n in (100, 0, 0, 0, 0, 0, 0, 0)], check_weight=False)
    assert s.syn_calcu_tw == 750 and len(s.log) == 4
    assert not (tmp_path / "log.txt").exists()
    rows = [range(n) for n in (0, 0, 40961, 40960, 0, 40961, 0, 0)]
    with pytest.raises(ValueError, match=r"^" + OVER_CAPACITY + r"nConn in following npu exceeds limit: \[2 5\]; "
                       r"weight rows needed / available: NPU 2 40961 / 40960, "
                       r"NPU 5 40961 / 40960$"):
        s.genLog(rows, check_weight=True)
    assert (tmp_path / "log.txt").read_text() == " ".join(s.log)


@pytest.mark.parametrize("tiles,lines", [(1, 40960), (2, 40960), (3, 38912), (21, 2048),
                                         (22, 0)])
def test_weight_space_by_layout(tiles, lines, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    s = store(n_col=tiles)
    npus = 4 * tiles
    s.genLog([range(lines)] * npus, check_weight=True)
    with pytest.raises(ValueError):
        s.genLog([range(lines + 1)] + [()] * (npus - 1), check_weight=True)


# --- write_to_bin ---------------------------------------------------------------------------

def test_only_ncu(tmp_path, capsys):
    s = store({0: {1: 1.0}}, only_ncu=1)
    s.write_to_bin(tmp_path, True)
    assert capsys.readouterr().out == ""
    assert len(list((tmp_path / "ncu").iterdir())) == 4
    assert list((tmp_path / "index").iterdir()) == list((tmp_path / "weight").iterdir()) == []
    assert not hasattr(s, "syn_calcu_tw")


def test_writing_twice_gives_the_same_files(tmp_path):
    s = store({0: {1: 1.0, 4097: 2.0}, 3: {1: 0.5}}, 8, (5, 3), {"V": np.arange(8.0)})
    s.write_to_bin(tmp_path / "a", True)
    s.write_to_bin(tmp_path / "b", True)
    s.write_to_bin(tmp_path / "b", True)
    for p in sorted((tmp_path / "a").rglob("*.bin")):
        assert p.read_bytes() == (tmp_path / "b" / p.relative_to(tmp_path / "a")).read_bytes()
    assert len((tmp_path / "a/weight/tile0_npu0.bin").read_bytes()) == 1310720


def test_count_past_twelve_bits_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = store({0: {d: 1.0 for d in range(4096)}})
    with pytest.raises(ValueError, match="source row group 0 has 4096 rows in NPU 0"):
        s.write_to_bin(tmp_path / "out", True)
    assert list(tmp_path.iterdir()) == []


# A grid of 22 tiles leaves no weight row beside the index, 23 tiles fill the weight region
# and 2048 rows more; with Base 2 the same neurons take 11 and 12 tiles, whose halved index
# leaves 22528 and 20480 rows. Four state variables do not fit a Base 2 page. The grids are
# rows of exactly the tiles used: no other grid holds the network at the same setting.
NO_GRID = (r"\. A larger grid holds less: the network spans {} tiles whatever nRow and nCol, "
           r"and every tile position of the grid past the first 2 gives each NPU's index 2048 "
           r"of its weight rows; no grid holds it at Split 1 with Base 1")
OVER_MEMORY = [
    pytest.param(
        22, {0: {1: 1.0}, 1: {4096 * 5 + 3: 1.0}}, 1,
        r"\[0 5\]; weight rows needed / available: NPU 0 1 / 0, NPU 5 1 / 0. Settings of this "
        r"grid that hold the network: Split 1 with Base 2 \(11 tiles\), fullest NPU 1 of 22528 "
        r"rows; Split 2 with Base 2 \(11 tiles\), fullest NPU 1 of 22528 rows" + NO_GRID.format(22),
        id="22 tiles"),
    # Only the NPUs with rows are named, although the index overfills every NPU.
    pytest.param(
        23, {0: {1: 1.0}}, 1,
        r"\[0\]; the index of this layout fills the weight region and 2048 rows more, so no "
        r"NPU has room for a weight row. Settings of this grid that hold the network: Split 1 "
        r"with Base 2 \(12 tiles\), fullest NPU 1 of 20480 rows; Split 2 with Base 2 "
        r"\(12 tiles\), fullest NPU 1 of 20480 rows" + NO_GRID.format(23), id="23 tiles"),
    pytest.param(
        23, {0: {1: 1.0}}, 4,
        r"\[0\]; the index of this layout fills the weight region and 2048 rows more, so no "
        r"NPU has room for a weight row. No other Split or Base setting of this grid holds it; "
        r"the nearest is Split 2 with Base 1 \(23 tiles\), whose index fills the weight region "
        r"and 2048 rows more" + NO_GRID.format(23), id="23 tiles, 4 state variables"),
]


@pytest.mark.parametrize("tiles,matrix,variables,message", OVER_MEMORY)
def test_npu_over_its_memory_writes_nothing(tmp_path, monkeypatch, tiles, matrix, variables,
                                            message):
    monkeypatch.chdir(tmp_path)
    neurons = tiles * 16384
    init = {f"x{k}": np.zeros(neurons) for k in range(variables)}
    s = store(matrix, neurons, (neurons - 100, 100), init, n_col=tiles)
    with pytest.raises(ValueError) as e:
        s.write_to_bin(tmp_path / "out", True)
    assert re.fullmatch(OVER_CAPACITY + "nConn in following npu exceeds limit: " + message, str(e.value))
    assert list(tmp_path.iterdir()) == []


def local_synapses(neurons, per_source, npus_over=()):
    """A connection matrix in which source s reaches `per_source` destinations of its own
    4096-neuron block; the sources of the blocks in `npus_over` reach 3.5 times as many."""
    from vexakit.BrainpyLib.connection_matrix import FLOAT32, ConnectionMatrix

    sources = np.arange(neurons)
    fan = np.where(np.isin(sources // 4096, list(npus_over)), 7 * per_source // 2, per_source)
    s = np.repeat(sources, fan)
    k = np.concatenate([np.arange(f) for f in fan])
    d = (s // 4096) * 4096 + (7 * s + 331 * k) % 4096
    return ConnectionMatrix.from_writes(neurons, s.astype(np.uint32), d.astype(np.uint32),
                                        np.full(len(s), FP32(0.5), np.uint32),
                                        np.zeros(len(s), np.uint8), FLOAT32)


def test_over_capacity_names_the_settings_that_hold_and_only_those(tmp_path, monkeypatch, capsys):
    # 4096 neurons, 12 destinations each in their own NPU: 49152 rows at Split 1 (one
    # destination a row), 24576 at Split 2 and 12288 at Split 4; with Base 2 two sources
    # share a row group and, with their destinations apart, 49152 and 24576 rows.
    monkeypatch.chdir(tmp_path)
    matrix = local_synapses(4096, 12)
    setup = dict(matrix=matrix, neuron_num=4096, scale=(3277, 819), init={"V": np.zeros(4096)})
    with pytest.raises(ValueError) as e:
        store(**setup).write_to_bin(tmp_path / "out", True)
    assert str(e.value) == (
        OVER_CAPACITY + "nConn in following npu exceeds limit: [0]; weight rows needed / "
        "available: NPU 0 49152 / 40960. Settings of this grid that hold the network: Split 2 with Base 1 "
        "(1 tile), fullest NPU 24576 of 40960 rows; Split 4 with Base 1 (1 tile), fullest NPU "
        "12288 of 40960 rows; Split 2 with Base 2 (1 tile), fullest NPU 24576 of 40960 rows. "
        "A larger grid holds less: the network spans 1 tile whatever nRow and nCol, and every "
        "tile position of the grid past the first 2 gives each NPU's index 2048 of its weight "
        "rows; no grid holds it at Split 1 with Base 1")
    # With two synapse groups only the settings that keep their weights apart are named.
    apart = zk2_synstore_mode0(matrix, 4096, [3277, 819], setup["init"], hw(),
                               keep_groups_apart=True)
    with pytest.raises(ValueError) as e:
        apart.write_to_bin(tmp_path / "out", True)
    assert (". Settings of this grid that hold the network and keep its two synapse groups "
            "apart: Split 2 with Base 1 (1 tile), fullest NPU 24576 of 40960 rows. A larger "
            "grid") in str(e.value)
    # What the refusal names is what the store then writes; the rest it refuses.
    named = {(2, 1), (4, 1), (2, 2)}
    for split, base in [(1, 1), (2, 1), (4, 1), (1, 2), (2, 2)]:
        s = store(**setup, split=split, base=base)
        target = tmp_path / f"sp{split}_b{base}"
        if (split, base) in named:
            s.write_to_bin(target, True)
            assert (target / "weight/tile0_npu0.bin").exists()
        else:
            with pytest.raises(ValueError, match="exceeds limit"):
                s.write_to_bin(target, True)
    capsys.readouterr()


def test_over_capacity_lists_the_first_npus_over():
    # Twelve NPUs, ten of them over: the figures of eight, then how many more.
    matrix = local_synapses(3 * 16384, 8, npus_over=range(10))
    s = store(matrix, 3 * 16384, (40000, 9152), {"V": np.zeros(3 * 16384)}, n_col=3)
    with pytest.raises(ValueError) as e:
        s.write_to_bin("unused", True)
    text = str(e.value)
    assert text.startswith(OVER_CAPACITY + "nConn in following npu exceeds limit: [0 1 2 3 4 5 6 7 8 9]; weight "
                           "rows needed / available: NPU 0 ")
    assert text.count(" / 38912") == 8
    assert ", and 2 NPUs more, up to " in text and "NPU 8 " not in text


def test_split_4_with_base_2_is_refused():
    with pytest.raises(ValueError, match="Split 4 with Base 2"):
        store(split=4, base=2)


def test_loading_leaves_warning_filters_alone():
    # Its dependencies first: NumPy itself adds filters when it loads.
    code = ("import warnings, numpy, vexakit.BrainpyLib.Common, vexakit.Mapping.synfold; "
            "before = list(warnings.filters); import vexakit.Mapping.zk2_synstore; "
            "assert warnings.filters == before, warnings.filters")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


# --- a real network against a slow per-synapse packing -------------------------------------

class Net(bp.DynSysGroup):
    def __init__(self):
        super().__init__()
        self.initState = (0, 11)


def ei_network(ne=90, ni=30):
    net = Net()
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = bp.dyn.LifRef(ne, **lif)
    net.I = bp.dyn.LifRef(ni, **lif)
    for seed, (name, pre, post, w, tau, e) in enumerate((("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                       ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                       ("I2E", net.I, net.E, -6.7, 10.0, -80.0),
                                       ("I2I", net.I, net.I, -6.7, 10.0, -80.0))):
        comm = bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.3, pre=pre.num, post=post.num,
                                                       seed=seed + 1), w)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=comm, syn=bp.dyn.Expon.desc(size=post.num, tau=tau),
            out=bp.dyn.COBA.desc(E=e), post=post))
    return net


@pytest.fixture(scope="module")
def scan():
    return netscan(ei_network(), 10.0)


def slow_pack(matrix, dtype, base, split, ex_num, total, npu_num, tile_npus=4):
    """Every synapse on its own, with dicts, as the packing is defined."""
    n = ZK2.values_per_word[dtype] * base
    per_npu = ZK2.neurons_per_npu[dtype] * base
    encode = {"fp32": FP32, "fp16": FP16, "int16": FP16, "int8": INT8}[dtype]
    rows = [[] for _ in range(npu_num)]
    counts = [[] for _ in range(npu_num)]
    for g in range(total // n):
        sources = [matrix.get(g * n + s, {}) for s in range(n)]
        if not any(sources):
            for p in range(npu_num):
                counts[p].append(0)
            continue
        table = [[{} for _ in range(n)] for _ in range(npu_num)]
        for s in range(n):
            for d, w in sources[s].items():
                local = d % (tile_npus * per_npu) if (dtype, base, split) == ("fp32", 1, 1) else d % per_npu
                table[d // per_npu][s][local] = encode(w)
        for p in range(npu_num):
            keys = []
            for m in table[p]:
                keys += [k for k in m if k not in keys]
            slots = []
            for k in keys:
                lanes = [table[p][s].get(k, 0) for s in range(n)]
                if base == 2:
                    h = n // 2
                    upper = sum(v << (j * 32 // h) for j, v in enumerate(lanes[h:]))
                    lower = sum(v << (j * 32 // h) for j, v in enumerate(lanes[:h]))
                    slots.append([k, 0, 0, upper, 0, 0, lower, 0] if split == 1
                                 else [k, 0, upper, lower])
                    continue
                exc = sum(v << (s * 32 // n) for s, v in enumerate(lanes) if g * n + s < ex_num)
                inh = sum(v << (s * 32 // n) for s, v in enumerate(lanes) if g * n + s >= ex_num)
                whole = sum(v << (s * 32 // n) for s, v in enumerate(lanes))
                slots.append({1: [k, 0, exc, inh, 0, 0, 0, 0], 2: [k, 0, exc, inh],
                              4: [k, whole]}[split])
            per_row = {1: 1, 2: 2, 4: 4}[split]
            for i in range(0, len(slots), per_row):
                row = sum(slots[i:i + per_row], [])
                rows[p].append(row + [0] * (8 - len(row)))
            counts[p].append(-(-len(slots) // per_row))
    return rows, counts


def slow_images(rows, counts):
    """Binary index and weight images of every NPU, word by word."""
    images = []
    for npu_rows, npu_counts in zip(rows, counts):
        words, start = [], 0
        for c in npu_counts:
            words.append((start << 12) + c)
            start += c
        words += [0xFFFF] * (ZK2.index_region_words - len(words))
        for row in npu_rows:
            words += row[::-1]
        words += [0xFFFF] * (ZK2.memory_words - len(words))
        data = struct.pack(f"<{len(words)}I", *words)
        cut = ZK2.index_region_bytes
        images.append((data[:cut], data[cut:]))
    return images


@pytest.mark.parametrize("dtype,base,split", [("fp32", 1, 1), ("fp16", 1, 2), ("int8", 1, 4),
                                              ("fp32", 2, 2), ("int16", 2, 1)])
def test_brainpy_network_against_slow_packing(scan, tmp_path, dtype, base, split, capsys):
    config = hw(dtype, base, split)
    ex, ih = 90, 30
    s = zk2_synstore_mode0(scan.connection_matrix, scan.neuron_num, [ex, ih],
                           scan.parameterInit, config)
    s.write_to_bin(tmp_path, True)
    total = s.generator.total_num
    rows, counts = slow_pack(scan.connection_matrix, dtype, base, split, ex, total, 4)
    assert sum(map(len, rows)) > 0
    for n, (index, weight) in enumerate(slow_images(rows, counts)):
        assert (tmp_path / f"index/tile0_npu{n}.bin").read_bytes() == index, n
        assert (tmp_path / f"weight/tile0_npu{n}.bin").read_bytes() == weight, n
    assert s.syn_calcu_tw == -(-sum(map(len, rows)) * 30 // 4)


@pytest.mark.parametrize("dtype", ["fp32", "fp16", "int16", "int8"])
@pytest.mark.parametrize("base,split", [(1, 1), (2, 1), (1, 2), (2, 2), (1, 4)])
def test_random_matrices_against_slow_packing(dtype, base, split):
    rng = np.random.default_rng(base * 10 + split)
    per_npu = ZK2.neurons_per_npu[dtype] * base
    sources = rng.integers(0, 40, 400)
    destinations = rng.integers(0, 8 * per_npu, 400) % rng.choice([64, 8 * per_npu], 400)
    weights = rng.normal(0, 20, 400).round(1)
    matrix = {}
    for src, dst, w in zip(sources, destinations, weights):
        matrix.setdefault(int(src), {})[int(dst)] = float(np.float32(w))
    ex = 13
    s = store(matrix, 40, (ex, 27), dtype=dtype, base=base, split=split, n_col=2)
    rows, counts = s.generator(connection_matrix=matrix)
    want_rows, want_counts = slow_pack(matrix, dtype, base, split, ex, s.generator.total_num, 8)
    assert [r.tolist() for r in rows] == want_rows
    assert counts.tolist() == want_counts


@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("padding", [True, False])
@pytest.mark.parametrize("base,split", [(1, 1), (1, 2), (1, 4), (2, 2)])
def test_images_packed_straight_from_the_matrix_are_the_transforms(tmp_path, binary, padding,
                                                                    base, split):
    # A store writes its rows as it packs them; its images are those of the transform's
    # rows written by gen_weight. Three tiles at Base 1: the index of 49152 source row
    # groups runs on into the weight files.
    rng = np.random.default_rng(base * 10 + split)
    n = 3 * 16384 - 100
    matrix = {int(s): {int(d): float(np.float32(w)) for d, w in
                       zip(rng.integers(0, n, 6), rng.normal(0, 2, 6))}
              for s in rng.integers(0, n, 3000)}
    s = store(matrix, n, (n - 1000, 1000), base=base, split=split, n_row=3 if base == 1 else 2)
    s._write_images(tmp_path / "planned", binary, padding)
    weight_data, index_suffix = s.generator(connection_matrix=matrix)
    _, weight, index = s.create_path(tmp_path / "rows", binary)
    s.gen_weight(index_suffix, weight_data, weight, index, binary, padding)
    tree = "" if binary else "hex/"
    for part in ("index", "weight"):
        written = sorted((tmp_path / "rows" / tree / part).iterdir())
        assert len(written) == 4 * (3 if base == 1 else 2)
        for path in written:
            assert (tmp_path / "planned" / tree / part / path.name).read_bytes() == \
                path.read_bytes(), path


def test_planned_images_of_another_matrix_past_the_grid_are_refused(tmp_path):
    # The plan is the lines of its own matrix: a matrix with a destination past the plan's
    # grid is refused before any line is made (it was packed into NPUs that had none, and
    # the interpreter crashed).
    from vexakit._core import brainpylib, synfold, zk2_synstore as core

    def matrix(neurons, sources, destinations):
        return brainpylib.ConnectionMatrix.from_writes(
            neurons, np.asarray(sources, np.uint32), np.asarray(destinations, np.uint32),
            np.zeros(len(sources), np.uint32), np.zeros(0, np.uint8), 0)

    grid = synfold.TransformGeometry(100, 28, 1, 1, "fp32", 1, 1, 4)
    plan = core.plan_synapse_images(matrix(128, [0], [1]), grid, 0)
    paths = [[str(tmp_path / f"{part}{k}") for k in range(grid.npu_num)]
             for part in ("index", "weight")]
    far = matrix(1 << 20, [0, 3], [5, (1 << 20) - 1])
    with pytest.raises(IndexError, match=f"destination {(1 << 20) - 1} of source 3 lies in NPU"):
        core.write_planned_synapse_images(far, plan, *paths, True, False)
    assert not list(tmp_path.iterdir())


def test_capacity_refusal_counts_no_group_and_lays_no_page(tmp_path, monkeypatch):
    # A network over capacity is refused from every Split's rows of every NPU, a few bytes
    # a neuron: no source row group's rows are counted (the index counts, 2 bytes for every
    # NPU and group) and no neuron's state is copied or laid on a page. A network that fits
    # counts its groups once, and a plan is written only once its index words are checked.
    from vexakit._core import synfold as core_synfold, zk2_synstore as core
    from vexakit.BrainpyLib.connection_matrix import ZK2_WEIGHTS, read_connections
    monkeypatch.chdir(tmp_path)
    n = 4096
    init = {"V": np.full(n, -60.0, np.float32), "g": np.zeros(n, np.float32)}
    counts = []

    def count_groups():
        for name in ("count_synapse_images", "plan_synapse_images"):
            monkeypatch.setattr(core, name, lambda *a, _f=getattr(core, name), _n=name:
                                counts.append(_n) or _f(*a))

    count_groups()
    for name in ("_laid_states", "_fill_pages"):
        monkeypatch.setattr(zk2_synstore_mode0, name, lambda *a: pytest.fail("a page was laid"))
    over = zk2_synstore_mode0(local_synapses(n, 12), n, [3277, 819], init, hw("int8"))
    with pytest.raises(ValueError, match=r"^" + OVER_CAPACITY + r"nConn in following npu exceeds limit: \[0\]; "
                                         r"weight rows needed / available: NPU 0 "):
        over.write_to_bin(tmp_path / "over", binary=True)
    assert counts == [] and not (tmp_path / "over").exists()
    monkeypatch.undo()
    count_groups()
    fits = zk2_synstore_mode0(local_synapses(n, 4), n, [3277, 819], init, hw("int8"))
    fits.write_to_bin(tmp_path / "built", binary=True)
    assert counts == ["count_synapse_images"] and (tmp_path / "built/weight/tile0_npu0.bin").exists()
    monkeypatch.undo()

    s = fits
    csr = read_connections(s.connection_matrix, ZK2_WEIGHTS)
    geometry = s.generator.geometry
    counted = core.count_synapse_images(csr, geometry, 0)
    assert counted.tallies == core_synfold.tally_rows_by_split(csr, geometry)
    paths = [[str(tmp_path / f"{part}{k}") for k in range(geometry.npu_num)]
             for part in ("index", "weight")]
    with pytest.raises(RuntimeError, match="not checked: check_synapse_images first"):
        core.write_planned_synapse_images(csr, counted, *paths, True, False)
    assert not (tmp_path / "index0").exists()
    core.check_synapse_images(counted)
    assert counted.rows_per_npu == core.plan_synapse_images(csr, geometry, 0).rows_per_npu
