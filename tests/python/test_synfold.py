"""The synapse index transform: encoders, mix_dict, the five row layouts on worked
examples, and what the call refuses."""

import struct

import numpy as np
import pytest
from chip_facts import ZK2

from vexakit.BrainpyLib.connection_matrix import ConnectionMapping, SynapseBlock, UINT32
from vexakit.BrainpyLib.connection_matrix import build_connection_matrix
from vexakit.Mapping.synfold import FP16, FP32, INT8, Transform_Weight_Index


def config(dtype="fp32", base=1, split=1, n_row=1, n_col=1, tile_npu_num=4):
    return {"Base": base, "Split": split, "Dtype": dtype, "nRow": n_row, "nCol": n_col,
            "Tile_NpuNum": tile_npu_num}


def run(matrix, dtype="fp32", base=1, split=1, ex=3, ih=2, **grid):
    t = Transform_Weight_Index(ex, ih, config(dtype, base, split, **grid))
    rows, counts = t(connection_matrix=matrix)
    return t, [r.tolist() for r in rows], counts


# --- encoders and geometry --------------------------------------------------------------

@pytest.mark.parametrize("encoder,weight,expected", [
    (FP32, 1.0, 0x3F800000), (FP32, -0.0, 0x80000000), (FP32, 1065353216, 0x4E7E0000),
    (FP32, np.float32(0.1), 0x3DCCCCCD),
    (FP16, 1.0, 0x3C00), (FP16, -2.5, 0xC100), (FP16, 100000.0, 0x7C00), (FP16, 65520.0, 0x7C00),
    (FP16, 65519.0, 0x7BFF), (FP16, 2.0 ** -25, 0), (FP16, 3 * 2.0 ** -26, 1),
    (INT8, -1.0, 255), (INT8, -128.0, 128), (INT8, 127.0, 127), (INT8, 300, 127), (INT8, 2.5, 2),
])
def test_encoders(encoder, weight, expected):
    assert encoder(weight) == expected


def test_fp16_matches_numpy_on_random_values():
    rng = np.random.default_rng(5)
    values = np.concatenate([rng.normal(0, 1, 3000), rng.normal(0, 1e-5, 1000),
                             10.0 ** rng.uniform(-9, 6, 2000) * rng.choice([-1, 1], 2000)])
    with np.errstate(over="ignore"):
        expected = values.astype(np.float32).astype(np.float16).view(np.uint16)
    for v, e in zip(values.astype(np.float32), expected):
        assert FP16(v) == int(e), v


def test_fp32_overflow_and_wrong_kinds():
    with pytest.raises(OverflowError):
        FP32(1e39)
    with pytest.raises(TypeError):
        FP32("1.0")


# In NCU lines (L, an fp32 NPU at Base 1) and tiles of them (T, four NPUs).
L, T = ZK2.ncu_lines, 4 * ZK2.ncu_lines


@pytest.mark.parametrize("dtype,base,ex,ih,per_npu,per_tile,total,group", [
    ("fp32", 1, 100, 28, L, T, T, 1),
    ("fp32", 1, T, 0, L, T, T, 1),
    ("fp32", 1, T, 1, L, T, 2 * T, 1),
    ("fp32", 1, 0, 0, L, T, 0, 1),
    ("int8", 2, 1, 0, 8 * L, 8 * T, 8 * T, 8),
    ("fp16", 2, 1, 0, 4 * L, 4 * T, 4 * T, 4),
    ("int16", 1, 1, 0, 2 * L, 2 * T, 2 * T, 2),
])
def test_geometry(dtype, base, ex, ih, per_npu, per_tile, total, group):
    t = Transform_Weight_Index(ex, ih, config(dtype, base, n_row=2, n_col=3))
    assert (t.tile_num, t.npu_num) == (6, 24)
    assert (t.nNeuron_per_Npu, t.nNeuron_per_tile, t.total_num) == (per_npu, per_tile, total)
    t({})
    assert t.num_per_sram_row == group
    assert t.index_suffix.shape == (24, total // group)


def test_mix_dict():
    t = Transform_Weight_Index(1, 0, config())
    lists = [[{5: "a"}, {7: "b"}], [{5: "a"}, {}], [{}, {}]]
    assert t.mix_dict(2, lists) is lists
    assert [[list(d.items()) for d in npu] for npu in lists] == [
        [[(5, "a"), (7, 0)], [(7, "b"), (5, 0)]], [[(5, "a")], [(5, 0)]], [[], []]]
    three = [[{1: "a"}, {2: "b"}, {2: "c", 3: "d"}]] + [[{}, {}, {}]] * 3
    t.mix_dict(3, three)
    assert [list(d.items()) for d in three[0]] == [
        [(1, "a"), (2, 0), (3, 0)], [(2, "b"), (1, 0), (3, 0)], [(2, "c"), (3, "d"), (1, 0)]]
    untouched = [[{1: 2}], [{3: 4}]]
    assert t.mix_dict(1, untouched) == [[{1: 2}], [{3: 4}]]


# --- the worked examples of every row layout --------------------------------------------
# (dtype, base, split, ex, ih, matrix, {npu: rows}, {npu: leading counts})

KERNEL_EXAMPLES = {
    "sp1_b1 fp32": ("fp32", 1, 1, 3, 2, {0: {4100: 0.5, 1: 0.25}, 4: {2: -1.0}},
                    {0: [[1, 0, 0x3E800000, 0, 0, 0, 0, 0], [2, 0, 0, 0xBF800000, 0, 0, 0, 0]],
                     1: [[4100, 0, 0x3F000000, 0, 0, 0, 0, 0]], 2: [], 3: []},
                    {0: [1, 0, 0, 0, 1, 0], 1: [1, 0], 2: [0, 0]}),
    "sp1_b1 fp16": ("fp16", 1, 1, 100, 0, {0: {5: 1.0}, 1: {5: 2.0, 7: -1.0}},
                    {0: [[5, 0, 0x40003C00, 0, 0, 0, 0, 0], [7, 0, 0xBC000000, 0, 0, 0, 0, 0]],
                     1: []},
                    {0: [2, 0], 1: [0]}),
    "sp1_b2 fp32": ("fp32", 2, 1, 3, 2, {0: {3: 0.5}, 1: {3: 0.25, 9000: 1.0}},
                    {0: [[3, 0, 0, 0x3E800000, 0, 0, 0x3F000000, 0]],
                     1: [[808, 0, 0, 0x3F800000, 0, 0, 0, 0]]},
                    {0: [1, 0], 1: [1, 0]}),
    "sp1_b2 fp16": ("fp16", 2, 1, 3, 2, {2: {5: 1.0}, 3: {5: 2.0}},
                    {0: [[5, 0, 0, 0x40003C00, 0, 0, 0, 0]]}, {0: [1, 0]}),
    "sp2_b1 fp16": ("fp16", 1, 2, 4, 4,
                    {0: {5: 1.0, 8200: 0.5}, 1: {5: 2.0, 7: -1.0}, 3: {1: 0.25}},
                    {0: [[5, 0, 0x40003C00, 0, 7, 0, 0xBC000000, 0],
                         [1, 0, 0x34000000, 0, 0, 0, 0, 0]],
                     1: [[8, 0, 0x3800, 0, 0, 0, 0, 0]], 2: [], 3: []},
                    {0: [1, 1, 0], 1: [1, 0, 0], 2: [0, 0, 0]}),
    "sp2_b1 fp32": ("fp32", 1, 2, 2, 2, {3: {4096: 1.0, 4097: 2.0, 4100: -1.0}},
                    {1: [[0, 0, 0, 0x3F800000, 1, 0, 0, 0x40000000],
                         [4, 0, 0, 0xBF800000, 0, 0, 0, 0]]},
                    {1: [0, 0, 0, 2, 0]}),
    "sp2_b2 fp16": ("fp16", 2, 2, 4, 4,
                    {4: {16389: 1.0, 16390: -2.5}, 5: {16390: 0.5}, 7: {10: 2.0}},
                    {1: [[5, 0, 0, 0x3C00, 6, 0, 0, 0x3800C100]],
                     0: [[10, 0, 0x40000000, 0, 0, 0, 0, 0]], 2: []},
                    {1: [0, 1, 0], 0: [0, 1, 0], 2: [0, 0]}),
    "sp4_b1 int8": ("int8", 1, 4, 4, 0, {0: {5: 16.0, 9: 1.0}, 1: {5: 32.0, 12: 127.0},
                                         2: {9: -1.0}},
                    {0: [[5, 0x2010, 9, 0x00FF0001, 12, 0x7F00, 0, 0]], 1: []},
                    {0: [1, 0], 1: [0]}),
    "sp4_b1 fp32": ("fp32", 1, 4, 1, 0,
                    {0: {3: 1.0, 7: 2.0, 8: 3.0, 100: 4.0, 4095: 5.0, 4106: 6.0}},
                    {0: [[3, 0x3F800000, 7, 0x40000000, 8, 0x40400000, 100, 0x40800000],
                         [4095, 0x40A00000, 0, 0, 0, 0, 0, 0]],
                     1: [[10, 0x40C00000, 0, 0, 0, 0, 0, 0]], 2: []},
                    {0: [2, 0], 1: [1, 0], 2: [0]}),
}


@pytest.mark.parametrize("name", KERNEL_EXAMPLES)
def test_kernel_examples(name, capsys):
    dtype, base, split, ex, ih, matrix, rows, counts = KERNEL_EXAMPLES[name]
    t, got_rows, got_counts = run(matrix, dtype, base, split, ex, ih)
    assert capsys.readouterr().out == (f"Running kernel:  transform_sp{split}_b{base}\n"
                                       f"dtype: {dtype}\n")
    assert len(got_rows) == 4 and got_counts.shape == (4, t.total_num // t.num_per_sram_row)
    assert got_counts.dtype == np.int64
    for npu, expected in rows.items():
        assert got_rows[npu] == expected, npu
    for npu, expected in counts.items():
        assert got_counts[npu][:len(expected)].tolist() == expected, npu
    # every NPU's counts add up to its rows
    assert got_counts.sum(axis=1).tolist() == [len(r) for r in got_rows]


@pytest.mark.parametrize("base,split", [(1, 1), (2, 1), (1, 2), (2, 2), (1, 4)])
def test_int16_packs_as_fp16(base, split):
    matrix = {0: {5: 1.5, 9: -0.25}, 1: {5: 2.0}, 3: {40: 7.0}}
    _, fp16_rows, fp16_counts = run(matrix, "fp16", base, split)
    _, int16_rows, int16_counts = run(matrix, "int16", base, split)
    assert int16_rows == fp16_rows and (int16_counts == fp16_counts).all()


def test_excitatory_decided_per_lane():
    # Source 0 is excitatory, source 1 inhibitory, both in row group 0.
    _, rows, _ = run({0: {5: 1.0}, 1: {5: 2.0}}, "fp16", ex=1, ih=1)
    assert rows[0] == [[5, 0, 0x00003C00, 0x40000000, 0, 0, 0, 0]]
    _, rows, _ = run({0: {5: 16.0}, 2: {5: 32.0}, 3: {5: 1.0}}, "int8", split=2, ex=3, ih=1)
    assert rows[0] == [[5, 0, 0x00200010, 0x01000000, 0, 0, 0, 0]]


def test_matrix_kinds_and_a_netscan_mapping():
    blocks = [SynapseBlock(np.array([0, 0]), np.array([1, 4100]),
                           np.array([struct.unpack("<I", struct.pack("<f", 0.25))[0], 7],
                                    np.uint32), 0)]
    csr = build_connection_matrix(blocks, 4101)
    mapping = ConnectionMapping(csr)
    t, rows, _ = run(mapping)
    assert rows[0] == [[1, 0, 0x3E800000, 0, 0, 0, 0, 0]]
    assert rows[1] == [[4100, 0, 7, 0, 0, 0, 0, 0]]  # the float whose pattern is 7
    ints = build_connection_matrix(
        [SynapseBlock(np.array([0]), np.array([2]), np.array([1065353216], np.uint32), UINT32)], 3)
    _, rows, _ = run(ints)
    assert rows[0] == [[2, 0, 0x4E7E0000, 0, 0, 0, 0, 0]]  # the number, not its bits


def test_a_second_call_gives_the_same_results():
    t = Transform_Weight_Index(3, 2, config(split=2))
    first_rows, first_counts = t({0: {1: 1.0, 2: 2.0, 3: 3.0}})
    first = ([r.tolist() for r in first_rows], first_counts.copy())
    rows, counts = t({0: {1: 1.0, 2: 2.0, 3: 3.0}})
    assert [r.tolist() for r in rows] == first[0] and (counts == first[1]).all()
    assert t.weight_write_list is rows


def test_the_counts_returned_are_a_new_array():
    t = Transform_Weight_Index(3, 2, config(split=2))
    _, counts = t({0: {1: 1.0, 2: 2.0, 3: 3.0}, 4: {1: 1.0}})
    assert counts is not t.index_suffix and counts.dtype == np.int64
    assert counts.shape == (t.npu_num, t.total_num // t.num_per_sram_row)
    assert counts.tolist() == np.asarray(t.index_suffix).tolist()
    before = np.array(t.index_suffix)
    counts[:] = 99
    assert (np.asarray(t.index_suffix) == before).all()


def test_refusals():
    with pytest.raises(AssertionError, match=r"^base should be \[1, 2\] and split should be in "
                                             r"\[1, 2, 4\]\.$"):
        Transform_Weight_Index(1, 0, config(base=3))
    with pytest.raises(AssertionError):
        Transform_Weight_Index(1, 0, config(split=3, dtype="fp64"))
    with pytest.raises(ValueError, match="Split 4 with Base 2 has no packing kernel"):
        Transform_Weight_Index(1, 0, config(base=2, split=4))
    with pytest.raises(KeyError, match="fp64"):
        Transform_Weight_Index(1, 0, config(dtype="fp64"))
    with pytest.raises(KeyError, match="Tile_NpuNum"):
        Transform_Weight_Index(1, 0, {k: v for k, v in config().items() if k != "Tile_NpuNum"})
    for bad in (config(n_row=-1), config(n_row=70000), config(tile_npu_num=0)):
        with pytest.raises(ValueError):
            Transform_Weight_Index(1, 0, bad)
    t = Transform_Weight_Index(3, 2, config())
    with pytest.raises(IndexError, match="destination 16384 of source 1 lies in NPU 4"):
        t({0: {3: 1.0}, 1: {16384: 1.0}})
    assert all(len(r) == 0 for r in t.weight_write_list)
    with pytest.raises(TypeError):
        t([1, 2, 3])
