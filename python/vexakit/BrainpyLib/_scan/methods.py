"""The integration methods of a network: the one the chip computes for its populations,
the one for each synapse group, and the warnings naming every model the chip integrates
otherwise than the network does."""

from __future__ import annotations

from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib._scan.models import integration_method, same_method
from vexakit.BrainpyLib._scan.parts import full_label, getAttribute, short_label


def neuron_method(scan) -> None:
    """cv["method"]: the method BrainPy integrates the populations with; the chip
    computes one for the whole network."""
    network = scan.context.network
    scan.cv["method"] = same_method(
        [(full_label(network, group, NeuDyn), integration_method(group))
         for group in scan.context.read_groups],
        lambda a, b, ma, mb: f"Neuron groups {a} and {b} disagree on the integration "
                             f"method: {ma!r} and {mb!r}; the chip computes one method "
                             f"for all populations: create them with one method (such "
                             f"as method='euler' for every one)")


def synapse_method(scan, n: int, pre, projs) -> None:
    """cv["syn_method" + n]: the method of the synapse model of presynaptic group n."""
    network, user_name = scan.context.network, scan.context.user_name
    scan.cv[f"syn_method{n}"] = same_method(
        [(short_label(network, proj), integration_method(getAttribute(proj, "syn")))
         for proj in projs],
        lambda a, b, ma, mb: f"Projections {a} and {b} from {user_name(pre.name)} "
                             f"disagree on the integration method of their synapse "
                             f"model: {ma!r} and {mb!r}; "
                             f"the projections from one population share one synapse "
                             f"state on the chip: describe their synapse models with one "
                             f"method (such as method='euler' for every one)")


def warn_methods(scan) -> None:
    """Warns, in the log and the kit's logger, of every model the chip integrates
    otherwise than the network does."""
    user_name = scan.context.user_name
    presynaptic = {n: user_name(name) for n, name in scan.presynaptic.items()}
    for text in _eqbank.method_warnings(scan.cv, [user_name(n) for n in scan.index_map],
                                        presynaptic):
        scan.context.warn(text)
