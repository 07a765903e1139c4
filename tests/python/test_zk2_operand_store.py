"""Dense (matrix-multiply) and pooling operand images, byte for byte."""

import numpy as np
import pytest

from vexakit.Mapping.zk2_dense_store import zk2_dense_store
from vexakit.Mapping.zk2_subsample_store import zk2_subsample_store

M = (16 * np.arange(16)[:, None] + np.arange(16)).astype(np.float32)  # M[r][c] = 16r + c
PAD = b"\xff\xff\x00\x00"


def f32(values):
    return np.asarray(values, "<f4").tobytes()


def header(dims, mode):
    return np.array(list(dims) + [mode] + [0] * 11, "<i4").tobytes()


@pytest.mark.parametrize("store", [zk2_dense_store, zk2_subsample_store])
def test_matrix2flatten(store):
    flat = store.matrix2flatten(M, False)  # flip is the default (always, for pooling)
    assert flat.dtype == np.float32 and flat.shape == (256,)
    assert flat[:16].tolist() == [7, 6, 5, 4, 3, 2, 1, 0, 23, 22, 21, 20, 19, 18, 17, 16]
    assert flat[[64, 128, 192, 255]].tolist() == [15, 135, 143, 248]
    assert store.matrix2flatten(M, False, False)[[64, 128, 192]].tolist() == [135, 15, 143]
    assert store.matrix2flatten(M, True)[:16].tolist() == [
        112, 96, 80, 64, 48, 32, 16, 0, 113, 97, 81, 65, 49, 33, 17, 1]
    cut = store.matrix2flatten(np.arange(240.0).reshape(20, 12), False)
    assert cut.dtype == np.float64 and cut.shape == (128,) and cut[8] == 19
    assert store.matrix2flatten(np.ones((7, 100)), False).size == 0
    assert M[0, 0] == 0  # the matrix is left as it was


def test_dense_matrix2flatten_without_flip():
    flat = zk2_dense_store.matrix2flatten(M, False, True, False)
    assert flat[:9].tolist() == list(range(8)) + [16]
    assert zk2_dense_store.matrix2flatten(M, False, False, False)[64] == 128
    two = zk2_dense_store.matrix2flatten(M[:8], True, flip=False)  # cut as 16 x 8
    assert two[:8].tolist() == M[:8, 0].tolist() and two[64:72].tolist() == M[:8, 8].tolist()


def dense(tmp_path, A, B=None, nTile=1, block_dim=(1, 8, 8, 8), iMode=0):
    B = A if B is None else B
    config = dict(nTile=nTile, block_dim=block_dim, iMode=iMode, unused="x")
    return zk2_dense_store(config, [A] * 4 * nTile, [B] * 4 * nTile)


def test_dense_binary_image(tmp_path):
    A = np.arange(64, dtype=np.float64).reshape(8, 8) / 4
    B = -np.arange(64, dtype=np.float32).reshape(8, 8)
    dense(tmp_path, A, B).write_to_bin(tmp_path)
    for k in range(4):
        index = (tmp_path / f"index/tile0_npu{k}.bin").read_bytes()
        weight = (tmp_path / f"weight/tile0_npu{k}.bin").read_bytes()
        assert len(index) == 131072 and len(weight) == 1310720
        expected = (header((1, 8, 8, 8), 0) + f32(A[:, ::-1]) + f32(B[:, ::-1])
                    + PAD * (32768 - 16 - 128))
        assert index == expected
        assert index[64:68] == f32([A[0, 7]]) and index[92:96] == f32([A[0, 0]])
        assert weight == PAD * 327680


def test_dense_text_image(tmp_path):
    A = np.zeros((8, 8))
    A[:, 0] = 1.0
    dense(tmp_path, A, np.eye(8)).write_to_bin(tmp_path, binary=False)
    assert not (tmp_path / "index").exists()
    lines = (tmp_path / "index_hex/tile0_npu3.hex").read_text().split("\n")
    assert lines[-1] == "" and len(lines) == 4097
    assert lines[0] == "00000001" + "00000008" * 3 + "00000000" * 4
    assert lines[1] == "0" * 64
    assert lines[2] == "3f800000" + "00000000" * 7
    assert lines[10] == "3f800000" + "00000000" * 7 and lines[11] == "00000000" + "3f800000" + "0" * 48
    assert set(lines[18:4096]) == {"0000ffff" * 8}
    weight = (tmp_path / "weight_hex/tile0_npu3.hex").read_text()
    assert weight == ("0000ffff" * 8 + "\n") * 40960


def test_dense_mode2_transposes_b_and_spills_into_weight(tmp_path):
    B = np.arange(128, dtype=np.float32).reshape(16, 8)
    for mode in (2, 2.0):
        dense(tmp_path, np.zeros((8, 8)), B, iMode=mode).write_to_bin(tmp_path, binary=False)
        lines = (tmp_path / "index_hex/tile0_npu0.hex").read_text().split("\n")
        assert lines[0][32:40] == "00000002"
        b_words = [int(lines[10 + i][8 * k:8 * k + 8], 16) for i in range(16) for k in range(8)]
        assert np.array(b_words, np.uint32).view(np.float32).tolist() == \
            zk2_dense_store.matrix2flatten(B.T, False, flip=False).tolist()
    # 2 blocks of A + a large B: values past word 32767 begin the weight file.
    big = np.ones((8, 8 * 600), np.float32)
    dense(tmp_path, big).write_to_bin(tmp_path, padding=False)
    index = (tmp_path / "index/tile0_npu0.bin").read_bytes()
    weight = (tmp_path / "weight/tile0_npu0.bin").read_bytes()
    assert len(index) == 131072 and len(weight) == (16 + 2 * 600 * 64) * 4 - 131072
    assert weight[:4] == f32([1.0])


def test_dense_without_padding_and_repeated_calls(tmp_path):
    old = tmp_path / "index/tile1_npu0.bin"
    old.parent.mkdir(parents=True)
    old.write_bytes(b"left alone")
    s = dense(tmp_path, np.ones((8, 8)))
    s.write_to_bin(tmp_path, False)
    assert len((tmp_path / "index/tile0_npu0.bin").read_bytes()) == 576
    assert (tmp_path / "weight/tile0_npu0.bin").read_bytes() == b""
    s.write_to_bin(tmp_path)
    assert len((tmp_path / "index/tile0_npu0.bin").read_bytes()) == 131072
    assert old.read_bytes() == b"left alone"
    dense(tmp_path / "none", np.ones((8, 8)), nTile=0).write_to_bin(tmp_path / "none")
    assert sorted(p.name for p in (tmp_path / "none").iterdir()) == ["index", "weight"]


def test_dense_capacity_5631_against_5632_blocks(tmp_path):
    fits = np.ones((8, 8 * 5630), np.float32)  # 5630 blocks of A + 1 of B
    s = zk2_dense_store(dict(nTile=1, block_dim=(1, 1, 1, 1), iMode=0), [fits] * 4,
                        [np.ones((8, 8))] * 4)
    s.write_to_bin(tmp_path / "fits")
    weight = (tmp_path / "fits/weight/tile0_npu2.bin").read_bytes()
    assert weight[-48 * 4:] == PAD * 48 and weight[-49 * 4:-48 * 4] == f32([1.0])

    # One block more on NPU 2 only: refused before any file or directory is made.
    A = [fits, fits, np.ones((8, 8 * 5631), np.float32), fits]
    s = zk2_dense_store(dict(nTile=1, block_dim=(1, 1, 1, 1), iMode=0), A, [np.ones((8, 8))] * 4)
    with pytest.raises(ValueError, match=r"^A\+B exceed max_storage om npu$"):
        s.write_to_bin(tmp_path / "over")
    assert not (tmp_path / "over").exists()
    s.write_to_bin(tmp_path / "over", padding=False)  # no capacity test without padding


@pytest.mark.parametrize("change, error, message", [
    (dict(A=np.ones((12, 8))), ValueError, r"A_list\[0\] of NPU 0 has shape \(12, 8\)"),
    (dict(B=np.ones((8, 20))), ValueError, r"B_list\[0\] of NPU 0 has shape \(8, 20\)"),
    (dict(A=np.ones(64)), ValueError, r"has shape \(64,\)"),
    (dict(A=np.full((8, 8), 1e39)), OverflowError, "too large for single precision"),
    (dict(block_dim=(1, 2**31, 8, 8)), OverflowError, "block_dim"),
    (dict(iMode=-2**31 - 1), OverflowError, "iMode"),
    (dict(iMode=2.5), TypeError, "iMode must be an integer"),
    (dict(block_dim=(1, 8, 8)), ValueError, "not enough values to unpack"),
    (dict(nTile=2), IndexError, None),
])
def test_dense_refusals_write_nothing(tmp_path, change, error, message):
    A, B = change.pop("A", np.ones((8, 8))), change.pop("B", np.ones((8, 8)))
    config = dict(nTile=1, block_dim=(1, 8, 8, 8), iMode=0)
    config.update(change)
    s = zk2_dense_store(config, [A] * 4, [B] * 4)
    with pytest.raises(error, match=message):
        s.write_to_bin(tmp_path / "d")
    assert not (tmp_path / "d").exists()


def test_dense_create_path_list_and_addpadding(tmp_path):
    s = zk2_dense_store(dict(nTile=2), [], [])
    index, weight = s.create_path_list(tmp_path, True)
    assert [p.split("/")[-2:] for p in index] == [
        ["index", f"tile{n // 4}_npu{n % 4}.bin"] for n in range(8)]
    assert [p.split("/")[-2] for p in weight] == ["weight"] * 8
    index, _ = s.create_path_list(tmp_path, False)
    assert index[5].endswith("index_hex/tile1_npu1.hex")
    with pytest.raises(KeyError):
        zk2_dense_store({}, [], []).create_path_list(tmp_path / "k", True)
    assert (tmp_path / "k/index").is_dir() and not (tmp_path / "k/weight").exists()

    data = bytearray(b"\x01\x00\x00\x00" * 6)
    assert s.addpadding(data, 8.0, True) is data and data[24:] == PAD * 2
    assert s.addpadding("0" * 64 + "\n", 16, False) == "0" * 64 + "\n" + "0000ffff" * 8 + "\n"
    with pytest.raises(ValueError, match="A\\+B exceed"):
        s.addpadding(bytes(40), 8, True)
    for huge in (1e300, float("nan")):
        with pytest.raises(ValueError, match="padded to at most"):
            s.addpadding(b"", huge, True)


# ---- pooling ----------------------------------------------------------------------------

def pool(A_list, nTile=1, block_dim=(1, 2, 3, 4), iMode=5):
    return zk2_subsample_store(dict(nTile=nTile, block_dim=block_dim, iMode=iMode), A_list)


def test_pooling_both_layouts(tmp_path, capsys):
    A = [np.full((8, 8), float(n)) for n in range(5)]
    A[1] = M
    s = pool(A)
    s.write_to_bin(tmp_path)
    assert capsys.readouterr().out == "1\n"
    stream = header((1, 2, 3, 4), 5) + f32(zk2_subsample_store.matrix2flatten(M, False))
    index = (tmp_path / "index/tile0_npu1.bin").read_bytes()
    assert index[:24] == bytes.fromhex("010000000200000003000000040000000500000000000000")
    assert index == stream + b"\xff" * (131072 - len(stream))
    assert (tmp_path / "weight/tile0_npu1.bin").read_bytes() == b"\xff" * 1310720
    assert (tmp_path / "index/tile0_npu3.bin").read_bytes()[64:68] == f32([3.0])

    for split in (False, 0, "yes"):
        s.write_to_bin(tmp_path, split)
        assert (tmp_path / "index/tile0_npu1.bin").read_bytes() == b"\xff" * 131072
        weight = (tmp_path / "weight/tile0_npu1.bin").read_bytes()
        assert weight == stream + b"\xff" * (1310720 - len(stream))


@pytest.mark.parametrize("split, limit", [(True, (1441792 - 64) // 4), (False, (1310720 - 64) // 4)])
def test_pooling_capacity(tmp_path, capsys, split, limit):
    blocks = limit // 64  # a whole number of blocks just below the limit
    fits = np.ones((8, 8 * blocks), np.float32)
    pool([fits] * 4).write_to_bin(tmp_path / "fits", split)
    index = (tmp_path / "fits/index/tile0_npu0.bin").read_bytes()
    weight = (tmp_path / "fits/weight/tile0_npu0.bin").read_bytes()
    assert len(index) == 131072 and len(weight) == 1310720
    assert (index + weight if split else weight).rstrip(b"\xff")[-4:] == f32([1.0])
    over = np.ones((8, 8 * (blocks + 1)), np.float32)
    with pytest.raises(ValueError, match=r"^A\+B exceed max_storage om npu$"):
        pool([fits, fits, fits, over]).write_to_bin(tmp_path / "over", split)
    assert not (tmp_path / "over").exists()
    s = pool([fits] * 4)
    data = bytearray(64 + 4 * limit)
    assert s.addpadding(data, len(data)) is data and len(data) == 64 + 4 * limit
    with pytest.raises(ValueError, match=r"A\+B exceed"):
        s.addpadding(bytes(10), 9)
    with pytest.raises(ValueError, match="padded to at most"):
        s.addpadding(b"", 2**40)
    with pytest.raises(OverflowError, match="max_size"):
        s.addpadding(b"", 2**70)


def test_pooling_refusals_and_paths(tmp_path, capsys):
    with pytest.raises(ValueError, match=r"A_list\[2\] of NPU 2 has shape \(8, 9\)"):
        pool([np.ones((8, 8))] * 2 + [np.ones((8, 9))] * 2).write_to_bin(tmp_path / "p")
    with pytest.raises(OverflowError, match="block_dim"):
        pool([np.ones((8, 8))] * 4, block_dim=(2**32, 1, 1, 1)).write_to_bin(tmp_path / "p")
    assert not (tmp_path / "p").exists()
    pool([], nTile=0).write_to_bin(tmp_path / "p")
    assert sorted(p.name for p in (tmp_path / "p").iterdir()) == ["index", "weight"]
    index, weight = pool([], nTile=3).create_path_list(tmp_path / "q")
    assert index[11].endswith("index/tile2_npu3.bin") and weight[11].endswith("weight/tile2_npu3.bin")
    assert capsys.readouterr().out == "0\n3\n"
