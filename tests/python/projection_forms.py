"""BrainPy's projection forms as a user writes them, for the tests' networks.

`project(form, pre, post, conn, weight, tau, out)` builds one projection of the BrainPy form
`form` with an Expon synapse (time constant `tau`) and the output described by `out` (a
description such as `bp.dyn.COBA.desc(E=0.0)`): the merging forms (...Mg) take their
synapse as a description, the others as an object, and only FullProjAlignPostMg takes its
output as a description; the pre-aligned forms keep the synapse per presynaptic neuron and
pass it through a linear layer (CSRLinear), the post-aligned ones take the spikes through
EventCSRLinear (or the layer `comm` given). BrainPy runs every form but FullProjAlignPostMg only with the projections
updated before the neurons.

`Net` is a network that seeds BrainPy's generator as the scan does, and `LIF` the LifRef
constants of the tests' E/I networks.
"""

from __future__ import annotations

import brainpy as bp
import brainpy.math as bm

FORMS = ("FullProjAlignPostMg", "FullProjAlignPost", "FullProjAlignPreSDMg",
         "FullProjAlignPreDSMg", "FullProjAlignPreSD", "FullProjAlignPreDS")
# The (output, form) networks the zk2 runs of the forms step beside the E/I networks,
# written in FullProjAlignPostMg: every other form with a CUBA output, and two with COBA
# (which reads the same conductance as CUBA) to show the other order.
ZK2_FORM_CASES = [("CUBA", form) for form in FORMS[1:]]
ZK2_FORM_CASES += [("COBA", "FullProjAlignPost"), ("COBA", "FullProjAlignPreDSMg")]


# The LIF neurons of the tests' E/I networks.
LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
           V_initializer=bp.init.Normal(-55.0, 2.0))


class Net(bp.DynSysGroup):
    """A network whose populations draw their initial states as the scan does."""

    def __init__(self, seed=3):
        super().__init__()
        self.initState = (0, seed)
        bm.random.seed(seed)


def project(form: str, pre, post, conn, weight, tau: float, out, method: str = "exp_auto",
            delay=None, comm=None):
    pre_aligned = form.startswith("FullProjAlignPre")
    layer = comm if comm is not None else \
        (bp.dnn.CSRLinear if pre_aligned else bp.dnn.EventCSRLinear)(conn, weight)
    syn = bp.dyn.Expon.desc(size=pre.num if pre_aligned else post.num, tau=tau, method=method)
    return getattr(bp.dyn, form)(
        pre=pre, delay=delay, comm=layer, syn=syn if form.endswith("Mg") else syn(),
        out=out if form == "FullProjAlignPostMg" else out(), post=post)
