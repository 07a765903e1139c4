"""The graph-convolution memory image: the worked example word for word, images of random
graphs read back, and inputs that would give wrong words refused before the file is
touched."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vexakit
from graph_image import check_image
from vexakit.GraphLib.graphconv_store import (Weight28nm, float_to_hex, hex_to_float,
                                              hex_to_int, vectorized_float_to_hex,
                                              vectorized_hex_to_float, vectorized_hex_to_int)

CONFIG = {"NPU0_start": "0x1000", "NPU0_end": "0x3000"}


def build(adjacency, features, layers, config=CONFIG):
    return Weight28nm(Graph_info_dic={"connection_matrix": adjacency, "node_features": features,
                                      "GRAPHCONV_store": [{"W": w, "bias": b} for w, b in layers]},
                      config_28nm=config)


def f32(*values):
    return [int(v) for v in np.array(values, dtype=np.float32).view(np.uint32)]


def test_worked_example_word_for_word(tmp_path, capsys):
    features = [[1.5, -2.0], [0.25, 3.0]]
    w, bias = [[0.5], [-1.0]], [0.125]
    store = build(np.array([[1, 1], [1, 1]]), np.array(features, dtype=np.float32),
                  [(np.array(w, dtype=np.float32), np.array(bias, dtype=np.float32))])
    assert store.NPU_sram_len == "0x2000"
    store.write_to_bin(tmp_path)
    data = (tmp_path / "weight" / "weight_0.bin").read_bytes()
    assert len(data) == 112
    expected = ([2, 2, 1, 2, 9, 11, 17, 25, 28] + [2, 4]
                + f32(1.5, -2.0, 0.25, 3.0) + [0, 0]
                + [0, 0x3F000000, 0x3F800000, 0x3F000000, 0, 0x3F000000, 0x3F800000, 0x3F000000]
                + f32(0.5, -1.0, 0.125))
    assert list(np.frombuffer(data, dtype="<u4")) == expected
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("\t")[0] for line in lines] == [
        "weight_addr:", "node_values:", "dst_weight:", "graphconv_store:", "head:",
        str(tmp_path / "weight" / "weight_0.bin")]
    assert lines[4] == "head:\t [[2, 2, 1, 2, 9, 11, 17, 25, 28]]"


def test_number_pattern_conversions():
    assert float_to_hex(1.0) == "0x3f800000" and float_to_hex(0.0) == "0x0"
    assert float_to_hex(-2) == "0xc0000000"
    assert hex_to_float("0x3f000000") == 0.5 and hex_to_float("40400000") == 3.0
    assert hex_to_int("0x1F") == 31
    grid = np.array([[1.0, 0.5], [0.0, -2.0]])
    texts = vectorized_float_to_hex(grid)
    assert texts.shape == (2, 2) and texts[0, 1] == "0x3f000000"
    np.testing.assert_array_equal(vectorized_hex_to_float(texts), grid)
    assert vectorized_hex_to_int(texts)[0, 0] == 0x3F800000
    assert vectorized_float_to_hex(np.zeros((0, 3))).shape == (0, 3)
    with pytest.raises(OverflowError):
        float_to_hex(1e39)


def random_graph(rng, n, diagonal, dtype):
    a = (rng.random((n, n)) < 0.3).astype(dtype)
    a = np.maximum(a, a.T)
    np.fill_diagonal(a, 1 if diagonal else 0)
    a[0, 1] = a[1, 0] = 1  # at least one edge
    return a


@pytest.mark.parametrize("seed,diagonal,dtype", [(1, False, np.int32), (2, True, np.float64),
                                                 (3, False, np.int32), (4, True, np.float64)])
def test_random_graphs_read_back(tmp_path, seed, diagonal, dtype, capsys):
    rng = np.random.default_rng(seed)
    n, widths = int(rng.integers(2, 40)), [int(rng.integers(1, 9)) for _ in range(3)]
    adjacency = random_graph(rng, n, diagonal, dtype)
    features = rng.standard_normal((n, widths[0]))  # float64 values, rounded to float32
    layers = [(rng.standard_normal((widths[k], widths[k + 1])).astype(np.float32),
               rng.standard_normal(widths[k + 1]).astype(np.float32)) for k in range(2)]
    build(adjacency, features, layers).write_to_bin(str(tmp_path))
    capsys.readouterr()
    check_image((tmp_path / "weight" / "weight_0.bin").read_bytes(), adjacency, features, layers)


def test_image_is_replaced_whole_and_sections_follow_the_order_given(tmp_path, capsys):
    one = np.ones((1, 1))
    build(np.ones((3, 3)), np.ones((3, 4)), [(np.ones((4, 2)), np.ones(2))]).write_to_bin(tmp_path)
    build(one, one, [(one, np.ones(1))]).write_to_bin(tmp_path)
    assert len((tmp_path / "weight" / "weight_0.bin").read_bytes()) == 4 * (9 + 1 + 2 + 2 + 2)
    store = build(one, one, [(one, np.ones(1))])
    head = store.mem_head(graphconv_store_len=[[0, 0]], weight_addr_len=[[1]])
    assert head == [[2, 1, 1, 1, 9, 11, 12]]
    capsys.readouterr()


def big_empty_graph():
    # 2**24 + 1 nodes without a byte of storage: shape checks come before any scan.
    n = 2**24 + 1
    return np.broadcast_to(np.int8(0), (n, n)), np.broadcast_to(np.float32(0), (n, 1))


@pytest.mark.parametrize("adjacency,features,layers,kind,message", [
    ([[1, 2], [2, 1]], [[1.0], [2.0]], [([[1.0]], [0.0])],
     ValueError, r"cell \(0, 1\) holds 2; only 0 and 1"),
    ([[0.0, 1.0], [0.0, 0.999]], [[1.0], [2.0]], [([[1.0]], [0.0])],
     ValueError, r"cell \(1, 1\) holds 0.999"),
    ([[0, 1], [0, 0]], [[1.0], [2.0]], [([[1.0]], [0.0])],
     ValueError, r"cell \(0, 1\) is an edge but node 1 has no edges"),
    (*big_empty_graph(), [([[1.0]], [0.0])], ValueError, r"node 16777216 and above"),
    (np.zeros((0, 0)), np.zeros((0, 1)), [([[1.0]], [0.0])], ValueError, "has no nodes"),
    ([[0, 0], [0, 0]], [[1.0], [2.0]], [([[1.0]], [0.0])], ValueError, "has no edges"),
    ([[1, 1], [1, 1]], [[1.0], [2.0]], [], ValueError, "the model has no layers"),
    ([[1, 1, 0], [1, 1, 0], [0, 0, 1]], [[1.0], [2.0]], [([[1.0]], [0.0])],
     AssertionError, "^Error: weight_addr is failed the verification$"),
    ([[1, 1], [1, 1]], [[1.0], [2.0]], [([[1.0], [1.0]], [0.0])],
     AssertionError, "^Error: graphconv_store is failed the verification$"),
    ([[1, 1], [1, 1]], [[1e39], [2.0]], [([[1.0]], [0.0])],
     OverflowError, "node_features: 1e\\+39 is too large"),
    ([[1, 1, 1]], [[1.0]], [([[1.0]], [0.0])], ValueError, "must be a square matrix"),
])
def test_refused_inputs_leave_the_old_image(tmp_path, capsys, adjacency, features, layers,
                                            kind, message):
    image = tmp_path / "weight" / "weight_0.bin"
    image.parent.mkdir()
    image.write_bytes(b"old image")
    with pytest.raises(kind, match=message):
        build(adjacency, features, layers).write_to_bin(tmp_path)
    assert image.read_bytes() == b"old image"
    capsys.readouterr()


@pytest.mark.parametrize("info,kind,message", [
    ([("connection_matrix", 1)], TypeError, "Graph_info_dic must be a dict"),
    ({"connection_matrix": [[1]], "node_features": [[1.0]]}, ValueError,
     "Graph_info_dic has None value"),
    ({"connection_matrix": [[1]], "node_features": None, "GRAPHCONV_store": []}, ValueError,
     "Graph_info_dic has None value"),
])
def test_constructor_refusals(info, kind, message):
    with pytest.raises(kind, match=message):
        Weight28nm(info, CONFIG)
    with pytest.raises(KeyError):
        Weight28nm({"connection_matrix": [[1]], "node_features": [[1]], "GRAPHCONV_store": [],
                    "extra": 1}, {"NPU0_end": "0x10"})


def test_checks_hold_under_optimised_python(tmp_path):
    script = (
        "import numpy as np\n"
        "from vexakit.GraphLib.graphconv_store import Weight28nm\n"
        "s = Weight28nm({'connection_matrix': np.ones((2, 2)), 'node_features': np.ones((3, 1)),"
        " 'GRAPHCONV_store': [{'W': np.ones((1, 1)), 'bias': np.ones(1)}]},"
        " {'NPU0_start': '0x0', 'NPU0_end': '0x10'})\n"
        "try:\n"
        "    s.write_to_bin('out')\n"
        "except AssertionError as e:\n"
        "    print('refused:', e)\n")
    env = dict(os.environ, PYTHONPATH=str(Path(vexakit.__file__).parent.parent))
    done = subprocess.run([sys.executable, "-O", "-c", script], cwd=tmp_path, text=True,
                          capture_output=True, check=True, env=env)
    assert "refused: Error: weight_addr is failed the verification" in done.stdout
    assert not (tmp_path / "out" / "weight" / "weight_0.bin").exists()
