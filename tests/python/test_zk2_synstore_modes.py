"""The zk2 synapse store of run modes 1, 2 and 3 and the split index and weight files:
worked examples, whole directories against slow per-synapse builds, and the refusals
that keep a bad image off the disk."""

import struct

import numpy as np
import pytest
from chip_facts import ZK2
from zk2_run_helpers import OVER_CAPACITY

from vexakit.Mapping.synfold import FP32
from vexakit.Mapping.zk2_synstore import (zk2_synstore_mode0, zk2_synstore_mode1,
                                          zk2_synstore_mode2, zk2_synstore_mode3)

TILE = ZK2.tile_npus * ZK2.ncu_lines   # fp32 neurons of a tile at Base 1


def hw(dtype="fp32", base=1, split=1, n_row=1, n_col=1, n_tile=None, **extra):
    config = {"Base": base, "Split": split, "Dtype": dtype, "nRow": n_row, "nCol": n_col,
              "nTile": n_row * n_col if n_tile is None else n_tile,
              "Tile_NpuNum": ZK2.tile_npus, "Npu_NeuronNum": ZK2.neurons_per_npu[dtype] * base,
              "group_to_disable": 0,
              "only_ncu": False, "offset": 0, "Is_Y_First": True}
    config.update(extra)
    return config


def make(cls, matrix=None, neuron_num=8, scale=(6, 2), init=None, **config):
    return cls({} if matrix is None else matrix, neuron_num, list(scale),
               {"V": np.zeros(neuron_num)} if init is None else init, hw(**config))


def snapshot(root):
    return {p.relative_to(root): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def image_words(counts, first_start=0):
    words, start = [], first_start
    for c in counts:
        words.append((start << 12) + c)
        start += c
    return words


def pack(words):
    return struct.pack(f"<{len(words)}I", *words)


def line_bytes(rows):
    return b"".join(pack(list(row)[::-1]) for row in rows)


# --- mode 3 ----------------------------------------------------------------------------------

# (Base, state variables, per page the values of group 0 in slots 0..5; entry k of
# neuron i is 100 k + i, and with Base 2 group 0 holds neurons 1 (slots s) and 0 (s + 3))
PAGES = {
    "Base 1, 6": (1, 6, [[500, 0, 100, 200, 300, 400], [500, 500, 0, 0, 0, 0]]),
    "Base 1, 10": (1, 10, [[500, 0, 100, 200, 300, 400], [500, 600, 700, 800, 900, 500]]),
    "Base 2, 4": (2, 4, [[201, 1, 101, 200, 0, 100], [201, 301, 201, 200, 300, 200]]),
    "Base 2, 3": (2, 3, [[201, 1, 101, 200, 0, 100], [201, 201, 0, 200, 200, 0]]),
}


@pytest.mark.parametrize("name", PAGES)
def test_mode3_page_layouts(name):
    base, n, pages = PAGES[name]
    init = {f"e{k}": 100.0 * k + np.arange(8) for k in range(n)}
    s = make(zk2_synstore_mode3, init=init, base=base)
    m = 6 if base == 1 else 3
    keys = [f"e{m - 1}"] + [f"e{k}" for k in range(n)] + [f"e{m - 1}"]
    assert s.npu_content.shape[0] == 2
    assert s.npu_content[:, 0, :, 0].tolist() == pages
    assert s.parameterInit_key == keys
    shared = s.parameterInit_value
    assert shared[0] is shared[m] is shared[-1]
    # idempotent: another call leaves lists and pages as they are
    before = s.npu_content.copy()
    s.get_init_value()
    assert s.parameterInit_key == keys and (s.npu_content == before).all()


@pytest.mark.parametrize("base,n", [(1, 5), (1, 11), (2, 2), (2, 5)])
def test_mode3_state_variable_counts_refused(base, n):
    m = 6 if base == 1 else 3
    with pytest.raises(IndexError, match=f"needs {m} to {2 * m - 2} state variables with Base "
                                         f"{base}, not {n}"):
        make(zk2_synstore_mode3, init={f"e{k}": np.zeros(8) for k in range(n)}, base=base)


def test_mode3_directory_against_mode0(tmp_path, capsys):
    matrix = {s: {(37 * s + 11 * k) % 32768: (s - k) / 16 for k in range(4)} for s in range(300)}
    init = {f"e{k}": np.linspace(-k, k, 400) for k in range(8)}
    s3 = make(zk2_synstore_mode3, matrix, 400, (300, 100), init, n_row=2)
    s3.write_to_bin(tmp_path / "m3", True)
    s3.write_to_bin(tmp_path / "m3", False)
    # The two pages are the one-page images of the reordered variables.
    page0 = {k: init[k] for k in ("e5", "e0", "e1", "e2", "e3", "e4")}
    page1 = {"e5": init["e5"], "e6": init["e6"], "e7": init["e7"], "e5 again": init["e5"]}
    for name, pages in (("m0", page0), ("p1", page1)):
        s0 = make(zk2_synstore_mode0, matrix, 400, (300, 100), pages, n_row=2)
        s0.write_to_bin(tmp_path / name, True)
        s0.write_to_bin(tmp_path / name, False)
    capsys.readouterr()
    for tree, ext, pad in (("", "bin", b"\xff\xff\x00\x00" * 8), ("hex/", "hex",
                                                                   b"0000ffff" * 8 + b"\n")):
        for n in range(8):
            name = f"tile{n // 4}_npu{n % 4}.{ext}"
            for kind in ("index", "ncu"):
                assert ((tmp_path / f"m3/{tree}{kind}/{name}").read_bytes()
                        == (tmp_path / f"m0/{tree}{kind}/{name}").read_bytes())
            assert ((tmp_path / f"m3/{tree}ncu1/{name}").read_bytes()
                    == (tmp_path / f"p1/{tree}ncu/{name}").read_bytes())
            padded = (tmp_path / f"m0/{tree}weight/{name}").read_bytes()
            lines = (tmp_path / f"m3/{tree}weight/{name}").read_bytes()
            assert padded.startswith(lines) and padded[len(lines):].replace(pad, b"") == b""
            assert len(lines) < len(padded)


def test_mode3_over_capacity_and_only_ncu(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    init = {f"e{k}": np.zeros(8) for k in range(6)}
    s = make(zk2_synstore_mode3, {0: {1: 1.0}, 1: {ZK2.ncu_lines * 5 + 3: 1.0}}, init=init, n_col=22)
    with pytest.raises(ValueError, match=r"^" + OVER_CAPACITY + r"nConn in following npu exceeds limit: \[0 5\]; "
                       r"weight rows needed / available: NPU 0 1 / 0, NPU 5 1 / 0\. A larger "
                       r"grid holds less: .*; no grid holds it at Split 1 with Base 1$"):
        s.write_to_bin(tmp_path / "out", True)
    assert list(tmp_path.iterdir()) == []
    s = make(zk2_synstore_mode3, {0: {1: 1.0}}, init=init, only_ncu=True)
    s.write_to_bin(tmp_path / "out", True)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "index", "ncu", "ncu1", "spike", "weight"]
    assert len(list((tmp_path / "out/ncu1").iterdir())) == 4
    assert list((tmp_path / "out/index").iterdir()) == []


# --- mode 1 ----------------------------------------------------------------------------------

# (Is_Y_First, nRow, nCol, source tile, destination tile, code or None for refused)
CODES = [
    (True, 3, 3, 4, 4, 0), (True, 3, 3, 3, 4, 1), (True, 3, 3, 5, 4, 3), (True, 3, 3, 1, 4, 3),
    (True, 3, 3, 7, 4, 4),
    (True, 3, 3, 2, 3, None),  # +1 across a column end
    (True, 3, 3, 3, 2, None),  # -1 across a column end
    (True, 3, 3, 0, 4, None), (True, 3, 3, 6, 4, None),
    (True, 1, 3, 0, 1, 3), (True, 1, 3, 1, 0, 4),  # one row: +1 is the column before
    (False, 3, 3, 1, 4, 1), (False, 3, 3, 7, 4, 3), (False, 3, 3, 3, 4, 3), (False, 3, 3, 5, 4, 4),
    (False, 3, 3, 2, 3, None),  # +1 across a row end
    (False, 3, 3, 3, 2, None),
    (False, 3, 1, 0, 1, 1), (False, 3, 1, 1, 0, 3),  # one column: +1 is the row before
]


@pytest.mark.parametrize("y_first,n_row,n_col,src,dst,code", CODES)
def test_mode1_direction_codes(y_first, n_row, n_col, src, dst, code):
    s = make(zk2_synstore_mode1, n_row=n_row, n_col=n_col, Is_Y_First=y_first)
    args = (src * TILE + 5, dst * TILE + 9, 1024, 16)
    if code is None:
        with pytest.raises(NotImplementedError, match="not neighbours"):
            s.determineRouting(*args)
    else:
        assert s.determineRouting(*args) == code


def slow_mode1(matrix, n_row, n_col, y_first, ex_num):
    """Lines and counters connection by connection, with dicts."""
    def position(t):
        return (t // n_row, t % n_row) if y_first else (t % n_col, t // n_col)

    def code(s, d):
        (sc, sr), (dc, dr) = position(s // TILE), position(d // TILE)
        if (sc, sr) == (dc, dr):
            return 0
        if sc == dc and sr == dr - 1:
            return 1
        if (sc == dc and sr == dr + 1) or (sr == dr and sc == dc - 1):
            return 3
        raise AssertionError("fixture uses only codes 0, 1 and 3")

    npus = n_row * n_col * 4
    grouped = [{c: {} for c in (0, 3, 1)} for _ in range(npus)]
    for s, row in matrix.items():
        for d, w in row.items():
            grouped[d // ZK2.ncu_lines][code(s, d)].setdefault(s, {})[d] = w
    rows = [[] for _ in range(npus)]
    counts = [[0] * 49152 for _ in range(npus)]
    for b, c in enumerate((0, 3, 1)):
        for n in range(npus):
            for s, dw in grouped[n][c].items():
                for d, w in dw.items():
                    line = [d % TILE, 0, 0, 0, 0, 0, 0, 0]
                    line[2 if s < ex_num else 3] = FP32(w)
                    rows[n].append(line)
                    counts[n][b * TILE + s % TILE] += 1
    return rows, counts


@pytest.mark.parametrize("y_first", [True, False])
def test_mode1_directory_against_slow_build(tmp_path, y_first, capsys):
    # A 2 x 2 grid; each tile takes connections from itself, from the tile one row
    # before and from one code-3 neighbour.
    pos = {0: (0, 0), 1: (0, 1), 2: (1, 0), 3: (1, 1)} if y_first else {
        0: (0, 0), 1: (1, 0), 2: (0, 1), 3: (1, 1)}
    tile_at = {p: t for t, p in pos.items()}
    feeds = {t: {t} for t in range(4)}
    for t, (c, r) in pos.items():
        if (c, r + 1) in tile_at:
            feeds[tile_at[(c, r + 1)]].add(t)  # row before, code 1
        if (c, r - 1) in tile_at:
            feeds[tile_at[(c, r - 1)]].add(t)  # row after, code 3
    rng = np.random.default_rng(7)
    matrix = {}
    for s in sorted(rng.choice(4 * TILE, 400, replace=False).tolist()):
        targets = [d for d in range(4) if s // TILE in feeds[d]]
        ds = rng.choice(TILE, 4) + TILE * rng.choice(targets)
        matrix[s] = {int(d): float(np.float32(rng.normal(0, 3))) for d in ds}
    ex = 30000
    s = make(zk2_synstore_mode1, matrix, 4 * TILE, (ex, 4 * TILE - ex), n_row=2, n_col=2,
             Is_Y_First=y_first)
    s.write_to_bin(tmp_path, True)
    s.write_to_bin(tmp_path, False)
    assert capsys.readouterr().out == ""  # no transform runs in mode 1
    rows, counts = slow_mode1(matrix, 2, 2, y_first, ex)
    assert sum(map(len, rows)) == sum(map(len, matrix.values()))
    for n in range(16):
        words = image_words(counts[n])
        image = pack(words) + line_bytes(rows[n])
        name = f"tile{n // 4}_npu{n % 4}"
        assert (tmp_path / f"index/{name}.bin").read_bytes() == image[:131072], n
        assert (tmp_path / f"weight/{name}.bin").read_bytes() == image[131072:], n
        text = (tmp_path / f"hex/index/{name}.hex").read_text().splitlines()
        text += (tmp_path / f"hex/weight/{name}.hex").read_text().splitlines()
        assert b"".join(bytes(zk2_synstore_mode0.trans_line(t)) for t in text) == image
    assert s.syn_calcu_tw == -(-max(sum(len(rows[n]) for n in range(4 * t, 4 * t + 4))
                                    for t in range(4)) * 30 // 4)


# Is_Y_First false, two columns: tile t in row t // 2, column t % 2.
@pytest.mark.parametrize("n_row,matrix,error,message", [
    (2, {TILE + 1: {3: 1.0}}, NotImplementedError, r"column after \(direction code 4\)"),
    (3, {5: {TILE + 3: 1.0}, 3 * TILE + 5: {TILE + 4: 1.0}}, NotImplementedError,
     r"NPU 4 receives from tile 0 \(the column before\) and from tile 3 \(the row after\)"),
    (2, {1: {4 * TILE + 2: 1.0}}, IndexError, "beyond the 65536 neurons"),
    (2, {1: {3 * TILE: 1.0}}, NotImplementedError, "tiles 0 and 3, which are not neighbours"),
])
def test_mode1_refusals_write_nothing(tmp_path, n_row, matrix, error, message):
    s = make(zk2_synstore_mode1, matrix, n_row * 2 * TILE, n_row=n_row, n_col=2,
             Is_Y_First=False)
    with pytest.raises(error, match=message):
        s.write_to_bin(tmp_path / "out", True)
    assert not (tmp_path / "out").exists()


def test_mode1_sorts_sources_declared_out_of_order(tmp_path):
    # Projections declared in another order than the neurons list sources 9 and 3
    # before 0 (the block of code 0) and 16390 before 16385 (code 3: from the row after);
    # the images are those of the sorted matrix.
    declared = {9: {4: 1.0, 2: 0.5}, 16390: {7: 2.0}, 3: {4: 3.0}, 0: {1: -1.0},
                16385: {8: 4.0, 6: 1.5}}
    ordered = {k: declared[k] for k in sorted(declared)}
    for name, matrix in (("declared", declared), ("sorted", ordered)):
        make(zk2_synstore_mode1, matrix, 2 * TILE, (10, 2 * TILE - 10),
             n_row=2).write_to_bin(tmp_path / name, True)
    assert snapshot(tmp_path / "declared") == snapshot(tmp_path / "sorted")
    rows, counts = slow_mode1(ordered, 2, 1, True, 10)
    image = pack(image_words(counts[0])) + line_bytes(rows[0])
    assert (tmp_path / "declared/weight/tile0_npu0.bin").read_bytes() == image[131072:]
    assert [r[0] for r in rows[0]] == [1, 4, 4, 2, 8, 6, 7]


@pytest.mark.parametrize("dtype,base", [("fp16", 1), ("int16", 1), ("int8", 1), ("fp32", 2)])
def test_mode1_refuses_other_formats(dtype, base):
    with pytest.raises(NotImplementedError, match="mode 1 lays out fp32 neurons with Base 1"):
        make(zk2_synstore_mode1, dtype=dtype, base=base)
    with pytest.raises(NotImplementedError, match="int8"):
        make(zk2_synstore_mode1).createDst_weight_int({0: {1: 1.0}}, 1, 1)


def test_mode1_over_capacity_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # 38912 lines fit beside the 49152 index words; one more does not
    matrix = {s: {d: 1.0 for d in range(3892 if s else 3884)} for s in range(10)}
    s = make(zk2_synstore_mode1, matrix, TILE)
    s.write_to_bin(tmp_path / "fits", True)
    assert (tmp_path / "fits/weight/tile0_npu0.bin").stat().st_size == 1441792 - 131072
    matrix[0][3884] = 1.0
    s = make(zk2_synstore_mode1, matrix, TILE)
    with pytest.raises(ValueError, match=r"^" + OVER_CAPACITY + r"nConn in following npu exceeds limit: \[0\]; "
                       r"weight rows needed / available: NPU 0 38913 / 38912$"):
        s.write_to_bin(tmp_path / "out", True)
    assert not (tmp_path / "out").exists()


# --- mode 2 ----------------------------------------------------------------------------------

def test_mode2_tile_pair_index_words(tmp_path):
    s = make(zk2_synstore_mode2, n_row=2)
    counts = np.zeros((8, 8), np.int64)
    counts[0] = [2, 0, 3, 0, 0, 0, 0, 1]
    counts[4] = [1, 0, 0, 0, 0, 0, 0, 2]
    rows = [[[n, k, 0, 0, 0, 0, 0, 9] for k in range(int(c.sum()))] for n, c in enumerate(counts)]
    _, weight, index = s.create_path(tmp_path, True)
    s.gen_weight(counts, rows, weight, index, True, False)
    words = {n: struct.unpack("<8I", (tmp_path / f"index/tile{n // 4}_npu{n % 4}.bin").read_bytes())
             for n in (0, 4, 5)}
    assert words[0] == (0x2, 0x2000, 0x2003, 0x5000, 0x5000, 0x5000, 0x5000, 0x5001)
    assert words[4] == (0x6001, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x7002)
    assert words[5] == (0,) * 8  # a second-half NPU without rows is not shifted
    assert (tmp_path / "weight/tile1_npu0.bin").read_bytes() == line_bytes(rows[4])
    assert (tmp_path / "weight/tile1_npu1.bin").read_bytes() == b""


def shifted_words(counts, shift):
    words, start = [], 0
    for c in counts:
        words.append(((start + (shift if c else 0)) << 12) + c)
        start += c
    return words


@pytest.mark.parametrize("y_first,offset", [(True, 0), (False, 3)])
def test_mode2_merged_images(tmp_path, y_first, offset, capsys):
    matrix = {s: {(5 * s + 17 * k) % 32768: (s + k) / 4 for k in range(3)} for s in range(0, 32768, 97)}
    init = {"V": np.linspace(-70, -50, 32768)}
    grid = dict(n_row=2, n_col=1) if y_first else dict(n_row=1, n_col=2)
    s = make(zk2_synstore_mode2, matrix, 32768, (20000, 12768), init, Is_Y_First=y_first,
             offset=offset, **grid)
    s.write_to_bin(tmp_path, True)
    rows, counts = s.generator.weight_write_list, s.generator.index_suffix
    # the NCU pages as mode 0 writes them
    s0 = make(zk2_synstore_mode0, matrix, 32768, (20000, 12768), init, offset=offset, **grid)
    ncu, _, _ = s0.create_path(tmp_path / "m0", True)
    s0.gen_ncu(ncu, True)
    capsys.readouterr()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index", "m0", "spike", "weight"]
    assert sorted(p.name for p in (tmp_path / "index").iterdir()) == [
        f"tile{offset}_npu{n}.bin" for n in range(4)]
    for n in range(4):
        name = f"tile{offset}_npu{n}.bin"
        image = (tmp_path / "index" / name).read_bytes() + (tmp_path / "weight" / name).read_bytes()
        assert len(image) == 1441792
        i = 131072
        w0, w1 = line_bytes(rows[n]), line_bytes(rows[n + 4])
        end0 = int(counts[n].sum())
        fields = [
            (0, bytes(i)), (i, w0), (i + len(w0), w1),
            (i + len(w0) + len(w1), bytes(1081344 - 3 * i - len(w0) - len(w1))),
            (1081344 - 2 * i, pack(shifted_words(counts[n], 0))),
            (1081344 - i, pack(shifted_words(counts[n + 4], end0))),
            (1081344, (tmp_path / f"m0/ncu/tile{offset}_npu{n}.bin").read_bytes()),
            (1212416, (tmp_path / f"m0/ncu/tile{offset + 1}_npu{n}.bin").read_bytes()),
            (1343488, bytes(32768)), (1376256, bytes(32768)), (1409024, bytes(32768)),
        ]
        assert len(fields) == 11 and len(w0) > 0 and len(w1) > 0
        for at, content in fields:
            assert image[at:at + len(content)] == content, (n, at)


def tile_pair_directory(tmp_path, rows_per_npu):
    """Tile-pair images of an nTile 2 grid written directly, before any merge."""
    s = make(zk2_synstore_mode2, n_row=2)
    counts = np.zeros((8, 32768), np.int64)
    rows = []
    for n, total in enumerate(rows_per_npu):
        counts[n, :total // 4000] = 4000
        counts[n, total // 4000] = total % 4000
        rows.append(np.zeros((total, 8), np.uint32))
    ncu, weight, index = s.create_path(tmp_path, True)
    s.gen_ncu(ncu, True)
    s.gen_weight(counts, rows, weight, index, True, False)
    return s


@pytest.mark.parametrize("rows_per_npu,remove,error,message", [
    ([10, 20, 11000, 0, 5, 6, 10505, 7], None, ValueError,
     r"^weight exceed limit: tile t and tile t \+ 1 share one NPU image, which holds 21504 "
     r"weight rows beside its index, NCU pages and spike areas; over it: NPU 2 with NPU 6, "
     r"11000 \+ 10505 rows$"),
    ([10, 20, 30, 0, 5, 6, 7, 7], "weight/tile1_npu3.bin", FileNotFoundError, "tile1_npu3"),
    ([10, 20, 30, 0, 5, 6, 7, 7], "ncu/tile1_npu0.bin", FileNotFoundError, "tile1_npu0"),
])
def test_mode2_failing_merge_changes_nothing(tmp_path, rows_per_npu, remove, error, message):
    s = tile_pair_directory(tmp_path, rows_per_npu)
    if remove:
        (tmp_path / remove).unlink()
    before = snapshot(tmp_path)
    with pytest.raises(error, match=message):
        s.merge_weight(tmp_path)
    assert snapshot(tmp_path) == before


def test_mode2_merge_at_its_limit(tmp_path):
    # 21504 lines of the pair fill the room exactly
    s = tile_pair_directory(tmp_path, [0, 0, 11000, 0, 0, 0, 10504, 0])
    s.merge_weight(tmp_path)
    image = (tmp_path / "index/tile0_npu2.bin").read_bytes() + \
        (tmp_path / "weight/tile0_npu2.bin").read_bytes()
    assert len(image) == 1441792 and image[131072 + 32 * 21504:][:8] != bytes(8)
    assert not (tmp_path / "ncu").exists() and not (tmp_path / "index/tile1_npu2.bin").exists()


@pytest.mark.parametrize("grid,binary,matrix,message", [
    (dict(n_row=3), True, {}, "even tile count of 2 or more, not nTile 3"),
    (dict(n_row=1), True, {}, "not nTile 1"),
    (dict(n_row=2), False, {}, "binary images only"),
    (dict(n_row=2, n_col=2, n_tile=2), True, {}, "router folds the 2x2 grid at 2"),
    (dict(n_row=2), True, {s: {d: 1.0 for d in range(3000)} for s in range(8)},
     r"^weight exceed limit: .* holds 21504 weight rows .*; over it: NPU 0 with NPU 4, "
     r"24000 \+ 0 rows\. .* Settings that give it: Split 2 with Base 1 .* 12000 \+ 0 of 21504 "
     r"weight rows.*"),
])
def test_mode2_refusals_write_nothing(tmp_path, grid, binary, matrix, message, capsys):
    s = make(zk2_synstore_mode2, matrix, 32768, (16384, 16384), **grid)
    with pytest.raises(ValueError, match=message):
        s.write_to_bin(tmp_path / "out", binary)
    assert not (tmp_path / "out").exists()


# --- split index and weight files -----------------------------------------------------------

@pytest.mark.parametrize("arr,target,expected", [
    ([4, 4, 9, 12, 18], 4, 1), ([4, 4, 9, 12, 18], 3, -1), ([4, 4, 9, 12, 18], 100, 4),
    ([4, 4, 9, 12, 18], 10, 2), ([], 5, -1),
])
def test_find_closest_smaller_index(arr, target, expected):
    assert make(zk2_synstore_mode0).find_closest_smaller_index(arr, target) == expected


def one_npu(counts, npus=4):
    index = np.zeros((npus, 8), np.int64)
    index[0, :len(counts)] = counts
    rows = [np.arange(8 * sum(counts), dtype=np.uint32).reshape(-1, 8)] + \
        [np.zeros((0, 8), np.uint32)] * (npus - 1)
    return index, rows


def test_split_index_capacity_10():
    s = make(zk2_synstore_mode0)
    s._file_capacity = lambda: 10
    index, rows = one_npu([4, 0, 5, 3, 6])
    files, split, index_splitted, weight_splitted = s.split_index(index, rows)
    assert files == 2
    # groups 5 to 7 (no rows) end the second file; an NPU without rows cuts at the last
    assert split[0].tolist() == [[2, 9], [7, 18]] and split[1].tolist() == [[7, 0], [7, 0]]
    assert index_splitted.shape == (4, 2, 8)
    assert index_splitted[0].tolist() == [[4, 0, 5, 0, 0, 0, 0, 0], [0, 0, 0, 3, 6, 0, 0, 0]]
    assert [w.tolist() for w in weight_splitted[0]] == [rows[0][:9].tolist(), rows[0][9:].tolist()]
    assert weight_splitted[3][1].shape == (0, 8)


def test_split_files_start_and_count_for_7_lines(tmp_path):
    s = make(zk2_synstore_mode0)
    s._file_capacity = lambda: 7
    index, rows = one_npu([3, 4, 2, 5])
    _, weight, paths = s.create_path(tmp_path, True)
    s.gen_weight_split(index, rows, weight, paths, True, False)
    pairs = {}
    for k in range(2):
        data = (tmp_path / f"index/tile0_npu0_file{k}.bin").read_bytes()
        pairs[k] = [(w >> 12, w & 0xFFF) for w in struct.unpack("<8I", data[:32])]
        assert data[32:] == b"\xff\xff\x00\x00" * 32760
    assert pairs[0] == [(0, 3), (3, 4)] + [(7, 0)] * 6
    assert pairs[1] == [(7, 0), (7, 0), (7, 2), (9, 5)] + [(14, 0)] * 4
    assert (tmp_path / "weight/tile0_npu0_file1.bin").read_bytes() == line_bytes(rows[0][7:])
    # an NPU without rows still gets its pairs, all index words 0
    assert (tmp_path / "index/tile0_npu3_file1.bin").read_bytes()[:32] == bytes(32)
    assert not (tmp_path / "index/tile0_npu0_file2.bin").exists()


@pytest.mark.parametrize("binary,padding", [(True, True), (True, False), (False, True),
                                            (False, False)])
def test_one_split_file_equals_the_ordinary_images(tmp_path, binary, padding, capsys):
    matrix = {s: {(13 * s + 5 * k) % 16384: k - s / 7 for k in range(6)} for s in range(500)}
    s = make(zk2_synstore_mode0, matrix, 600, (500, 100))
    weight_data, index_suffix = s.generator(connection_matrix=matrix)
    _, weight, index = s.create_path(tmp_path, binary)
    s.gen_weight(index_suffix, weight_data, weight, index, binary, padding)
    s.gen_weight_split(index_suffix, weight_data, weight, index, binary, padding)
    for paths in (weight, index):
        for p in paths:
            assert p.with_name(p.stem + "_file0" + p.suffix).read_bytes() == p.read_bytes()


@pytest.mark.parametrize("tiles,capacity,counts,message", [
    (1, 10, [3, 11], "source row group 1 has 11 rows in NPU 0, more than the 10 rows"),
    (22, None, [1], "a split file holds 0 rows"),
])
def test_split_refusals_write_nothing(tmp_path, tiles, capacity, counts, message):
    s = make(zk2_synstore_mode0, n_col=tiles)
    if capacity:
        s._file_capacity = lambda: capacity
    index, rows = one_npu(counts, 4 * tiles)
    _, weight, paths = s.create_path(tmp_path, True)
    with pytest.raises(ValueError, match=message):
        s.gen_weight_split(index, rows, weight, paths, True, True)
    assert list((tmp_path / "index").iterdir()) == []
    empty = np.zeros_like(index)
    s.gen_weight_split(empty, [r[:0] for r in rows], weight, paths, True, True)
    assert s.split_index(empty, [r[:0] for r in rows])[0] == 0
    assert list((tmp_path / "index").iterdir()) == []
