"""Common: word and hexadecimal writers, byte for byte against NumPy's own output."""

import os

import numpy as np
import pytest

from vexakit._core import common_io
from vexakit.BrainpyLib import Common
from vexakit.BrainpyLib.Common import (Fake, array_to_hex, div_round_up, get_hex_data,
                                       quantize, reverse_by_group, save_hex_file)


def numpy_bytes(arr, dtype):
    return np.asarray(arr).astype(dtype).tobytes()


def test_module_offers_the_names_callers_bind():
    assert sorted(Common.__all__) == sorted(
        ["Fake", "array_to_hex", "save_hex_file", "div_round_up", "get_hex_data", "quantize",
         "reverse_by_group", "pulse_feeder"])


@pytest.mark.parametrize("arr,dtype", [
    (np.r_[np.uint64(2**63), np.arange(1, 1024, dtype=np.uint64) * np.uint64(0x0101010101)],
     "<u8"),
    (np.arange(16384, dtype=np.uint16).reshape(16384, 1)[::-1] * 3, "<u2"),
    (np.array([[0.0, 10.0, 1.0, 2.2], [3e9, 0.0, 4294967295.0, 7.9]]), "<u4"),
    ([0, 1, 2**32 - 1], "<u4"),
    (7, "<u4"),
    (np.array([True, False]), "<u1"),
])
def test_fwrite_matches_numpy_and_appends(tmp_path, arr, dtype):
    path = tmp_path / "uop" / "tile0_npu0.bin"
    Fake.fwrite(file_path=path, arr=arr, dtype=dtype)
    Fake.fwrite(file_path=str(path), arr=arr, dtype=dtype)
    reference = tmp_path / "ref.bin"
    np.asarray(arr).astype(dtype).tofile(reference)
    assert path.read_bytes() == reference.read_bytes() * 2


def test_fwrite_leaves_another_name_of_the_file_as_it_was(tmp_path):
    # A build staged beside a live directory holds its files under a second name (a hard
    # link): a word appended under one name must not reach the other.
    path, live = tmp_path / "stage" / "w.bin", tmp_path / "w.bin"
    Fake.fwrite(file_path=live, arr=[5, 6], dtype="<u4")
    path.parent.mkdir()
    os.link(live, path)
    Fake.fwrite(file_path=path, arr=[7], dtype="<u4")
    assert path.read_bytes() == numpy_bytes([5, 6, 7], "<u4")
    assert live.read_bytes() == numpy_bytes([5, 6], "<u4")


@pytest.mark.parametrize("arr,dtype,kind", [
    ([-1], "<u4", ValueError), ([2**16], "<u2", ValueError), ([float("nan")], "<u4", ValueError),
    ([-1.0], "<u4", ValueError), (["7"], "<u4", TypeError), ([1], ">u4", ValueError),
    ([1], "<i4", ValueError), ([1], np.uint32, TypeError),
])
def test_fwrite_refusals_leave_the_file_unchanged(tmp_path, arr, dtype, kind):
    path = tmp_path / "w.bin"
    Fake.fwrite(file_path=path, arr=[5, 6], dtype="<u4")
    with pytest.raises(kind):
        Fake.fwrite(file_path=path, arr=arr, dtype=dtype)
    assert path.read_bytes() == numpy_bytes([5, 6], "<u4")


def test_memory_lines_binary_and_text():
    rng = np.random.default_rng(3)
    lines = rng.integers(0, 2**32, size=(50, 8), dtype=np.uint32)
    lines[0] = [0x12345678, 0, 0, 0, 0, 0, 0, 0]
    assert common_io.memory_lines_binary(lines) == numpy_bytes(lines, "<u4")
    text = common_io.memory_lines_text(lines)
    assert text == "".join("".join(f"{w:08x}" for w in row[::-1]) + "\n" for row in lines)
    assert text.splitlines()[0] == "0" * 56 + "12345678"


def test_hex_items_and_file(tmp_path):
    table = np.zeros((20, 1), dtype=np.uint16)
    table[3] = 0x8010
    items = array_to_hex(table)
    assert items[3] == "8010" and items[0] == "0000" and len(items) == 20
    assert array_to_hex(np.array([1], dtype=np.uint32)) == ["00000001"]
    path = tmp_path / "hex" / "route_info" / "tile0.hex"
    path.parent.mkdir(parents=True)
    path.write_text("stale content that is longer than the new one\n" * 100)
    save_hex_file(path, items, each_row_num=16)
    assert path.read_text() == "".join(items[:16]) + "\n" + "".join(items[16:]) + "\n"
    with pytest.raises(TypeError):
        array_to_hex(np.array([1.5]))
    with pytest.raises(ValueError):
        save_hex_file(path, items, each_row_num=0)


@pytest.mark.parametrize("value", [0, 1, 0xFFFF, 0x0A0A0A0A, 2**32 - 1, 0x80000000])
def test_get_hex_data_pads_the_hex_text(value):
    assert get_hex_data(hex(value)) == f"{value:08x}"


def test_get_hex_data_refusals():
    for bad in ["0x100000000", "zz", ""]:
        with pytest.raises(ValueError):
            get_hex_data(bad)
    with pytest.raises(TypeError):
        get_hex_data(5)


@pytest.mark.parametrize("a,b", [(0, 4), (1, 4), (4096, 4096), (4097, 4096), (10**12 + 1, 7),
                                 (-9, 4), (9, -4), (-9, -4), (2**64 + 1, 2), (2**70, 3),
                                 (-(2**63), -1), (2**63 - 1, 2**63), (5, -(2**80))])
def test_div_round_up(a, b):
    assert div_round_up(a, b) == -(-a // b)


def test_div_round_up_refusals():
    with pytest.raises(ZeroDivisionError):
        div_round_up(1, 0)
    with pytest.raises(ZeroDivisionError):
        div_round_up(2**64, 0)
    with pytest.raises(TypeError):
        div_round_up(1.5, 2)


@pytest.mark.parametrize("value,expected", [
    (0.3, 0), (-0.5, 0), (1.5, 2), (-128.4, -128), (500, 127), (-1e9, -128),
    (np.float32(2.5), 2), (float("inf"), 127)])
def test_quantize_int8(value, expected):
    q = quantize(value, 0, _type=8)
    assert q == expected and isinstance(q, int)


def test_quantize_refusals():
    with pytest.raises(ValueError):
        quantize(float("nan"), 0, _type=8)
    with pytest.raises(TypeError):
        quantize("1", 0, _type=8)


def test_reverse_by_group_shape_and_order():
    m = reverse_by_group(np.arange(10.0), 4)
    assert m.shape == (4, 3)
    assert m[:, 0].tolist() == [3, 2, 1, 0] and m[:, 2].tolist() == [0, 0, 9, 8]
    assert reverse_by_group([1.0, 2.0], 1).tolist() == [[1.0, 2.0]]
    with pytest.raises(ValueError):
        reverse_by_group([1.0], 0)
