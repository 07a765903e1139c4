"""The zk2 synapse store of run modes 1, 2 and 3 and the split index and weight files:
worked examples, whole directories against slow per-synapse builds, and the refusals
that keep a bad image off the disk."""

import struct

import numpy as np
import pytest

from vexakit.Mapping.synfold import FP32
from vexakit.Mapping.zk2_synstore import (zk2_synstore_mode0, zk2_synstore_mode1,
                                          zk2_synstore_mode2, zk2_synstore_mode3)

SCALE = {"fp32": 1, "fp16": 2, "int16": 2, "int8": 4}
TILE = 16384


def hw(dtype="fp32", base=1, split=1, n_row=1, n_col=1, n_tile=None, **extra):
    config = {"Base": base, "Split": split, "Dtype": dtype, "nRow": n_row, "nCol": n_col,
              "nTile": n_row * n_col if n_tile is None else n_tile, "Tile_NpuNum": 4,
              "Npu_NeuronNum": 4096 * SCALE[dtype] * base, "group_to_disable": 0,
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
    with pytest.raises(IndexError):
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
    s = make(zk2_synstore_mode3, {0: {1: 1.0}, 1: {4096 * 5 + 3: 1.0}}, init=init, n_col=22)
    with pytest.raises(ValueError, match=r"^nConn in following npu exceeds limit: \[0 5\]$"):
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
            grouped[d // 4096][code(s, d)].setdefault(s, {})[d] = w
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
        ds = rng.choice(4096 * 4, 4) + TILE * rng.choice(targets)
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
    (2, {7: {9: 1.0}, 3: {10: 1.0}}, ValueError, "NPU 0 receives from source 3 after source 7"),
    (2, {1: {4 * TILE + 2: 1.0}}, IndexError, "beyond the 65536 neurons"),
    (2, {1: {3 * TILE: 1.0}}, NotImplementedError, "tiles 0 and 3, which are not neighbours"),
])
def test_mode1_refusals_write_nothing(tmp_path, n_row, matrix, error, message):
    s = make(zk2_synstore_mode1, matrix, n_row * 2 * TILE, n_row=n_row, n_col=2,
             Is_Y_First=False)
    with pytest.raises(error, match=message):
        s.write_to_bin(tmp_path / "out", True)
    assert not (tmp_path / "out").exists()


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
    with pytest.raises(ValueError, match=r"^nConn in following npu exceeds limit: \[0\]$"):
        s.write_to_bin(tmp_path / "out", True)
    assert not (tmp_path / "out").exists()
