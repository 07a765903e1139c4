"""Whether two traced steps compute the same function, decided on their programs.

A part's step and its model's step are each traced as a function of named inputs (every
state the part owns, its inputs, the shared time t and step index i, BrainPy's random
generator where the step draws from it) to named outputs. Both programs are read into one
canonical graph (`step_graph`), in which a value is one node whatever the program it came
from, and only what an output reads is ever compared. Two outputs are the same function
only where their exact normal forms are one node (`normal_form`: sums of products of
atoms with folded coefficients, choices made on normal forms); nothing is evaluated at
points. Where they differ, the walk of both graphs (`step_graph.differences`) finds the
first pair of subexpressions whose normal forms differ, which is described in the user's
words (`step_words`).
"""

from __future__ import annotations

from dataclasses import dataclass

from vexakit.BrainpyLib._code_check.normal_form import NormalForms
from vexakit.BrainpyLib._code_check.step_graph import FLAT, Graph, differences
# RANDOM and Words are imported from here by the programs' builders.
from vexakit.BrainpyLib._code_check.step_words import (COMPARISONS, RANDOM, Words,  # noqa: F401
                                                       at, comparison_difference, describe,
                                                       formula, formulas, left_out, parent_name,
                                                       reset_left_out, spike_condition,
                                                       unguarded)

try:  # JAX's public home of the jaxpr types
    from jax.extend.core import ClosedJaxpr
except ImportError:  # pragma: no cover - older JAX
    from jax.core import ClosedJaxpr

# The name of a state's value after a traced step: the state's name followed by this.
AFTER = " after the step"


@dataclass
class Program:
    """A traced step: its program, the name of each input (in the program's order) and of
    each output."""

    closed: ClosedJaxpr
    inputs: tuple
    outputs: tuple
    # The names of the user's constants it computes with (`user_code.UserConstants`).
    constants: object = None


def _read_both(own: Program, model: Program, bounded=frozenset()):
    graph = Graph()
    graph.user = own.constants or model.constants
    nodes = {}
    for side, program in (("own", own), ("model", model)):
        ins = [graph.input(name) for name in program.inputs]
        nodes[side] = dict(zip(program.outputs, graph.read(program.closed, ins)))
    forms = NormalForms(graph, bounded)

    def same(x, y):
        return x == y or forms.form(x) == forms.form(y)

    return graph, nodes, same, forms


def compare(own: Program, model: Program, outputs, words: Words) -> str | None:
    """None where `own` computes each of `outputs` as `model` does (their normal forms are
    one, `normal_form`); else what differs, in words, at the first output (in order)
    where it does."""
    graph, nodes, same, forms = _read_both(own, model, words.bounded)
    spike = nodes["own"].get("spike")
    # Each side's spike by its name in its formulas, where both compute one.
    if "spike" in nodes["own"] and "spike" in nodes["model"]:
        words.names, words.model_names = ({nodes[side]["spike"]: "spike"}
                                          for side in ("own", "model"))
    first = None
    for out in outputs:
        a, b = nodes["own"][out], nodes["model"][out]
        if same(a, b):
            continue
        parents: dict = {}
        found = next(iter(differences(graph, a, b, same, parents)), (a, b))
        said = out == "spike" and (comparison_difference(graph, *found, words, spike)
                                    or spike_condition(graph, *found, words))
        if said:
            # A spike made at another comparison, or on another condition, is named so,
            # before the states it resets.
            return said + at(graph, found[0], parents, found, words.method)
        if first is None:
            product = forms.unguarded_in(forms.of(found[0]))
            if product is not None and forms.unguarded_in(forms.of(found[1])) is None:
                first = unguarded(graph, forms, product, found[1], out, words) \
                    + at(graph, product[0], method=words.method)
            elif reset_left_out(graph, *found):
                # The model's step resets the part's value, which the user's code leaves
                # as it is: no line of it computes what differs.
                first = left_out(graph, *found, out, words, top=(found[0] == a)) \
                    + (f" (in {words.method})" if words.method else "")
            else:
                first = describe(graph, *found, out, words, top=(found[0] == a),
                                 spike=spike, own_name=parent_name(graph, found, parents)) \
                    + at(graph, found[0], parents, found, words.method)
        if "spike" not in outputs or out == "spike":
            break
    return first


def regrouped_test(own: Program, model: Program, reads: frozenset) -> tuple | None:
    """A comparison `own` makes of exactly the inputs `reads` (a refractory test of the time
    t and a clock t_last_spike) that is the model's test computed otherwise, where the two
    programs are one function (`compare`): terms regrouped, t <= t_last_spike + tau_ref for
    (t - t_last_spike) <= tau_ref, which float32 rounds apart at a tie. (its formula, where
    the user's code computes it), or None where it makes the model's very test."""
    graph, nodes, _, _ = _read_both(own, model)

    def tests(side):
        found, seen = set(), set()
        stack = list(nodes[side].values())
        while stack:
            node = stack.pop()
            if node in seen:
                continue
            seen.add(node)
            if graph.nodes[node][0] in COMPARISONS and graph.leaves(node) == reads:
                found.add(node)
            stack.extend(graph.operands(node))
        return found

    theirs = tests("model")
    mine = tests("own") - theirs
    if not theirs or not mine:
        return None
    node = min(mine)
    return formula(graph, node), graph.place(node)


@dataclass
class Difference:
    """Where two programs differ: the output, and the formulas of the first pair of
    subexpressions that differ in it (the whole output's where `top`)."""

    output: str
    own: str
    model: str
    top: bool
    reads: frozenset  # the inputs the own side's differing subexpression reads
    further: bool = False  # `own` is in terms of the model's, X
    added: frozenset | None = None  # `own` is the model's or more, which reads these
    place: str = ""  # where the user's code computes `own`, as words to follow it


def difference(own: Program, model: Program, outputs, unchanged: dict,
               every: bool = False, method: str | None = None):
    """The first of `outputs` (in order) where `own` and `model` differ, or None; with
    `every`, the list of all where they do. An output a program does not compute is, by
    `unchanged`, the input of that name (a state the step leaves as it was). Each is
    placed at the user's line that computes it, or the line whose call does, else in
    `method` (the user's method that computes the step)."""
    graph, nodes, same, _ = _read_both(own, model)
    found = []
    for out in outputs:
        a, b = (nodes[side].get(out, None) for side in ("own", "model"))
        a = graph.input(unchanged[out]) if a is None else a
        b = graph.input(unchanged[out]) if b is None else b
        if same(a, b):
            continue
        parents: dict = {}
        x, y = next(iter(differences(graph, a, b, same, parents)), (a, b))
        further = x != y and graph.value(y) is None and graph.within(y, x)
        kx, ky = graph.nodes[x], graph.nodes[y]
        place = None
        if not further and kx[0] == ky[0] and kx[0] in FLAT and kx[1] == ky[1]:
            # The other's terms and more (a current added twice): X and what more.
            extra = list(kx[2:])
            for n in ky[2:]:
                match = next((m for m in extra if same(m, n)), None)
                if match is None:
                    break
                extra.remove(match)
            else:
                # A node for its words alone, y unflattened in it. What more is added
                # is the last sum's (a current added again after BrainPy's): its line.
                if extra:
                    line = graph.calling_line(x)
                    place = f" (computed at {line})" if line else None
                x, further = graph.node((kx[0], kx[1], y, *extra)), bool(extra)
        # A value changed further (bounded, reset again): in terms of the other's, X.
        own_text, model_text = (formula(graph, x, {y: "X"}), formula(graph, y)) if further \
            else formulas(graph, x, y)
        name = parent_name(graph, (x, y), parents)
        if name and name != own_text:
            own_text = f"{own_text} ({name})"
        # Where `own` is the model's or more (spikes added to a population's), what more.
        key = graph.nodes[a]
        added = None
        if key[0] == "or" and any(same(n, b) for n in key[2:]):
            rest = [n for n in key[2:] if not same(n, b)]
            added = frozenset().union(*(graph.leaves(n) for n in rest))
        if place is None:
            place = at(graph, x, parents, (x, y), method, calls=True)
        found.append(Difference(out, own_text, model_text, x == a, graph.leaves(x),
                                further, added, place))
        if not every:
            return found[0]
    return found if every else None


def changed(program: Program) -> list[str]:
    """The states (inputs) whose value after the step (an output named with `AFTER`) is
    not, in its normal form, the value before."""
    graph = Graph()
    outs = dict(zip(program.outputs, graph.read(program.closed,
                                                 [graph.input(n) for n in program.inputs])))
    forms = NormalForms(graph)
    return [out[:-len(AFTER)] for out, node in outs.items() if out.endswith(AFTER)
            and forms.form(node) != forms.form(graph.input(out[:-len(AFTER)]))]


def unread_states(program: Program) -> frozenset:
    """The states (inputs) whose value after the step (an output named with `AFTER`) no
    other state's value after the step reads, nor any of the program's other outputs, but
    through states so unread themselves (a counter, a record of V)."""
    graph = Graph()
    outs = dict(zip(program.outputs, graph.read(program.closed,
                                                 [graph.input(n) for n in program.inputs])))
    reads = {out[:-len(AFTER)]: graph.leaves(node) for out, node in outs.items()
             if out.endswith(AFTER)}
    returned = frozenset().union(*(graph.leaves(node) for out, node in outs.items()
                                   if not out.endswith(AFTER)))
    unread: set = set()
    while True:
        more = {state for state in reads if state not in unread and state not in returned
                and not any(state in reads[other] for other in reads
                            if other != state and other not in unread)}
        if not more:
            return frozenset(unread)
        unread |= more


def normal_constant(program: Program, output: str):
    """The constant the output `output` of `program` is in its normal form (a NumPy
    array for an array constant), or None; and the names of the inputs it reads."""
    graph = Graph()
    graph.user = program.constants
    outs = dict(zip(program.outputs, graph.read(program.closed,
                                                 [graph.input(n) for n in program.inputs])))
    node = outs[output]
    forms = NormalForms(graph)
    nf = forms.form(node)
    value = forms.value(nf)
    if value is None and graph.nodes[node][0] == "array":
        value = graph.arrays.get(graph.nodes[node][1])
    return value, graph.leaves(node), formula(graph, node)
