"""Constants, weights and initial states that are not finite numbers (NaN, infinities) are
refused by name on every road to a chip: a BrainPy network through netscan, and the
hand-made connection mappings, holders, constants records and initial states the stores,
the update functions and the builds take; a refused build leaves the earlier one whole."""

from pathlib import Path

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

from vexakit.BrainpyLib import eqbank
from vexakit.BrainpyLib.connection_matrix import (ZK1_WEIGHTS, ZK2_WEIGHTS, ConnectionMatrix,
                                                  read_connections)
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.Mapping.synfold import Transform_Weight_Index
from vexakit.Mapping.zk1_synstore import zk1_synstore
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0

NAN, INF = float("nan"), float("inf")
LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)


class Net(bp.DynSysGroup):
    """Two LifRef populations, E projecting onto I; `lif` overrides their constants."""

    def __init__(self, weight=0.5, tau=5.0, E=0.0, layer=None, V=-55.0, **lif):
        super().__init__()
        self.initState = (0, 1)
        params = dict(LIF, **lif)
        self.E = bp.dyn.LifRef(8, V_initializer=bp.init.Constant(V), **params)
        self.I = bp.dyn.LifRef(4, **params)
        conn = bp.conn.FixedProb(0.5, pre=8, post=4, seed=1)
        self.P = bp.dyn.FullProjAlignPostMg(
            pre=self.E, delay=None,
            comm=bp.dnn.EventCSRLinear(conn, weight) if layer is None else layer,
            syn=bp.dyn.Expon.desc(4, tau=tau), out=bp.dyn.COBA.desc(E=E), post=self.I)


def scan(inpI=0.0, **options):
    bm.clear_name_cache()
    return netscan(Net(**options), inpI)


def constant(key, value):
    return rf"^model constant {key} must be a finite number, got {value}: a chip program " \
           rf"computes with finite constants; give the model a finite {key}$"


def weight(source, destination, value):
    return rf"^synapse {source} -> {destination}: weight {value} is not a finite number$"


def initial(name, neuron, value):
    return rf"^initial {name} of neuron {neuron} must be a finite number, got {value}: give " \
           rf"every neuron a finite initial {name}$"


def record(**over):
    """A hand-made constants record of a LifRef network with one synapse group."""
    cv = dict(LIF, R=1.0, dt=0.1, I_input=0.0, tau1=5.0, E1=0.0, syn_name="Expon",
              out_name="COBA", neuron_name="LifRef", method="euler", syn_method1="euler")
    cv.update(over)
    return cv


def hw2(**over):
    hw = zk2_config(dict(over)).hw_config
    hw.update(nTile=1, nRow=1, nCol=1)
    return hw


def hw1(dtype="fp32"):
    hw = zk1_config({"Dtype": dtype}).hw_config
    hw.update(nTile=1, nRow=1, nCol=1)
    return hw


def holder(value_bits):
    return ConnectionMatrix(4, np.array([0, 1, 1, 1, 1], np.uint32), np.array([3], np.uint32),
                            np.array([value_bits], np.uint32), np.zeros(0, np.uint8), 0,
                            np.array([0], np.uint32))


def bits(value):
    return int(np.float32(value).view(np.uint32))


ROADS = {
    # A BrainPy network through netscan: the scan refuses it.
    "netscan V_th": (lambda: scan(V_th=NAN), constant("V_th", "nan")),
    "netscan V_reset": (lambda: scan(V_reset=-INF), constant("V_reset", "-inf")),
    "netscan tau_ref": (lambda: scan(tau_ref=INF), constant("tau_ref", "inf")),
    "netscan inpI": (lambda: scan(inpI=NAN),
                     r"^model constant I_input, netscan's inpI, must be a finite number, got "
                     r"nan: it is the constant input current every neuron receives in every "
                     r"step$"),
    "netscan synapse tau": (lambda: scan(tau=NAN), constant("tau1", "nan")),
    "netscan output E": (lambda: scan(E=INF), constant("E1", "inf")),
    "netscan weight nan": (lambda: scan(weight=NAN), weight(0, 9, "nan")),
    "netscan weight -inf": (lambda: scan(weight=-INF), weight(0, 9, "-inf")),
    "netscan weights per synapse": (
        lambda: scan(weight=np.where(np.arange(16) == 3, INF, 0.5)), weight(1, 8, "inf")),
    "netscan jit weight": (
        lambda: scan(layer=bp.dnn.EventJitFPHomoLinear(8, 4, prob=0.5, weight=NAN, seed=3)),
        r"^synapse \d+ -> \d+: weight nan is not a finite number$"),
    "netscan initial V": (lambda: scan(V=NAN), initial("V", 0, "nan")),
    # Hand-made connection mappings and holders, as the stores and the builds take them.
    "mapping zk2": (lambda: read_connections({0: {3: 0.5}, 2: {1: NAN}}, ZK2_WEIGHTS),
                    weight(2, 1, "nan")),
    "mapping zk1": (lambda: read_connections({5: {3: np.float32(-INF)}}, ZK1_WEIGHTS),
                    weight(5, 3, "-inf")),
    "holder": (lambda: holder(bits(NAN)), weight(0, 3, "nan")),
    "holder from writes": (
        lambda: ConnectionMatrix.from_writes(4, np.array([1], np.uint32), np.array([2], np.uint32),
                                             np.array([bits(INF)], np.uint32),
                                             np.zeros(0, np.uint8), 0),
        weight(1, 2, "inf")),
    "zk2 store": (lambda: zk2_synstore_mode0({0: {1: INF}}, 8, [6, 2], {},
                                             hw2()).checked_images(True), weight(0, 1, "inf")),
    "synapse transform": (lambda: Transform_Weight_Index(6, 2, hw2())({0: {1: NAN}}),
                          weight(0, 1, "nan")),
    "zk1 store": (lambda: zk1_synstore({0: {1: NAN}}, 8, [8], {"V": np.zeros(8)},
                                       hw1()).dst_weight(), weight(0, 1, "nan")),
    # Hand-made constants records, read by the update functions.
    "record V_th": (lambda: eqbank.v("LifRef", record(V_th=NAN)), constant("V_th", "nan")),
    "record dt": (lambda: eqbank.v("LifRef", record(dt=np.array([INF]))), constant("dt", "inf")),
    "record E1": (lambda: eqbank.i("COBA", record(E1=INF)), constant("E1", "inf")),
    "record tau1": (lambda: eqbank.g("Expon", record(tau1=NAN)), constant("tau1", "nan")),
    # Hand-made initial states, read by the stores.
    "zk2 store initial": (
        lambda: zk2_synstore_mode0({}, 8, [6, 2], {"V": [0.0, 1.0, NAN]}, hw2(Dtype="int8")),
        initial("V", 2, "nan")),
    "zk1 store initial": (
        lambda: zk1_synstore({0: {1: 0.5}}, 8, [8], {"V": np.zeros(8), "u": np.full(8, -INF)},
                             hw1()), initial("u", 0, "-inf")),
}


@pytest.mark.parametrize("road", ROADS)
def test_values_that_are_not_finite_are_refused_by_name(road):
    make, message = ROADS[road]
    with pytest.raises(ValueError, match=message):
        make()


def tree(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


@pytest.mark.parametrize("target", ["zk2", "zk1", "FPGA"])
def test_a_build_refused_for_a_weight_keeps_the_earlier_build(tmp_path, target):
    good = scan()
    sizes = [end - start for start, end in good.index_map.values()]

    def build(matrix):
        if target == "zk2":
            zk2_spiking(sizes, good.parameterInit, matrix, good.neuron_name,
                        good.compiler_input, zk2_config({}).hw_config).gen_bin_data(tmp_path / "b")
            return
        hw = zk1_config({}).hw_config
        hw["IsAsic"] = target == "zk1"
        zk1_spiking(sizes, good.parameterInit, matrix, good.neuron_name, good.compiler_input,
                    hw).gen_bin_data(tmp_path / "b")

    build(good.connection_matrix)
    before = tree(tmp_path / "b")
    assert "config.json" in before
    bad = {source: dict(row) for source, row in good.connection_matrix.items()}
    source = next(iter(bad))
    bad[source][next(iter(bad[source]))] = NAN
    with pytest.raises(ValueError, match=r"^synapse \d+ -> \d+: weight nan is not a finite"):
        build(bad)
    assert tree(tmp_path / "b") == before
