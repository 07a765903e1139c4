"""The user's code a network's step runs beyond the parts checked against their models
(`_scan.steps`): steps added around an update (add_bef_update, add_aft_update) on any
node, a network class's own update, projection and communication-layer classes of the
user's, and input functions.

Each is traced as the network runs it (`jax.make_jaxpr` through brainstate, computing
nothing), every Variable it reads an input named by its path in the network and its value
after the step an output, and compared in normal form (`_code_check`) with what the kit
reads it as:
- a hook with the node stepped without it: a hook that changes no state of the network is
  none to the chip; one that does is refused naming it and what it changes;
- a network class's update with BrainPy's DynSysGroup.update of the same object (its
  projections, then its populations, then the rest, each once);
- a projection of a form (or derived from one) whose class or instance brings its own
  update, __call__ or reset_state, with that form's own methods on the same object; a class
  of the user's that builds projections and calls them, with calling them once each;
- a communication layer of a class derived from one the kit reads, with that class's own
  update on the same object;
- an input function (add_inp_fun): the current it gives, whose normal form is one number
  or names what it reads (t, i, V, a Variable ...).
BrainPy's own hooks of its projections (a delay, a synapse aligned to its population) are
read with their projections. The network, its Variables, attributes and BrainPy's random
generator are as they were afterwards.
"""

from __future__ import annotations

import inspect
import types
from typing import Callable

import brainpy as bp
import brainpy.math as bm
import jax
import numpy as np
from brainpy import delay as _delay
from brainpy.dynsys import Dynamic, DynView
from brainpy.dyn.projections import align_post as _align_post
from brainpy.dyn.projections import align_pre as _align_pre

from vexakit.BrainpyLib._code_check.step_programs import (AFTER, RANDOM, Program, changed,
                                                          difference, normal_constant,
                                                          unread_states)
from vexakit.BrainpyLib._code_check.user_code import defined_at, method_place
from vexakit.BrainpyLib._scan.parts import full_label, user_path, with_article
from vexakit.BrainpyLib._scan.projections import projection_form, wraps_projections
from vexakit.BrainpyLib._scan.steps import (ModelStepError, abstract_of, held_by, shared_step,
                                            shared_step_inputs, trace_step, why_untraced)
from vexakit.BrainpyLib._scan.synapses import EVENT_LAYERS, LAYER_READERS

# The steps BrainPy's projections add around a population's update: its delays, a synapse
# and output aligned to their population. They are read with their projections.
_MACHINERY = (_delay.Delay, _delay.VarDelay, _delay.DataDelay, _delay.DelayAccess,
              _align_post._AlignPost, _align_pre._AlignPre, _align_pre._AlignPreMg)
_METHODS = ("update", "__call__", "reset_state")
# Where a difference's words name what the code is compared with.
_THEIRS = "\x00"


# --- tracing ---------------------------------------------------------------------------

class _Tracer:
    """Traces of code of one network: `tracer(call, inputs)` is call(values) traced as a
    network steps it, the named abstract `inputs` and the shared t and i its inputs, every
    Variable it reads beyond them an input named by its path and each one's value after an
    output (`AFTER`); what call returns (a dict of arrays, or anything else for none) the
    outputs before them. The network is as found after each."""

    def __init__(self, network, named=None):
        self.network = network
        self._named = named
        self._held = None
        self._unread = None
        self._chip = None

    # The namer and the network's nodes are found by the first trace, not before: most
    # networks are checked without one, and each is a walk of the whole network.
    def named(self, variable):
        if self._named is None:
            self._named = variable_paths(self.network)
        return self._named(variable)

    @property
    def held(self) -> tuple[list, list]:
        if self._held is None:
            self._held = held_by(self.network)
        return self._held

    @property
    def chip(self) -> frozenset:
        """The paths of the states the chips compute (`chip_states`)."""
        if self._chip is None:
            self._chip = chip_states(self.network)
        return self._chip

    def unread(self, states) -> frozenset:
        """Those of `states` (paths) that no step of the network reads and the chips do not
        compute (a monitor's record, a counter of its own): the network's whole step
        traced once, where one of them is not the chips'."""
        candidates = frozenset(states) - self.chip
        if not candidates:
            return frozenset()
        if self._unread is None:
            try:
                found = unread_states(self(lambda v: self.network()))
            except Exception:  # noqa: BLE001 - a network that cannot be stepped whole
                found = frozenset()
            self._unread = found
        return candidates & self._unread

    def __call__(self, call: Callable, inputs: dict | None = None) -> Program:
        abstract = {**(inputs or {}), **shared_step_inputs()}

        def step(values):
            with shared_step(values["i"], values["t"]):
                returned = call(values)
            return returned if isinstance(returned, dict) else {}

        program = trace_step(step, abstract, keep=self.network, named=self.named,
                         held=self.held)
        # The network's Variables by their paths alone (E.V), as the user knows them.
        return Program(program.closed, tuple(map(_state_name, program.inputs)),
                       tuple(map(_state_name, program.outputs)), program.constants)


def _state_name(name: str) -> str:
    """A state as the user knows it: its path in the network."""
    return name[len("variable "):] if name.startswith("variable ") else name


def _states(*programs: Program) -> list[str]:
    """The states' values after the step that either program computes, in order."""
    seen = []
    for program in programs:
        seen.extend(out for out in program.outputs if out.endswith(AFTER) and out not in seen)
    return seen


def chip_states(network) -> frozenset:
    """The paths of the Variables the chips compute: each population's states of its
    model (its integral's, its spike, its last spike time and refractory flag) and every
    Variable of a projection and its parts."""
    found = set()
    for path, group in network.nodes(method="relative").subset(bp.dyn.NeuDyn).items():
        names = set(getattr(getattr(group, "integral", None), "variables", None) or ())
        names |= {"V", "spike", "t_last_spike", "refractory"}
        found |= {f"{user_path(path)}.{name}" for name in names}
    for path, proj in network.nodes(method="relative").subset(bp.Projection).items():
        path = user_path(path)
        # A Variable the projection object keeps itself (a class of the user's keeping its
        # current) is none of its parts' states: the chips need it only where a step reads it.
        kept = {id(value) for value in vars(proj).values() if isinstance(value, bm.Variable)}
        found |= {f"{path}.{name}" for name, var in proj.vars(method="relative").items()
                  if id(var) not in kept}
    return frozenset(found)


def left_out(who: str, states) -> str:
    """The note of states a part or step keeps that no step of the network reads."""
    states = sorted(states)
    held = "states" if len(states) > 1 else "a state"
    return (f"State left out: {who} keeps {held} {', '.join(states)} that no step of the "
            f"network reads; the chips run the network without "
            f"{'them' if len(states) > 1 else 'it'} (BrainPy's run keeps "
            f"{'them' if len(states) > 1 else 'it'}: monitor it there)")


def _found(own: Program, reference: Program, outputs=(), trace=None, left=None,
           method: str | None = None) -> list:
    """The differences (`step_programs.difference`) of `own` from `reference`: at `outputs`,
    then at the states either changes. With `trace` (the network's `_Tracer`), a state that
    no step reads (`_Tracer.unread`) is no difference: those that differ are added to the
    list `left`. `method` names the user's method that computes `own`, where no line does."""
    states = _states(own, reference)
    unchanged = {out: out[:-len(AFTER)] for out in states}
    found = difference(own, reference, [*outputs, *states], unchanged, every=True,
                       method=method) or []
    if found and trace is not None:
        unread = trace.unread([d.output[:-len(AFTER)] for d in found
                               if d.output in unchanged])
        if left is not None:
            left.extend(d.output[:-len(AFTER)] for d in found
                        if d.output[:-len(AFTER)] in unread)
        found = [d for d in found if d.output[:-len(AFTER)] not in unread]
    return found


def _said(found: list) -> str | None:
    """The first of the differences `found` in words, where it is computed; None for none."""
    if not found:
        return None
    return _differing(found[0]) + found[0].place


def _what_differs(own: Program, reference: Program, outputs=(), trace=None,
                  left=None, method: str | None = None) -> str | None:
    """What `own` computes otherwise than `reference`, in words, or None: the first of
    `outputs`, then of the states either changes, that differs (`_found`)."""
    return _said(_found(own, reference, outputs, trace, left, method))


def _differing(found) -> str:
    """A difference found (`step_programs.difference`) in words, `_THEIRS` for what the
    code is compared with."""
    if not found.output.endswith(AFTER):  # what the code returns, not a state
        what = found.output
        if found.further:
            return (f"{what} is {found.own}, where X, {found.model}, is {_THEIRS}'s"
                    if found.top else f"computing {what} it takes {found.own}, where X, "
                    f"{found.model}, is what {_THEIRS} takes")
        return (f"{what} is {found.own} where {_THEIRS}'s is {found.model}" if found.top
                else f"computing {what} it takes {found.own} where {_THEIRS} takes "
                     f"{found.model}")
    what = _state_name(found.output[:-len(AFTER)])
    if found.further:
        return (f"its {what} after the step is {found.own}, where X, {found.model}, is what "
                f"{_THEIRS} makes it" if found.top else
                f"computing {what} it takes {found.own}, where X, {found.model}, is what "
                f"{_THEIRS} takes")
    if found.top:
        return (f"its {what} after the step is {found.own} where {_THEIRS} makes it "
                f"{found.model}")
    return f"computing {what} it takes {found.own} where {_THEIRS} takes {found.model}"


def _refuse(text: str, error: Exception | None = None):
    raise ModelStepError(text) from error


def _traced_or_refused(trace: Callable, who: str, way: str) -> Program:
    try:
        return trace()
    except ModelStepError:
        raise
    except Exception as error:
        _refuse(f"{who} cannot be traced as a network steps it ({why_untraced(error)}): {way}",
                error)


def _method_text(obj, name: str) -> str:
    """The user's method `name` of `obj` as "Class.name": the class of the user's that
    defines it, or the object's own class where it is set on the object."""
    klass = next((k for k in type(obj).__mro__ if name in vars(k)), type(obj))
    return f"{klass.__name__}.{name}"


def _own_method(obj, names=_METHODS) -> str | None:
    """The first of `names` the user's code gives `obj`: set on the object itself, or
    defined by a class of its own before BrainPy's definition of it."""
    for name in names:
        if callable(vars(obj).get(name)):
            return name
        for klass in type(obj).__mro__:
            if name in vars(klass):
                if (klass.__module__ or "").split(".")[0] != "brainpy":
                    return name
                break
    return None


# --- hooks -----------------------------------------------------------------------------

def _hooks(node) -> list:
    """(registry attribute, the method that adds to it, key, hook) of each step added
    around `node`'s update that is not BrainPy's own for a projection."""
    found = []
    for attribute, added in (("_before_updates", "add_bef_update"),
                             ("_after_updates", "add_aft_update")):
        for key, hook in dict(vars(node).get(attribute) or {}).items():
            if type(hook) not in _MACHINERY:
                found.append((attribute, added, key, hook))
    return found


def _hook_text(added: str, key, hook) -> str:
    if inspect.ismethod(hook):
        # BrainPy hands a node's update through a wrapper of that name.
        name = hook.__func__.__name__.replace("_compatible_update", "update")
        made = f"the method {type(hook.__self__).__name__}.{name}"
    elif inspect.isfunction(hook):
        made = f"the function {hook.__name__}"
        line = defined_at(hook)
        made += f" at {line}" if line else ""
    else:
        made = with_article(type(hook).__name__)
        method = next((m for m in ("update", "__call__")
                       if method_place(hook, m, named=False)), None)
        line = defined_at(getattr(type(hook), method)) if method else None
        made += f", its {method} at {line}" if line else ""
    return f"{key!r} ({made}, added by {added})"


def _who(network, node) -> str:
    if node is network:
        return f"the network ({with_article(type(network).__name__)})"
    if isinstance(node, bp.Projection):
        return "projection " + full_label(network, node)
    if isinstance(node, bp.dyn.NeuDyn):
        return "population " + full_label(network, node, bp.dyn.NeuDyn)
    return full_label(network, node, bp.DynamicalSystem)


def check_hooks(network, trace) -> list[str]:
    """Refuses a step added around a node's update (add_bef_update, add_aft_update, on the
    network, a population, a projection, any node) that changes a state of the network:
    the node is traced as a network calls it with the step and without it. A state that
    no step reads (a monitor's record) is left out: the notes of those returned."""
    notes: list = []
    nodes = [network] + [n for n in network.nodes().unique().values() if n is not network]
    for node in nodes:
        hooks = _hooks(node)
        if not hooks:
            continue
        who = _who(network, node)
        way = ("the chips run the network's populations and projections as the kit reads "
               "them, and no step beside them: write what it does into a class the kit "
               "checks (a population's update), or leave it out")
        own = _traced_or_refused(lambda: trace(lambda v: node()),
                                 f"{who}, with its added steps,", way)

        def without():
            kept = {attribute: bm.node_dict({k: h for k, h in dict(vars(node).get(attribute)
                                                                    or {}).items()
                                              if type(h) in _MACHINERY})
                    for attribute in ("_before_updates", "_after_updates")}
            vars(node).update(kept)
            return node()

        bare = _traced_or_refused(lambda: trace(lambda v: without()),
                                  who, way)
        left: list = []
        said = _what_differs(own, bare, trace=trace, left=left)
        if said is None:
            if left:
                listing = ", ".join(_hook_text(added, key, hook) for _, added, key, hook in hooks)
                notes.append(left_out(f"{who}, by its added steps {listing},", left))
            continue
        listing = ", ".join(_hook_text(added, key, hook) for _, added, key, hook in hooks)
        steps = "steps" if len(hooks) > 1 else "a step"
        _refuse(f"{who} runs {steps} of its own around its update, {listing}, which the "
                f"chips do not run: {said.replace(_THEIRS, 'the step without it')}; {way}")
    return notes


# --- a network's own update --------------------------------------------------------------

def _users_update(cls) -> type | None:
    """The class of the user's that defines `cls`'s update(), or None where it is BrainPy's."""
    for klass in cls.__mro__:
        if "update" in vars(klass):
            return None if (klass.__module__ or "").split(".")[0] == "brainpy" else klass
    return None


def _brainpys_update(group):
    """BrainPy's own update of `group`'s class (DynSysGroup.update, as a run calls it,
    without an input), or None where BrainPy's class has none."""
    for klass in type(group).__mro__:
        if (klass.__module__ or "").split(".")[0] == "brainpy" and "update" in vars(klass):
            update = vars(klass)["update"]
            return None if klass in (bp.DynamicalSystem,) else update
    return None


def _level_one(group):
    return group.nodes(level=1, include_self=False).subset(bp.DynamicalSystem).unique() \
        .not_subset(DynView)


def _group_step(group, current: float, populations_first: bool = False) -> None:
    """BrainPy's DynSysGroup.update of `group`, each population given `current` (netscan's
    inpI, the current the chips give every neuron) and each group in it stepped so; with
    `populations_first`, the populations before the projections."""
    nodes = _level_one(group)
    projections = list(nodes.subset(bp.Projection).values())
    for node in [] if populations_first else projections:
        node()
    for node in nodes.subset(Dynamic).values():
        node(current) if isinstance(node, bp.dyn.NeuDyn) else node()
    for node in projections if populations_first else []:
        node()
    for node in nodes.not_subset(Dynamic).not_subset(bp.Projection).values():
        if isinstance(node, bp.DynSysGroup):
            node = _with_update(node, lambda self: _group_step(self, current,
                                                               populations_first))
        node()


def _update_way(current: float) -> str:
    """The way on from a network update the chips do not run, by what the user gave:
    netscan's inpI, where it is a current, as what every neuron already gets."""
    given = (f"netscan's inpI {current!r}, which every neuron gets, and the constant input "
             f"functions" if current else "netscan's inpI and the constant input functions")
    current_way = ("give a further constant current with add_inp_fun" if current else
                   "give a constant current as netscan's inpI or with add_inp_fun")
    return (f"the chips run its projections and populations as BrainPy's DynSysGroup.update "
            f"calls them, each once, every neuron with the input current I_input ({given}): "
            f"{current_way}, input spikes with gen_ext_spike (README, \"Inputs\"), and leave "
            f"the update to BrainPy, or write one that calls each projection, then each "
            f"population with netscan's inpI, once")


def _joining_first(group) -> bool:
    """Whether every projection of `group` (and of the groups in it) is of the form
    FullProjAlignPostMg, which adds its weights to the synapse its population decays in
    its own update: stepped before or after the populations, it gives one run (its g held
    between steps one decay apart)."""
    return all(projection_form(proj) == "FullProjAlignPostMg"
               for proj in group.nodes().subset(bp.Projection).unique().values())


def _own_update(group, current: float):
    """The group's own update, each input it requires given `current` (netscan's inpI,
    which a run gives as the network's input)."""
    # BrainPy hands `group.update` through a wrapper that fills a missing argument with
    # its shared step values: the update itself is the object's own attribute.
    update = object.__getattribute__(group, "update")
    required = [p for p in inspect.signature(update).parameters.values()
                if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY,
                                                       p.POSITIONAL_OR_KEYWORD)]
    return update(*[current] * len(required))


def _input_spikes(own: Program, reference: Program, network) -> list[str]:
    """The populations (by path) whose spikes `own` sets beyond `reference`'s, to them or'd
    with values of a table by step (reading the step index i or time t alone), where that
    is all that differs; else []."""
    states = _states(own, reference)
    unchanged = {out: out[:-len(AFTER)] for out in states}
    found = difference(own, reference, states, unchanged, every=True)
    spike_paths = {user_path(path) + ".spike" for path, node
                   in network.nodes(method="relative").subset(bp.dyn.NeuDyn).items()}
    if not found or any(d.added is None or not d.added <= {"i", "t"}
                        or d.output[:-len(AFTER)] not in spike_paths for d in found):
        return []
    return [d.output[:-len(AFTER)][:-len(".spike")] for d in found]


def check_network_update(network, trace, current: float, notes=None) -> list[str]:
    """Refuses a network (or a group in it) whose class's own update computes the step
    otherwise than BrainPy's DynSysGroup.update of the same object, which calls each of its
    projections, then its populations (here each given netscan's inpI `current`), then the
    rest, once. One that sets a population's spikes beyond that from a table by step (the
    README's way of comparing input spikes) is named, a warning of those returned. A
    state it keeps that no step reads is left out, its note added to `notes`."""
    warnings = []
    groups = [network] + [n for n in network.nodes().subset(bp.DynSysGroup).unique().values()
                          if n is not network]
    paths = {id(node): user_path(path) for path, node in
             network.nodes(method="relative").subset(bp.DynSysGroup).items()}
    for group in groups:
        klass = _users_update(type(group)) if "update" not in vars(group) else type(group)
        if klass is None:
            continue
        what = ("the network's class" if group is network
                else f"the class of {paths.get(id(group)) or group.name}")
        who = f"{what} {klass.__name__}"
        defined = method_place(group, "update", named=False)
        reading = f"DynSysGroup.update (each population given netscan's inpI {current!r})"
        way = _update_way(current)
        own = _traced_or_refused(
            lambda: trace(lambda v: _own_update(group, current)),
            f"{who}'s own update()", way)
        brainpys = _brainpys_update(group)
        method = f"{klass.__name__}.update"
        spikes, against_theirs = [], None
        if brainpys is not None:
            # An update that computes BrainPy's own (one that only calls it): the network
            # runs as BrainPy runs it, its input current whatever netscan's inpI is; and so
            # does one that sets spikes from a table beyond it (the README's input spikes).
            try:
                theirs = trace(lambda v: brainpys(group))
            except Exception:  # noqa: BLE001 - BrainPy's own cannot step it: not that one
                theirs = None
            if theirs is not None:
                their_left: list = []
                against_theirs = _found(own, theirs, trace=trace, left=their_left,
                                        method=method)
                if not against_theirs:
                    if their_left and notes is not None:
                        notes.append(left_out(f"{who}, in its own update(){defined},", their_left))
                    continue
                spikes = _input_spikes(own, theirs, network)
                read = "BrainPy's DynSysGroup.update"
        if not spikes:
            reference = _traced_or_refused(
                lambda: trace(lambda v: _group_step(group, current)),
                f"{who}, stepped as BrainPy's DynSysGroup.update steps it,", way)
            spikes = _input_spikes(own, reference, network)
            read = f"BrainPy's {reading}"
        if spikes:
            warnings.append(
                f"Input left out: {who} defines its own update(){defined}, which steps the "
                f"network's parts as {read} does and sets spikes of {', '.join(spikes)} "
                f"beyond their step, from a table by step: the chip gets such spikes only "
                f"as input spikes, given to the run with gen_ext_spike of zk2_launch (or "
                f"zk1_launch) (README, \"Inputs\")")
            continue
        left: list = []
        found = _found(own, reference, trace=trace, left=left, method=method)
        if found and _joining_first(group):
            later = _traced_or_refused(
                lambda: trace(lambda v: _group_step(group, current, populations_first=True)),
                f"{who}, its populations stepped first,", way)
            later_left: list = []
            if not _found(own, later, trace=trace, left=later_left, method=method):
                found, left = [], later_left
        if not found:
            if left and notes is not None:
                notes.append(left_out(f"{who}, in its own update(){defined},", left))
            continue
        if against_theirs and len(against_theirs) < len(found):
            # An update that steps the network as BrainPy's own does, its populations
            # given no current of netscan's, and then changes more (a clamp of V after
            # super().update()): told against BrainPy's own, where what differs is what
            # it changes, not the current the run gives beside it.
            found, reading = against_theirs, "DynSysGroup.update"
        _refuse(f"{who} defines its own update(), which computes the network's step "
                f"otherwise than BrainPy's {reading}: "
                f"{_said(found).replace(_THEIRS, 'DynSysGroup.update')}; {way}")
    return warnings


# --- projections and layers ----------------------------------------------------------------

def _with_update(obj, update):
    """obj with `update` (a function of the class) bound on it, for a traced call."""
    vars(obj)["update"] = types.MethodType(update, obj)
    return obj


def _brainpy_class(obj, classes) -> type | None:
    """The first class of `obj`'s that is one of BrainPy's `classes` itself."""
    return next((klass for klass in type(obj).__mro__ if klass in classes), None)


def check_projections(network, trace) -> list[str]:
    """Refuses a projection whose class (or the object itself) brings an update, __call__ or
    reset_state of its own that computes otherwise than its form's, on the same object;
    a class of the user's that builds projections and calls them, otherwise than calling
    each once. A state it keeps that no step reads is left out: the notes of those
    returned."""
    notes: list = []
    for proj in network.nodes().subset(bp.Projection).unique().values():
        method = _own_method(proj)
        if method is None:
            continue
        who = "projection " + full_label(network, proj)
        form = projection_form(proj)
        if form is not None:
            base = getattr(bp.dyn, form)
            reading = f"BrainPy's {form}"

            def reference(proj=proj, base=base):
                return base.__call__(_with_update(proj, base.update))

            def reset(proj=proj, base=base):
                return base.reset_state(proj)
        elif wraps_projections(proj):
            reading = "calling each projection it holds once"

            def reference(proj=proj):
                for inner in proj.nodes(level=1, include_self=False).subset(
                        bp.Projection).unique().values():
                    inner()

            def reset(proj=proj):
                return bp.Projection.reset_state(proj)
        else:
            continue  # read (or refused, or left out) as the kit reads its parts
        way = (f"the chips compute it as {reading}: leave its update, __call__ and "
               f"reset_state to BrainPy's class, or give the class that class's step")
        checked = []
        stepping = _own_method(proj, ("update", "__call__"))
        if stepping:
            checked.append((lambda proj=proj: proj(), reference, "its step",
                            _method_text(proj, stepping)))
        if _own_method(proj, ("reset_state",)):
            checked.append((lambda proj=proj: proj.reset_state(), reset, "its reset_state",
                            _method_text(proj, "reset_state")))
        for own_call, ref_call, stepped, method in checked:
            own = _traced_or_refused(lambda: trace(lambda v: own_call()),
                                     f"{who} ({stepped})", way)
            theirs = _traced_or_refused(lambda: trace(lambda v: ref_call()),
                                        f"{who}, as {reading} ({stepped}),", way)
            left: list = []
            said = _what_differs(own, theirs, trace=trace, left=left, method=method)
            if said is None:
                if left:
                    place = method_place(proj, method.split(".")[-1], named=False)
                    notes.append(left_out(f"{who}, in {method}{place},", left))
                continue
            _refuse(f"{who} is read as {reading}, but {stepped} computes another: "
                    f"{said.replace(_THEIRS, reading)}; {way}")
    return notes


def _layer_classes():
    return tuple(cls for classes, _ in LAYER_READERS for cls in classes)


def check_layers(network, projections, trace) -> None:
    """Refuses a communication layer of a projection read whose class (derived from one the
    kit reads) or object brings an update or __call__ of its own that computes otherwise
    than that class's update on the same object."""
    seen = set()
    for proj in projections:
        comm = proj.comm if hasattr(proj, "comm") else None
        if comm is None or id(comm) in seen or _own_method(comm, ("update", "__call__")) is None:
            continue
        seen.add(id(comm))
        base = _brainpy_class(comm, _layer_classes())
        if base is None:
            continue  # refused by the layer check
        pre = proj.pre
        like = jax.ShapeDtypeStruct((int(pre.num),), np.dtype(
            bool if isinstance(comm, EVENT_LAYERS) else bm.float_))
        who = (f"communication layer {comm.name} ({with_article(type(comm).__name__)}) of "
               f"projection {full_label(network, proj)}")
        way = (f"the chips deliver its synapses as bp.dnn.{base.__name__} does: build the "
               f"layer with bp.dnn.{base.__name__}, or leave its update to that class")
        own = _traced_or_refused(
            lambda: trace(lambda v: {"its output": comm(v["x"])}, {"x": like}), who, way)
        theirs = _traced_or_refused(
            lambda: trace(lambda v: {"its output": base.__call__(
                _with_update(comm, base.update), v["x"])}, {"x": like}),
            f"{who}, as bp.dnn.{base.__name__},", way)
        said = _what_differs(own, theirs, ("its output",),
                             method=_method_text(comm, _own_method(comm, ("update", "__call__"))))
        if said is not None:
            _refuse(f"{who} is read as bp.dnn.{base.__name__}, but its own step computes "
                    f"another (its input x the presynaptic spikes): "
                    f"{said.replace(_THEIRS, 'bp.dnn.' + base.__name__)}; {way}")


def variable_paths(network) -> Callable:
    """A namer of the network's Variables by the path the user knows best: through the
    network's attributes and a projection's parts (E2E.syn.g) rather than through the steps
    BrainPy adds around an update, the shortest of those."""
    candidates = list(network.vars(method="relative").items())
    for path, proj in network.nodes(method="relative").subset(bp.Projection).items():
        for part in ("syn", "out", "comm"):
            held = (getattr(proj, "refs", None) or {}).get(part, getattr(proj, part, None))
            if isinstance(held, bp.DynamicalSystem):
                candidates.extend((f"{path}.{part}.{name}", var)
                                  for name, var in held.vars(method="relative").items())
    paths: dict = {}
    for path, var in candidates:
        rank = ("_updates" in path, len(path))
        if id(var) not in paths or rank < paths[id(var)][0]:
            paths[id(var)] = (rank, path)
    return lambda variable: user_path(paths.get(id(variable), (None, ""))[1]) or None


def check_code(network, projections, current: float, trace=None) -> tuple[list, list]:
    """Every check of this module, in the order a refusal is most telling: the network's
    update, projections, layers, hooks. `current`: netscan's inpI. The warnings of what
    the chip gets otherwise (input spikes set in a network's update) and the notes of
    states left out."""
    trace = trace or _Tracer(network)
    notes: list = []
    warnings = check_network_update(network, trace, current, notes)
    notes += check_projections(network, trace)
    check_layers(network, projections, trace)
    notes += check_hooks(network, trace)
    return warnings, notes


def network_code(scan) -> None:
    """The scan's step of this module (`check_code`): its warnings said, kept in the
    scan's `input_warnings` for the build logs, the notes of states left out in its
    `state_warnings`. The network's tracer is kept for the population checks after."""
    context = scan.context
    current = float(np.asarray(scan.cv["I_input"], dtype=float).reshape(-1)[0])
    context.tracer = _Tracer(context.network)
    warnings, notes = check_code(context.network, scan.read_projections.values(), current,
                                 context.tracer)
    for text in warnings:
        context.warn(text, scan.input_warnings)
    for text in notes:
        context.warn(text, scan.state_warnings)


# --- input functions -------------------------------------------------------------------

_READS = {"t": "the time t", "i": "the step index i", "V": "the membrane potential V",
          RANDOM: "BrainPy's random generator (a draw)"}


def input_current(group, fun, network, named) -> tuple[float | None, str]:
    """(value, "") where the input function `fun` of `group` gives one finite number for
    every neuron, in its normal form whatever it reads; else (None, why not, in words
    following the input's name): what it reads, or changes."""
    try:
        like = abstract_of(group.V)
    except Exception:  # a population without V
        return None, "cannot be traced: the population holds no V"
    try:
        program = _Tracer(network, named)(lambda v: {"current": fun(v["V"])}, {"V": like})
    except Exception as error:
        return None, f"cannot be traced as a network steps it ({why_untraced(error)})"
    if RANDOM in program.inputs:
        return None, (f"draws random numbers ({RANDOM}): another current at each call, "
                      f"where the chip's is one")
    states = changed(program)
    if states:
        listing = ", ".join(_state_name(s) for s in states)
        return None, f"changes the network's state when it is called ({listing})"
    value, reads, text = normal_constant(program, "current")
    if value is None:
        what = sorted(_READS.get(name, _state_name(name)) for name in reads)
        if not what:
            return None, f"gives no one number ({text})"
        return None, f"reads {', '.join(what)} (its current is {text})"
    given = int(np.prod(program.closed.out_avals[0].shape))
    if given not in (1, int(group.num)):
        return None, f"gives {given} values for {int(group.num)} neurons"
    values = np.asarray(value)
    if values.dtype.kind not in "biuf":
        return None, f"gives no number ({values!r})"
    if values.size not in (1, int(group.num)):
        return None, f"gives {values.size} values for {int(group.num)} neurons"
    flat = values.astype(np.float64).reshape(-1)
    if np.unique(flat).size > 1:
        return None, (f"differs between the neurons (from {float(flat.min())!r} to "
                      f"{float(flat.max())!r})")
    if not np.isfinite(flat[0]):
        return None, f"is not finite ({flat[0]})"
    return float(flat[0]), ""
