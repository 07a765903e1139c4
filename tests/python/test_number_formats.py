"""What a zk2 build's number format makes of the network's values: the value the images
hold for a weight and an initial state, what the build counts of it (by projection and by
population) and the warning and log.txt section that say it."""

import logging

import brainpy as bp
import numpy as np
import pytest

from vexakit._core import synfold as _synfold
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.Mapping.number_formats import holds_exactly, store_states, weight_report
from vexakit.Mapping.synfold import FP16, INT8

KEPT, ROUNDED, CLIPPED, ZEROED, INFINITE = range(5)
ONE = np.array([0, 1], np.int64)    # one population


# (Dtype, weight, what the weight image holds, the change)
WEIGHTS = [
    ("int8", 0.4, 0.0, ZEROED), ("int8", 6.7, 7.0, ROUNDED), ("int8", 2.5, 2.0, ROUNDED),
    ("int8", 300.0, 127.0, CLIPPED), ("int8", -200.5, -128.0, CLIPPED), ("int8", -3.0, -3.0, KEPT),
    ("fp16", 0.1, float(np.float16(0.1)), ROUNDED), ("fp16", 1e-9, 0.0, ZEROED),
    ("fp16", 1e5, np.inf, INFINITE), ("fp16", -0.75, -0.75, KEPT),
    ("int16", 0.4, float(np.float16(0.4)), ROUNDED), ("int16", 7.0, 7.0, KEPT),
]
# (Dtype, initial state, what the NCU page holds, the change): the integer formats take the
# whole number at or below it.
STATES = [
    ("int8", -65.3, -66.0, ROUNDED), ("int8", 0.7, 0.0, ZEROED), ("int8", -0.5, -1.0, ROUNDED),
    ("int16", 12.0, 12.0, KEPT), ("fp16", -61.92707, -61.9375, ROUNDED),
    ("fp16", 70000.0, np.inf, INFINITE), ("fp16", 3e-9, 0.0, ZEROED),
]


def tally(dtype, weight):
    return weight_report(dtype, {0: {0: weight}}, ONE)[0]


@pytest.mark.parametrize("dtype, value, held, change", WEIGHTS)
def test_a_weight_as_the_image_holds_it(dtype, value, held, change):
    t = tally(dtype, value)
    assert t.counts[change] == 1 and t.firsts[change][1] == held
    # The encoders that write the weight image hold the same value.
    word = INT8(value) if dtype == "int8" else FP16(value)
    image = np.int8(np.uint8(word)) if dtype == "int8" else np.uint16(word).view(np.float16)
    assert float(image) == held
    # What a refusal's advice asks, decided at the first change: here after weights kept.
    matrix = {0: {0: 2.0, 1: 2.0}, 1: {0: 2.0, 1: value}}
    assert holds_exactly(dtype, matrix, {"V": np.zeros(2)}) == (change == KEPT)


@pytest.mark.parametrize("dtype, value, held, change", STATES)
def test_an_initial_state_as_the_page_holds_it(dtype, value, held, change):
    stored, (t,) = store_states(dtype, np.array([value]), ONE)
    assert stored[0] == held and t.counts[change] == 1
    assert holds_exactly(dtype, {0: {1: 2.0}}, {"V": np.array([12.0, value])}) == (change == KEPT)


def test_half_precision_pages_round_as_numpy_fills_them():
    # fp16 pages are filled by NumPy's conversion; the count uses the core's: they agree
    # over normals, subnormals, ties and the overflow edge.
    rng = np.random.default_rng(0)
    values = np.concatenate([rng.normal(0, 100, 2000), rng.normal(0, 1e-5, 2000),
                             [65504.0, 65519.0, 65520.0, -65520.0, 2.0**-25, 2.0**-24 * 1.5,
                              1.0 + 2.0**-11, 1.0 + 3 * 2.0**-11]])
    stored, _ = store_states("fp16", values, np.array([0, len(values)], np.int64))
    with np.errstate(over="ignore"):
        assert np.array_equal(stored, values.astype(np.float16).astype(np.float64))


def ei_network(w_ei=0.4, w_ie=6.7, v_init=bp.init.Uniform(-70.0, -50.0)):
    """E (6) -> I (3) with weight `w_ei`, I -> E with `w_ie`; E starts at `v_init`."""
    bp.math.clear_name_cache()   # the populations' names are those of every such network
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.E = bp.dyn.LifRef(6, V_initializer=v_init, name="E", **lif)
    net.I = bp.dyn.LifRef(3, name="I", **lif)
    for name, pre, post, w, E in (("E2I", net.E, net.I, w_ei, 0.0),
                                  ("I2E", net.I, net.E, w_ie, -80.0)):
        conn = bp.conn.FixedProb(0.5, pre=pre.num, post=post.num, seed=2)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


def build(tmp_path, network, dtype, caplog):
    scan = netscan(network, 1.0)
    hw = zk2_config({"Dtype": dtype, "nRow": 1, "nCol": 1}).hw_config
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        zk2_spiking([6, 3], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                    scan.compiler_input, hw).gen_bin_data(tmp_path / dtype)
    warned = [r.getMessage() for r in caplog.records if "changes values" in r.getMessage()]
    return scan, warned, (tmp_path / dtype / "log.txt").read_text()


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_an_int8_build_names_every_value_it_changes(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    scan, warned, log = build(tmp_path, ei_network(), "int8", caplog)
    m = scan.connection_matrix
    e2i = sum(len(m[s]) for s in range(6))
    i2e = sum(len(m[s]) for s in range(6, 9))
    v = np.asarray(scan.parameterInit["V"])[:6]
    assert (v != np.floor(v)).all()
    text = (
        "Dtype int8 changes values of the network in its images (weights rounded to the "
        "nearest whole number and clipped to -128..127; initial states rounded down to whole "
        f"numbers): weights E -> I: {e2i} of {e2i} zeroed (e.g. 0.4 -> 0); I -> E: {i2e} of "
        f"{i2e} rounded (e.g. 6.7 -> 7). initial states of E: V 6 of 6 rounded down (e.g. "
        f"{v[0]:.7g} -> {np.floor(v[0]):.7g}). Build with Dtype fp32 for the values as written")
    assert warned == [text]
    assert f"-----------Number format-----------\n Warning: {text}\n" in log


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("dtype, weights", [
    ("fp32", (0.4, 6.7)),
    ("int8", (2.0, -3.0)),   # every value whole
])
def test_a_build_that_holds_the_values_says_nothing_of_them(tmp_path, monkeypatch, caplog,
                                                            dtype, weights):
    monkeypatch.chdir(tmp_path)
    network = ei_network(*weights, bp.init.Constant(-60.0))
    _, warned, log = build(tmp_path, network, dtype, caplog)
    assert warned == [] and "Number format" not in log


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_clipped_and_infinite_weights_are_counted_apart(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    _, warned, _ = build(tmp_path, ei_network(300.0, 1e5, bp.init.Constant(-60.0)), "int8",
                         caplog)
    assert "clipped (e.g. 300 -> 127)" in warned[0] and "clipped (e.g. 100000 -> 127)" in warned[0]
    _, warned, _ = build(tmp_path, ei_network(0.5, 1e5, bp.init.Constant(-60.0)), "fp16", caplog)
    assert "I -> E: " in warned[0] and "made infinite (e.g. 100000 -> inf)" in warned[0]
    assert "E -> I" not in warned[0]   # 0.5 is a half-precision number


def test_bad_population_bounds_are_refused():
    for bounds in ([1, 2], [0], [0, 3, 2]):
        with pytest.raises(ValueError, match="population bounds"):
            _synfold.store_states("int8", np.zeros(3), np.array(bounds, np.int64))


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_28nm_build_names_them_too(tmp_path, caplog):
    from boundary_sweep import _Roads

    roads = _Roads(str(tmp_path))
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        roads.graph28("gcn_runner", str(tmp_path / "images"), "Dtype", "int8", "late")
    warned = [r.getMessage() for r in caplog.records if "changes values" in r.getMessage()]
    assert len(warned) == 1 and "population 2 -> population 1: 20 of 20 rounded (e.g. 6.7 -> 7)" \
        in warned[0]
