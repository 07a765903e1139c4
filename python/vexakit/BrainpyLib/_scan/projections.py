"""The projections of a network the scan reads: which hold synapses it can read (and the
refusal of those it cannot), the projection form whose order within a step the chips
follow, the synapse group each presynaptic population feeds, and the synaptic delays."""

from __future__ import annotations

from typing import Callable

import brainpy as bp
from brainpy.delay import delay_identifier
from brainpy.dyn.base import NeuDyn

from vexakit import _core
from vexakit.BrainpyLib._scan.parts import (INPUT_ROAD, PRE_ALIGNED, checkAttr, full_label,
                                            getAttribute, holds_part, projection_form,
                                            short_label)
from vexakit.BrainpyLib._scan.synapses import (EVENT_LAYERS, LINEAR_LAYER_NAMES,
                                               check_readable_layer)
from vexakit.BrainpyLib.equations import FORM_ORDERS


class UnreadableProjectionError(NotImplementedError):
    """A projection that carries synapses in a form the extraction cannot read."""


class ProjectionFormError(NotImplementedError):
    """A projection whose form runs its synapses in a way no chip computes."""


# What a user is told about the projections whose synapses the extraction reads.
READ_PROJECTIONS = (
    "the kit reads projections that hold their presynaptic and postsynaptic populations, "
    "synapse, output and communication layer (pre, post, syn, out and comm), such as "
    "bp.dyn.FullProjAlignPostMg (ProjAlignPostMg2) or bp.dyn.FullProjAlignPost, with a "
    "bp.dnn.EventCSRLinear, bp.dnn.EventJitFPHomoLinear, bp.dnn.EventJitFPNormalLinear or "
    "bp.dnn.EventJitFPUniformLinear communication layer (or their twins "
    f"{LINEAR_LAYER_NAMES.replace(' or ', ' and ')}), and the pre-aligned forms "
    "bp.dyn.FullProjAlignPreSDMg (ProjAlignPreMg2), bp.dyn.FullProjAlignPreDSMg "
    "(ProjAlignPreMg1), bp.dyn.FullProjAlignPreSD and bp.dyn.FullProjAlignPreDS with a "
    f"{LINEAR_LAYER_NAMES} layer")

_PART_MEANING = {"pre": "presynaptic population", "post": "postsynaptic population",
                 "syn": "synapse model", "comm": "communication layer"}

# Presynaptic populations a chip program takes a weight sum from, by chip: a network is
# refused at the scan when it has more than the smallest of these.
PRESYNAPTIC_WEIGHT_SUMS = {"zk2": _core.zk2_neuron_gen.PRESYNAPTIC_WEIGHT_SUMS,
                           "zk1": _core.zk1_progs.PRESYNAPTIC_WEIGHT_SUMS}


def _older_synapse_way(proj) -> str:
    """For a projection of BrainPy's older synapse classes (bp.synapses), what it is and
    the bp.dyn form to build it with, for its refusal; "" for any other."""
    older = next((cls for cls in type(proj).__mro__
                  if getattr(bp.synapses, cls.__name__, None) is cls), None)
    if older is None:
        return ""
    name = f"bp.synapses.{older.__name__}"
    if older.__name__ in ("Exponential", "ExpCOBA", "ExpCUBA"):
        return (f"{name} is BrainPy's older class of an Expon synapse: build it as "
                f"bp.dyn.FullProjAlignPostMg(pre=pre, delay=None, "
                f"comm=bp.dnn.EventCSRLinear(conn, g_max), syn=bp.dyn.Expon.desc(post.num, "
                f"tau=tau), out=bp.dyn.COBA.desc(E=E) (or bp.dyn.CUBA.desc()), post=post)")
    if older.__name__ == "NMDA":
        return (f"{name} is BrainPy's older class of an NMDA synapse: build it as "
                f"bp.dyn.FullProjAlignPreDSMg(pre=pre, delay=None, "
                f"syn=bp.dyn.NMDA.desc(pre.num, tau_decay=..., tau_rise=..., a=...), "
                f"comm=bp.dnn.CSRLinear(conn, g_max), out=bp.dyn.COBA(E=E) (or "
                f"bp.dyn.CUBA()), post=post); the kit reads the outputs COBA and CUBA, not "
                f"MgBlock")
    return (f"{name} is BrainPy's older class of a synapse model the kit does not read: "
            f"it reads the synapse models Expon (bp.dyn.Expon, in bp.dyn.FullProjAlignPostMg) "
            f"and NMDA (bp.dyn.NMDA, in bp.dyn.FullProjAlignPreDSMg)")


def synapse_group(position: int) -> int:
    """The synapse group (1 or 2) that the synapses of a presynaptic population feed on the
    chip, from the population's position in network order (0 for the first).

    The number is that of the weight sum and synaptic state the compiled programs give
    it (w1 and g1, or w2 and g2) and of the constants `cv` holds for them (tau1, E1, ...).
    Both chips decide by the source neuron's absolute index, against the first of the
    population sizes the build drivers get, which are the populations in network order
    (`index_map`): a synapse whose source lies in the first population goes to the weight
    word the program adds into w1 (zk2: row element 2 of the index transform, the
    excitatory word the synapse block loads into R15; zk1 fp32: entry word 1, which the
    weight phase moves from R_8 into R_w1), the synapse of every later source to the word
    added into w2. So the first population feeds group 1 and every later one group 2,
    whatever the order in which the projections are declared.
    """
    return 1 if position == 0 else 2


def _carries_synapses(proj) -> bool:
    """Whether a projection connects populations: it holds a communication layer, a
    connection, or both its populations (an input such as PoissonInput holds none)."""
    return (holds_part(proj, "comm") or holds_part(proj, "conn")
            or (holds_part(proj, "pre") and holds_part(proj, "post")))


def _unreadable(network, proj) -> UnreadableProjectionError:
    """The refusal of a projection that carries synapses the extraction cannot read."""
    missing = [p for p in ("pre", "post", "syn", "comm") if not holds_part(proj, p)]
    what = " and ".join(f"no {_PART_MEANING[p]} ('{p}')" for p in missing)
    message = (f"Projection {full_label(network, proj)} carries synapses but has {what}, so its "
               f"synapses cannot be read")
    if "pre" in missing:
        message += (": its presynaptic spikes come from the network's own update "
                    "function, which the kit does not follow")
    older = _older_synapse_way(proj)
    return UnreadableProjectionError(message + "; " + READ_PROJECTIONS
                                     + (". " + older if older else ""))


def _read_through_another(proj, readable_by_layer) -> bool:
    """Whether `proj`'s communication layer is read through another projection, one
    nested in it (a user's class that keeps `self.comm` and hands the same layer to an
    inner FullProjAlignPostMg) or, when `proj` itself is not readable, one holding it:
    its synapses are the other's, neither lost nor to be counted twice. Of nested
    readable projections the innermost is read. `readable_by_layer` lists the readable
    projections by the id of their layer."""
    try:
        layer = getAttribute(proj, "comm")
    except Exception:  # no layer, or none where the projection keeps its parts
        return False
    for other in readable_by_layer.get(id(layer), ()):
        if other is proj:
            continue
        if _nests(proj, other):
            return True
        if not checkAttr(proj) and _nests(other, proj):
            return True
    return False


def wraps_projections(proj) -> bool:
    """Whether `proj` is a user's class that names projections it builds and calls in its
    update (as BrainPy's documentation writes them), holding neither a communication
    layer nor a connection of its own: its synapses are those of the projections inside,
    which are read (or refused) on their own."""
    if holds_part(proj, "comm") or holds_part(proj, "conn"):
        return False
    try:
        nodes = proj.nodes().subset(bp.Projection).values()
    except Exception:
        return False
    return any(node is not proj for node in nodes)


def _nests(outer, inner) -> bool:
    """Whether the projection `inner` is a node inside `outer`."""
    try:
        nodes = outer.nodes().subset(bp.Projection).values()
    except Exception:
        return False
    return any(node is inner for node in nodes if node is not outer)


def _form_refusal(network, proj, form) -> ProjectionFormError | None:
    """Why no chip computes the projection `proj` of the form `form`, or None."""
    label = full_label(network, proj)
    older = _older_synapse_way(proj)
    if form is None and older:
        return ProjectionFormError(f"Projection {label} is not of a projection form the kit "
                                   f"reads: {older}")
    if form is None:
        if any(cls.__name__ == "STDP_Song2000" for cls in type(proj).__mro__):
            return ProjectionFormError(
                f"Projection {label} changes its weights as the network runs "
                f"(spike-timing-dependent plasticity), and a chip's weights are fixed when it "
                f"is built: use bp.dyn.FullProjAlignPostMg with fixed weights, those the chip "
                f"is to run")
        return ProjectionFormError(
            f"Projection {label} is not of a projection form the kit knows the order of "
            f"within a step, so what the chip would compute of it is unknown: "
            f"{READ_PROJECTIONS}; build it from one of these forms (a class derived from one "
            f"is read as that form), or let the class build one as an attribute and call it "
            f"in its update, as BrainPy's documentation writes projections (the one inside "
            f"is then read)")
    if type(proj).__name__ != form:
        label += f", of the form {form},"
    layer = getAttribute(proj, "comm")
    if form in PRE_ALIGNED and isinstance(layer, EVENT_LAYERS):
        kind = type(layer).__name__
        return ProjectionFormError(
            f"Projection {label} keeps its synapse state per "
            f"presynaptic neuron, a real number, and passes it through bp.dnn.{kind}, which "
            f"counts every nonzero value as one spike of full weight: its current then "
            f"follows no synapse, and no chip computes it. Use a linear layer with the same "
            f"connection and weights, bp.dnn.{kind[len('Event'):]}, or the form "
            f"bp.dyn.FullProjAlignPostMg with this layer")
    return None


def _delay_of(proj):
    """(delay, entry) through which `proj` reads its presynaptic spikes or synapse states:
    the delay object (BrainPy's VarDelay) and the name of its entry; None without one.
    The forms that delay the synapse's output (FullProjAlignPreSD, FullProjAlignPreSDMg)
    keep the delay themselves, the others use the presynaptic population's, under the
    projection's name; FullProjAlignPreDSMg reads it through the synapse it merges into,
    under the name of the first projection that made that synapse."""
    pre = getAttribute(proj, "pre")
    try:
        shared = pre.get_aft_update(delay_identifier)
    except Exception:  # a population without delays
        shared = None
    if projection_form(proj) == "FullProjAlignPreDSMg" and shared is not None:
        syn = getAttribute(proj, "syn")
        for each in dict(getattr(shared, "before_updates", None) or {}).values():
            access = getattr(each, "access", None)
            if getattr(each, "syn", None) is syn and access is not None:
                return shared, access._delay_entry
        return None
    refs = getattr(proj, "refs", None)
    for delay in ((refs.get("delay") if isinstance(refs, dict) else None), shared):
        if delay is not None and proj.name in getattr(delay, "_registered_entries", {}):
            return delay, proj.name
    return None


def _delay_steps(proj) -> int:
    """The steps of the synaptic delay BrainPy keeps for `proj`; 0 without a delay."""
    found = _delay_of(proj)
    return int(found[0]._registered_entries[found[1]] or 0) if found else 0


def _delay_lag(proj) -> int:
    """The steps by which BrainPy's run of `proj` with its delay delivers a spike later
    than a run of it without the delay, which is what the chip runs.

    A delay of d steps keeps a ring of the delay's longest steps L (its max_length),
    written after the presynaptic population's update in each step i and read, in step i
    before that write, at (d - i - 1) mod L (BrainPy's rotation): the value written in step
    i + 1 - d for d >= 2, and in step i - L for d = 1. (Its concatenation keeps the newest
    first and reads the value of step i - d.) A projection without a delay reads the
    spikes of step i - 1 where it updates before the populations, and those of step i
    where its synapse updates after them, as FullProjAlignPreDSMg's does: so a delay of 1
    step is no delay at all for the other forms, and 2 steps is none either where the
    ring is 2 steps long or longer."""
    found = _delay_of(proj)
    if not found:
        return 0
    delay, entry = found
    steps = int(delay._registered_entries[entry] or 0)
    if steps <= 0:
        return 0
    method = getattr(delay, "method", None)
    if method == "rotation":
        back = steps - 1 if steps >= 2 else int(delay.max_length)
    elif method == "concat":
        back = steps
    else:  # another way of keeping it: take the delay as it is written
        return steps
    fresh = projection_form(proj) == "FullProjAlignPreDSMg"
    return back - (0 if fresh else 1)


def check_presynaptic_populations(network, synapse_dict) -> None:
    """Each presynaptic population has its own synapse state and weight sum, of which a
    chip program holds a fixed number: the network's own limit, the first of its
    refusals."""
    limit = min(PRESYNAPTIC_WEIGHT_SUMS.values())
    if len(synapse_dict) <= limit:
        return
    names = ", ".join(full_label(network, pre, NeuDyn) for pre in synapse_dict)
    chips = ", ".join(f"{chip}: {n}" for chip, n in PRESYNAPTIC_WEIGHT_SUMS.items())
    raise ValueError(
        f"The network has {len(synapse_dict)} presynaptic populations ({names}), "
        f"but a neuron program holds at most {limit} presynaptic weight sums ({chips}), "
        f"one for each population that sends projections: let at most {limit} "
        f"populations send projections, for example by joining populations whose "
        f"projections share their synapse and output constants into one population")


def synapse_groups(synapse_dict, index_map, user_name: Callable[[str], str]) -> dict:
    """The presynaptic populations by the synapse group (`synapse_group`) each feeds,
    groups in ascending order: group number -> (population, its projections).
    `synapse_dict` gives each presynaptic population's projections, `index_map` the
    populations in network order, `user_name` a population as the user knows it."""
    position = {name: k for k, name in enumerate(index_map)}
    groups: dict[int, list] = {}
    for pre, projs in synapse_dict.items():
        if pre.name not in position:
            raise ValueError(f"Projection from {pre.name}: its presynaptic population is "
                             f"not a neuron group of the network; add {pre.name} to the "
                             f"network as an attribute of it")
        groups.setdefault(synapse_group(position[pre.name]), []).append((pre, projs))
    rule = ("the chip feeds the synapses of the first population in network order to "
            "w1 and g1 and those of every later one to w2 and g2")
    order = ("netscan numbers the populations in the order the network declares them "
             "(its attributes in their order, a sub-group's populations where the "
             "sub-group stands): " + ", ".join(user_name(n) for n in index_map))
    if groups and 1 not in groups:
        senders = ", ".join(user_name(pre.name) for pre, _ in groups[2])
        first = user_name(next(iter(index_map)))
        raise NotImplementedError(
            f"Only later populations ({senders}) project, not the first population "
            f"{first}: {order}; {rule}, and a program with one synapse group reads w1 "
            f"alone: declare a population that sends projections first (as an attribute, "
            f"or in a sub-group, declared before {first})")
    if len(groups.get(2, ())) > 1:
        senders = " and ".join(user_name(pre.name) for pre, _ in groups[2])
        raise NotImplementedError(f"Populations {senders} would share synapse group 2: "
                                  f"{order}; {rule}; let one later population send "
                                  f"projections")
    return {n: groups[n][0] for n in sorted(groups)}


def delay_warning(network, proj, dt: float) -> str | None:
    """The warning naming a projection whose synaptic delay the chip drops; None where
    BrainPy's run with the delay is its run without it."""
    lag = _delay_lag(proj)
    if lag <= 0:
        return None
    steps = _delay_steps(proj)
    steps_text = f"{steps} step{'s' if steps > 1 else ''} of dt {dt:g} ms"
    later = f"{lag} step{'s' if lag > 1 else ''}"
    return (f"Projection {full_label(network, proj)} has a synaptic delay of "
            f"{steps * dt:g} ms ({steps_text}), with which BrainPy delivers the "
            f"weights of a spike {later} later than without it; the chip drops it: "
            f"it delivers the weights of a spike in the step after the spike, as "
            f"BrainPy does for a projection without delay; build the projection with "
            f"delay=None for a software run the chip matches")


def projections_read(network, left_out: Callable[[str], None],
                     refused: Callable[[Exception, object], None] | None = None) -> dict:
    """The projections whose synapses are read, by name: each layer once, through the
    innermost projection that holds it with all its parts. A projection that carries
    synapses the scan cannot read is refused (raised, or handed to `refused` with the
    projection); one that
    holds no synapses between populations (an input) is left out, and `left_out` gets the
    warning naming it."""
    projections = network.nodes().subset(bp.Projection)
    readable = {name: proj for name, proj in projections.items() if checkAttr(proj)}
    by_layer = {}
    for proj in readable.values():
        by_layer.setdefault(id(getAttribute(proj, "comm")), []).append(proj)
    read = {}
    for name, proj in projections.items():
        if _read_through_another(proj, by_layer):
            continue  # a user's class handing its layer to a projection inside it
        if name in readable:
            read[name] = proj
        elif wraps_projections(proj):
            continue  # a user's class naming the projections it builds: they are read
        elif _carries_synapses(proj):
            # Left out, its synapses would reach the chip as a network without them.
            if refused is None:
                raise _unreadable(network, proj)
            refused(_unreadable(network, proj), proj)
        else:
            # A software run with the input computes another network than the chip's.
            left_out(f"Input left out: {full_label(network, proj)} holds no synapses between "
                     f"populations; the chip runs the network without it: {INPUT_ROAD}")
    return read


def count_projections(scan) -> None:
    """Sets the scan's `read_projections` (by name) and `synapse_dict` (the projections of
    a form the kit knows, by their presynaptic population); refuses each projection of no
    form the kit knows, and the layers it cannot read, one refusal a layer class."""
    context = scan.context
    network, refusals = context.network, context.refusals
    scan.synapse_dict = {}
    scan.read_projections = projections_read(
        network, lambda text: context.warn(text, scan.input_warnings),
        lambda error, proj: refusals.report(error, key=("unreadable", type(proj)),
                                            who=short_label(network, proj)))
    for proj in scan.read_projections.values():
        # A class of no form is refused before its parts are read: it may keep them
        # under names of its own.
        if projection_form(proj) is None:
            refusals.report(_form_refusal(network, proj, None), key=("form", type(proj)),
                            who=short_label(network, proj))
            context.unread.add(id(proj))
            continue
        comm = getAttribute(proj, "comm")
        with refusals.kept(key=("layer", type(comm)), who=short_label(network, proj)):
            try:
                check_readable_layer(network, proj)
            except NotImplementedError:
                context.unread.add(id(proj))
                raise
        scan.synapse_dict.setdefault(getAttribute(proj, "pre"), []).append(proj)


def synapse_form(scan, n: int, pre, projs) -> None:
    """cv["syn_form" + n]: the projection form of presynaptic group n, whose order within
    a step the programs follow (`FORM_ORDERS`). Every projection of the group runs its
    synapses in that order on the chip, so their forms must agree on it."""
    context = scan.context
    network = context.network
    forms = []
    for proj in projs:
        form = projection_form(proj)
        refusal = _form_refusal(network, proj, form)
        if refusal is not None:
            context.refusals.report(refusal, key=("form", form, type(getAttribute(proj, "comm"))),
                                    who=short_label(network, proj))
            continue
        forms.append((proj, form))
    if len(forms) < len(projs):
        return
    first, first_form = forms[0]
    for proj, form in forms[1:]:
        if FORM_ORDERS[form] != FORM_ORDERS[first_form]:
            raise ProjectionFormError(
                f"Projections {full_label(network, first)} and "
                f"{full_label(network, proj)} from {scan.context.user_name(pre.name)} run "
                f"their synapses in "
                f"different orders within a step ({first_form}: "
                f"{FORM_ORDERS[first_form]}; {form}: {FORM_ORDERS[form]}), and the chip "
                f"computes one order for the synapses of a presynaptic population: write "
                f"them in one form, such as {first_form} for both")
    scan.cv[f"syn_form{n}"] = first_form


def warn_delays(scan) -> None:
    """Names, in the log and the kit's logger, every projection whose synaptic delay the
    chip drops (the scan's `dropped_delays`, which the build logs repeat)."""
    scan.dropped_delays = []
    dt = float(bp.math.get_dt())
    for proj in scan.read_projections.values():
        text = delay_warning(scan.context.network, proj, dt)
        if text is not None:
            scan.context.warn(text, scan.dropped_delays)
