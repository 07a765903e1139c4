"""Extraction of real BrainPy networks: counts, constants, initial states, synapses, log."""

import inspect
import re
import warnings

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

from model_table import UNREAD_MODEL
from projection_forms import FORMS
from projection_forms import project as project_form
from vexakit.BrainpyLib import models
from vexakit.BrainpyLib import netscan as ns_module
from vexakit.BrainpyLib.connection_matrix import (FLOAT32, UINT32, ConnectionMatrix, LayerBlock,
                                                  SynapseBlock, build_connection_matrix,
                                                  ConnectionMapping)
from vexakit.BrainpyLib.eqbank import build_log_warnings
from vexakit.BrainpyLib.netscan import (CompilerInput, ModelNameConflictError, ScanWarning,
                                        UnreadableProjectionError, UnsupportedModelError,
                                        checkAttr, getAttribute, model_of, netscan)
from vexakit.Mapping.synfold import FP32, Transform_Weight_Index
from vexakit.Mapping.zk1_synstore import zk1_synstore
from vexakit.SNNCompiler.snn_compiler_zk2 import hwparams


# --- networks ----------------------------------------------------------------------------

def csr_layer(pre, post, weight, prob=0.4, seed=1):
    return bp.dnn.EventCSRLinear(bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=seed),
                                 weight)


def jit_layer(pre, post, weight, prob=0.4, seed=3):
    return bp.dnn.EventJitFPHomoLinear(pre.num, post.num, prob=prob, weight=weight, seed=seed)


def project(pre, post, comm, tau, E, name=None, out=None, delay=None):
    return bp.dyn.FullProjAlignPostMg(
        pre=pre, delay=delay, comm=comm, syn=bp.dyn.Expon.desc(size=post.num, tau=tau),
        out=out if out is not None else bp.dyn.COBA.desc(E=E), post=post, name=name)


class Net(bp.DynSysGroup):
    """A network whose populations, made after this, draw their initial states as the
    scan does: BrainPy's generator is seeded with the initState seed first."""

    def __init__(self, seed=42):
        super().__init__()
        self.initState = (0, seed)
        bm.random.seed(seed)


def ei_network(layer=csr_layer, ne=12, ni=5, seed=42, neuron=bp.dyn.LifRef):
    net = Net(seed)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E = neuron(ne, **lif)
    net.I = neuron(ni, **lif)
    net.E2E = project(net.E, net.E, layer(net.E, net.E, 0.6), 5.0, 0.0)
    net.E2I = project(net.E, net.I, layer(net.E, net.I, 0.6), 5.0, 0.0)
    net.I2E = project(net.I, net.E, layer(net.I, net.E, 6.7), 10.0, -80.0)
    net.I2I = project(net.I, net.I, layer(net.I, net.I, 6.7), 10.0, -80.0)
    return net


def izhikevich_network():
    net = Net(7)
    net.A = bp.dyn.Izhikevich(6, V_initializer=bp.init.Uniform(-70.0, -60.0))
    net.B = bp.dyn.Izhikevich(4, V_initializer=bp.init.Uniform(-70.0, -60.0))
    net.A2B = project(net.A, net.B, csr_layer(net.A, net.B, 1.5), 4.0, 0.0)
    return net


def lone_network(*sizes, initializer=None, **params):
    net = Net(3)
    for k, size in enumerate(sizes):
        setattr(net, f"G{k}", bp.dyn.LifRef(
            size, V_initializer=initializer or bp.init.Constant(-60.0 - k), **params))
    return net


def reference_matrix(scan):
    """The synapses as the extraction defines them, built one synapse at a time."""
    ref = {}
    for conn in scan.layers.values():
        src0 = scan.index_map[getAttribute(conn, "pre").name][0]
        dst0 = scan.index_map[getAttribute(conn, "post").name][0]
        comm = conn.comm
        if isinstance(comm, bp.dnn.EventCSRLinear):
            indptr, indices = np.asarray(comm.indptr), np.asarray(comm.indices)
            weight = np.ones(indptr[-1]) * np.asarray(comm.weight)
            for row in range(len(indptr) - 1):
                for pos in range(indptr[row], indptr[row + 1]):
                    ref.setdefault(row + src0, {})[int(indices[pos]) + dst0] = \
                        np.float32(weight[pos])
        else:
            dense = np.asarray(comm.get_conn_matrix())
            for row, col in zip(*np.nonzero(dense)):
                value = np.float32(dense[row, col])
                if not isinstance(comm.weight, float):
                    value = np.uint32(int(value) & 0xFFFFFFFF)
                ref.setdefault(int(col) + src0, {})[int(row) + dst0] = value
    return ref


def assert_same_matrix(cm, ref):
    assert list(cm) == list(ref)  # sources in first-write order
    for src, row in ref.items():
        assert list(cm[src]) == list(row)  # destinations in first-write order
        got = cm[src]
        for dst, value in row.items():
            assert type(got[dst]) is type(value) and got[dst] == value, (src, dst)


@pytest.fixture(scope="module")
def ei_csr():
    return netscan(ei_network(csr_layer), 20.0)


@pytest.fixture(scope="module")
def ei_jit():
    return netscan(ei_network(jit_layer), 20.0)


@pytest.fixture(scope="module")
def izh():
    return netscan(izhikevich_network(), 0.0)


@pytest.fixture(scope="module")
def lone():
    return netscan(lone_network(3, 2), 1.5)


# --- counting, constants, states ---------------------------------------------------------

@pytest.mark.parametrize("fixture", ["ei_csr", "ei_jit"])
def test_excitatory_inhibitory_network(fixture, request):
    scan = request.getfixturevalue(fixture)
    e, i = [g.name for g in scan._groups()]
    assert scan.index_map == {e: (0, 12), i: (12, 17)}
    assert scan.neuron_num == scan.get_neuron_num() == scan.neuron_nums == 17
    assert scan.neuron_name == "LifRef"
    assert list(scan.cv) == [
        "I_input", "neuron_name", "syn_name", "out_name", "const_1", "V_reset",
        "V_th", "V_rest", "tau", "R", "tau_ref", "tau_inverse", "dt", "tau1", "E1",
        "tau2", "E2", "method", "tau_ref_steps", "tau_ref_time", "syn_method1", "syn_form1",
        "syn_method2", "syn_form2"]
    cv = scan.cv
    assert (cv.I_input, cv.syn_name, cv.out_name, cv.const_1) == (20.0, "Expon", "COBA", 1.0)
    assert (cv.tau_ref, cv.tau_inverse, cv.dt) == (5.0, 0.05, bp.math.get_dt())
    assert (cv.tau_ref_steps, cv.tau_ref_time) == (50, 5.0)  # 5 ms at dt 0.1 ms
    assert (cv.tau1, cv.E1, cv.tau2, cv.E2) == (5.0, 0.0, 10.0, -80.0)
    assert scan.synapseName == "COBA"
    assert [len(p) for p in scan.synapse_dict.values()] == [2, 2]

    ci = scan.compiler_input
    assert isinstance(ci, CompilerInput) and ci.cv is scan.cv
    assert (ci.neuron_num, ci.nConn, ci.remaining_params) == (17, scan.nConn, [])
    assert list(ci.v_func[0]) == ["V"] and list(ci.i_func[0]) == ["I"]
    assert list(ci.g_func[0]) == ["g1", "g2"]  # two presynaptic groups

    assert list(scan.parameterInit) == ["V"]
    V = scan.parameterInit.V
    assert V.shape == (17,) and V.dtype == np.float64
    assert np.all((V > -70.0) & (V < -40.0))


@pytest.mark.parametrize("fixture", ["ei_csr", "ei_jit"])
def test_connection_matrix_matches_the_layers(fixture, request):
    scan = request.getfixturevalue(fixture)
    ref = reference_matrix(scan)
    assert_same_matrix(scan.connection_matrix, ref)
    assert scan.nConn == sum(len(r) for r in ref.values()) == len(scan.connection_matrix.csr)
    assert scan.nConn > 20
    assert list(scan.layers) == list(scan.network.nodes().subset(bp.Projection))


JIT_LAYERS = {
    "homo": lambda n_in, n_out, **kw: bp.dnn.EventJitFPHomoLinear(
        n_in, n_out, prob=0.3, weight=0.7, seed=5, **kw),
    "normal": lambda n_in, n_out, **kw: bp.dnn.EventJitFPNormalLinear(
        n_in, n_out, prob=0.3, w_mu=0.5, w_sigma=0.2, seed=5, **kw),
    "uniform": lambda n_in, n_out, **kw: bp.dnn.EventJitFPUniformLinear(
        n_in, n_out, prob=0.3, w_low=0.1, w_high=0.9, seed=5, **kw),
    "uniform linear": lambda n_in, n_out, **kw: bp.dnn.JitFPUniformLinear(
        n_in, n_out, prob=0.3, w_low=0.1, w_high=0.9, seed=5, **kw),
}


@pytest.mark.parametrize("kind, options", [
    ("homo", {}), ("normal", {}), ("uniform", {}), ("uniform linear", {}),
    # A transposed layer takes the presynaptic spikes as its outputs' count.
    ("normal", dict(transpose=True, atomic=False)),
], ids=["homo", "normal", "uniform", "uniform linear", "normal transposed"])
def test_jit_layers_are_read_with_the_weights_brainpy_applies(kind, options):
    net = lone_network(30, 20)
    sizes = (20, 30) if options.get("transpose") else (30, 20)
    comm = JIT_LAYERS[kind](*sizes, **options)
    net.P = project(net.G0, net.G1, comm, 5.0, 0.0)
    scan = netscan(net, 0.0)
    read = np.zeros((30, 20), np.float32)
    for source, row in scan.connection_matrix.items():
        for destination, weight in row.items():
            assert type(weight) is np.float32
            read[source, destination - 30] = weight
    # What the layer sends each postsynaptic neuron for one presynaptic spike at a time.
    spikes = np.eye(30, dtype=float if kind.endswith("linear") else bool)  # linear: values
    applied = np.stack([np.asarray(comm.update(bm.asarray(spike))) for spike in spikes])
    np.testing.assert_array_equal(read, applied)
    assert scan.nConn == np.count_nonzero(applied) > 100
    assert len(np.unique(applied[applied != 0])) == (1 if kind == "homo" else scan.nConn)


def test_dropped_delays_are_named(caplog):
    net = lone_network(4, 3)
    net.Slow = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0, delay=1.0)
    net.Fast = project(net.G0, net.G0, csr_layer(net.G0, net.G0, 0.5), 5.0, 0.0)
    with caplog.at_level("WARNING", logger="vexakit"):
        scan = netscan(net, 0.0)
    text = (f"Projection Slow ({net.Slow.name}, a FullProjAlignPostMg) has a synaptic delay of "
            f"1 ms (10 steps of dt 0.1 ms), with which BrainPy delivers the weights of a spike "
            f"8 steps later than without it; the chip drops it: it delivers the weights of a "
            f"spike in the step after the spike, as BrainPy does for a projection without "
            f"delay; build the projection with delay=None for a software run the chip matches")
    assert [p for p in scan.log if "delay" in p] == ["Warning: " + text + " \n"]
    assert [r.getMessage() for r in caplog.records if "delay" in r.getMessage()] == [text]
    assert scan.compiler_input.delays == (text,)
    # The zk2 and zk1 build logs repeat it.
    assert build_log_warnings(scan.compiler_input)[-3:] == [
        "-----------Delays-----------\n", "Warning: " + text + "\n", "\n"]


@pytest.mark.parametrize("form", FORMS)
def test_each_projection_form_names_its_dropped_delay(form):
    # The forms that delay the synapse's output keep the delay themselves, the others
    # with the presynaptic population's spikes: netscan names both.
    net = lone_network(4, 3)
    conn = bp.conn.FixedProb(0.5, pre=4, post=3, seed=1)
    net.Slow = project_form(form, net.G0, net.G1, conn, 0.5, 5.0, bp.dyn.COBA.desc(E=0.0),
                            delay=1.0)
    (text,) = netscan(net, 0.0).compiler_input.delays
    assert text.startswith(f"Projection Slow ({net.Slow.name}, a {form}) has a synaptic delay "
                           f"of 1 ms (10 steps of dt 0.1 ms)")


def test_constants_given_per_neuron_with_one_value_are_one_constant():
    net = lone_network(4, tau=np.full(4, 20.0), tau_ref=np.full(4, 5.0))
    cv = netscan(net, 0.0).cv
    assert (cv.tau_ref_steps, cv.tau_ref_time) == (50, 5.0)
    assert np.unique(np.asarray(cv.tau)).tolist() == [20.0]


def test_initial_states_are_seeded():
    first = netscan(ei_network(), 0.0).parameterInit.V
    again = netscan(ei_network(), 0.0).parameterInit.V
    other = netscan(ei_network(seed=43), 0.0).parameterInit.V
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, other)


def test_izhikevich_network(izh):
    a, b = [g.name for g in izh._groups()]
    assert izh.index_map == {a: (0, 6), b: (6, 10)}
    assert izh.neuron_name == "Izhikevich"
    assert list(izh.cv)[4:] == ["const_1", "p1", "p2", "p3", "a", "b", "c", "d", "R",
                                "V_th", "dt", "tau1", "E1", "method", "syn_method1",
                                "syn_form1"]
    assert izh.remaining_params == izh.compiler_input.remaining_params == ["u"]
    assert list(izh.parameterInit) == ["V", "u"]
    V, u = izh.parameterInit.V, izh.parameterInit.u
    assert V.shape == u.shape == (10,)
    # u starts at b * V of the one V draw, which the seeded network drew too.
    np.testing.assert_array_equal(u, np.float32(0.2) * V.astype(np.float32))
    held = np.concatenate([np.asarray(g.u.value) for g in izh._groups()])
    np.testing.assert_array_equal(u, held)
    assert list(izh.compiler_input.v_func[0]) == ["V", "u"]
    assert list(izh.compiler_input.g_func[0]) == ["g1"]  # one presynaptic group
    assert_same_matrix(izh.connection_matrix, reference_matrix(izh))


def test_network_without_projection(lone, monkeypatch):
    assert lone.synapse_dict == {} and lone.syn_name is None and lone.out_name is None
    assert "syn_name" not in lone.cv and "out_name" not in lone.cv
    assert not hasattr(lone, "synapseName")
    assert lone.layers == {} and len(lone.connection_matrix) == 0 and lone.nConn == 0
    assert lone.compiler_input.i_func == () and lone.compiler_input.g_func == ()
    np.testing.assert_array_equal(lone.parameterInit.V, [-60.0] * 3 + [-61.0] * 2)

    calls = []
    monkeypatch.setattr(ns_module, "g_single", lambda name, cv: calls.append(("g_single", name)))
    monkeypatch.setattr(ns_module, "g", lambda name, cv: calls.append(("g", name)))
    lone.g_func
    assert lone.v_func is not lone.v_func  # computed on every read
    assert calls == [("g_single", None)]


def test_log_text(lone):
    def expected(scan):
        g0, g1 = [g.name for g in scan._groups()]
        return (
            "-----------netscan-----------\n"
            f"Neuron Group: {g0} \nNumber of Neurons: 3 \nV_initializer: Constant(value=-60.0) \n\n"
            f"Neuron Group: {g1} \nNumber of Neurons: 2 \nV_initializer: Constant(value=-61.0) \n\n"
            "Neuron Parameters: \n\tI_input: 1.5 \n\tneuron_name: LifRef \n"
            "\tconst_1: 1.0 \n"
            "\tV_reset: -5.0 \n\tV_th: 20.0 \n\tV_rest: 0.0 \n\ttau: 10.0 \n\tR: 1.0 \n"
            "\ttau_ref: 0.0 \n\ttau_inverse: 0.1 \n\tdt: 0.1 \n\tmethod: exp_auto \n"
            "\ttau_ref_steps: 0 \n\ttau_ref_time: 0.0 \n\n")

    assert "".join(lone.log) == expected(lone)
    # An input current given as an array of one value is that number, in cv and the log.
    for inpI in (np.full(5, 1.5), np.array([1.5]), np.float32(1.5)):
        scan = netscan(lone_network(3, 2), inpI)
        assert type(scan.cv["I_input"]) is float and "".join(scan.log) == expected(scan)


def test_projection_log(ei_csr):
    proj = next(iter(ei_csr.synapse_dict.values()))[0]
    start = ei_csr.log.index("Proj: " + str(proj) + " \n")
    assert ei_csr.log[start:start + 7] == [
        "Proj: " + str(proj) + " \n", "\tWeight: 0.6 \n", f"\tPre: {proj.pre.name} \n",
        f"\tsyn: {proj.syn.name} \n", f"\tout: {proj.out.name} \n (E: 0.0)",
        f"\tpost: {proj.post.name} \n", "\n"]
    assert sum(p.startswith("Proj: ") for p in ei_csr.log) == 4


# --- mended faults and errors ------------------------------------------------------------

def test_group_without_initial_values_keeps_neurons_aligned():
    # HH derives m, h, n from V when no initialiser is given: such a group still
    # contributes its values, so the next group's values stay on its own neurons.
    net = Net(5)
    net.A = bp.dyn.HH(3, V_initializer=bp.init.Constant(-65.0))
    net.B = bp.dyn.HH(2, V_initializer=bp.init.Constant(-60.0), m_initializer=bp.init.Constant(0.5),
                      h_initializer=bp.init.Constant(0.6), n_initializer=bp.init.Constant(0.7))
    scan = netscan(net, 0.0)
    assert list(scan.parameterInit) == ["V", "m", "h", "n"]
    assert scan.remaining_params == ["m", "h", "n"]
    for name, value in (("m", 0.5), ("h", 0.6), ("n", 0.7)):
        values = scan.parameterInit[name]
        assert values.shape == (5,)
        np.testing.assert_allclose(values[:3], np.asarray(getattr(net.A, name).value), rtol=1e-6)
        np.testing.assert_allclose(values[3:], value)


def test_integer_weights_keep_their_bits():
    net = lone_network(4, 3)
    net.P = project(net.G0, net.G1, jit_layer(net.G0, net.G1, -2, prob=0.5), 5.0, 0.0)
    scan = netscan(net, 0.0)
    values = [value for row in scan.connection_matrix.values() for value in row.values()]
    assert values and all(type(x) is np.uint32 and x == 0xFFFFFFFE for x in values)
    assert_same_matrix(scan.connection_matrix, reference_matrix(scan))


def test_projection_with_its_own_name_is_read():
    net = lone_network(4, 3)
    net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5, prob=1.0), 5.0, 0.0,
                    name="exc_to_inh")
    scan = netscan(net, 0.0)
    assert list(scan.layers) == ["exc_to_inh"] and scan.nConn == 12


def test_csr_layer_values_and_order():
    # Populations A (3 neurons) and B (2): rows are sources, columns destinations.
    net = lone_network(3, 2)
    comm = csr_layer(net.G0, net.G1, 0.5)
    comm.indices, comm.indptr = np.array([0, 1, 1]), np.array([0, 2, 2, 3])
    net.P = project(net.G0, net.G1, comm, 5.0, 0.0)
    scan = netscan(net, 0.0)
    assert scan.connection_matrix == {0: {3: 0.5, 4: 0.5}, 2: {4: 0.5}}
    assert scan.nConn == 3 and 1 not in scan.connection_matrix
    comm.weight = np.array([0.1, 0.2, 0.3])
    scan.get_connection_matrix()
    assert scan.connection_matrix[0][3] == np.float32(0.1)
    assert type(scan.connection_matrix[2][4]) is np.float32


def test_connection_builder_merges_writes():
    f = lambda *xs: np.array(xs, np.float32).view(np.uint32)
    i64 = lambda *xs: np.array(xs, np.int64)
    blocks = [
        # source 4 first, a repeated pair (first place kept, the weights summed)
        SynapseBlock(i64(4, 4, 4, 1), i64(2, 0, 2, 3), f(1.0, 2.0, 3.0, 4.0), FLOAT32),
        # a second projection over a pair of the first, and an integer-valued synapse
        SynapseBlock(i64(1, 4), i64(3, 5), f(0.5, 7.0), FLOAT32),
        SynapseBlock(i64(4,), i64(1,), np.array([7], np.uint32), UINT32),
    ]
    cm = ConnectionMapping(build_connection_matrix(blocks, 6))
    assert list(cm) == [4, 1]
    assert list(cm[4].items()) == [(2, 4.0), (0, 2.0), (5, 7.0), (1, 7)]
    assert type(cm[4][1]) is np.uint32 and type(cm[4][2]) is np.float32
    assert cm[1] == {3: 4.5} and len(cm.csr) == 5
    # A source without synapses reads as empty and is listed from then on.
    assert 0 not in cm and cm[0] == {} and list(cm) == [4, 1, 0]
    assert cm.get(3) is None and 3 not in cm
    with pytest.raises(KeyError):
        cm[4][3]
    with pytest.raises(ValueError, match="destination"):
        build_connection_matrix([SynapseBlock(i64(0), i64(6), f(1.0), FLOAT32)], 6)



def test_layers_read_in_place_merge_as_their_writes():
    # A layer's rows read where the layer holds them give the holder its writes give:
    # rows of sources from src0, destinations from dst0, the weight one for all or one a
    # synapse (float32 kept, float64 rounded once), a pair of two layers summed in its
    # first place, sources listed by their first write.
    rng = np.random.default_rng(3)
    layers = []
    for src0, dst0, rows, cols in ((0, 10, 6, 8), (2, 10, 4, 8), (10, 0, 8, 10)):
        counts = rng.integers(0, 4, rows)
        indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
        indices = np.concatenate([rng.choice(cols, c, replace=False) for c in counts]
                                 ).astype(np.int32)
        layers.append((src0, dst0, indptr, indices))
    weights = [0.3, rng.normal(size=layers[1][2][-1]).astype(np.float32),
               rng.normal(size=layers[2][2][-1]) * 1e3]
    in_place, as_writes = [], []
    for (src0, dst0, indptr, indices), weight in zip(layers, weights):
        in_place.append(LayerBlock(src0, dst0, indptr, indices, weight))
        rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
        bits = np.broadcast_to(np.asarray(weight, np.float64), (len(indices),)).astype(
            np.float32).view(np.uint32)
        as_writes.append(SynapseBlock(rows + src0, indices.astype(np.int64) + dst0, bits,
                                      FLOAT32))
    integer = SynapseBlock(np.array([3]), np.array([11]), np.array([7], np.uint32), UINT32)
    for extra in ([], [integer]):
        read = build_connection_matrix(in_place + extra, 18)
        written = build_connection_matrix(as_writes + extra, 18)
        for name in ("indptr", "indices", "values", "kinds", "sources"):
            assert np.array_equal(getattr(read, name), getattr(written, name)), name
        assert read.kind == written.kind
    # Ids outside the network, a weight past single precision and a weight of another
    # size are refused as before.
    src0, dst0, indptr, indices = layers[0]
    last = dst0 + int(indices.max())
    with pytest.raises(ValueError, match=f"destination neuron id outside 0..{last - 1}"):
        build_connection_matrix([LayerBlock(src0, dst0, indptr, indices, 1.0)], last)
    with pytest.raises(ValueError, match="source neuron id outside"):
        build_connection_matrix([LayerBlock(15, dst0, indptr, indices, 1.0)], 18)
    with pytest.raises(ValueError, match="is not a finite number"):
        build_connection_matrix([LayerBlock(src0, dst0, indptr, indices, 1e39)], 18)
    with pytest.raises(ValueError):
        build_connection_matrix([LayerBlock(src0, dst0, indptr, indices, np.ones(3))], 18)


def test_parts_the_core_cannot_read_in_place_are_refused():
    # The core reads a part's arrays where they lie: one of another type or layout, an
    # empty or unnamed part and a layer placed past the network are refused by name
    # (each of these once ended the interpreter, or read past the layer's offsets).
    indptr = np.array([0, 1, 2], np.int64)
    ids = np.array([0, 1], np.int32)
    u32 = np.array([0, 1], np.uint32)
    kinds = "must be an? (int32|uint32) array of one dimension, C-contiguous, not ndarray of"
    cases = [
        ([("layer", 0, 0, indptr, ids.astype(np.int64), 0.5)], TypeError,
         f"part 0: indices {kinds} int64"),
        ([("layer", 0, 0, indptr, np.zeros(4, np.int32)[::2], 0.5)], TypeError,
         f"part 0: indices {kinds} int32"),
        ([("layer", 0, 0, indptr, ids, np.ones(2, np.float16))], TypeError,
         "part 0: weight must be a float, or a C-contiguous float32 or float64 array of one "
         "weight a synapse, not ndarray of float16"),
        ([("layer", 0, 0, indptr, ids, np.ones(0, np.float32))], ValueError,
         "part 0: fewer weights than its 2 synapses"),
        ([("writes", u32, u32.astype(np.int64), u32, 0)], TypeError,
         f"part 0: destinations {kinds} int64"),
        ([()], TypeError, r"a part is \('layer'"),
        ([(1, 0, 0, indptr, ids, 0.5)], TypeError, r"a part is \('layer'"),
        ([("layer", 5000, 0, indptr, ids, 0.5)], ValueError, "source 5000 outside 0..10"),
        # A layer's destination ids lie below its own count as well as the network's.
        ([("layer", 0, 0, indptr, ids, 0.5, 1)], ValueError,
         "part 0: destination index 1 outside its 1 destinations"),
        ([("layer", 0, 0, indptr, ids, 0.5, -1)], ValueError, "must fit in 32 bits"),
    ]
    for parts, kind, message in cases:
        with pytest.raises(kind, match=message):
            ConnectionMatrix.from_parts(10, parts)
    assert len(ConnectionMatrix.from_parts(10, [("layer", 0, 0, indptr, ids, 0.5, None)])) == 2
    assert len(ConnectionMatrix.from_parts(10, [("layer", 0, 0, indptr, ids, 0.5, 2)])) == 2


def test_layers_leaving_their_populations_are_each_refused_in_order():
    # The merge checks a layer's destination ids as it reads them, rows in source order;
    # the scan still names every projection whose ids leave its population (inside the
    # network or not), in the projections' order, beside the other refusals it finds.
    net = lone_network(4, 3)
    for name, pre, post, last in (("P", net.G0, net.G1, 3), ("Q", net.G1, net.G0, 9)):
        comm = csr_layer(pre, post, 0.5)
        comm.indices = np.array([0, last])
        comm.indptr = np.array([0] * (pre.num - 1) + [1, 2])  # the bad id in the last row
        setattr(net, name, project(pre, post, comm, 5.0, 0.0))
    with pytest.raises(ValueError) as refused:
        netscan(net, 0.0)
    text = str(refused.value)
    p = text.index("Projection P")
    q = text.index("Projection Q")
    assert p < q
    assert "destination index 3 outside its population of 3 neurons" in text[p:q]
    assert "destination index 9 outside its population of 4 neurons" in text[q:]


def layer_error_network(kind):
    net = lone_network(4, 3)
    if kind == "layer":
        comm = bp.dnn.MaskedLinear(bp.conn.FixedProb(0.5, pre=4, post=3, seed=1), 0.5)
        net.P = project(net.G0, net.G1, comm, 5.0, 0.0)
    elif kind == "dense":
        net.P = project(net.G0, net.G1, bp.dnn.Linear(4, 3), 5.0, 0.0)
    elif kind == "per_neuron_tau":
        net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), np.array([4.0, 5.0, 6.0]),
                        0.0)
    elif kind == "too_big":
        comm = csr_layer(net.G0, net.G1, 0.5)
        comm.indices, comm.indptr = np.array([0, 3]), np.array([0, 2, 2, 2, 2])
        net.P = project(net.G0, net.G1, comm, 5.0, 0.0)
    elif kind == "tau":
        net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
        net.Q = project(net.G0, net.G0, csr_layer(net.G0, net.G0, 0.5), 6.0, 0.0)
    elif kind == "E":
        net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
        net.Q = project(net.G0, net.G0, csr_layer(net.G0, net.G0, 0.5), 5.0, -70.0)
    elif kind == "out":
        net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
        net.Q = project(net.G1, net.G0, csr_layer(net.G1, net.G0, 0.5), 5.0, 0.0,
                        out=bp.dyn.CUBA.desc())
    elif kind == "mixed_syn":
        net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
        net.Q = bp.dyn.FullProjAlignPreDSMg(
            pre=net.G1, delay=0.0, syn=bp.dyn.NMDA.desc(3), comm=csr_layer(net.G1, net.G0, 0.5),
            out=bp.dyn.COBA(E=0.0), post=net.G0)
    elif kind == "syn":
        net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
        net.Q = bp.dyn.FullProjAlignPostMg(
            pre=net.G1, delay=0.1, comm=csr_layer(net.G1, net.G0, 0.5),
            syn=bp.dyn.DualExponV2.desc(size=4, tau_decay=5.0, tau_rise=1.0),
            out=bp.dyn.COBA.desc(E=0.0), post=net.G0)
    return net


INPUT_ROAD = (r"the chip takes one constant input current, netscan's inpI, .* give its "
              r"spikes to the run with gen_ext_spike of zk2_launch")


# The neuron models a refusal offers as the way on: those some chip builds.
BUILT_NEURONS = ", ".join(name for name, model in models.NEURONS.items() if model.chips)


# Each refusal names what it refuses and the way on; `make` gives a network, or a network
# and the input current to scan it with.
@pytest.mark.parametrize("make, error, message", [
    (lambda: Net(), ValueError, "no neuron group: add its populations"),
    (lambda: 5, TypeError, "must be a BrainPy network .*; pass the network that holds"),
    (lambda: _mixed_models(), TypeError,
     r"^The populations are of 2 neuron models \(A \(LifRef\); B \(Izhikevich\)\), and the "
     r"chip runs one neuron model .*: build every population with one model \(All neurons "
     r"need be of same type\)$"),
    (lambda: layer_error_network("mixed_syn"), TypeError,
     r"^The projections are of 2 synapse models \(P \(Expon\); Q \(NMDA\)\), and the chip "
     r"computes one synapse model .*: build every projection with one synapse model \(Expon, "
     r"NMDA\) \(All syn need be of same type\)$"),
    (lambda: layer_error_network("syn"), NotImplementedError,
     r"^Projection Q \(\w+, a FullProjAlignPostMg\): synapse model DualExponV2 "
     r"\(bp\.dyn\.DualExponV2\) is not one the chips run; they run the synapse models Expon "
     r"\(bp\.dyn\.Expon\) and NMDA \(bp\.dyn\.NMDA\), each with a COBA or CUBA output"),
    (lambda: layer_error_network("out"), TypeError,
     r"^The projections are of 2 output models \(P \(COBA\); Q \(CUBA\)\), .*: build every "
     r"projection with one output model \(COBA, CUBA\) \(All out need be of same type\)$"),
    (lambda: _different_constants(), ValueError,
     r"^Neuron groups A \(LifRef\d+, a LifRef\) and B \(LifRef\d+, a LifRef\) disagree on "
     r"constant V_th: -50.0 and -52.0; populations of one model share its constants on the "
     r"chip.*: give both populations the same V_th"),
    (lambda: _per_neuron_constant(), ValueError,
     r"^model constant tau must be one number for the chip, got 40 values \(population A "
     r"\(LifRef\d+, a LifRef\), from 18.\d+ to 21.\d+\): .*; give the population one number "
     r"for tau$"),
    (lambda: lone_network(10, tau=np.array([10.0] * 5 + [20.0] * 5)), ValueError,
     r"^model constant tau must be one number for the chip, got 10 values \(population G0 "
     r"\(LifRef\d+, a LifRef\), from 10 to 20\)"),
    (lambda: layer_error_network("tau"), ValueError,
     r"disagree on synapse constant tau: 5.0 and 6.0 \(P and Q\); the projections from one "
     r"population share one synapse state on the chip: give every projection from \w+ the "
     r"same tau$"),
    (lambda: layer_error_network("E"), ValueError, "output constant E: .*the same E$"),
    (lambda: layer_error_network("per_neuron_tau"), ValueError,
     r"^synapse constant tau must be one number for the chip, got 3 values \(projection P .*"
     r"give the projection one number for tau$"),
    (lambda: layer_error_network("layer"), NotImplementedError,
     r"^Projection P \(\w+, a FullProjAlignPostMg\): communication layer MaskedLinear "
     r"\(bp\.dnn\.MaskedLinear\) is not supported; the kit reads bp.dnn.EventCSRLinear, .*: build the projection with one"),
    (lambda: layer_error_network("dense"), NotImplementedError,
     r"^Projection P .*: communication layer Dense \(bp\.dnn\.Dense, bp\.dnn\.Linear\) is not "
     r"supported"),
    (lambda: layer_error_network("too_big"), ValueError,
     "outside its population of 3 neurons: build its layer for its populations"),
    (lambda: _unknown_model(), KeyError, rf"^population A \(my_LifRef, an? {UNREAD_MODEL}\): "
                                         rf"neuron model {UNREAD_MODEL} \(bp\.dyn\."
                                         rf"{UNREAD_MODEL}\) is not one the kit reads; it reads "
                                         rf"the neuron models {BUILT_NEURONS}: build "
                                         rf"the population with one of them"),
    (lambda: _no_init_state(), AttributeError, r"set net\.initState = \(0, seed\)"),
    (lambda: _spike_source(bp.dyn.PoissonGroup, freqs=50.0), NotImplementedError,
     r"^Population S \(PoissonGroup\d+, a PoissonGroup\) is a spike source, which the chip "
     r"does not compute: " + INPUT_ROAD),
    (lambda: _spike_source(bp.dyn.SpikeTimeGroup, indices=[0, 1], times=[1.0, 2.0]),
     NotImplementedError, r"^Population S \(SpikeTimeGroup\d+, a SpikeTimeGroup\) is a spike "
                          r"source, which the chip does not compute: " + INPUT_ROAD),
    (lambda: (lone_network(3), bp.inputs.section_input(values=[0.0, 20.0], durations=[5, 5])),
     ValueError, r"^model constant I_input must be one number for the chip, got 100 values "
                 r"\(netscan's inpI, from 0 to 20\): " + INPUT_ROAD + r".*; give netscan one "
                 r"number, and the software reference the same current$"),
    (lambda: (lone_network(3), None), TypeError,
     r"^model constant I_input, netscan's inpI, must be a number, got None"),
])
def test_errors(make, error, message):
    network = make()
    network, inpI = network if isinstance(network, tuple) else (network, 0.0)
    with pytest.raises(error, match=message):
        netscan(network, inpI)


def _per_neuron_constant():
    net = Net()
    net.A = bp.dyn.LifRef(40, tau=bm.random.uniform(18.0, 22.0, 40))
    return net


def _spike_source(cls, **params):
    bm.clear_name_cache()
    net = Net()
    net.S = cls(4, **params)
    net.A = bp.dyn.LifRef(3)
    net.P = project(net.S, net.A, csr_layer(net.S, net.A, 0.5), 5.0, 0.0)
    return net


def _mixed_models():
    net = Net()
    net.A = bp.dyn.LifRef(2)
    net.B = bp.dyn.Izhikevich(2)
    return net


def _different_constants():
    net = Net()
    net.A = bp.dyn.LifRef(2, V_th=-50.0)
    net.B = bp.dyn.LifRef(2, V_th=-52.0)
    return net


def _unknown_model():
    bm.clear_name_cache()
    net = Net()
    # A BrainPy model the table does not hold: the class, not the name, says the model.
    net.A = getattr(bp.dyn, UNREAD_MODEL)(2, name="my_LifRef")
    return net


def _no_init_state():
    net = bp.DynSysGroup()
    net.A = bp.dyn.LifRef(2)
    return net


def test_projection_parts():
    class Parts:
        pass

    with_attrs = Parts()
    with_attrs.comm, with_attrs.syn, with_attrs.pre, with_attrs.post = 1, 2, 3, 4
    with_attrs.output = "out"
    partial_refs = Parts()
    partial_refs.refs = {"comm": 1, "syn": 2, "pre": 3}
    assert checkAttr(with_attrs) and getAttribute(with_attrs, "out") == "out"
    assert not checkAttr(partial_refs) and not checkAttr(Parts())
    refs_win = Parts()
    refs_win.refs, refs_win.pre = {"pre": "from refs"}, "own"
    assert getAttribute(refs_win, "pre") == "from refs"


def test_extract_parameters(lone):
    assert lone.extract_parameters(({"0": {"p": 1, "q": 1}, "1": {"r": 1, "s": 1},
                                     "2": {"z": 1}},)) == ["p", "q", "r", "s"]
    assert lone.extract_parameters(({"V": 1, "0": {}},)) == ["V", "0"]
    assert lone.extract_parameters(({0: 1, "u": 1},)) == [0, "u"]
    with pytest.raises(IndexError):
        lone.extract_parameters(({},))


def test_states_copied_with_the_constants_may_differ():
    net = Net()
    net.A = bp.dyn.AdExIF(3, w_initializer=bp.init.Constant(1.0))
    net.B = bp.dyn.AdExIF(2, w_initializer=bp.init.Constant(2.0))
    scan = netscan(net, 0.0)
    assert scan.remaining_params == ["w"]
    np.testing.assert_array_equal(scan.parameterInit.w, [1.0, 1.0, 1.0, 2.0, 2.0])
    assert scan.cv.tau_m_inverse == 0.1 and "tau_inverse" not in scan.cv


def test_rounded_refractory_time():
    for tau_ref, rounded in ((2.5, 2.0), (3.5, 4.0), (2.4, 2.0)):
        scan = netscan(lone_network(2, tau_ref=tau_ref), 0.0)
        assert scan.cv.tau_ref == rounded and isinstance(scan.cv.tau_ref, float)


# --- networks written as BrainPy documents them ----------------------------------------------

DOC_LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
               V_initializer=bp.init.Normal(-55.0, 2.0))


class HalfProjEINet(bp.DynSysGroup):
    """The E/I network of BrainPy's projection documentation: one population whose spikes
    a VarDelay holds, split between two merged half projections (ProjAlignPostMg1)."""

    def __init__(self, n=4000):
        super().__init__()
        self.initState = (0, 42)
        self.ne = n * 4 // 5
        self.N = bp.dyn.LifRef(n, **DOC_LIF)
        self.delay = bp.VarDelay(self.N.spike, entries={"I": None})
        self.E = bp.dyn.ProjAlignPostMg1(
            comm=bp.dnn.EventJitFPHomoLinear(self.ne, n, prob=0.02, weight=0.6),
            syn=bp.dyn.Expon.desc(size=n, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=self.N)
        self.I = bp.dyn.ProjAlignPostMg1(
            comm=bp.dnn.EventJitFPHomoLinear(n - self.ne, n, prob=0.02, weight=6.7),
            syn=bp.dyn.Expon.desc(size=n, tau=10.0), out=bp.dyn.COBA.desc(E=-80.0),
            post=self.N)

    def update(self, inp):
        spk = self.delay.at("I")
        self.E(spk[:self.ne])
        self.I(spk[self.ne:])
        self.delay(self.N(inp))
        return self.N.spike.value


class Exponential(bp.Projection):
    """A projection named as BrainPy's documentation names them: a class of the user's
    that builds a FullProjAlignPostMg as an attribute and calls it in its update."""

    def __init__(self, pre, post, conn, g_max, tau, E):
        super().__init__()
        self.proj = bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.0, comm=bp.dnn.EventCSRLinear(conn, g_max),
            syn=bp.dyn.Expon.desc(size=post.num, tau=tau), out=bp.dyn.COBA.desc(E=E),
            post=post)

    def update(self):
        self.proj()


class COBANet(bp.DynSysGroup):
    """The Vogels-Abbott network (the same E/I network with full projections): two
    populations, four FullProjAlignPostMg projections with EventCSRLinear layers, each
    `wrapped` in an Exponential or not; `model` makes the populations."""

    def __init__(self, ne=3200, ni=800, prob=0.02, names=(None, None), wrapped=False,
                 model=lambda n, name: bp.dyn.LifRef(n, name=name, **DOC_LIF)):
        super().__init__()
        self.initState = (0, 42)
        bm.random.seed(42)
        self.E = model(ne, names[0])
        self.I = model(ni, names[1])
        for k, (key, pre, post, w, tau, E) in enumerate((
                ("E2E", self.E, self.E, 0.6, 5.0, 0.0), ("E2I", self.E, self.I, 0.6, 5.0, 0.0),
                ("I2E", self.I, self.E, 6.7, 10.0, -80.0),
                ("I2I", self.I, self.I, 6.7, 10.0, -80.0))):
            conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=10 + k)
            if wrapped:
                setattr(self, key, Exponential(pre, post, conn, w, tau, E))
                continue
            setattr(self, key, bp.dyn.FullProjAlignPostMg(
                pre=pre, delay=0.0, comm=bp.dnn.EventCSRLinear(conn, w),
                syn=bp.dyn.Expon.desc(size=post.num, tau=tau), out=bp.dyn.COBA.desc(E=E),
                post=post))


def test_half_projections_are_refused_not_dropped():
    with pytest.raises(UnreadableProjectionError) as caught:
        netscan(HalfProjEINet(), 20.0)
    message = str(caught.value)
    assert message.startswith("Projection E (HalfProjAlignPostMg")
    assert ", a HalfProjAlignPostMg) carries synapses but has no presynaptic population " \
           "('pre'), so its synapses cannot be read" in message
    assert "bp.dyn.FullProjAlignPostMg (ProjAlignPostMg2)" in message
    assert ("bp.dnn.EventCSRLinear, bp.dnn.EventJitFPHomoLinear, bp.dnn.EventJitFPNormalLinear "
            "or bp.dnn.EventJitFPUniformLinear communication layer (or their twins") in message
    assert isinstance(caught.value, NotImplementedError)


def test_delta_projection_without_synapse_model_is_refused():
    net = lone_network(4, 3)
    net.D = bp.dyn.FullProjDelta(net.G0, 0.0, csr_layer(net.G0, net.G1, 0.5), net.G1)
    with pytest.raises(UnreadableProjectionError,
                       match=r"^Projection D \(FullProjDelta\d+, a FullProjDelta\) carries "
                             r"synapses but has no synapse model \('syn'\), so"):
        netscan(net, 0.0)


def test_inputs_without_synapses_stay_skipped_and_are_logged():
    net = lone_network(4, 3)
    net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
    plain = netscan(net, 0.0)
    net.Poisson = bp.dyn.PoissonInput(net.G1.V, num_input=5, freq=10.0, weight=0.1)
    with_input = netscan(net, 0.0)
    assert with_input.nConn == plain.nConn > 0
    assert list(with_input.synapse_dict) == list(plain.synapse_dict)
    name = net.Poisson.name
    text = (f"Input left out: Poisson ({name}, a PoissonInput) holds no synapses between "
            f"populations; the chip runs the network without it: {ns_module.INPUT_ROAD}")
    # Named after the neuron and projection pieces, and in the build logs' inputs.
    assert with_input.log[-3:] == [ns_module.WARNINGS_HEADER, "Warning: " + text + " \n", "\n"]
    assert with_input.compiler_input.inputs == (text,)
    assert "-----------Inputs-----------\n" in build_log_warnings(with_input.compiler_input)
    assert not any("left out" in piece for piece in plain.log)


def _three_presynaptic(names=(None, None, None)):
    net = Net()
    net.A, net.B, net.C = (bp.dyn.LifRef(n, name=name, **DOC_LIF)
                           for n, name in zip((5, 4, 3), names))
    net.AB = project(net.A, net.B, csr_layer(net.A, net.B, 0.5), 5.0, 0.0)
    net.BC = project(net.B, net.C, csr_layer(net.B, net.C, 0.5), 5.0, 0.0)
    net.CA = project(net.C, net.A, csr_layer(net.C, net.A, 0.5), 5.0, 0.0)
    return net


def test_more_presynaptic_populations_than_a_program_holds_are_refused_at_the_scan():
    limit = min(ns_module.PRESYNAPTIC_WEIGHT_SUMS.values())
    assert set(ns_module.PRESYNAPTIC_WEIGHT_SUMS) == {"zk2", "zk1"} and limit == 2
    bm.clear_name_cache()
    net = _three_presynaptic(names=(None, "exc2", None))
    a, c = net.A.name, net.C.name
    with pytest.raises(ValueError) as caught:
        netscan(net, 0.0)
    assert str(caught.value).startswith(
        f"The network has 3 presynaptic populations (A ({a}, a LifRef), B (exc2, a LifRef), "
        f"C ({c}, a LifRef)), but a neuron program holds at most 2 presynaptic weight sums "
        f"(zk2: 2, zk1: 2), one for each population that sends projections: let at most 2 "
        f"populations send projections")
    del net.CA  # two presynaptic populations fit
    assert len(netscan(net, 0.0).synapse_dict) == 2


def test_zk2_program_holds_the_weight_sums_the_scan_allows():
    from vexakit import _core
    limit = ns_module.PRESYNAPTIC_WEIGHT_SUMS["zk2"]
    weights = [f"w{n + 1}" for n in range(limit + 1)]
    registers = _core.zk2_neuron_gen.point_neuron_registers
    registers(["V", *weights[:limit]], weights[:limit], False, True)
    with pytest.raises(ValueError, match=f"at most {limit} presynaptic weight sums"):
        registers(["V", *weights], weights, False, True)


class UserProjection(bp.Projection):
    """A user's projection class: keeps its layer as self.comm and hands it to an inner
    FullProjAlignPostMg; with `parts`, it also keeps the populations and models."""

    def __init__(self, pre, post, comm, parts=False):
        super().__init__()
        self.comm = comm
        self.inner = project(pre, post, comm, 5.0, 0.0)
        if parts:
            self.pre, self.post = pre, post
            self.syn, self.out = self.inner.syn, self.inner.out

    def update(self):
        return self.inner()


class LayerOnly(bp.Projection):
    """A projection that holds a layer and the layer's target but no presynaptic part."""

    def __init__(self, post, comm):
        super().__init__()
        self.comm, self.post = comm, post


@pytest.mark.parametrize("parts", [False, True], ids=["layer only", "every part"])
def test_layer_read_through_an_inner_projection_is_read_once(parts):
    net = lone_network(4, 3)
    comm = csr_layer(net.G0, net.G1, 0.5)
    net.P = UserProjection(net.G0, net.G1, comm, parts)
    scan = netscan(net, 0.0)
    assert list(scan.layers) == [net.P.inner.name]
    assert scan.nConn == int(np.asarray(comm.indptr)[-1]) > 0
    assert [len(p) for p in scan.synapse_dict.values()] == [1]


def test_layer_shared_with_a_projection_outside_is_still_refused():
    # Not nested: BrainPy runs both, and the second one's synapses would be lost.
    net = lone_network(4, 3)
    comm = csr_layer(net.G0, net.G1, 0.5)
    net.P = project(net.G0, net.G1, comm, 5.0, 0.0)
    net.Other = LayerOnly(net.G1, comm)
    with pytest.raises(UnreadableProjectionError,
                       match=r"^Projection Other \(LayerOnly\d+, a LayerOnly\) carries synapses "
                             r"but has no presynaptic population \('pre'\) and no synapse"):
        netscan(net, 0.0)


@pytest.mark.parametrize("kind", ["Delta", "DeltaSynapse"])
def test_brainpy_synapses_without_a_layer_are_refused(kind):
    net = lone_network(4, 3)
    net.S = getattr(bp.synapses, kind)(net.G0, net.G1, bp.conn.FixedProb(0.3))
    with pytest.raises(UnreadableProjectionError) as caught:
        netscan(net, 0.0)
    message = str(caught.value)
    assert message.startswith(f"Projection S ({net.S.name}, a {kind}) carries synapses but has "
                              f"no synapse model ('syn') and no communication layer ('comm'), "
                              f"so its synapses cannot be read; the kit reads projections")
    assert ns_module.READ_PROJECTIONS in message


def test_refusal_names_the_class_with_its_article():
    net = lone_network(4, 3)
    net.X = type("InhDrive", (LayerOnly,), {})(net.G1, csr_layer(net.G0, net.G1, 0.5))
    with pytest.raises(UnreadableProjectionError, match=r"^Projection X \(InhDrive\d+, an InhDrive\)"):
        netscan(net, 0.0)


@pytest.fixture(scope="module")
def coba_scans():
    """The Vogels-Abbott network unnamed and with populations named exc and inh."""
    bm.clear_name_cache()  # BrainPy refuses a name a collected object held before
    size = dict(ne=320, ni=80, prob=0.05)
    return (netscan(COBANet(**size), 20.0),
            netscan(COBANet(**size, names=("exc", "inh")), 20.0))


def test_named_populations_scan_like_default_names(coba_scans):
    plain, named = coba_scans
    assert list(named.index_map) == ["exc", "inh"]
    assert list(named.index_map.values()) == list(plain.index_map.values()) == \
        [(0, 320), (320, 400)]
    for scan in coba_scans:
        assert (scan.neuron_name, scan.syn_name, scan.out_name) == ("LifRef", "Expon", "COBA")
    assert list(named.cv) == list(plain.cv)
    for key in plain.cv:
        np.testing.assert_array_equal(named.cv[key], plain.cv[key], err_msg=key)
    assert (named.cv.tau1, named.cv.E1, named.cv.tau2, named.cv.E2) == (5.0, 0.0, 10.0, -80.0)
    assert list(named.parameterInit) == list(plain.parameterInit)
    for key in plain.parameterInit:
        np.testing.assert_array_equal(named.parameterInit[key], plain.parameterInit[key])
    a, b = plain.connection_matrix.csr, named.connection_matrix.csr
    for field in ("indptr", "indices", "values"):
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field))
    assert named.compiler_input.remaining_params == plain.compiler_input.remaining_params


def test_full_projections_read_every_synapse(coba_scans):
    for scan in coba_scans:
        layers = scan.layers.values()
        assert len(layers) == 4
        assert scan.nConn == sum(int(np.asarray(p.comm.indptr)[-1]) for p in layers) > 0
        assert_same_matrix(scan.connection_matrix, reference_matrix(scan))


def test_projections_wrapped_in_a_users_class_are_read_without_a_word(coba_scans, caplog):
    plain = coba_scans[0]
    bm.clear_name_cache()
    with caplog.at_level("WARNING", logger="vexakit"):
        wrapped = netscan(COBANet(ne=320, ni=80, prob=0.05, wrapped=True), 20.0)
    assert not caplog.records
    assert not any("left out" in piece for piece in wrapped.log)
    assert wrapped.nConn == plain.nConn > 0
    assert list(wrapped.cv) == list(plain.cv)
    for key in plain.cv:
        np.testing.assert_array_equal(wrapped.cv[key], plain.cv[key], err_msg=key)
    a, b = plain.connection_matrix.csr, wrapped.connection_matrix.csr
    for field in ("indptr", "indices", "values"):
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field))


class Drive(bp.Projection):
    """A user's class holding an input that connects no populations."""

    def __init__(self, target):
        super().__init__()
        self.poisson = bp.dyn.PoissonInput(target.V, num_input=5, freq=10.0, weight=0.1)

    def update(self):
        self.poisson()


def test_a_wrapped_input_is_left_out_under_its_own_name():
    net = lone_network(4, 3)
    net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0)
    net.D = Drive(net.G1)
    left_out = [piece for piece in netscan(net, 0.0).log if "left out" in piece]
    assert len(left_out) == 1
    assert left_out[0].startswith(f"Warning: Input left out: D.poisson ({net.D.poisson.name}, a "
                                  f"PoissonInput) holds no synapses between populations")


class HH(bp.dyn.CondNeuGroup):
    """The HH of BrainPy's COBA-HH example: a conductance group of BrainPy's channels."""

    def __init__(self, size, name=None):
        super().__init__(size, V_initializer=bp.init.Uniform(-70, -50.0), name=name)
        self.IK = bp.dyn.IK_TM1991(size, g_max=30.0, V_sh=-63.0)
        self.INa = bp.dyn.INa_TM1991(size, g_max=100.0, V_sh=-63.0)
        self.IL = bp.dyn.IL(size, E=-60.0, g_max=0.05)


class COBA(bp.dyn.SynOut):
    """An output of the user's own, named as the kit's COBA but without its E (a current
    output)."""

    def update(self, conductance, potential=None):
        return conductance


def _coba_output_network():
    net = lone_network(4, 3)
    net.P = project(net.G0, net.G1, csr_layer(net.G0, net.G1, 0.5), 5.0, 0.0, out=COBA.desc())
    return net


@pytest.mark.parametrize("make, message", [
    (lambda: COBANet(ne=32, ni=8, prob=0.1, wrapped=True, model=lambda n, name: HH(n, name)),
     r"^population E \(HH\d+, a HH\) is taken by its class name for the kit's neuron model "
     r"HH, but it lacks that model's constants gNa, ENa, gK, EK, gL and EL: a class of "
     r"another model is not one the kit reads \(it reads the neuron models "
     + BUILT_NEURONS + r"\); build it with bp\.dyn\.HH, or give HH these "
     r"constants if it is that model; the same holds for population I$"),
    (_coba_output_network,
     r"^output part COBA\d+ \(a COBA\) of projection P \(FullProjAlignPostMg\d+, a "
     r"FullProjAlignPostMg\) is taken by its class name for the kit's output model COBA, but "
     r"it lacks that model's constant E: .* \(it reads the output models COBA, CUBA\); build "
     r"it with bp\.dyn\.COBA, or give COBA this constant if it is that model$"),
], ids=["COBA-HH neurons", "output"])
def test_class_named_as_a_kit_model_without_its_constants_is_refused(make, message):
    bm.clear_name_cache()
    with pytest.raises(UnsupportedModelError, match=message):
        netscan(make(), 0.0)


def test_named_synapse_and_output_parts_read_by_their_class():
    bm.clear_name_cache()
    net = lone_network(4, 3)
    net.P = bp.dyn.FullProjAlignPostMg(
        pre=net.G0, delay=0.0, comm=csr_layer(net.G0, net.G1, 0.5),
        syn=bp.dyn.Expon.desc(size=3, tau=4.0, name="ampa"),
        out=bp.dyn.COBA.desc(E=-5.0, name="drive"), post=net.G1)
    scan = netscan(net, 0.0)
    assert (scan.syn_name, scan.out_name, scan.synapseName) == ("Expon", "COBA", "COBA")
    assert (scan.cv.tau1, scan.cv.E1) == (4.0, -5.0)
    assert " (E: -5.0)" in "".join(scan.log)


# --- synapse groups: the constants of the population the chip feeds to w1 and w2 ----------

EI_PROJECTIONS = {  # name: (pre, post, weight, tau, E)
    "E2E": ("E", "E", 0.6, 5.0, 0.0), "E2I": ("E", "I", 0.6, 5.0, 0.0),
    "I2E": ("I", "E", 6.7, 10.0, -80.0), "I2I": ("I", "I", 6.7, 10.0, -80.0)}


def ei_declared(order, ne=8, ni=4):
    """E (declared first, so the first population) and I, with the projections of
    EI_PROJECTIONS declared in `order`."""
    net = Net(9)
    net.E = bp.dyn.LifRef(ne, **DOC_LIF)
    net.I = bp.dyn.LifRef(ni, **DOC_LIF)
    for name in order:
        pre, post, weight, tau, E = EI_PROJECTIONS[name]
        pre, post = getattr(net, pre), getattr(net, post)
        setattr(net, name, project(pre, post, csr_layer(pre, post, weight, prob=0.5), tau, E))
    return net


def sizes_of(scan):
    return [end - start for start, end in scan.index_map.values()]


def test_inhibitory_projections_declared_first_keep_e_constants_on_e_weights():
    e_first = netscan(ei_declared(("E2E", "E2I", "I2E", "I2I")), 0.0)
    i_first = netscan(ei_declared(("I2E", "I2I", "E2E", "E2I")), 0.0)
    assert list(i_first.synapse_dict)[0] is i_first.network.I  # I's projections met first
    for scan in (e_first, i_first):
        assert list(scan.cv) == list(e_first.cv)
        assert (scan.cv.tau1, scan.cv.E1, scan.cv.tau2, scan.cv.E2) == (5.0, 0.0, 10.0, -80.0)
        ne, ni = sizes_of(scan)
        # zk2: a source below population_sizes[0] (E's) puts its weight in the excitatory
        # word (row element 2), which the synapse block loads into R15; every other source
        # (I's) in the inhibitory word (element 3), loaded into R14.
        config = dict(Base=1, Split=1, Dtype="fp32", nRow=1, nCol=1, Tile_NpuNum=4)
        rows, _ = Transform_Weight_Index(ne, ni, config)(connection_matrix=scan.connection_matrix)
        rows = np.concatenate([np.asarray(r) for r in rows if len(r)])
        assert set(rows[:, 2]) == {0, FP32(0.6)} and set(rows[:, 3]) == {0, FP32(6.7)}
        # The program adds R15 into g1's page word and R14 into g2's (each conductance
        # takes its group's weights itself); g1 takes w1 and decays with tau1, and the
        # output drives g1 towards E1.
        regs, _, accumulators = hwparams.get_predefined_regs(1, 1, scan.compiler_input)
        word = hwparams.get_w_acc(1, 1, accumulators)
        assert (word.rs1_reg_0.index, word.rd1_reg.index) == (15, int(regs["g1"][1:]))
        assert (word.rs2_reg_0.index, word.rd2_reg.index) == (14, int(regs["g2"][1:]))
        g = scan.compiler_input.g_func[0]
        assert list(inspect.signature(g["g1"]).parameters) == ["g1", "w1"]
        dt = bm.get_dt()
        assert float(g["g1"](1.0, 0.0)) == pytest.approx(np.exp(-dt / 5.0), abs=1e-3)
        assert float(g["g2"](1.0, 0.0)) == pytest.approx(np.exp(-dt / 10.0), abs=1e-3)
        current = scan.compiler_input.i_func[0]["I"]
        # The current reads g1 after its step (BrainPy's order): towards E1 = 0 mV.
        assert float(current(V=-60.0, g1=1.0, w1=0.0, g2=0.0, w2=0.0)) == \
            pytest.approx(60.0 * np.exp(-dt / 5.0), abs=1e-3)
        # zk1 fp32: the first population's weight in entry word 1 (moved from R_8 into
        # R_w1, then added into g1), every later one's in word 0 (R_9, R_w2, g2).
        store = zk1_synstore(scan.connection_matrix, scan.neuron_num, [ne, ni],
                             scan.parameterInit, {"cfg": 0, "Npu_NeuronNum": 1024,
                                                  "Tile_NpuNum": 16, "group_to_disable": 0})
        entries = np.asarray(store.dst_weight()[0]).reshape(-1, 4)
        to_e = entries[entries[:, 1] != 0]
        assert set(to_e[:, 1]) == {FP32(0.6)} and set(to_e[:, 0]) == {0}
        assert set(entries[entries[:, 0] != 0][:, 0]) == {FP32(6.7)}
    assert e_first.nConn == i_first.nConn


def three_populations(*projections):
    net = Net(4)
    for name, size in (("A", 4), ("B", 3), ("C", 2)):
        setattr(net, name, bp.dyn.LifRef(size, **DOC_LIF))
    for pre, post, weight, tau, E in projections:
        pre, post = getattr(net, pre), getattr(net, post)
        setattr(net, pre.name + post.name, project(pre, post, csr_layer(pre, post, weight),
                                                   tau, E))
    return net


def test_the_first_population_feeds_group_one_and_a_later_one_group_two():
    scan = netscan(three_populations(("C", "A", 6.7, 10.0, -80.0), ("A", "B", 0.6, 5.0, 0.0)),
                   0.0)
    assert (scan.cv.tau1, scan.cv.E1, scan.cv.tau2, scan.cv.E2) == (5.0, 0.0, 10.0, -80.0)
    # Without synapses from the first population the chip's one-group program would read
    # w1 alone and never the weights of the later populations.
    with pytest.raises(NotImplementedError, match=r"^Only later populations \(\w+, \w+\) "
                                                  r"project, not the first population \w+:"):
        netscan(three_populations(("B", "A", 6.7, 10.0, -80.0), ("C", "A", 6.7, 10.0, -80.0)),
                0.0)


# --- initial states: the chip starts where the network object does ---------------------

# Forward Euler where the chip computes it, so that a scan has nothing to say.
STATE_MODELS = {
    "Izhikevich": lambda n: bp.dyn.Izhikevich(n, V_initializer=bp.init.Uniform(-70.0, -60.0),
                                              method="euler"),
    "IzhikevichRef": lambda n: bp.dyn.IzhikevichRef(n, V_initializer=bp.init.Normal(-65.0, 3.0),
                                                    method="euler"),
    "HH": lambda n: bp.dyn.HH(n),  # V uniform in -70 .. -60 mV; m, h, n derived from it
    "ExpIF": lambda n: bp.dyn.ExpIF(n, V_initializer=bp.init.Normal(-65.0, 3.0),
                                    method="euler"),
    "LifRef": lambda n: bp.dyn.LifRef(n, V_initializer=bp.init.Uniform(-65.0, -55.0)),
}


def states_network(model, seed):
    """Populations A and B of `model`, built after BrainPy's generator got `seed`; the
    network's own initState seed is 17."""
    net = Net(seed)
    net.initState = (0, 17)
    net.A = STATE_MODELS[model](5)
    net.B = STATE_MODELS[model](3)
    return net


@pytest.mark.parametrize("model", STATE_MODELS)
def test_initial_states_come_from_one_draw(model):
    seeded = states_network(model, seed=17)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ScanWarning)
        scan = netscan(seeded, 0.0)
    states = scan.parameterInit
    assert list(states) == list(dict.fromkeys(scan.extract_parameters(scan.v_func)))
    for name in states:
        own = np.concatenate([np.asarray(getattr(g, name).value) for g in scan._groups()])
        np.testing.assert_array_equal(states[name], own, err_msg=name)

    # Built from another draw: the chip starts where the network does, from the states the
    # network holds, and nothing is said.
    net = states_network(model, seed=99)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ScanWarning)
        other = netscan(net, 0.0)
    for name in states:
        own = np.concatenate([np.asarray(getattr(g, name).value) for g in other._groups()])
        np.testing.assert_array_equal(other.parameterInit[name], own, err_msg=name)
        assert not np.array_equal(other.parameterInit[name], states[name]), name


class KeepsInput(bp.dyn.LifRef):
    """LifRef's step, keeping the input it was last stepped with in an attribute that its
    first step adds."""

    def update(self, x=None):
        self.last_input = x
        return super().update(x)


def _run(net):
    for population in (net.E, net.I):
        population.add_inp_fun("background", lambda V: 12.0)
    bp.DSRunner(net, progress_bar=False).run(10.0)


# The scan steps a user's class and calls a part's own reset_state (to tell a run from a
# class's own start), then puts back what they changed: the part's attributes and
# BrainPy's generator, which its draw of a run network's initial states goes on from.
@pytest.mark.parametrize("neuron, before", [
    (bp.dyn.LifRef, _run),
    (KeepsInput, lambda net: None),
], ids=["a network that has run", "a class whose step adds an attribute"])
def test_the_scan_leaves_the_network_as_found_and_starts_where_brainpy_does(neuron, before):
    built = ei_network(neuron=neuron)  # as a run of the network starts it
    net = ei_network(neuron=neuron)
    before(net)
    attributes = [(node, set(vars(node))) for node in net.nodes().unique().values()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ScanWarning)
        scan = netscan(net, 0.0)
    np.testing.assert_array_equal(scan.parameterInit.V,
                                  np.concatenate([built.E.V.value, built.I.V.value]))
    for node, names in attributes:
        assert set(vars(node)) == names, (node.name, set(vars(node)) - names)


# --- models by class -------------------------------------------------------------------------

class HHtemp:  # a user's own model class, which the kit reads by its name
    name = "HHtemp0"


NEURONS = tuple(ns_module.const_dict)
SYNAPSES, OUTPUTS = tuple(models.SYNAPSES), tuple(models.OUTPUTS)


def _named(make):
    def made():
        bm.clear_name_cache()
        return make()
    return made


@pytest.mark.parametrize("make, known, expected", [
    (_named(lambda: bp.dyn.LifRef(2)), NEURONS, "LifRef"),  # LifRef<n>
    (_named(lambda: bp.dyn.LifRef(2, name="exc")), NEURONS, "LifRef"),
    (_named(lambda: bp.dyn.LifRef(2, name="lif")), NEURONS, "LifRef"),
    (HHtemp, NEURONS, "HHtemp"),
    (_named(lambda: bp.dyn.Expon(2, name="ampa")), SYNAPSES, "Expon"),
    (_named(lambda: bp.dyn.ExpIF(2, name="Lif")), NEURONS,
     "population 'Lif' is of class ExpIF, but its name spells another neuron model the kit "
     "reads, Lif: rename it"),
    (_named(lambda: bp.dyn.AdExIF(2, name="ExpIF")), NEURONS,
     "population 'ExpIF' is of class AdExIF, but its name spells another neuron model the "
     "kit reads, ExpIF"),
    (_named(lambda: bp.dyn.IzhikevichRef(2, name="Izhikevich")), NEURONS,
     "of class IzhikevichRef, but its name spells another neuron model the kit reads, "
     "Izhikevich"),
    (_named(lambda: bp.dyn.LifRef(2, name="HH")), NEURONS,
     "of class LifRef, but its name spells another neuron model the kit reads, HH"),
    (_named(lambda: bp.dyn.Expon(2, name="NMDA1")), SYNAPSES,
     "synapse part 'NMDA1' is of class Expon, but its name spells another synapse model"),
    (_named(lambda: bp.dyn.COBA(E=0.0, name="CUBA")), OUTPUTS,
     "output part 'CUBA' is of class COBA, but its name spells another output model"),
])
def test_models_are_read_by_class(make, known, expected):
    kind = {SYNAPSES: "synapse", OUTPUTS: "output"}.get(known, "neuron")
    part = make()
    if expected in known:
        assert model_of(part, known, kind) == expected
    else:
        with pytest.raises(ModelNameConflictError) as caught:
            model_of(part, known, kind)
        assert expected in str(caught.value)
        assert isinstance(caught.value, ValueError)


def test_population_named_as_another_model_stops_the_scan():
    bm.clear_name_cache()
    net = Net()
    net.A = bp.dyn.ExpIF(2, name="Lif")
    with pytest.raises(ModelNameConflictError, match="of class ExpIF, but its name spells "):
        netscan(net, 0.0)


def several_problems():
    """A network of six problems: four sending populations, two synapse models, a spike
    source, a layer the kit does not read, an output no chip runs (twice), and a population whose
    tau disagrees with the others'."""
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    lif = dict(V_rest=-70.0, V_reset=-55.0, V_th=-50.0, tau=20.0, tau_ref=2.0)
    net.S = bp.dyn.PoissonGroup(4, freqs=100.0)
    net.A, net.B = bp.dyn.LifRef(4, **lif), bp.dyn.LifRef(4, **lif)
    net.I = bp.dyn.LifRef(2, **dict(lif, tau=10.0))

    def projection(pre, post, syn, out, comm=None):
        comm = comm or bp.dnn.CSRLinear(bp.conn.FixedProb(0.5, pre=pre.num, post=post.num,
                                                          seed=1), 0.1)
        return bp.dyn.FullProjAlignPreSDMg(pre=pre, delay=None, syn=syn, comm=comm, out=out,
                                           post=post)

    net.S2A = projection(net.S, net.A, bp.dyn.Expon.desc(4, tau=2.0), bp.dyn.COBA(E=0.0))
    net.A2B = projection(net.A, net.B, bp.dyn.Expon.desc(4, tau=2.0), bp.dyn.COBA(E=0.0),
                         bp.dnn.AllToAll(4, 4, 0.1))
    net.B2A = projection(net.B, net.A, bp.dyn.NMDA.desc(4), bp.dyn.MgBlock(E=0.0))
    net.B2I = projection(net.B, net.I, bp.dyn.NMDA.desc(2), bp.dyn.MgBlock(E=0.0))
    net.I2A = projection(net.I, net.A, bp.dyn.Expon.desc(2, tau=5.0), bp.dyn.COBA(E=-70.0))
    return net


def test_a_network_of_several_problems_is_refused_once_with_all_of_them():
    with pytest.raises(ValueError) as refused:
        netscan(several_problems(), 0.0)
    lines = str(refused.value).split("\n")
    assert lines[0] == ("The network has 6 problems that keep a chip from building it (1 and 2 "
                        "are limits of the whole network, the rest its parts' problems):")
    # The network's own limits first, then each part's in the order the scan meets them.
    expected = [r"The network has 4 presynaptic populations \(S .*A .*B .*I .*\), but a neuron "
                r"program holds at most 2",
                r"The projections are of 2 synapse models \(S2A, A2B, I2A \(Expon\); B2A, "
                r"B2I \(NMDA\)\), .* \(All syn need be of same type\)$",
                r"Population S \(PoissonGroup\d+, a PoissonGroup\) is a spike source",
                r"Projection A2B .*: communication layer AllToAll \(bp\.dnn\.AllToAll\) is not "
                r"supported",
                # a second projection of that output named by its name alone
                r"Projection B2A .*: output model MgBlock \(bp\.dyn\.MgBlock\) is not one the "
                r"chips run.*; the same holds for B2I$",
                r"Neuron groups A \(LifRef\d+, a LifRef\) and I \(LifRef\d+, a LifRef\) disagree "
                r"on constant tau: 20.0 and 10.0"]
    assert len(lines) == 1 + len(expected)
    for k, (line, pattern) in enumerate(zip(lines[1:], expected), 1):
        assert re.match(rf"{k}\. {pattern}", line), line
    assert [type(e).__name__ for e in refused.value.refusals] == [
        "ValueError", "TypeError", "UnsupportedModelError", "NotImplementedError",
        "UnsupportedModelError", "ValueError"]
