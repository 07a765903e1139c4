"""A traced step's program read into a canonical graph, in which a value is one node
whatever the program it came from:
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
- equal subexpressions are one node.
Where two nodes are not of one normal form (`normal_form`), the walk of both
(`differences`) finds the first pair of subexpressions at which they part.
"""

from __future__ import annotations

import hashlib

import numpy as np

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
# Operations whose operands are flattened (a sum of sums is one sum) and ordered.
FLAT = frozenset(("add", "mul", "max", "min", "and", "or"))
_COMMUTATIVE = FLAT | {"eq", "ne", "xor"}
_SWAPPED = {"le": "ge", "lt": "gt"}
# The comparison a negated one is, and whether its operands swap: not (x > y) is y >= x.
_NEGATED = {"gt": ("ge", True), "ge": ("gt", True), "eq": ("ne", False), "ne": ("eq", False)}
# Parameters that only say a shape or how JAX compiles (dropped with shapes).
_SHAPE_PARAMS = frozenset(("shape", "new_sizes", "dimensions", "broadcast_dimensions",
                           "sharding", "weak_type", "accuracy", "name", "donated_invars",
                           "inline", "keep_unused", "in_shardings", "out_shardings",
                           "in_layouts", "out_layouts", "resource_env", "ctx_mesh",
                           "compiler_options_kvs"))
_F32 = np.float32
# A constant of a flattened sum that came from several of the sums flattened into it.
_SEVERAL = -1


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
        if name in FLAT:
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
            if kx[0] in FLAT and (len(ox) > 1 or len(oy) > 1):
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
