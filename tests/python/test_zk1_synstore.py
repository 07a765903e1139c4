"""The zk1 synapse store from Python: construction, the sections as arrays, weight files."""

import importlib
import os
import warnings

import brainpy as bp
import numpy as np
import pytest

from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.Mapping import zk1_synstore as store_module
from vexakit.Mapping.zk1_synstore import zk1_synstore

FORMATS = {  # Dtype: (cfg, Npu_NeuronNum), with the default 16 NPUs a tile
    "fp32": (0, 1024),
    "int16": (2, 4094),
    "int8": (3, 8192),
}
W0 = {"fp32": 36864, "int16": 36848, "int8": 36864}  # weight_addr_0 of one tile


def config(dtype="fp32", **over):
    cfg, npu = FORMATS[dtype]
    return {"cfg": cfg, "Npu_NeuronNum": npu, "Tile_NpuNum": 16, "group_to_disable": 0, **over}


def make(matrix, n, dtype="fp32", v=None, sizes=None, **over):
    v = np.full(n, -65.0) if v is None else v
    return zk1_synstore(matrix, n, sizes or [n], {"V": v}, config(dtype, **over))


def read_words(path):
    return np.fromfile(path, dtype="<u4")


# --- construction ----------------------------------------------------------------------

def test_attributes_and_sorted_sources():
    inner = {1: 0.5}
    s = make({7: {0: 1.0}, 2: inner, 5: {3: 2.0, 1: 1.0}}, 20000)
    assert list(s.conn_sorted) == [2, 5, 7]
    assert s.conn_sorted[2] is inner
    assert list(s.conn_sorted[5]) == [3, 1]
    assert (s.fanout, s.nNeuron_per_tile, s.nTile_layout, s.weight_addr_0) == (10, 16384, 2, 40960)
    assert (s.cfg, s.max_neurons_per_npu, s.nNpu_layout_per_tile, s.group_to_disable) == (0, 1024, 16, 0)
    assert s.V_init.shape == (20000,)


@pytest.mark.parametrize("matrix, cfg, error, text", [
    ({0: {}}, {"Npu_NeuronNum": 1024, "Tile_NpuNum": 16, "group_to_disable": 0}, KeyError, "cfg"),
    ({0: {}}, {"cfg": 0, "Npu_NeuronNum": 1024, "Tile_NpuNum": 16}, KeyError, "group_to_disable"),
    ({0: {}}, {"cfg": 1, "Npu_NeuronNum": None, "Tile_NpuNum": 16, "group_to_disable": 0},
     TypeError, "Npu_NeuronNum must be an integer"),
    ({0: {}}, {"cfg": 0, "Npu_NeuronNum": 0, "Tile_NpuNum": 16, "group_to_disable": 0},
     ZeroDivisionError, "division by zero"),
    ({0: {}, "a": {}}, config(), TypeError, "not supported"),
])
def test_construction_errors(matrix, cfg, error, text):
    with pytest.raises(error, match=text):
        zk1_synstore(matrix, 10, [10], {"V": np.zeros(10)}, cfg)


def test_loading_leaves_warnings_alone():
    with warnings.catch_warnings():
        warnings.simplefilter("default")
        before = list(warnings.filters)
        importlib.reload(store_module)
        assert warnings.filters == before


# --- sections through the Python face -------------------------------------------------

def test_sections_as_arrays():
    s = make({0: {100: 1, 101: 1}, 3: {100: 1, 200: 1}, 7: {300: 1}, 8: {100: 1}}, 10, "int8")
    (words,) = s.weight_addr_int()
    assert words.dtype == np.uint32 and words.shape == (16384,)
    assert list(words[:3] >> 10) == [36864, 36868, 36869]
    assert list(words[:3] & 1023) == [4, 1, 0]
    (entries,) = s.dst_weight_int()
    assert entries.shape == (1, 20) and entries.dtype == np.uint32
    init = s.init_value_int()
    assert init.shape == (1, 131072) and init.dtype == np.int64
    # The partial group of neurons 8 and 9 has its slot: their enable lanes (word 3), no
    # spike yet in any lane (words 2 and 6), V and g zero.
    assert list(init[0, 8:16]) == [0, 0, 0x80808080, 0x0101, 0, 0, 0x80808080, 0]

    f = make({0: {5: 1.0}}, 100)
    assert f.default_init_value().dtype == np.float64
    # V in word 0, not spiked in word 1, enabled in word 2; no state beside V: 2.2 in word 5.
    assert list(f.default_init_value()[0, :8]) == [0xC2820000, 0x80000000, 1, 0, 0, 2.2, 0, 0]
    (row,) = f.dst_weight()
    assert row.tolist() == [[0, 0x3F800000, 5, 0]]
    assert [len(w) for w in f.weight_addr()] == [16384]


def test_int8_entry_bytes_and_weight_errors():
    s = make({0: {3: 1.0}, 2: {3: -1.0}, 7: {3: 5.0}}, 10, "int8")
    assert s.dst_weight_int()[0].tobytes()[:8] == bytes.fromhex("0100ff0000000005")
    # An integer weight given as its unsigned 32-bit word counts by its signed value.
    assert make({1: {3: np.uint32(0xFFFFFFFF)}}, 10, "int8").dst_weight_int()[0][0, 0] == 0xFF00
    for weight, text in [(128.0, "weight 128 lies outside"), (float("nan"), "weight nan is not a finite"),
                         (-200, "weight -200 lies outside")]:
        with pytest.raises(ValueError, match=f"synapse 1 -> 3: {text}"):
            make({1: {3: weight}}, 10, "int8").dst_weight_int()


def test_format_errors_are_logged_and_raised(caplog):
    s = make({0: {1: 1.0}}, 10, "fp32")
    for op in (s.weight_addr_int, s.init_value_int, s.dst_weight_int):
        with pytest.raises(ValueError, match="Config.yaml cfg mode is 0, not INT8/16 mode."):
            op()
    assert caplog.messages.count("Config.yaml cfg mode is 0, not INT8/16 mode.") == 3


def test_init_value_is_checked_when_set():
    s = make({0: {1: 1.0}}, 100)
    assert s.init_value.shape == (1, 131072)  # the fp32 defaults, built on reading
    good = np.zeros((1, 131072))
    s.init_value = good
    assert s.init_value is good
    for bad in (np.zeros((2, 131072)), np.zeros(131072), np.full((1, 131072), -1.0),
                np.full((1, 131072), 2.0**32), np.full((1, 131072), np.nan), [["x"] * 131072]):
        with pytest.raises(ValueError, match="init_value"):
            s.init_value = bad
    assert s.init_value is good
    s.init_value = None
    assert s.init_value[0, 2] == 1


def test_fp32_rows_carry_the_states_beside_v():
    init = {"V": np.full(3, -70.0), "u": np.array([-14.0, -13.0, -12.0]),
            "w": np.array([1.0, 2.0, 3.0])}
    f32 = lambda name: list(np.float32(init[name]).view(np.uint32))  # noqa: E731
    # By default the states beside V in parameterInit's order; else the names given. The
    # first goes to word 5 (the program's SRAM[6]), the second to word 4 (SRAM[7]).
    for states, words in ((None, (f32("u"), f32("w"))), (["w"], (f32("w"), [0] * 3))):
        s = zk1_synstore({}, 3, [3], init, config(), states)
        rows = s.default_init_value()[0].reshape(-1, 8)[:3]
        assert [list(rows[:, 5]), list(rows[:, 4])] == [list(map(float, w)) for w in words]

    hh = {"V": np.zeros(3), "m": np.zeros(3), "h": np.zeros(3), "n": np.zeros(3)}
    with pytest.raises(ValueError, match=r"^3 states beside V \(m, h, n\) do not fit the 2 words "
                                         r"\(SRAM\[6\] and SRAM\[7\]\) that a zk1 fp32 neuron "
                                         r"row holds"):
        zk1_synstore({}, 3, [3], hh, config()).weight_files()
    with pytest.raises(ValueError, match=r"^the initial u holds 2 values, need one per neuron"):
        zk1_synstore({}, 3, [3], dict(init, u=np.zeros(2)), config(), ["u"]).weight_files()
    with pytest.raises(KeyError, match="x"):
        zk1_synstore({}, 3, [3], init, config(), ["x"])
    # The integer rows hold no state of the network.
    assert len(zk1_synstore({}, 3, [3], hh, config("int8")).weight_files()) == 1


# --- weight files ------------------------------------------------------------------------

def test_weight_file_of_one_tile(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = make({0: {1: 1.0, 2: 1.0}, 5: {1: 0.5}}, 100)
    s.write_to_bin(tmp_path / "out")
    assert capsys.readouterr().out == "used_tile: 1\n"
    path = tmp_path / "out" / "weight" / "weight_0.bin"
    assert path.stat().st_size == 589872
    words = read_words(path)
    assert list(words[589824 // 4:]) == [0, 0x3F800000, 1, 0, 0, 0x3F800000, 2, 0,
                                         0, 0x3F000000, 1, 0]
    assert list(words[16384:16392]) == [0xC2820000, 0x80000000, 1, 0, 0, 2, 0, 0]
    assert words[0] >> 10 == 36864 and words[5] == ((36864 + 2) << 10) + 1
    # Nothing goes to "./log" unless asked.
    assert os.listdir(tmp_path) == ["out"]


def test_each_tile_has_its_own_weight_file(tmp_path, capsys):
    # Tile t's rows (its first neuron's V) and the entries into its neurons are in
    # weight_t.bin, whatever the tile count.
    v = np.full(40000, -65.0)
    v[[0, 16384, 32768]] = (-61.0, -62.0, -63.0)
    s = make({0: {32770: 1.0}}, 40000, v=v)
    s.write_to_bin(tmp_path)
    assert capsys.readouterr().out == "used_tile: 3\n"
    files = [read_words(tmp_path / "weight" / f"weight_{t}.bin") for t in range(3)]
    rows = s.weight_addr_0 * 4 - 131072   # the rows end where the entries start
    assert [f[rows] for f in files] == [np.float32(x).view("<u4") for x in (-61, -62, -63)]
    assert [len(f) - s.weight_addr_0 * 4 for f in files] == [0, 0, 4]


def test_user_initial_values_reach_fp32_files_only(tmp_path):
    init = np.full((1, 131072), 7.9)
    for dtype in ("fp32", "int8"):
        s = make({0: {1: 1.0}}, 10, dtype)
        s.init_value = init
        s.write_to_bin(tmp_path / dtype)
        words = read_words(tmp_path / dtype / "weight" / "weight_0.bin")[16384:16384 + 131072]
        want = np.full(131072, 7) if dtype == "fp32" else s.init_value_int()[0]
        assert np.array_equal(words, want)


def test_trace_only_when_asked(tmp_path):
    s = make({0: {100: 1, 101: 1}, 3: {100: 1, 200: 1}, 7: {300: 1}, 8: {100: 1}}, 10, "int8")
    s.trace_log = tmp_path / "log"
    s.weight_addr_int()
    s.write_to_bin(tmp_path / "out")
    pieces = ("src: 0, src_cnt: 1\t\t" * 2 + "src: 3, src_cnt: 4\t\t" * 2 +
              "src: 7, src_cnt: 8\t\tsrc: 8, src_cnt: 9\t\t")
    assert (tmp_path / "log").read_text() == pieces * 2


def test_rewrite_is_idempotent_and_a_failed_build_keeps_the_files(tmp_path, capsys):
    matrix = {0: {16390: 1.0}, 1: {3: 0.5}}
    s = make(matrix, 20000)
    s.write_to_bin(tmp_path)
    first = [read_words(tmp_path / "weight" / f"weight_{t}.bin") for t in (0, 1)]
    s.write_to_bin(tmp_path)
    again = [read_words(tmp_path / "weight" / f"weight_{t}.bin") for t in (0, 1)]
    assert all(np.array_equal(a, b) for a, b in zip(first, again))
    assert all(len(w) == 2 * 16384 + 131072 + 4 for w in first)

    # A wrong count of initial values fails before any file is touched.
    bad = make(matrix, 20000, v=np.zeros(20001))
    with pytest.raises(ValueError, match=r"^last tile len\(V_init\) is 3617, need 3616\.$"):
        bad.write_to_bin(tmp_path)
    # So does a weight that the second tile's file would need.
    with pytest.raises(ValueError, match="synapse 1 -> 3"):
        make({0: {3: 1.0}, 1: {3: 300.0}}, 20000, "int8").write_to_bin(tmp_path)
    for t in (0, 1):
        assert np.array_equal(read_words(tmp_path / "weight" / f"weight_{t}.bin"), first[t])
    assert sorted(os.listdir(tmp_path / "weight")) == ["weight_0.bin", "weight_1.bin"]


def test_layout_breaking_configurations_write_nothing(tmp_path):
    cases = [
        (make({0: {1: 1}}, 20, "int8", group_to_disable=4), "group_to_disable 4 lies outside 0..3"),
        (make({0: {1: 1}}, 20, "int8", group_to_disable=-1), "group_to_disable -1"),
        (make({0: {1: 1}}, 20, "int8", Tile_NpuNum=32), "groups per tile do not fit"),
        (make({0: {1: 1.0}}, 20, "fp32", Tile_NpuNum=17), "neurons does not fit"),
        (make({0: dict.fromkeys(range(1024), 1.0)}, 2000), "source 0 has 1024 entries"),
    ]
    for store, text in cases:
        with pytest.raises(ValueError, match=text):
            store.write_to_bin(tmp_path)
    assert not any(tmp_path.iterdir())  # not even the weight directory


def test_check_files_refuses_what_the_files_refuse_without_making_them():
    """What decides whether zk1 holds a network without its files: each refusal of the
    files, said alike (the rows' and the weights' among them), and a store it passes
    makes its files."""
    refused = [
        make({0: {1: 1}}, 20, "int8", group_to_disable=4),
        make({0: {1: 1.0}}, 20, "fp32", Tile_NpuNum=17),
        make({0: {1: 1.0}}, 20000, v=np.zeros(20001)),
        make({0: dict.fromkeys(range(1024), 1.0)}, 2000),
        make({0: dict.fromkeys(range(1024), 1.0)}, 2000, "int16"),
        make({0: {3: 1.0}, 1: {3: 300.0}}, 20000, "int8"),
        zk1_synstore({0: {1: 1.0}}, 10, [10], {"V": np.zeros(10)}, config(),
                     last_spike=np.zeros(9, np.uint32)),
    ]
    for store in refused:
        with pytest.raises(ValueError) as by_files:
            store.weight_files()
        with pytest.raises(ValueError) as by_check:
            store.check_files()
        assert str(by_check.value) == str(by_files.value)
    for dtype in ("fp32", "int8"):
        held = make({0: dict.fromkeys(range(1023), 127.0)}, 2000, dtype)
        assert held.check_files() is None and len(held.weight_files()) == 1


@pytest.mark.parametrize("dtype", ["fp32", "int8"])
def test_a_source_with_as_many_entries_in_a_tile_as_an_index_word_counts_builds(tmp_path, dtype):
    # An index word's count is 10 bits: 1023 entries build, 1024 are refused (above).
    make({0: dict.fromkeys(range(1023), 1.0)}, 2000, dtype).write_to_bin(tmp_path)
    words = read_words(tmp_path / "weight" / "weight_0.bin")
    assert (words[0] >> 10, words[0] & 1023, words[1] >> 10) == (W0[dtype], 1023, W0[dtype] + 1023)


# --- real networks -----------------------------------------------------------------------

def ei_network_with_output(ne=24, ni=6, no=5):
    net = bp.DynSysGroup()
    net.initState = (0, 11)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = bp.dyn.LifRef(ne, **lif)
    net.I = bp.dyn.LifRef(ni, **lif)
    net.O = bp.dyn.LifRef(no, **lif)  # the output population sends nothing
    for k, (pre, post, w, E) in enumerate(((net.E, net.E, 2.0, 0.0), (net.E, net.I, 3.0, 0.0),
                                           (net.I, net.E, -4.0, -80.0), (net.E, net.O, 1.0, 0.0))):
        conn = bp.conn.FixedProb(0.3, pre=pre.num, post=post.num, seed=k + 5)
        setattr(net, f"P{k}", bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


@pytest.fixture(scope="module")
def scan():
    return netscan(ei_network_with_output(), 0.0)


def decode(words, n, dtype, w0):
    """(unit, destination) -> the entry's two weight words, read back through the index
    words of a one-tile file as the file's layout has them, not the kit's layout code: an
    index word (start << 10) + count addresses its entries in 16-byte units from the
    file's start; the entries start at unit w0 (weight_addr_0), right after the 131072
    words of initial values, and the index list fills what lies before those. Checks that
    every index word is followed to the entries the next one starts after and that the
    words past the last unit (the padding) address nothing."""
    group = {"fp32": 1, "int16": 4, "int8": 8}[dtype]
    units = -(-n // group)
    index_len = w0 * 4 - 131072
    assert index_len >= units
    found, expect_start = {}, w0
    for u in range(index_len):
        start, count = int(words[u]) >> 10, int(words[u]) & 1023
        assert start == expect_start and (u < units or count == 0)
        for e in words[start * 4:(start + count) * 4].reshape(-1, 4):
            found[(u, int(e[2]))] = (int(e[0]), int(e[1]))
        expect_start += count
    assert expect_start * 16 == words.nbytes  # the last entry ends the file
    return found


def expected(matrix, n, dtype, ex):
    """The same, computed synapse by synapse from the connection matrix."""
    want = {}
    for s in range(n):
        for d, w in (matrix[s].items() if s in matrix else ()):
            if dtype == "fp32":
                bits = int(np.float32(w).view(np.uint32))
                want[(s, d)] = (0, bits) if s < ex else (bits, 0)
                continue
            g, slot = divmod(s, 8 if dtype == "int8" else 4)
            lanes = 4 if dtype == "int8" else 2
            shift = 32 // lanes * (slot % lanes)
            w1, w2 = want.get((g, d), (0, 0))
            byte = int(np.trunc(w)) & 0xFF
            if slot < lanes:
                w1 |= byte << shift
            else:
                w2 |= byte << shift
            want[(g, d)] = (w1, w2)
    return want


@pytest.mark.parametrize("dtype", ["fp32", "int16", "int8"])
def test_real_network_with_a_silent_output_population(scan, dtype, tmp_path):
    n = int(scan.neuron_num)
    sizes = [end - start for start, end in scan.index_map.values()]
    assert not any(o in scan.connection_matrix for o in range(30, 35))  # output: no rows
    # The weight file of a whole build of the network.
    hw = zk1_config({"Dtype": dtype}).hw_config
    zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, hw).gen_bin_data(tmp_path / "build")
    words = read_words(tmp_path / "build" / "weight" / "weight_0.bin")
    assert decode(words, n, dtype, W0[dtype]) == expected(scan.connection_matrix, n, dtype, sizes[0])
    # fp32: every neuron starts from the network's V, a single in word 0 of its line. The
    # integer lines enable the neurons in the lanes of words 3 and 7 (first and second half
    # of a group) and start V (words 1 and 5) at zero.
    first_line = W0[dtype] * 4 - 131072
    rows = words[first_line:first_line + 131072].reshape(-1, 8)
    if dtype == "fp32":
        start = rows[:n, 0].view(np.float32)
        assert np.array_equal(start, np.asarray(scan.parameterInit["V"], np.float32))
    else:
        lane = {"int16": np.int16, "int8": np.int8}[dtype]
        enable = rows[:, [3, 7]].reshape(-1, 1).view(lane).ravel()
        assert np.array_equal(enable[:n], np.ones(n)) and not enable[n:].any()
        assert not rows[:, [1, 5]].any()

    # The same matrix given as plain nested dicts writes the same bytes.
    plain = {s_: dict(row.items()) for s_, row in scan.connection_matrix.items()}
    zk1_synstore(plain, n, sizes, scan.parameterInit, config(dtype)).write_to_bin(tmp_path / "plain")
    assert np.array_equal(read_words(tmp_path / "plain" / "weight" / "weight_0.bin"), words)
