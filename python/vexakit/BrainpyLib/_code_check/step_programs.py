"""Whether two traced steps compute the same function, decided on their programs.

A part's step and its model's step are each traced as a function of named inputs (every
state the part owns, its inputs, the shared time t and step index i, BrainPy's random
generator where the step draws from it) to named outputs. Both programs are read into one
`Graph` in a canonical form, in which a value is one node whatever the program it came
from:
- calls are inlined (jit, custom derivatives, rematerialised blocks, a cond on a constant);
- a step computes every neuron (synapse) alike, so shapes are dropped: a broadcast, a
  reshape or a cast between floats is its operand (an operation across neurons, a sum or
  a gather, stays an operation of its own);
- operations on constants are folded as the program computes them, and the identities of
  IEEE arithmetic (x + 0, x * 1, x / 1, --x, x - y as x + -y, x**3 as x * x * x) are
  applied;
- sums, products, min, max and the logical operations are flattened and their operands
  ordered; x <= y is y >= x and x < y is y > x; not (x > y) is y >= x; a choice between
  truths is the truth it selects (where(p, True, False) is p, where(p, q, False) p and q);
- x[:] = y (a scatter over the whole of x) is y;
- equal subexpressions are one node, and only what an output reads is ever compared.
Two outputs are the same function only where their exact normal forms are one node
(`normal_form`: sums of products of atoms with folded coefficients, choices made on
normal forms); nothing is evaluated at points. Where they differ, the walk of both graphs
(`differences`) finds the first pair of subexpressions whose normal forms differ, which
is described in the user's words (`describe`).
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass, field

import numpy as np

from vexakit.BrainpyLib._code_check.normal_form import NormalForms
from vexakit.BrainpyLib._code_check.numpy_program import (BINARY_OPERATIONS, CALLED_PROGRAM_KEYS,
                                                         CALLING_PRIMITIVES, UNARY_OPERATIONS,
                                                         by_numpy)
from vexakit.BrainpyLib._code_check.user_code import user_frames

try:  # JAX's public home of the jaxpr types
    from jax.extend.core import ClosedJaxpr, Literal
except ImportError:  # pragma: no cover - older JAX
    from jax.core import ClosedJaxpr, Literal

# Primitives that are their operand once shapes are dropped.
_IDENTITIES = frozenset(("broadcast_in_dim", "reshape", "squeeze", "expand_dims", "copy",
                         "copy_p", "stop_gradient", "optimization_barrier"))
# Operations applied element by element, which fold on constants.
_ELEMENTWISE = (frozenset(UNARY_OPERATIONS) | frozenset(BINARY_OPERATIONS)
                | {"div", "integer_pow", "select_n", "clamp", "convert_element_type"})
_FLAT = frozenset(("add", "mul", "max", "min", "and", "or"))
_COMMUTATIVE = _FLAT | {"eq", "ne", "xor"}
_SWAPPED = {"le": "ge", "lt": "gt"}
# The comparison a negated one is, and whether its operands swap: not (x > y) is y >= x.
_NEGATED = {"gt": ("ge", True), "ge": ("gt", True), "eq": ("ne", False), "ne": ("eq", False)}
_BOUNDS = frozenset(("max", "min", "clamp"))
_COMPARISONS = {"gt": ">", "ge": ">=", "eq": "==", "ne": "!="}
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
# Parameters that only say a shape or how JAX compiles (dropped with shapes).
_SHAPE_PARAMS = frozenset(("shape", "new_sizes", "dimensions", "broadcast_dimensions",
                           "sharding", "weak_type", "accuracy", "name", "donated_invars",
                           "inline", "keep_unused", "in_shardings", "out_shardings",
                           "in_layouts", "out_layouts", "resource_env", "ctx_mesh",
                           "compiler_options_kvs"))
_F32 = np.float32
# A constant of a flattened sum that came from several of the sums flattened into it.
_SEVERAL = -1
# The name of the input a program reads BrainPy's random generator by.
RANDOM = "BrainPy's random generator"
# The name of a state's value after a traced step: the state's name followed by this.
AFTER = " after the step"


def _param_text(value) -> str:
    """A parameter of an operation as text, for its node's key (a held program printed)."""
    return str(value) if isinstance(value, ClosedJaxpr) or hasattr(value, "eqns") else repr(value)


class Graph:
    """Canonical nodes, each a tuple, by number: ("in", name), ("const", value),
    ("array", digest), ("result", k, node) of an operation of several results, or
    (primitive, parameters, *operands)."""

    def __init__(self):
        self.nodes: list[tuple] = []
        self._index: dict[tuple, int] = {}
        self.arrays: dict[str, np.ndarray] = {}
        self._leaves: dict[int, frozenset] = {}
        self._ops: dict[int, frozenset] = {}
        # The NumPy kind of each node's values ("f", "i", "u", "b"), as its program holds them.
        self.kinds: dict[int, str] = {}
        # Where each operation's node was first computed: its equation's source information,
        # and that of the call of a compiled function (jnp.clip) it was computed in, whose
        # own source information stops at the function (`caller`).
        self.sources: dict[int, object] = {}
        self.callers: dict[int, object] = {}
        self._calling = None
        # The names of the user's constants (`user_code.UserConstants`), where known.
        self.user = None
        # The inner sum or product whose operand a constant of a flattened one was, by
        # (node, constant): the code that computed that one read it.
        self.origins: dict[tuple[int, int], int] = {}
        self._named: dict[tuple[int, int], str | None] = {}

    def node(self, key: tuple) -> int:
        found = self._index.get(key)
        if found is None:
            found = self._index[key] = len(self.nodes)
            self.nodes.append(key)
        return found

    def input(self, name: str) -> int:
        return self.node(("in", name))

    def constant(self, value) -> int:
        try:
            array = np.asarray(value)
        except TypeError:  # a value of no NumPy type (a random key): one node of its own
            return self.node(("array", f"{type(value).__name__}{id(value)}"))
        if array.size == 0:
            return self.node(("array", "empty", str(array.dtype)))
        flat = array.reshape(-1)
        if array.dtype.kind in "biuf" and np.all(flat == flat[0]) or array.size == 1:
            found = self.node(("const", _scalar(flat[0]), array.dtype.kind))
            self.kinds.setdefault(found, array.dtype.kind)
            return found
        digest = hashlib.sha1(np.ascontiguousarray(array).tobytes()).hexdigest()
        key = f"{array.dtype}{array.shape}{digest}"
        self.arrays[key] = array
        return self.node(("array", key))

    def value(self, node: int):
        """The constant a node is (a NumPy scalar), or None."""
        key = self.nodes[node]
        return key[1] if key[0] == "const" else None

    def _held(self, node: int):
        """The constant a node is, a scalar or an array, or None."""
        key = self.nodes[node]
        if key[0] == "array":
            return self.arrays.get(key[1])
        return key[1] if key[0] == "const" else None

    # --- reading a program ----------------------------------------------------------------

    def read(self, closed: ClosedJaxpr, inputs: list[int]) -> list[int]:
        """The nodes of the outputs of `closed` on the nodes `inputs`."""
        consts = [self.constant(c) for c in closed.consts]
        return self._read(closed.jaxpr, consts, inputs)

    def _read(self, jaxpr, consts, inputs) -> list[int]:
        env = {}

        def get(var):
            if isinstance(var, Literal):
                return self.constant(np.asarray(var.val, dtype=var.aval.dtype))
            return env[var]

        for var, node in zip(jaxpr.constvars, consts):
            env[var] = node
        for var, node in zip(jaxpr.invars, inputs):
            env[var] = node
            self.kinds.setdefault(node, _kind(var))
        for eqn in jaxpr.eqns:
            outs = self._equation(eqn, [get(v) for v in eqn.invars])
            for var, node in zip(eqn.outvars, outs):
                env[var] = node
                self.kinds.setdefault(node, _kind(var))
                if self.nodes[node][0] not in ("in", "const", "array") and \
                        node not in self.sources:
                    self.sources[node] = eqn.source_info
                    if self._calling is not None:
                        self.callers[node] = self._calling
        return [get(v) for v in jaxpr.outvars]

    def _equation(self, eqn, ins: list[int]) -> list[int]:
        name, params = eqn.primitive.name, eqn.params
        if name in CALLING_PRIMITIVES:
            for key in CALLED_PROGRAM_KEYS:
                called = params.get(key)
                if called is None or not (isinstance(called, ClosedJaxpr)
                                          or hasattr(called, "eqns")):
                    continue
                # The outermost call is the one the user's code made.
                calling, self._calling = self._calling, self._calling or eqn.source_info
                try:
                    if isinstance(called, ClosedJaxpr):
                        return self.read(called, ins)
                    return self._read(called, [], ins)
                finally:
                    self._calling = calling
        if name == "cond" and self.value(ins[0]) is not None:
            return self.read(params["branches"][int(self.value(ins[0]))], ins[1:])
        if name in _IDENTITIES:
            return list(ins)
        if name == "scatter" and _whole(eqn):
            # x[:] = y: y in every place of x.
            return [ins[2]]
        if name == "convert_element_type" and _exact_cast(eqn):
            return list(ins)
        if (name in _ELEMENTWISE or name in ("iota", "concatenate")) and \
                all(self._held(n) is not None for n in ins):
            # On constants (arrays too, an arange), as the program computes them.
            args = [np.asarray(self._held(n), dtype=v.aval.dtype)
                    for n, v in zip(ins, eqn.invars)]
            if name == "concatenate":
                # Pieces of one array (a linspace's): each at its own shape, where a
                # constant of one value is held as that value.
                args = [np.broadcast_to(a, v.aval.shape) for a, v in zip(args, eqn.invars)]
            with np.errstate(all="ignore"):
                folded = by_numpy(eqn, args)
            if folded is not None:
                return [self.constant(np.asarray(folded, dtype=eqn.outvars[0].aval.dtype))]
        if not eqn.primitive.multiple_results:
            return [self.operation(name, self._params(params), ins)]
        whole = self.node((name, self._params(params), *ins))
        return [self.node(("result", k, whole)) for k in range(len(eqn.outvars))]

    @staticmethod
    def _params(params) -> tuple:
        return tuple(sorted((k, _param_text(v)) for k, v in params.items()
                            if k not in _SHAPE_PARAMS))

    def operation(self, name: str, params: tuple, ins: list[int]) -> int:
        """The canonical node of `name` applied to `ins`."""
        if name == "add_any":
            name = "add"
        if name == "sub":
            return self.operation("add", (), [ins[0], self.operation("neg", (), [ins[1]])])
        if name == "neg":
            inner = self.nodes[ins[0]]
            if inner[0] == "neg":
                return inner[2]
            if inner[0] == "const":
                return self.constant(-inner[1])
        if name == "div" and self.value(ins[1]) is not None and self.value(ins[1]) == 1:
            return ins[0]
        if name in _SWAPPED:
            name, ins = _SWAPPED[name], [ins[1], ins[0]]
        if name == "not":
            inner = self.nodes[ins[0]]
            if inner[0] == "not":
                return inner[2]
            if inner[0] in _NEGATED and len(inner) == 4:
                # not (x > y) is y >= x, as a choice on it is: one form of a comparison.
                negated, swap = _NEGATED[inner[0]]
                return self.operation(negated, (), [inner[3], inner[2]] if swap else
                                      [inner[2], inner[3]])
        if name == "square":
            return self.operation("mul", (), [ins[0], ins[0]])
        if name == "integer_pow":
            # x**3 is x * x * x to float32 rounding, as JAX computes it.
            power = int(dict(params)["y"])
            if power == 0:
                return self.constant(_F32(1))
            product = self.operation("mul", (), [ins[0]] * abs(power))
            return product if power > 0 else self.operation(
                "div", (), [self.constant(_F32(1)), product])
        if name == "select_n":
            which, cases = ins[0], ins[1:]
            first = self._first_true(which)
            if first is not None and len(first) == len(cases) - 1:
                # jnp.select: the first case whose condition holds, else the default.
                result = cases[0]
                for condition, case in reversed(list(zip(first, cases[1:]))):
                    result = self.operation("select_n", (), [condition, result, case])
                return result
            if self.value(which) is not None:
                return cases[int(self.value(which))]
            if all(c == cases[0] for c in cases):
                return cases[0]
            if len(cases) == 2 and self.kinds.get(which) == "b":
                # A choice between truths, as the truth it selects: where(p, True, False)
                # is p, where(p, q, False) is p and q, where(p, True, q) is p or q.
                low, high = (self.value(c) for c in cases)
                if low is False and high is True:
                    return which
                if low is True and high is False:
                    return self.operation("not", (), [which])
                if low is False and self.kinds.get(cases[1]) == "b":
                    return self.operation("and", (), [which, cases[1]])
                if high is True and self.kinds.get(cases[0]) == "b":
                    return self.operation("or", (), [which, cases[0]])
        origins: dict = {}
        if name in _FLAT:
            flat = []
            for n in ins:
                inner = self.nodes[n]
                if inner[0] == name and inner[1] == params:
                    for m in inner[2:]:
                        self._came_from(origins, m, self.origins.get((n, m), n))
                    flat.extend(inner[2:])
                else:
                    self._came_from(origins, n, None)
                    flat.append(n)
            if name not in ("add", "mul"):  # idempotent: a bound met twice is one bound
                flat = list(dict.fromkeys(flat))
            neutral = {"add": 0, "mul": 1}.get(name)
            if neutral is not None:
                flat = [n for n in flat if self.value(n) is None or self.value(n) != neutral]
                if not flat:
                    return self.constant(_F32(neutral))
            if name == "mul" and len(flat) == 2:
                for k, n in enumerate(flat):
                    if self.value(n) is not None and self.value(n) == -1:
                        return self.operation("neg", (), [flat[1 - k]])
            if len(flat) == 1:
                return flat[0]
            ins = flat
        if name in _COMMUTATIVE:
            ins = sorted(ins)
        count = len(self.nodes)
        found = self.node((name, params, *ins))
        if len(self.nodes) > count:
            self.origins.update({(found, m): origin for m, origin in origins.items()
                                 if origin is not None})
        return found

    def _came_from(self, origins: dict, operand: int, origin) -> None:
        """Notes that a constant `operand` of a sum or product being flattened was an
        operand of `origin` (None: of the sum itself), or of several."""
        if self.value(operand) is not None:
            origins[operand] = (origin if origins.get(operand, origin) == origin
                                else _SEVERAL)

    def constant_name(self, node: int, operand: int) -> str | None:
        """The name by which the user's code that computes `node` reads its constant
        operand `operand` (gain in gain * x), where it reads exactly one of that value;
        else None."""
        if self.user is None or self.value(operand) is None:
            return None
        key = (node, operand)
        if key not in self._named:
            made = self.origins.get(key, node)
            self._named[key] = next(
                (found for source in (self.sources.get(made), self.callers.get(made))
                 if source is not None
                 and (found := self.user.name(source, self.value(operand))) is not None),
                None)
        return self._named[key]

    def place(self, node: int, limit: int = 400) -> str | None:
        """The file and line of the user's code where `node` is computed: the first of it
        and its operands (outermost first) that a line of the user's computes itself, else
        the user's line that led to it (a call of BrainPy's code); None where none."""
        seen, queue, led = {node}, [node], None
        for top in queue:
            if len(seen) > limit:
                break
            for source in (self.sources.get(top), self.callers.get(top)):
                if source is None:
                    continue
                direct, anywhere = user_frames(source)
                if direct is not None:
                    return direct or None  # "": the user's code, of no file
                led = led or anywhere
                if anywhere is not None:
                    break
            for n in self.operands(top):
                if n not in seen:
                    seen.add(n)
                    queue.append(n)
        return led

    def line(self, node: int) -> str | None:
        """The line of the user's code that computes `node` itself, or None."""
        for source in (self.sources.get(node), self.callers.get(node)):
            if source is not None:
                direct, anywhere = user_frames(source)
                if direct is not None or anywhere is not None:
                    return direct or None
        return None

    def calling_line(self, node: int) -> str | None:
        """The line of the user's code that computes `node` itself, or else the user's
        line whose call (into BrainPy's code) computes it; None where none."""
        for source in (self.sources.get(node), self.callers.get(node)):
            if source is not None:
                direct, anywhere = user_frames(source)
                if direct is not None or anywhere is not None:
                    return direct or anywhere or None
        return None

    def _first_true(self, node: int):
        """The conditions c1 ... ck where `node` is the index of the first that holds, 0
        where none does (jnp.select's argmax over False, c1, ..., ck); else None."""
        key = self.nodes[node]
        if key[0] != "argmax" or dict(key[1]).get("axes") != "(0,)":
            return None
        stacked = self.nodes[key[2]]
        if stacked[0] != "stack" or dict(stacked[1]).get("axis") != "0" or \
                self.value(stacked[2]) is not False or \
                any(self.kinds.get(n) != "b" for n in stacked[3:]):
            return None
        return list(stacked[3:])

    # --- what a node reads ----------------------------------------------------------------

    def operands(self, node: int) -> tuple:
        key = self.nodes[node]
        if key[0] in ("in", "const", "array"):
            return ()
        if key[0] == "result":
            return (key[2],)
        return key[2:]

    def leaves(self, node: int) -> frozenset:
        """The names of the inputs `node` reads."""
        return self._gather(node, self._leaves, lambda key: (
            frozenset((key[1],)) if key[0] == "in" else frozenset()))

    def ops(self, node: int) -> frozenset:
        """The primitives `node` computes."""
        return self._gather(node, self._ops, lambda key: (
            frozenset() if key[0] in ("in", "const", "array", "result") else frozenset((key[0],))))

    def within(self, inner: int, node: int) -> bool:
        """Whether `inner` is `node` or a subexpression of it."""
        seen, stack = set(), [node]
        while stack:
            top = stack.pop()
            if top == inner:
                return True
            if top not in seen:
                seen.add(top)
                stack.extend(self.operands(top))
        return False

    def _gather(self, node, memo, own) -> frozenset:
        return self.bottom_up(node, memo, lambda top, inner: own(self.nodes[top]).union(*inner))

    def bottom_up(self, node: int, memo: dict, compute):
        """memo[node], where memo[n] is compute(n, [memo[m] for each operand m of n]),
        computed for `node` and each subexpression not yet in `memo`, operands first
        (without recursion: a step's program can be deeper than Python's stack)."""
        stack = [node]
        while stack:
            top = stack[-1]
            if top in memo:
                stack.pop()
                continue
            pending = [n for n in self.operands(top) if n not in memo]
            if pending:
                stack.extend(pending)
                continue
            stack.pop()
            memo[top] = compute(top, [memo[n] for n in self.operands(top)])
        return memo[node]


def _exact_cast(eqn) -> bool:
    """Whether a cast keeps every value of its operand: to a float of at least its
    precision and range (float16 to float32, float32 to float32). A narrowing one (float32
    to float16 or bfloat16, float64 to float32) changes values: an operation."""
    try:
        source, target = (np.dtype(v.aval.dtype) for v in (eqn.invars[0], eqn.outvars[0]))
    except TypeError:
        return False
    if source.kind != "f" or target.kind != "f":
        return False
    if source == target:
        return True
    try:
        wide, narrow = np.finfo(target), np.finfo(source)
    except ValueError:  # a float type NumPy does not describe
        return False
    return (wide.nmant >= narrow.nmant and wide.maxexp >= narrow.maxexp
            and wide.minexp <= narrow.minexp)


def _kind(var) -> str:
    """The NumPy kind of a program variable's dtype ("" for one of JAX's own, a key)."""
    try:
        return np.dtype(var.aval.dtype).kind
    except TypeError:
        return ""


def _whole(eqn) -> bool:
    """Whether a scatter writes its update over the whole of its operand (x[:] = y, which
    BrainPy's Variable traces as a scatter at no index)."""
    operand, indices, updates = eqn.invars[:3]
    numbers = eqn.params.get("dimension_numbers")
    return (np.size(indices.aval.shape) > 0 and int(np.prod(indices.aval.shape)) == 0
            and tuple(updates.aval.shape) == tuple(operand.aval.shape)
            and tuple(getattr(numbers, "inserted_window_dims", (1,))) == ()
            and tuple(getattr(numbers, "update_window_dims", ())) ==
            tuple(range(len(operand.aval.shape))))


def _scalar(value):
    return value.item() if isinstance(value, np.bool_) else value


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


def differences(graph: Graph, a: int, b: int, same, parents: dict | None = None
                ) -> list[tuple[int, int]]:
    """The pairs of subexpressions at which node `a` differs from node `b`, outermost
    first, where the two are not `same(x, y)` (of one normal form): the walk follows the
    operands where both programs compute one operation on them. `parents` (a dict) gets
    the pair each pair walked was an operand pair of."""
    parents = {} if parents is None else parents
    found: list[tuple[int, int]] = []
    seen: set[tuple[int, int]] = set()
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if (x, y) in seen or same(x, y):
            continue
        seen.add((x, y))
        kx, ky = graph.nodes[x], graph.nodes[y]
        same_kind = kx[0] == ky[0] and kx[0] not in ("in", "const", "array")
        if same_kind and kx[0] == "result":
            if kx[1] == ky[1]:
                parents.setdefault((kx[2], ky[2]), (x, y))
                stack.append((kx[2], ky[2]))
            else:
                found.append((x, y))
            continue
        if not same_kind or kx[1] != ky[1]:
            found.append((x, y))
            continue
        ox, oy = list(kx[2:]), list(ky[2:])
        if kx[0] in _COMMUTATIVE:
            for n in list(ox):
                match = next((m for m in oy if same(n, m)), None)
                if match is not None:
                    ox.remove(n)
                    oy.remove(match)
            if not ox or not oy or (len(ox) > 1 and len(oy) > 1):
                if ox or oy:
                    found.append((x, y))
                continue
            # One term where the other computes several: the term against their sum
            # (product, ...), as a max over a sum of inputs bounds that sum.
            if kx[0] in _FLAT and (len(ox) > 1 or len(oy) > 1):
                ox = [graph.operation(kx[0], kx[1], ox)] if len(ox) > 1 else ox
                oy = [graph.operation(ky[0], ky[1], oy)] if len(oy) > 1 else oy
        if len(ox) != len(oy) or (len(ox) > 1 and not any(same(p, q) for p, q in zip(ox, oy))):
            # Nothing in common: the whole is what differs (a choice on another
            # predicate between other values is not told by its operands apart).
            found.append((x, y))
            continue
        for pair in zip(ox, oy):
            parents.setdefault(pair, (x, y))
        stack.extend(reversed(list(zip(ox, oy))))
    return found


# --- comparing two programs -----------------------------------------------------------------

@dataclass
class Program:
    """A traced step: its program, the name of each input (in the program's order) and of
    each output."""

    closed: ClosedJaxpr
    inputs: tuple
    outputs: tuple
    # The names of the user's constants it computes with (`user_code.UserConstants`).
    constants: object = None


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
        said = out == "spike" and (_comparison(graph, *found, words, spike)
                                    or _spike_condition(graph, *found, words))
        if said:
            # A spike made at another comparison, or on another condition, is named so,
            # before the states it resets.
            return said + at(graph, found[0], parents, found, words.method)
        if first is None:
            product = forms.unguarded_in(forms.of(found[0]))
            if product is not None and forms.unguarded_in(forms.of(found[1])) is None:
                first = _unguarded(graph, forms, product, found[1], out, words) \
                    + at(graph, product[0], method=words.method)
            elif _reset_left_out(graph, *found):
                # The model's step resets the part's value, which the user's code leaves
                # as it is: no line of it computes what differs.
                first = _left_out(graph, *found, out, words, top=(found[0] == a)) \
                    + (f" (in {words.method})" if words.method else "")
            else:
                first = describe(graph, *found, out, words, top=(found[0] == a),
                                 spike=spike, own_name=_parent_name(graph, found, parents)) \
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
            if graph.nodes[node][0] in _COMPARISONS and graph.leaves(node) == reads:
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
        if not further and kx[0] == ky[0] and kx[0] in _FLAT and kx[1] == ky[1]:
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
        name = _parent_name(graph, (x, y), parents)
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


def _parent_name(graph: Graph, pair, parents: dict) -> str | None:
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
    (`_parent_name`)."""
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
    comparison = _comparison(graph, a, b, words, spike)
    if comparison:
        return comparison
    loops = graph.ops(a) & {"scan", "while"}
    if loops - graph.ops(b):
        return f"it steps in a loop ({', '.join(sorted(loops))}): {where}"
    return where


def _unguarded(graph: Graph, forms: NormalForms, product: tuple, b: int, out: str,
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


def _reset_left_out(graph: Graph, a: int, b: int) -> bool:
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


def _left_out(graph: Graph, a: int, b: int, out: str, words: Words, top: bool) -> str:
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


def _comparison(graph: Graph, a: int, b: int, words: Words, spike: int | None) -> str | None:
    """A comparison of the same operands that differs in kind (V > V_th where the model
    has V >= V_th), in words; None for another difference."""
    ka, kb = graph.nodes[a], graph.nodes[b]
    if ka[0] not in _COMPARISONS or kb[0] not in _COMPARISONS or ka[2:] != kb[2:]:
        return None
    x, y = graph.operands(a)
    if a == spike:
        left = "V"
        right = _constant(graph, a, y, words) if graph.value(y) is not None else formula(graph, y)
        # The model's threshold by the model's name of it, the part's by the user's.
        theirs = words.named(graph.value(y)) if graph.value(y) is not None else right
        return (f"it spikes at {left} {_COMPARISONS[ka[0]]} {right} where {words.model} "
                f"spikes at {left} {_COMPARISONS[kb[0]]} {theirs}")
    left, right = formula(graph, x, limit=50), formula(graph, y, limit=50)
    return (f"it compares {left} {_COMPARISONS[ka[0]]} {right} where {words.model}'s step "
            f"compares {left} {_COMPARISONS[kb[0]]} {right}")


def _spike_condition(graph: Graph, a: int, b: int, words: Words) -> str | None:
    """A spike the model makes on a further condition that the part's leaves out (HH's
    V >= V_th only where V was below V_th before the step), or the reverse, in words;
    None for another difference."""
    for part, whole, own in ((a, b, True), (b, a, False)):
        key = graph.nodes[whole]
        if key[0] not in ("and", "or") or part not in graph.operands(whole) or \
                graph.nodes[part][0] not in _COMPARISONS:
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
    if key[0] not in _COMPARISONS:
        return formula(graph, node, limit=50)

    def side(n):
        if graph.value(n) is not None:
            return _constant(graph, node, n, words)
        if graph.nodes[n][0] == "in":
            return f"{graph.nodes[n][1]} before the step"
        return "V" if "V" in graph.leaves(n) else formula(graph, n, limit=40)

    x, y = graph.operands(node)
    return f"{side(x)} {_COMPARISONS[key[0]]} {side(y)}"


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
    if kind in _COMPARISONS:
        if kind in _FLIPPED and graph.value(operands[0]) is not None and \
                graph.value(operands[1]) is None:
            # t < 10 as the user writes it, where the canonical form holds 10 > t.
            return f"({args[1]} {_FLIPPED[kind]} {args[0]})"
        return f"({args[0]} {_COMPARISONS[kind]} {args[1]})"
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
