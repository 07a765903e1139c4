"""The projection forms netscan reads, each run on the zk2 program (and zk1's) in the order
BrainPy runs it, against BrainPy's run of the same network; the forms no chip computes
refused by their texts. The FPGA target's runs of the forms are with its other networks."""

from dataclasses import replace

import re

import brainpy as bp
import brainpy.math as bm
import pytest
from projection_forms import FORMS, project
from projection_forms import ZK2_FORM_CASES as CASES
from zk1_network_run import CASES as ZK1_CASES
from zk1_network_run import compare as zk1_compare
from zk2_image_run import compare_images as compare
from zk2_network_run import NETWORKS

from vexakit.BrainpyLib.netscan import ProjectionFormError, netscan

# FullProjAlignPostMg, the form every other network test is written in, is stepped there.


@pytest.fixture(scope="module", params=CASES, ids=[f"{o} {f}" for o, f in CASES])
def form_run(request):
    output, form = request.param
    return compare(replace(NETWORKS[f"Lif {output}"], form=form, name=f"Lif {output} {form}"))


def test_zk2_runs_each_form_as_brainpy(form_run):
    assert form_run.spike_counts[1] > 0, "the network never spikes: nothing is compared"
    assert form_run.first_difference is None, form_run.row()
    assert form_run.max_dV_before < 0.1


# zk1 keeps g * keep of the g its weight phase made, and its membrane reads that g for the
# forms that decay first; FullProjAlignPostMg is stepped with the other zk1 networks.
@pytest.mark.parametrize("output, form", [("CUBA", "FullProjAlignPost"),
                                          ("COBA", "FullProjAlignPreDSMg")])
def test_zk1_runs_forms_that_decay_first_as_brainpy(output, form):
    m = zk1_compare(ZK1_CASES[f"Lif {output}"]._replace(form=form))
    assert m.brainpy_spikes > 0, "the network never spikes: nothing is compared"
    assert (m.same_steps, m.first_difference) == (m.steps, None), m
    assert m.max_dV < 0.02, m


class Net(bp.DynSysGroup):
    def __init__(self):
        super().__init__()
        self.initState = (0, 1)
        self.A = bp.dyn.Lif(4)
        self.B = bp.dyn.Lif(3)


def _conn(pre, post):
    return bp.conn.FixedProb(0.5, pre=pre.num, post=post.num, seed=3)


def _post(pre, post, layer=bp.dnn.EventCSRLinear, form=bp.dyn.FullProjAlignPostMg):
    syn = bp.dyn.Expon.desc(size=post.num, tau=5.0)
    mg = form is bp.dyn.FullProjAlignPostMg
    return form(pre=pre, delay=None, comm=layer(_conn(pre, post), 0.5),
                syn=syn if mg else syn(), out=bp.dyn.CUBA.desc() if mg else bp.dyn.CUBA(),
                post=post)


def _pre_aligned(pre, post, layer):
    return bp.dyn.FullProjAlignPreDSMg(
        pre=pre, delay=None, syn=bp.dyn.Expon.desc(size=pre.num, tau=5.0),
        comm=layer(_conn(pre, post), 0.5), out=bp.dyn.CUBA(), post=post)


def _jit_pre_aligned(pre, post):
    return bp.dyn.FullProjAlignPreSD(
        pre=pre, syn=bp.dyn.Expon(size=pre.num, tau=5.0), delay=None,
        comm=bp.dnn.EventJitFPHomoLinear(pre.num, post.num, prob=0.5, weight=0.5, seed=3),
        out=bp.dyn.CUBA(), post=post)


def _stdp(pre, post):
    return bp.dyn.STDP_Song2000(
        pre=pre, delay=None, syn=bp.dyn.Expon.desc(size=post.num, tau=5.0),
        comm=bp.dnn.EventCSRLinear(_conn(pre, post), bp.init.Uniform(0.1, 0.5)),
        out=bp.dyn.CUBA.desc(), post=post)


class OwnProjection(bp.Projection):
    """A user's class that holds every part but runs its own update."""

    def __init__(self, pre, post):
        super().__init__()
        inner = _post(pre, post)
        self.pre, self.post, self.comm = pre, post, inner.comm
        self.syn, self.output = inner.syn, inner.out

    def update(self):
        self.syn.add_current(self.comm(self.pre.spike.value) * 2.0)


class MyProj(bp.Projection):
    """A user's class that keeps its parts under names of its own choosing (out, not the
    output a projection form keeps) and runs its own update."""

    def __init__(self, pre, post):
        super().__init__()
        self.pre, self.post, self.comm = pre, post, bp.dnn.EventCSRLinear(_conn(pre, post), 0.5)
        self.syn, self.out = bp.dyn.Expon(post.num, tau=5.0), bp.dyn.CUBA()

    def update(self):
        self.post.V.value += self.out(self.syn(self.comm(self.pre.spike.value)))


class PostSubclass(bp.dyn.FullProjAlignPreSD):
    pass


def _subclass(pre, post):
    return PostSubclass(pre=pre, syn=bp.dyn.Expon(size=pre.num, tau=5.0), delay=None,
                        comm=bp.dnn.EventCSRLinear(_conn(pre, post), 0.5),
                        out=bp.dyn.CUBA(), post=post)


def _network(*projections):
    bm.clear_name_cache()
    net = Net()
    for k, make in enumerate(projections):
        setattr(net, f"P{k}", make(net.A, net.B))
    return net


@pytest.mark.parametrize("projections, message", [
    ((lambda a, b: _pre_aligned(a, b, bp.dnn.EventCSRLinear),),
     r"^Projection P0 \(FullProjAlignPreDSMg\d+, a FullProjAlignPreDSMg\) keeps its synapse "
     r"state per presynaptic neuron, a real number, and passes it through "
     r"bp\.dnn\.EventCSRLinear, which counts every nonzero value as one spike of full weight: "
     r"its current then follows no synapse, and no chip computes it\. Use a linear layer with "
     r"the same connection and weights, bp\.dnn\.CSRLinear, or the form "
     r"bp\.dyn\.FullProjAlignPostMg with this layer$"),
    ((_jit_pre_aligned,), r"^Projection P0 \(FullProjAlignPreSD\d+, a FullProjAlignPreSD\) "
                          r"keeps .* through bp\.dnn\.EventJitFPHomoLinear, .* weights, "
                          r"bp\.dnn\.JitFPHomoLinear, or"),
    ((_subclass,), r"^Projection P0 \(PostSubclass\d+, a PostSubclass\), of the form "
                   r"FullProjAlignPreSD, keeps its synapse state"),
    ((_stdp,), r"^Projection P0 \(STDP_Song2000\d+, a STDP_Song2000\) changes its weights as "
               r"the network runs \(spike-timing-dependent plasticity\), and a chip's weights "
               r"are fixed when it is built: use bp\.dyn\.FullProjAlignPostMg"),
    ((OwnProjection,), r"^Projection P0 \(OwnProjection\d+, an OwnProjection\) is not of a "
                       r"projection form the kit knows the order of within a step, so what "
                       r"the chip would compute of it is unknown: the kit reads projections"),
    ((MyProj,), r"^Projection P0 \(MyProj\d+, a MyProj\) is not of a projection form .*; "
                r"build it from one of these forms \(a class derived from one is read as "
                r"that form\), or let the class build one as an attribute and call it in "
                r"its update, as BrainPy's documentation writes projections \(the one "
                r"inside is then read\)$"),
    ((_post, lambda a, b: _post(a, a, form=bp.dyn.FullProjAlignPost)),
     r"^Projections P0 \(FullProjAlignPostMg\d+, a FullProjAlignPostMg\) and P1 "
     r"\(FullProjAlignPost\d+, a FullProjAlignPost\) from A run their synapses in "
     r"different orders within a step \(FullProjAlignPostMg: the weights join g, then g "
     r"decays; FullProjAlignPost: g decays, then the weights join\), and the chip computes "
     r"one order for the synapses of a presynaptic population: write them in one form, such "
     r"as FullProjAlignPostMg for both$"),
], ids=["event layer", "jit event layer", "derived class", "plastic", "own class",
        "own part names", "mixed orders"])
def test_forms_no_chip_computes_are_refused_at_the_scan(projections, message):
    with pytest.raises(ProjectionFormError, match=message):
        netscan(_network(*projections), 0.0)


@pytest.mark.parametrize("form", FORMS)
def test_a_layer_the_kit_does_not_read_is_refused_advising_one_its_form_takes(form):
    def built(comm):
        net = _network()
        net.P0 = project(form, net.A, net.B, _conn(net.A, net.B), 0.5, 5.0,
                         bp.dyn.CUBA.desc(), comm=comm(net.A, net.B))
        return net

    with pytest.raises(NotImplementedError, match=r"communication layer Dense .* is not "
                                                  r"supported; ") as refused:
        netscan(built(lambda a, b: bp.dnn.Linear(a.num, b.num)), 0.0)
    advised = re.search(r"reads (?:the linear layers )?bp\.dnn\.(\w+)", str(refused.value))[1]
    assert netscan(built(lambda a, b: getattr(bp.dnn, advised)(_conn(a, b), 0.5)), 0.0)


def test_forms_of_one_order_share_a_synapse_group_and_are_recorded_per_group():
    net = _network(lambda a, b: _post(a, b, form=bp.dyn.FullProjAlignPost),
                   lambda a, b: _pre_aligned(a, a, bp.dnn.CSRLinear), lambda a, b: _post(b, a))
    cv = netscan(net, 0.0).cv
    assert list(cv)[-4:] == ["syn_method1", "syn_form1", "syn_method2", "syn_form2"]
    assert (cv.syn_form1, cv.syn_form2) == ("FullProjAlignPost", "FullProjAlignPostMg")
