"""The FPGA road as a user takes it (zk1_config, hw_config["IsAsic"] set false, zk1_spiking):
the built uop_32bit words, property list and weight files, run over an E/I network of 80 +
20 neurons by the kit's interpreter of the FPGA target (vexakit.interp.fpga), against BrainPy's DSRunner run of the same network
updating its neurons before its projections; and the models the FPGA cannot run, refused
before anything is written."""

import logging

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
from projection_forms import project
from table_networks import chip_models, model_network

from vexakit.BrainpyLib import eqbank, models
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.interp import fpga
from vexakit.tooling import mark_directory

NE, NI, STEPS, SEED, CURRENT = 80, 20, 300, 42, 12.0
LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0)
# The models the FPGA target runs (the table's), and how its refusals name them.
FPGA_MODELS = models.running_on("fpga")
FPGA_RUNS = "the FPGA target runs " + ", ".join(FPGA_MODELS[:-1]) + " and " + FPGA_MODELS[-1]


class NeuronsFirst(bp.DynSysGroup):
    """E/I network whose step updates the neurons, then the projections; with projections
    of another `form` than FullProjAlignPostMg (for which both orders give one run),
    the projections first, as BrainPy runs those forms only that way."""

    def __init__(self, model=bp.dyn.Lif, out="COBA", syn=bp.dyn.Expon, ne=NE, ni=NI,
                 form="FullProjAlignPostMg", current=CURRENT, weights=None, constants=LIF,
                 **params):
        super().__init__()
        self.form = form
        self.current = current
        self.initState = (0, SEED)
        params = dict(constants, V_initializer=bp.init.Uniform(-60.0, -50.0)) | params
        if model.__name__ not in FPGA_MODELS:
            params = {}
        self.E, self.I = model(ne, **params), model(ni, **params)
        we, wi = weights or ((0.1, 0.8) if out == "COBA" else (1.0, -4.0))
        for k, (pre, post, w, tau, E) in enumerate((
                (self.E, self.E, we, 5.0, 0.0), (self.E, self.I, we, 5.0, 0.0),
                (self.I, self.E, wi, 10.0, -80.0), (self.I, self.I, wi, 10.0, -80.0))):
            conn = bp.conn.FixedProb(0.1, pre=pre.num, post=post.num, seed=k + 1)
            if syn is bp.dyn.NMDA:
                # NMDA's pre-aligned form passes its per-neuron state through a linear layer.
                proj = bp.dyn.FullProjAlignPreDSMg(
                    pre=pre, delay=None, syn=bp.dyn.NMDA.desc(pre.num),
                    comm=bp.dnn.CSRLinear(conn, w), out=bp.dyn.COBA(E=E), post=post)
            else:
                output = bp.dyn.COBA.desc(E=E) if out == "COBA" else bp.dyn.CUBA.desc()
                proj = project(form, pre, post, conn, w, tau, output)
            setattr(self, f"P{k}", proj)

    def update(self):
        projections = [getattr(self, f"P{k}") for k in range(4)]
        if self.form != "FullProjAlignPostMg":
            for proj in projections:
                proj()
        self.E(self.current)
        self.I(self.current)
        if self.form == "FullProjAlignPostMg":
            for proj in projections:
                proj()


def fresh(**kw):
    bm.clear_name_cache()
    bm.random.seed(SEED)
    return NeuronsFirst(**kw)


def fpga_build(scan, directory):
    hw = zk1_config({}).hw_config
    hw["IsAsic"] = False  # zk1_config always makes it true
    sizes = [end - start for start, end in scan.index_map.values()]
    zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, hw).gen_bin_data(directory)
    return sizes


def tree(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


class Run:
    def __init__(self, tmp, **kw):
        scan = netscan(fresh(**kw), kw.get("current", CURRENT))
        self.images = tmp / "images"
        fpga_build(scan, self.images)
        self.property = fpga.read_words(self.images / "property" / "property_0.bin",
                                        fpga.PROPERTY_WORDS)
        chip = fpga.FpgaChip(self.images)
        self.chip_spikes, self.chip_V = map(np.array, zip(*[chip.step() for _ in range(STEPS)]))
        net = fresh(**kw)
        runner = bp.DSRunner(net, monitors={"E.spike": net.E.spike, "I.spike": net.I.spike,
                                            "E.V": net.E.V, "I.V": net.I.V}, progress_bar=False)
        runner.run(STEPS * bm.get_dt())
        mon = runner.mon
        self.bp_spikes = np.concatenate([mon["E.spike"], mon["I.spike"]], axis=1)
        self.bp_V = np.concatenate([mon["E.V"], mon["I.V"]], axis=1)


NETWORKS = {
    "Lif CUBA": dict(model=bp.dyn.Lif, out="CUBA"),
    "Lif COBA": dict(model=bp.dyn.Lif, out="COBA"),
    # 5.05 ms: 50 steps of 0.1 ms, clear of BrainPy's float32 clock at 50 x 0.1 = 5.0.
    "LifRef COBA": dict(model=bp.dyn.LifRef, out="COBA", tau_ref=5.05),
    # The LTC form with COBA, integrated by BrainPy with Euler as the chip computes it.
    "LifRefLTC COBA": dict(model=bp.dyn.LifRefLTC, out="COBA", tau_ref=5.05, method="euler"),
    # The forms whose synapse decays before the weights join: the membrane reads g.
    "Lif CUBA FullProjAlignPost": dict(model=bp.dyn.Lif, out="CUBA", form="FullProjAlignPost"),
    "Lif COBA FullProjAlignPreDSMg": dict(model=bp.dyn.Lif, out="COBA",
                                          form="FullProjAlignPreDSMg"),
}




def table_network(name: str) -> dict:
    """The whole-network run of the table's model `name` on the FPGA target
    (`table_networks`): BrainPy's constants, CUBA, a refractory model held 5.05 ms (50
    steps of 0.1 ms, clear of BrainPy's float32 clock at 5.0)."""
    n = model_network(name, dt=bm.get_dt(), steps=STEPS, tau_ref=5.05)
    return dict(model=n.model, out="CUBA", current=n.current,
                weights=(n.weights[0], -n.weights[1]), constants={},
                V_initializer=bp.init.Normal(*n.V_init), **n.params)


# Every model the FPGA target computes, each run whole from the table.
NETWORKS |= {f"{name}, from the table": table_network(name) for name in chip_models("fpga")}


def holds(spikes: np.ndarray, V: np.ndarray, V_reset: float) -> list[int]:
    """Refractory holds: for every spike followed by a later spike of the same neuron or
    the run's end, the steps right after it in which V stayed V_reset."""
    out = []
    for j in range(spikes.shape[1]):
        for t in np.flatnonzero(spikes[:, j]):
            k = 0
            while t + k + 1 < len(V) and V[t + k + 1, j] == np.float32(V_reset) \
                    and not spikes[t + k + 1, j]:
                k += 1
            if t + k + 1 < len(V):  # the hold ended inside the run
                out.append(k)
    return out


def _reset_and_hold(kw) -> tuple[float, int]:
    """V after a spike, and the steps a spike holds it there."""
    model = models.NEURONS[kw["model"].__name__]
    V_reset = kw.get("V_reset", kw.get("constants", LIF).get(model.reset.potential))
    if V_reset is None:
        V_reset = float(np.asarray(getattr(kw["model"](1), model.reset.potential)).ravel()[0])
    return V_reset, eqbank.refractory_steps(kw.get("tau_ref", 0.0), bm.get_dt())


@pytest.fixture(scope="module", params=list(NETWORKS))
def run(request, tmp_path_factory):
    return request.param, Run(tmp_path_factory.mktemp("fpga"), **NETWORKS[request.param])


def test_chip_words_follow_brainpy_step_after_step(run):
    name, r = run
    same = np.all(r.chip_spikes == r.bp_spikes, axis=1)
    assert same.all(), f"{name}: rasters part at step {np.argmin(same)}"
    assert r.bp_spikes.sum() > 50, name  # the network is active
    np.testing.assert_allclose(r.chip_V, r.bp_V, atol=1e-4, rtol=0, err_msg=name)
    V_reset, hold = _reset_and_hold(NETWORKS[name])
    assert r.property[3 + 2] == hold + 1  # SR1, the refractory count
    assert set(holds(r.chip_spikes, r.chip_V, V_reset)) == \
        set(holds(r.bp_spikes, r.bp_V, V_reset)) == {hold}


# The road's own refusal (a register failure: the compiler's text first, as it gives it),
# then why, then which chip runs the model.
REFUSALS = [
    (dict(model=bp.dyn.Izhikevich, ne=8, ni=2), NotImplementedError,
     "populations E and I (Izhikevich): the FPGA target cannot run "
     "Izhikevich: its program keeps V alone and resets only V after a spike, while Izhikevich "
     "also keeps u, which a spike raises by d; and its update reads V, u, I, g1, w1, g2 and "
     "w2, more than the FPGA's registers hold (V in R6 and 5 more in R2, R3, R4, R8 and R9). "
     "zk1 (fp32: vexakit.BrainpyLib.zk1_spiking with hw_config['IsAsic'] left true) and zk2 "
     "(vexakit.BrainpyLib.zk2_spiking) run Izhikevich; " + FPGA_RUNS),
    (dict(model=bp.dyn.ExpIF, ne=8, ni=2), NotImplementedError,
     "populations E and I (ExpIF): the FPGA target cannot run ExpIF: ExpIF needs "
     "exp, and the FPGA unit only adds and multiplies. zk2 (vexakit.BrainpyLib.zk2_spiking) "
     "runs ExpIF; " + FPGA_RUNS),
    # Its projections stepped first, as BrainPy steps NMDA's form (its output bound).
    (dict(syn=bp.dyn.NMDA, ne=8, ni=2, form="FullProjAlignPreDSMg"), RuntimeError,
     "找不到未被占用的可作为结果寄存器的函数参数寄存器: the FPGA target cannot run Lif with NMDA "
     "synapses: its update keeps V, g1, g2, I, x1, w1, x2 and w2 live, more than the FPGA's "
     "registers hold "
     "(V in R6, g1 and g2 in R2 and R3, w1 and w2 in R9 and R8, the input current in R4, and "
     "R0 and R1 for intermediate results). zk2 (vexakit.BrainpyLib.zk2_spiking) runs it"),
]


@pytest.mark.parametrize("kw, error, message", REFUSALS)
def test_models_the_fpga_cannot_run_are_refused_before_anything_is_written(kw, error, message,
                                                                           tmp_path):
    mark_directory(tmp_path / "images")  # an earlier build of the kit
    (tmp_path / "images" / "log.txt").write_text("earlier")
    before = tree(tmp_path)
    logging.disable(logging.WARNING)  # the methods BrainPy integrates with are not the point
    try:
        scan = netscan(fresh(**kw), CURRENT)
    finally:
        logging.disable(logging.NOTSET)
    with pytest.raises(error) as e:
        fpga_build(scan, tmp_path / "images")
    assert str(e.value) == message
    assert tree(tmp_path) == before
