"""What differs between two traced steps (`step_programs`), in the user's words: the
part's formula beside the model's, the user's names for constants and the line of the
user's file that computes what differs, and what the difference does (a state of its own,
a bound, a spike at another comparison)."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from vexakit.BrainpyLib._code_check.normal_form import NormalForms
from vexakit.BrainpyLib._code_check.step_graph import Graph

_BOUNDS = frozenset(("max", "min", "clamp"))
# The comparisons by the sign the user writes (x <= y is held as y >= x).
COMPARISONS = {"gt": ">", "ge": ">=", "eq": "==", "ne": "!="}
_FLIPPED = {"gt": "<", "ge": "<="}
# Primitives of a layer's sparse product (its weights times its input), in words.
_SPARSE = frozenset(("binary_csrmv", "binary_csrmv_indexed", "csrmv", "event_csrmv",
                     "binary_coomv", "coomv"))
# Reductions over the neurons, by the word the user writes.
_SUMMED = {"reduce_sum": "sum", "reduce_max": "max", "reduce_min": "min",
           "reduce_prod": "prod", "reduce_and": "all", "reduce_or": "any", "argmax": "argmax"}
# Operations that draw from a random generator.
_RANDOM = frozenset(("random_bits", "random_wrap", "random_unwrap", "threefry2x32",
                     "random_seed", "random_fold_in", "random_split"))
_F32 = np.float32
# The name of the input a program reads BrainPy's random generator by.
RANDOM = "BrainPy's random generator"


@dataclass
class Words:
    """What a refusal names: the model, the states the part holds of its own and those of
    the model, the model's constants (a bound or threshold at one named by it)."""

    model: str
    names: dict = field(default_factory=dict)
    model_names: dict = field(default_factory=dict)
    own_states: frozenset = frozenset()
    model_states: frozenset = frozenset()
    constants: dict = field(default_factory=dict)
    # The inputs of the step a run keeps within a bound whatever the states (the input
    # current, a conductance, the time; `NormalForms.bounded`).
    bounded: frozenset = frozenset()
    # Which method of which class of the user's computes the step ("MyLif.update"),
    # named where no line of the user's file computes what differs.
    method: str | None = None

    def named(self, value) -> str:
        """A constant, by the model's constant of that value where there is one alone (a
        value two constants hold, V_rest and V_reset at -60, by its number)."""
        names = [name for name, number in self.constants.items()
                 if isinstance(number, (int, float)) and not isinstance(number, bool)
                 and np.asarray(value).dtype.kind == "f" and _close(_F32(number), _F32(value))]
        return names[0] if len(names) == 1 else _number(value)


def _close(a, b) -> bool:
    """Two constants equal to float32 rounding."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind != "f" or b.dtype.kind != "f":
        return bool(a == b)
    a, b = float(a), float(b)
    if np.isnan(a) or np.isnan(b):
        return np.isnan(a) and np.isnan(b)
    scale = np.spacing(_F32(max(abs(a), abs(b))))
    return abs(a - b) <= 4 * float(scale)


def _number(value) -> str:
    """A constant as text: seven digits, or as many as tell it from its neighbours in
    float32 (1.0000005 is not 1)."""
    value = np.asarray(value)
    if value.dtype == bool:
        return str(bool(value))
    if value.dtype.kind != "f":
        return str(value)
    text = f"{float(value):.7g}"
    if np.isfinite(value) and _F32(text) != _F32(value):
        # The digits that tell it in float32, never a long row of zeros (1e-38 as such).
        size = abs(float(value))
        text = (np.format_float_positional(_F32(value), unique=True, trim="-")
                if 1e-4 <= size < 1e7 else
                np.format_float_scientific(_F32(value), unique=True, trim="-"))
    return text


def at(graph: Graph, node: int, parents: dict | None = None, pair=None,
       method: str | None = None, calls: bool = False) -> str:
    """Where the user's code computes `node`, as words to follow a difference: its line,
    or for a constant or input (a threshold the user's code adds 0.5 to in Python) the
    line of the operation of the user's that takes it (`parents`, from `differences`, of
    the differing `pair`); with `calls`, where no line of the user's computes one, the
    user's line whose call takes it (`self.E(15.)` handing a current to BrainPy's
    update); else the `method` of the user's class that computes the step; "" where none
    is known."""
    place = None if graph.nodes[node][0] in ("in", "const", "array") else graph.place(node)
    first = pair
    while place is None and parents and pair in parents:
        pair = parents[pair]
        place = graph.line(pair[0])
    pair = first
    while place is None and calls and parents and pair in parents:
        pair = parents[pair]
        place = graph.calling_line(pair[0])
    if place:
        return f" (computed at {place})"
    return f" (in {method})" if method else ""


def _bound(graph: Graph, node: int, words: Words):
    """(the bounded operand, "from below at c" ...) where `node` is a max, min or clamp
    with a constant; else None."""
    key = graph.nodes[node]
    if key[0] not in _BOUNDS:
        return None
    operands = graph.operands(node)
    if key[0] == "clamp":
        low, x, high = operands
        if graph.value(low) is not None and graph.value(high) is not None:
            return x, (f"within [{_constant(graph, node, low, words)}, "
                       f"{_constant(graph, node, high, words)}]")
        return None
    constants = [n for n in operands if graph.value(n) is not None]
    others = [n for n in operands if graph.value(n) is None]
    if len(constants) != 1 or len(others) != 1:
        return None
    limit = _constant(graph, node, constants[0], words)
    inner = _bound(graph, others[0], words)
    if inner is not None and graph.nodes[others[0]][0] == {"max": "min", "min": "max"}[key[0]]:
        # min(max(x, low), high): x within [low, high]
        other = inner[1].split(" at ")[-1]
        low, high = (limit, other) if key[0] == "max" else (other, limit)
        return inner[0], f"within [{low}, {high}]"
    side = "below" if key[0] == "max" else "above"
    return others[0], f"from {side} at {limit}"


def _constant(graph: Graph, node: int, operand: int, words: Words) -> str:
    """The constant operand `operand` of `node` in words: by the user's name for it where
    the user's code computing `node` reads one, else by the model's (`Words.named`)."""
    return graph.constant_name(node, operand) or words.named(graph.value(operand))


def parent_name(graph: Graph, pair, parents: dict) -> str | None:
    """The user's name of the constant `pair[0]` in the first operation of the user's that
    takes it (`parents`, from `differences`): theta in V >= self.theta."""
    x = pair[0]
    if graph.value(x) is None:
        return None
    while pair in parents:
        pair = parents[pair]
        name = graph.constant_name(pair[0], x)
        if name:
            return name
    return None


def describe(graph: Graph, a: int, b: int, out: str, words: Words, top: bool,
             spike: int | None = None, own_name: str | None = None) -> str:
    """The difference of the part's `a` from the model's `b` in the part's output `out`,
    in the user's words: what the part does, then both formulas where they say more.
    `spike`: the node of the part's spike; `own_name`: the user's name of `a`, a constant
    (`parent_name`)."""
    fa, fb = formulas(graph, a, b, words.names, words.model_names)
    if own_name and graph.value(a) is not None and own_name != fa:
        fa = f"{fa} ({own_name})"
    if graph.value(b) is not None and words.named(graph.value(b)) != fb:
        fb = f"{fb} ({words.named(graph.value(b))})"
    where = (f"its {out} is {fa} where {words.model}'s is {fb}" if top else
             f"computing its {out} it takes {fa} where {words.model}'s step takes {fb}")
    if fa.endswith("...") and graph.value(b) is None and graph.within(b, a):
        # The model's value changed further (kept off a range, made NaN somewhere, 8 added
        # on a spike): the formula in terms of it says what, where the cut formulas would
        # show the one start.
        theirs = f"{words.model}'s {out}" if top else "X"
        changed = formula(graph, a, {**words.names, b: theirs})
        where = (f"it computes its {out} further from {theirs}: its {out} is {changed}" if top
                 else f"computing its {out} it takes {changed} where {words.model}'s step "
                      f"takes X = {fb}")
    new = graph.leaves(a) - graph.leaves(b)
    if "t" in new:
        return f"it reads the time t: {where}"
    if "i" in new:
        return f"it reads the step index i: {where}"
    own = sorted(new & words.own_states)
    if own:
        states = "states" if len(own) > 1 else "a state"
        return f"it holds {states} {', '.join(own)} of its own: {where}"
    earlier = sorted(new & words.model_states)
    if earlier:
        return (f"it reads its {', '.join(earlier)} of the step before, which "
                f"{words.model}'s step does not read there: {where}")
    if RANDOM in new or graph.ops(a) & _RANDOM and not graph.ops(b) & _RANDOM:
        return (f"it draws random numbers ({RANDOM}) in computing its {out}, where "
                f"{words.model}'s step draws none")
    foreign = sorted(name[len("variable "):] for name in new if name.startswith("variable "))
    if foreign:
        return (f"it reads {'variables' if len(foreign) > 1 else 'a variable'} it does not "
                f"own ({', '.join(foreign)}): {where}")
    for node, verb in ((a, True), (b, False)):
        bound = _bound(graph, node, words)
        if bound is not None:
            thing = out if top else _thing(graph, bound[0])
            if verb:
                return (f"it bounds {thing} {bound[1]}, where {words.model}'s step leaves it "
                        f"unbounded")
            return f"it leaves {thing} unbounded where {words.model}'s step bounds it {bound[1]}"
    comparison = comparison_difference(graph, a, b, words, spike)
    if comparison:
        return comparison
    loops = graph.ops(a) & {"scan", "while"}
    if loops - graph.ops(b):
        return f"it steps in a loop ({', '.join(sorted(loops))}): {where}"
    return where


def unguarded(graph: Graph, forms: NormalForms, product: tuple, b: int, out: str,
               words: Words) -> str:
    """A product of a truth as a number (0 or 1) and a value that is no number on some
    state (`NormalForms.unguarded`), where the model's step chooses, in words: the state
    at which they part, and the models whose step keeps the value a number."""
    raw, truth, growing = product
    operands = graph.operands(raw)
    value = forms.of(operands[growing])
    growth, states = forms.growth(value) or ("value", tuple(sorted(forms.inputs(value)
                                                                  - forms.bounded)))
    shown = formula(graph, operands[growing], words.names, limit=60)
    theirs = formula(graph, b, words.model_names, limit=60)
    return (f"it multiplies by {formula(graph, operands[truth], words.names, limit=60)} (a "
            f"truth as 0 or 1) a value, {shown}, that is no number at a large enough "
            f"{' or '.join(states)}, where its {growth} passes float32's range: there its "
            f"{out} is NaN (inf * 0) where {words.model}'s step takes {theirs}, a choice "
            f"(such a product is the choice only where the value stays a number on every "
            f"state, as in a model whose step is linear in its states, Lif and its forms: "
            f"make the choice with bm.where)")


def reset_left_out(graph: Graph, a: int, b: int) -> bool:
    """Whether the model's `b` is a choice between the part's `a` and a value that reads
    none of what `a` reads (a reset), which the part leaves out."""
    key = graph.nodes[b]
    if key[0] != "select_n" or len(key) != 5 or graph.nodes[a][0] in ("in", "const", "array"):
        return False
    cases = list(key[3:])
    if a not in cases:
        return False
    other = cases[1 - cases.index(a)]
    return not graph.leaves(other) & graph.leaves(a)


def left_out(graph: Graph, a: int, b: int, out: str, words: Words, top: bool) -> str:
    """A value the model's step goes on from (`b` computed from `a`) that the part's step
    leaves as it is, in words."""
    mine = f"its {out} is X" if top else f"computing its {out} it takes X"
    return (f"{mine} where {words.model}'s step resets it: "
            f"{formula(graph, b, {**words.model_names, a: 'X'})} (X = "
            f"{formula(graph, a, words.names, limit=60)})")


def _thing(graph: Graph, node: int) -> str:
    """What a bound holds, for the user: an input or state by its name, the input a
    population takes (its current and synaptic input) as its input, else a formula."""
    key = graph.nodes[node]
    if key[0] == "in":
        return key[1]
    text = formula(graph, node, limit=60)
    return f"its input ({text})" if "I" in graph.leaves(node) else text


def comparison_difference(graph: Graph, a: int, b: int, words: Words, spike: int | None) -> str | None:
    """A comparison of the same operands that differs in kind (V > V_th where the model
    has V >= V_th), in words; None for another difference."""
    ka, kb = graph.nodes[a], graph.nodes[b]
    if ka[0] not in COMPARISONS or kb[0] not in COMPARISONS or ka[2:] != kb[2:]:
        return None
    x, y = graph.operands(a)
    if a == spike:
        left = "V"
        right = _constant(graph, a, y, words) if graph.value(y) is not None else formula(graph, y)
        # The model's threshold by the model's name of it, the part's by the user's.
        theirs = words.named(graph.value(y)) if graph.value(y) is not None else right
        return (f"it spikes at {left} {COMPARISONS[ka[0]]} {right} where {words.model} "
                f"spikes at {left} {COMPARISONS[kb[0]]} {theirs}")
    left, right = formula(graph, x, limit=50), formula(graph, y, limit=50)
    return (f"it compares {left} {COMPARISONS[ka[0]]} {right} where {words.model}'s step "
            f"compares {left} {COMPARISONS[kb[0]]} {right}")


def spike_condition(graph: Graph, a: int, b: int, words: Words) -> str | None:
    """A spike the model makes on a further condition that the part's leaves out (HH's
    V >= V_th only where V was below V_th before the step), or the reverse, in words;
    None for another difference."""
    for part, whole, own in ((a, b, True), (b, a, False)):
        key = graph.nodes[whole]
        if key[0] not in ("and", "or") or part not in graph.operands(whole) or \
                graph.nodes[part][0] not in COMPARISONS:
            continue
        rest = " and ".join(_condition(graph, n, words) for n in graph.operands(whole)
                            if n != part)
        joint = "only where also" if key[0] == "and" else "also where"
        at = _condition(graph, part, words)
        if own:
            return f"it spikes at {at} where {words.model} spikes there {joint} {rest}"
        return f"it spikes at {at} {joint} {rest} where {words.model} spikes at {at}"
    return None


def _condition(graph: Graph, node: int, words: Words) -> str:
    """A comparison of a spike's test in words: V the step computes as V, an input as it
    was before the step, a constant by the model's name for it."""
    key = graph.nodes[node]
    if key[0] not in COMPARISONS:
        return formula(graph, node, limit=50)

    def side(n):
        if graph.value(n) is not None:
            return _constant(graph, node, n, words)
        if graph.nodes[n][0] == "in":
            return f"{graph.nodes[n][1]} before the step"
        return "V" if "V" in graph.leaves(n) else formula(graph, n, limit=40)

    x, y = graph.operands(node)
    return f"{side(x)} {COMPARISONS[key[0]]} {side(y)}"


def formula(graph: Graph, node: int, names: dict | None = None, limit: int = 90) -> str:
    """A node as a formula (a node of `names` by its name there, below the top), cut at
    about `limit` characters."""
    text = _formula(graph, node, {k: v for k, v in (names or {}).items() if k != node}, 0)
    if text.startswith("(") and text.endswith(")") and _balanced(text[1:-1]):
        text = text[1:-1]
    return text if len(text) <= limit else text[:limit - 3].rstrip() + "..."


def formulas(graph: Graph, a: int, b: int, names_a: dict | None = None,
             names_b: dict | None = None, limit: int = 90) -> tuple[str, str]:
    """Nodes `a` and `b` as formulas (`formula`) where they differ: a long beginning
    they share is left out of both ("..." in its place), so that what is cut is not
    where they part."""
    ta = formula(graph, a, names_a, limit=100000)
    tb = formula(graph, b, names_b, limit=100000)
    if len(ta) > limit or len(tb) > limit:
        shared = 0
        for x, y in zip(ta, tb):
            if x != y:
                break
            shared += 1
        start = ta.rfind(" ", 0, max(shared - 12, 0)) if shared > 30 else -1
        if start > 0:
            ta, tb = "..." + ta[start:], "..." + tb[start:]
    return _cut(ta, limit), _cut(tb, limit)


def _cut(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit - 3].rstrip() + "..."


def _array_text(array) -> str:
    """An array constant in words: its count of values and their range."""
    if array is None or array.dtype.kind not in "biuf":
        return "an array"
    flat = np.asarray(array, dtype=float).reshape(-1)
    return (f"an array of {flat.size} values from {_number(np.min(flat))} to "
            f"{_number(np.max(flat))}")


def _balanced(text: str) -> bool:
    depth = 0
    for c in text:
        depth += {"(": 1, ")": -1}.get(c, 0)
        if depth < 0:
            return False
    return depth == 0


# Operations a user never writes, by what they do in the user's words: reading a table (or
# an array) at an index, writing into one, and the steps of a random draw.
_TABLE_READS = frozenset(("dynamic_slice", "gather", "slice", "dynamic_index"))
_TABLE_WRITES = frozenset(("dynamic_update_slice", "scatter", "scatter-add", "scatter_add",
                           "scatter-mul", "scatter-min", "scatter-max"))
_DRAW_STEPS = _RANDOM | frozenset(("erf_inv", "bitcast_convert_type", "shift_right_logical",
                                    "shift_left", "result", "or", "and", "xor",
                                    "convert_element_type"))
_WORDS = {"logistic": "sigmoid", "rem": "%", "pow": "**", "iota": "arange",
          "reduce_precision": "round", "exp2": "2**"}


def _formula(graph: Graph, node: int, names: dict, depth: int) -> str:
    if node in names:
        return names[node]
    key = graph.nodes[node]
    kind = key[0]
    if kind == "in":
        return key[1]
    if kind in _DRAW_STEPS and RANDOM in graph.leaves(node):
        # JAX's steps of a draw (bits, a shift, a cast of their bits, erf_inv) are what
        # BrainPy's generator does: the user's code draws random numbers.
        return "(random numbers drawn from BrainPy's generator)"
    if (kind in _TABLE_READS or kind in _TABLE_WRITES) and len(key) > 2:
        # x[k] as the user writes it: what is read (or written), and where.
        table = _formula(graph, key[2], names, depth + 1)
        read = [_formula(graph, n, names, depth + 1) for n in key[3:]
                if graph.value(n) is None]
        by = ("by step" if graph.leaves(node) & {"i", "t"}
              else f"at {', '.join(read)}" if read else "at fixed places")
        return f"({table} read {by})" if kind in _TABLE_READS else f"({table} written {by})"
    if kind == "const":
        return _number(key[1])
    if kind == "array":
        return _array_text(graph.arrays.get(key[1]))
    if depth > 8:
        return "..."
    operands = graph.operands(node)
    # A constant by the user's name for it, where the user's code computing it reads one.
    args = [(n not in names and graph.constant_name(node, n))
            or _formula(graph, n, names, depth + 1) for n in operands]
    if kind == "add":
        text = args[0]
        for n, arg in zip(operands[1:], args[1:]):
            negative = graph.nodes[n][0] == "neg" or arg.startswith("-")
            text += f" - {arg[1:]}" if negative else f" + {arg}"
        return f"({text})"
    if kind == "mul":
        return "(" + " * ".join(args) + ")"
    if kind == "div":
        return f"({args[0]} / {args[1]})"
    if kind == "neg":
        return f"-{args[0]}"
    if kind in COMPARISONS:
        if kind in _FLIPPED and graph.value(operands[0]) is not None and \
                graph.value(operands[1]) is None:
            # t < 10 as the user writes it, where the canonical form holds 10 > t.
            return f"({args[1]} {_FLIPPED[kind]} {args[0]})"
        return f"({args[0]} {COMPARISONS[kind]} {args[1]})"
    if kind in ("and", "or"):
        return "(" + f" {kind} ".join(args) + ")"
    if kind == "select_n" and len(args) == 3:
        return f"({args[2]} if {args[0]} else {args[1]})"
    if kind == "result":
        inner = graph.nodes[key[2]][0]
        if inner == "pure_callback" or inner in _SPARSE:
            return _formula(graph, key[2], names, depth)
        return f"{_formula(graph, key[2], names, depth)}[{key[1]}]"
    if kind == "integer_pow":
        return f"{args[0]}**{dict(key[1]).get('y')}"
    if kind in _SPARSE or any(word in kind for word in ("csrmv", "csrmm", "jitc")):
        # A layer's sparse product: its weights times what it is given.
        given = [a for n, a in zip(operands, args)
                 if graph.value(n) is None and graph.nodes[n][0] != "array"]
        weights = next((a for n, a in zip(operands, args) if graph.value(n) is not None
                        and graph.kinds.get(n) == "f"), None)
        weights = f"weights {weights}" if weights else "its weights"
        return f"(the layer's {weights} times {', '.join(given) or 'its input'})"
    if kind == "pure_callback":
        return f"a call into Python ({', '.join(args)})"
    if kind in _SUMMED:
        return f"{_SUMMED[kind]}({', '.join(args)})"
    if kind == "convert_element_type":
        target = dict(key[1]).get("new_dtype", "")
        target = target.replace("dtype(", "").strip("()'\"")
        if graph.kinds.get(operands[0]) == "f" and "float" in target:
            # A cast that rounds: named as the user wrote it.
            inner = args[0]
            if inner.startswith("(") and inner.endswith(")") and _balanced(inner[1:-1]):
                inner = inner[1:-1]
            return f"{target}({inner})"
        return args[0]
    word = _WORDS.get(kind, kind)
    if word in ("%", "**") and len(args) == 2:
        return f"({args[0]} {word} {args[1]})"
    return f"{word}({', '.join(args)})"
