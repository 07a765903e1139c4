"""The exact normal form of a traced step's arithmetic, in which two programs compute the
same function where their values are one node.

A value of a `Graph` (`step_graph`) is read here into a node of its normal form:
- a number is a sum of products of atoms, each product with a constant coefficient folded
  from the program's constants (float64 arithmetic on the constants as the program holds
  them, nothing rounded or dropped on the way), its products ordered and each atom in it
  once, with its power: x * x is x**2, x / x is 1, a product of sums is multiplied out;
- an atom is an input, an array constant, a function of a normalised argument (exp of
  one, with its constant term taken out as a coefficient where that is a normal float32
  number; tanh, log, a cast to a narrower float, a reduction over the neurons ...), the
  reciprocal of a sum (taken out of the sum: its common factors and its first
  coefficient, so that 1 / (2 V + 80) is 0.5 / (V + 40)), or a truth as a number;
- a choice between numbers is the number its truth makes it: where(p, a, b) is
  b + [p] (a - b), [p] being 1 where p holds and 0 elsewhere ([p]**2 is [p], [not p] is
  1 - [p], [p and q] is [p][q]), so that x + where(p, a, 0), where(p, x + a, x) and
  x + a * p (p cast to a number) are one sum; a truth as a number times a value that
  may be no number on some state is no such sum, as 0 * inf and 0 * NaN are NaN: a log,
  an exp or a quotient of a state, a state squared or a product of two (inf from a large
  enough state), where the inputs a run keeps within a bound (`bounded`: the input
  current, a conductance, the time) and one state to the first power stay numbers;
- a choice between truths is the truth it selects: where(p, a, b) is (p and a) or
  (not p and b), so that where(p, True, False) is p and where(p, q, False) is p and q;
  not (p and q) is not p or not q, and not (p or q) not p and not q;
- a comparison, min, max, a clamp and abs are made on normal forms: x >= y is
  (x - y) >= 0, scaled to the first coefficient 1, x < y is not (x >= y); min and max
  order their operands, each once;
- BrainPy's exponential Euler guards (e**x - 1) / x with a series where |x| is small
  (`bm.exprel`): that choice, its guard and both its cases exactly BrainPy's, is the
  formula it guards; no other choice is read as one.
Constants are equal where they agree to float32 rounding, and only in the final form
(`canonical`): a coefficient within `TOLERANCE` units in the last place both of its scale
(the largest product of constants added into it) and of what the rest of its sum computes
(its largest other coefficient, 1 where it has none) is a cancellation, 0, and every other
one is snapped to the first one met within that of it, so that equal normal forms are one
node. The arguments of atoms and comparisons are final forms; the arithmetic between is
not rounded, so that a difference below float32 rounding is not lost before it is
multiplied (V + 1e6 (V * 1.0000001 - V) is not V, nor is I + 1e6 (V * 1.0000001 - V) I:
0.119 V, below the rounding of 1e6, is not below that of I). A coefficient of 1 + 5e-7 is
not 1. Nothing is evaluated at points: what is not equal here is a difference.
"""

from __future__ import annotations

import bisect
import math

import numpy as np

# Units of float32's last place within which two constants are one: a coefficient folded
# from several float32 constants carries each one's rounding.
TOLERANCE = 2
# Products of sums multiplied out beyond this many terms stay a product (an atom).
_EXPANDED = 4096
# BrainPy's exprel thresholds, by the dtype of its argument.
_SERIES_GUARDS = (float(np.float32(1e-5)), 1e-8)
_ONE = ()  # the empty product
_F32_TINY, _F32_MAX = float(np.finfo(np.float32).tiny), float(np.finfo(np.float32).max)


def _spacing(value: float) -> float:
    with np.errstate(over="ignore"):
        return float(np.spacing(np.float32(min(abs(value), 3.4e38))))


def close(a, b) -> bool:
    """Two constants equal to float32 rounding: within `TOLERANCE` units in the last place
    of float32 at the larger (NaN equal to NaN only, an infinity to itself)."""
    if not isinstance(a, float) or not isinstance(b, float):
        return a == b and type(a) is type(b)
    if a == b or (math.isnan(a) and math.isnan(b)):
        return True
    if not (math.isfinite(a) and math.isfinite(b)):
        return False
    return abs(a - b) <= TOLERANCE * _spacing(max(abs(a), abs(b)))


class _Pool:
    """Float coefficients snapped to the first one met within float32 rounding, so that a
    value is one object (NaN too) and equal normal forms one key."""

    def __init__(self):
        self._sorted: list[float] = []
        self._nan = float("nan")

    def snap(self, value: float) -> float:
        if math.isnan(value):
            return self._nan
        if value == 0.0:
            return 0.0
        at = bisect.bisect_left(self._sorted, value)
        for k in (at - 1, at, at + 1):
            if 0 <= k < len(self._sorted) and close(self._sorted[k], value):
                return self._sorted[k]
        self._sorted.insert(at, value)
        return value


def _coefficient(value):
    """A raw constant as a coefficient: a Python float, int or bool."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    return float(value)


class NormalForms:
    """The normal forms of a graph's nodes (`of`), each a node of its own table: a sum
    ("poly", ((product, coefficient, scale), ...)), a product being ((atom, power), ...); or
    an atom: ("in", name), ("array", key), ("fn", primitive, parameters, *arguments),
    ("sum", primitive sum) as the base of a reciprocal, ("ind", predicate) the number a
    truth is (1 where it holds, else 0), ("cmp", kind, difference), ("not", predicate),
    ("and" | "or", *predicates), ("bool", value).

    A coefficient is computed in float64 from the program's constants, nothing rounded or
    dropped on the way, beside its scale: the largest of the products of constants that
    were added into it. `canonical` gives a node's final form, in which a coefficient
    within float32 rounding of its scale and of the rest of its sum is a cancellation (0)
    and every other one is snapped: two nodes are one function where their canonical
    forms are one node. The arguments of an atom are canonical."""

    def __init__(self, graph, bounded=frozenset()):
        self.graph = graph
        # The inputs a run keeps within a bound whatever the part's states (the input
        # current, a conductance, the time): no state the part's step grows.
        self.bounded = frozenset(bounded)
        self.nodes: list[tuple] = []
        self._index: dict[tuple, int] = {}
        self._memo: dict[int, int] = {}
        self._pool = _Pool()
        self._contents: dict[int, tuple] = {}
        self._canonical: dict[int, int] = {}
        # The atoms that are truths as numbers: x**2 is x for them.
        self._truths: set[int] = set()
        # The products of a truth and a value that may be no number (inf or NaN where
        # the truth is 0), no choice: each atom by (the graph's node of the product, the
        # places of the truth and of the value among its operands).
        self.unguarded: dict[int, tuple[int, int, int]] = {}
        self._inputs: dict[int, frozenset] = {}
        self.zero = self._poly({})
        self.one = self._poly({_ONE: (1.0, 1.0)})

    # --- the table ------------------------------------------------------------------------

    def _node(self, key: tuple) -> int:
        found = self._index.get(key)
        if found is None:
            found = self._index[key] = len(self.nodes)
            self.nodes.append(key)
        return found

    def _poly(self, terms: dict) -> int:
        """The sum of `terms` ({product: (coefficient, scale)}), exact zeros left out."""
        return self._node(("poly", tuple(sorted((m, c, s) for m, (c, s) in terms.items()
                                                if not c == 0))))

    def terms(self, node: int) -> dict:
        key = self.nodes[node]
        if key[0] == "poly":
            return {m: (c, s) for m, c, s in key[1]}
        return {((node, 1),): (1.0, 1.0)}

    def numeric(self, node: int) -> bool:
        return self.nodes[node][0] == "poly"

    def constant(self, value) -> int:
        value = _coefficient(value)
        if isinstance(value, bool):
            return self._node(("bool", value))
        return self._poly({_ONE: (value, _magnitude(value))})

    def _pair(self, node: int):
        """(coefficient, scale) of the constant a sum is, or None."""
        key = self.nodes[node]
        if key[0] != "poly":
            return None
        if not key[1]:
            return (0.0, 0.0)
        if len(key[1]) == 1 and key[1][0][0] == _ONE:
            return key[1][0][1:]
        return None

    def value(self, node: int):
        """The constant a normal form is, or None."""
        key = self.nodes[node]
        if key[0] == "bool":
            return key[1]
        pair = self._pair(node)
        return None if pair is None else pair[0]

    def atom(self, key: tuple) -> int:
        """The number an atom is: the sum of one product, the atom alone."""
        return self._poly({((self._node(key), 1),): (1.0, 1.0)})

    def canonical(self, node: int) -> int:
        """The final form of a node: each float coefficient within float32 rounding of its
        scale and of the sum's largest other coefficient (terms that cancel) left out, the
        others snapped to the first equal to float32 rounding; each scale the coefficient
        itself."""
        found = self._canonical.get(node)
        if found is not None:
            return found
        key = self.nodes[node]
        if key[0] != "poly":
            found = node
        else:
            kept, cancelled = {}, []
            for m, c, s in key[1]:
                if isinstance(c, float) and math.isfinite(c) and math.isfinite(s) and \
                        abs(c) <= TOLERANCE * _spacing(s):
                    cancelled.append((m, c))  # within float32 rounding of its scale
                else:
                    kept[m] = c
            # A term so cancelled is 0 only where it is within float32 rounding of what the
            # rest of the sum computes too (its largest coefficient, 1 where none is left):
            # terms cancelled under a large factor, I + 1e6 (V * 1.0000001 - V), are 0.119 V
            # beside I, however close to 1e6's rounding.
            largest = max((abs(c) for c in kept.values()
                           if isinstance(c, float) and math.isfinite(c)), default=1.0)
            kept.update((m, c) for m, c in cancelled
                        if abs(c) > TOLERANCE * _spacing(largest))
            snapped = {}
            for m, c in kept.items():
                c = self._pool.snap(c) if isinstance(c, float) else c
                snapped[m] = (c, _magnitude(c))
            found = self._poly(snapped)
        self._canonical[node] = self._canonical[found] = found
        return found

    def form(self, node: int) -> int:
        """The canonical normal form of the graph's node `node`."""
        return self.canonical(self.of(node))

    # --- reading a graph's node -----------------------------------------------------------

    def of(self, node: int) -> int:
        """The normal form of the graph's node `node`."""
        return self.graph.bottom_up(node, self._memo, self._read)

    def _read(self, raw: int, args: list) -> int:
        key = self.graph.nodes[raw]
        kind = key[0]
        if kind == "in":
            return self.atom(("in", key[1])) if self.graph.kinds.get(raw) != "b" else \
                self._node(("in", key[1]))
        if kind == "const":
            return self.constant(key[1])
        if kind == "array":
            return self.atom(key)
        if kind == "result":
            return self._opaque(("result", key[1]), args, raw)
        params = key[1]
        rule = getattr(self, "_r_" + kind, None)
        if rule is not None:
            found = rule(args, params, raw)
            if found is not None:
                return found
        return self._opaque((kind, params), args, raw)

    def _opaque(self, head: tuple, args: list, raw: int) -> int:
        """An operation read as an atom of its operands' normal forms."""
        key = ("fn", *head, *map(self.canonical, args))
        return self._node(key) if self.graph.kinds.get(raw) == "b" else self.atom(key)

    # --- arithmetic -----------------------------------------------------------------------

    def add(self, *nodes: int) -> int:
        total: dict = {}
        for node in nodes:
            for product, pair in self.terms(node).items():
                _accumulate(total, product, pair)
        return self._poly(total)

    def neg(self, node: int) -> int:
        return self.scale(node, -1)

    def scale(self, node: int, factor, size=None) -> int:
        size = _magnitude(factor) if size is None else size
        return self._poly({m: (c * factor, s * size) for m, (c, s) in self.terms(node).items()})

    def mul(self, a: int, b: int) -> int:
        for x, y in ((a, b), (b, a)):
            pair = self._pair(x)
            if pair is not None:
                if pair[0] == 0 and self.value(y) is None and not self.stays_finite(y):
                    # 0 * x is no number where x is none (log of a negative number, an
                    # exponential past float's range): not 0.
                    return self.atom(("fn", "mul", (), *sorted(map(self.canonical, (a, b)))))
                return self.scale(y, *pair)
        ta, tb = self.terms(a), self.terms(b)
        for x, tx, other in ((a, ta, tb), (b, tb, ta)):
            # A sum times its own reciprocal: 1.
            if len(tx) < 2:
                continue
            c, m, primitive = self.content(x)
            atom = self._index.get(("sum", primitive)) if primitive is not None else None
            if atom is None or not any(dict(q).get(atom, 0) < 0 for q in other):
                continue
            out: dict = {}
            for q, d in other.items():
                if dict(q).get(atom, 0) < 0:
                    _accumulate(out, self._times(self._times(q, ((atom, 1),)), m),
                                _product_pair((c, _magnitude(c)), d))
                else:
                    for r, e in tx.items():
                        _accumulate(out, self._times(q, r), _product_pair(d, e))
            return self._poly(out)
        if len(ta) * len(tb) > _EXPANDED:
            return self.atom(("fn", "mul", (), *sorted(map(self.canonical, (a, b)))))
        out = {}
        for p, c in ta.items():
            for q, d in tb.items():
                _accumulate(out, self._times(p, q), _product_pair(c, d))
        return self._poly(out)

    def _times(self, p: tuple, q: tuple) -> tuple:
        return _times(p, q, self._truths)

    def stays_finite(self, node: int) -> bool:
        """Whether a sum is a number on every state a run reaches: a sum of products each
        of truths, array constants, inputs that stay within a bound (`bounded`) and
        functions of those alone, and at most one state of the part (V, u) to the first
        power. A state squared (Izhikevich's V * V), a product of two, a function of one
        (an exponential of V) or its reciprocal grows past float32's range from a large
        enough state, where the sum is inf or NaN."""
        for product in self.terms(node):
            degree = 0
            for atom, k in product:
                kind = self.nodes[atom][0]
                if kind in ("ind", "array") or not self.reads_state(atom):
                    continue
                if kind != "in" or k < 0:
                    return False
                degree += k
            if degree > 1:
                return False
        return True

    def growth(self, node: int) -> tuple[str, tuple] | None:
        """What makes a sum no number on some state (`stays_finite`), in words, and the
        states it grows with: a state squared (V**2), a product of states (V * u), a
        function of one (exp of V), a reciprocal; None where it stays a number."""
        found = None
        for product in self.terms(node):
            states = []
            for atom, k in product:
                key = self.nodes[atom]
                if key[0] in ("ind", "array") or not self.reads_state(atom):
                    continue
                read = tuple(sorted(self.inputs(atom) - self.bounded))
                if key[0] == "in" and k > 0:
                    states += [key[1]] * k
                elif found is None:
                    found = ((f"{key[1]} of {', '.join(read)}" if key[0] == "fn" else
                              f"reciprocal of {' + '.join(read)}"), read)
            if len(states) > 1:
                # A power or product of states first: what the user's formula shows.
                text = (f"{states[0]}**{len(states)}" if len(set(states)) == 1
                        else " * ".join(states))
                return text, tuple(sorted(set(states)))
        return found

    def unguarded_in(self, node: int) -> tuple | None:
        """The first product of a truth and a value that may be no number (`unguarded`)
        the node computes, or None."""
        seen, stack = set(), [self.canonical(node)]
        while stack:
            top = stack.pop()
            if top in seen:
                continue
            seen.add(top)
            if top in self.unguarded:
                return self.unguarded[top]
            stack.extend(self._below(top))
        return None

    def reads_state(self, node: int) -> bool:
        """Whether a node reads an input that is no `bounded` one (a state of the part)."""
        return bool(self.inputs(node) - self.bounded)

    def inputs(self, node: int) -> frozenset:
        """The names of the inputs a node of this table reads."""
        found = self._inputs.get(node)
        if found is not None:
            return found
        stack = [node]
        while stack:
            top = stack[-1]
            if top in self._inputs:
                stack.pop()
                continue
            inner = self._below(top)
            pending = [n for n in inner if n not in self._inputs]
            if pending:
                stack.extend(pending)
                continue
            stack.pop()
            key = self.nodes[top]
            own = frozenset((key[1],)) if key[0] == "in" else frozenset()
            self._inputs[top] = own.union(*(self._inputs[n] for n in inner))
        return self._inputs[node]

    def _below(self, node: int) -> list:
        """The nodes of this table a node is made of."""
        key = self.nodes[node]
        kind = key[0]
        if kind == "poly":
            return [atom for product, _, _ in key[1] for atom, _ in product]
        if kind == "fn":
            return [n for n in key[3:] if isinstance(n, int)]
        if kind in ("sum", "ind", "not"):
            return [key[1]]
        if kind == "cmp":
            return [key[2]]
        if kind in ("and", "or"):
            return list(key[1:])
        return []

    def content(self, node: int):
        """(c, m, primitive) of the canonical form of `node`: it is c * m * primitive, with
        m the product of the atoms common to all its products (each at its least power)
        and primitive (None where it is one product) a canonical sum whose first
        coefficient is 1."""
        node = self.canonical(node)
        found = self._contents.get(node)
        if found is not None:
            return found
        terms = {m: c for m, (c, _) in self.terms(node).items()}
        if len(terms) <= 1:
            (p, c), = terms.items() if terms else ((_ONE, 0.0),)
            found = (c, p, None)
        else:
            atoms = set().union(*(dict(p) for p in terms))
            common = tuple(sorted((a, k) for a in atoms
                                  if (k := min(dict(p).get(a, 0) for p in terms)) != 0))
            inverse = tuple((a, -k) for a, k in common)
            reduced = sorted((_times(p, inverse), c) for p, c in terms.items())
            first = reduced[0][1]
            primitive = self.canonical(self._poly({p: (q := _over(c, first), _magnitude(q))
                                                   for p, c in reduced}))
            found = (first, common, primitive)
        self._contents[node] = found
        return found

    def _sum_atom(self, primitive: int) -> int:
        return self._node(("sum", primitive))

    def reciprocal(self, node: int) -> int:
        node = self.canonical(node)
        c = self.value(node)
        if c is not None:
            with np.errstate(all="ignore"):
                return self.constant(float(np.float64(1.0) / np.float64(c)))
        if any(self.nodes[atom][0] == "ind" for product in self.terms(node)
               for atom, _ in product):
            # One over a truth is no number where it does not hold.
            return self.atom(("fn", "div", (), self.one, node))
        c, m, primitive = self.content(node)
        inverse = tuple((a, -k) for a, k in m)
        if primitive is not None:
            inverse = _times(inverse, ((self._sum_atom(primitive), -1),))
        return self._product(1.0 / c, inverse)

    def _product(self, c, product: tuple) -> int:
        """c * product as a sum, a sum's positive power multiplied out."""
        result = self.constant(c)
        plain = []
        for atom, k in product:
            key = self.nodes[atom]
            if key[0] == "sum" and k > 0:
                for _ in range(k):
                    result = self.mul(result, key[1])
            else:
                plain.append((atom, k))
        return self.mul(result, self._poly({tuple(plain): (1.0, 1.0)})) if plain else result

    def power(self, node: int, k: int) -> int:
        if k == 0:
            return self.one
        result = node if k > 0 else self.reciprocal(node)
        base = result
        for _ in range(abs(k) - 1):
            result = self.mul(result, base)
        return result

    def exp(self, node: int) -> int:
        """e**x: e to its constant term times the atom exp of the rest, where e to the
        constant term is a normal float32 number (else the exp of the whole: a factor
        past float32's range would make the term 0 or no number)."""
        node = self.canonical(node)
        terms = self.terms(node)
        c0 = terms.pop(_ONE, (0.0, 0.0))[0]
        with np.errstate(all="ignore"):
            factor = float(np.exp(np.float64(c0)))
        if not terms:
            return self.constant(factor)
        if not _F32_TINY <= factor <= _F32_MAX:
            return self.atom(("fn", "exp", (), node))
        rest = self.canonical(self._poly(terms))
        return self.scale(self.atom(("fn", "exp", (), rest)), factor)

    def indicator(self, predicate: int) -> int:
        """The number a truth is: 1 where it holds, else 0."""
        key = self.nodes[predicate]
        if key[0] == "bool":
            return self.constant(1.0 if key[1] else 0.0)
        if key[0] == "not":
            return self.add(self.one, self.neg(self.indicator(key[1])))
        if key[0] == "and":
            result = self.one
            for inner in key[1:]:
                result = self.mul(result, self.indicator(inner))
            return result
        if key[0] == "or":
            none = self.one
            for inner in key[1:]:
                none = self.mul(none, self.indicator(self.negation(inner)))
            return self.add(self.one, self.neg(none))
        found = self.atom(("ind", predicate))
        self._truths.add(self._atom_of(found))
        return found

    # --- rules by primitive (None: an atom of the operands) ---------------------------------

    def _r_add(self, args, params, raw):
        return self.add(*args) if all(self.numeric(a) for a in args) else None

    def _r_mul(self, args, params, raw):
        if not all(self.numeric(a) for a in args):
            return None
        truth = next((k for k, a in enumerate(args) if self._truth_number(a)), None)
        if truth is not None:
            growing = next((k for k, a in enumerate(args)
                            if k != truth and not self.stays_finite(a)), None)
            if growing is not None:
                # A truth as a number (0 or 1) times what may be no number (a log, an
                # exp, a quotient, a state squared past float32's range): NaN where the
                # truth is 0 and the value inf, where a choice gives 0.
                found = self._opaque(("mul", params), args, raw)
                self.unguarded.setdefault(self._atom_of(found), (raw, truth, growing))
                return found
        result = args[0]
        for arg in args[1:]:
            result = self.mul(result, arg)
        return result

    def _truth_number(self, node: int) -> bool:
        """Whether a sum is made of truths alone (spike, 1 - spike): 0 somewhere."""
        terms = self.terms(node)
        return any(terms) and all(self.nodes[atom][0] == "ind" for product in terms
                                  for atom, _ in product)

    def _r_neg(self, args, params, raw):
        return self.neg(args[0]) if self.numeric(args[0]) else None

    def _r_div(self, args, params, raw):
        if self.graph.kinds.get(raw) != "f":
            return None  # integer division rounds
        return self.mul(args[0], self.reciprocal(args[1]))

    def _r_integer_pow(self, args, params, raw):
        return self.power(args[0], int(dict(params)["y"]))

    def _r_square(self, args, params, raw):
        return self.mul(args[0], args[0])

    def _r_pow(self, args, params, raw):
        k = self.value(self.canonical(args[1]))
        if k is not None and float(k).is_integer() and abs(k) <= 64:
            return self.power(args[0], int(k))
        return None

    def _r_exp(self, args, params, raw):
        return self.exp(args[0])

    def _r_exp2(self, args, params, raw):
        return self.exp(self.scale(args[0], math.log(2.0)))

    def _r_expm1(self, args, params, raw):
        return self.add(self.exp(args[0]), self.constant(-1.0))

    def _r_log1p(self, args, params, raw):
        return self.atom(("fn", "log", (), self.add(self.one, args[0])))

    def _r_logistic(self, args, params, raw):
        return self.reciprocal(self.add(self.one, self.exp(self.neg(args[0]))))

    def _r_rsqrt(self, args, params, raw):
        return self.reciprocal(self.atom(("fn", "sqrt", (), args[0])))

    def _r_abs(self, args, params, raw):
        c, scaled = self._scaled(args[0])
        if scaled is None:
            return self.constant(abs(c))
        return self.scale(self.atom(("fn", "abs", (), scaled)), abs(c))

    def _r_max(self, args, params, raw):
        return self._extreme("max", args)

    def _r_min(self, args, params, raw):
        return self._extreme("min", args)

    def _r_clamp(self, args, params, raw):
        low, x, high = args
        return self._extreme("min", [self._extreme("max", [x, low]), high])

    def _extreme(self, kind, args):
        flat = []
        for arg in map(self.canonical, args):
            inner = self._atom_of(arg)
            if inner is not None and self.nodes[inner][:2] == ("fn", kind):
                flat.extend(self.nodes[inner][3:])
            else:
                flat.append(arg)
        flat = sorted(set(flat))
        if len(flat) == 1:
            return flat[0]
        return self.atom(("fn", kind, (), *flat))

    def _atom_of(self, node: int):
        """The atom a sum is, where it is one atom alone (coefficient 1, power 1)."""
        key = self.nodes[node]
        if key[0] != "poly":
            return node
        if len(key[1]) == 1 and key[1][0][1] == 1 and len(key[1][0][0]) == 1 and \
                key[1][0][0][0][1] == 1 and key[1][0][1] is not True:
            return key[1][0][0][0][0]
        return None

    def _scaled(self, node: int):
        """(c, x/c): `node` over its first coefficient c; (value, None) for a constant."""
        node = self.canonical(node)
        c = self.value(node)
        if c is not None:
            return c, None
        first = sorted(self.terms(node).items())[0][1][0]
        if not isinstance(first, float):  # an integer's sign alone
            return (1, node) if first > 0 else (-1, self.canonical(self.neg(node)))
        return first, self.canonical(self.scale(node, 1.0 / first))

    def _compare(self, kind: str, x: int, y: int):
        if not (self.numeric(x) and self.numeric(y)):
            return None
        difference = self.canonical(self.add(x, self.neg(y)))
        c, scaled = self._scaled(difference)
        if scaled is None:
            return self.constant({"ge": c >= 0, "gt": c > 0, "eq": c == 0, "ne": c != 0}[kind])
        if kind in ("eq", "ne"):
            equal = self._node(("cmp", "eq", scaled))
            return equal if kind == "eq" else self.negation(equal)
        if c > 0:
            return self._node(("cmp", kind, scaled))
        # c (x - y)/c >= 0 with c < 0: (x - y)/c <= 0, not (x - y)/c > 0.
        return self.negation(self._node(("cmp", "gt" if kind == "ge" else "ge", scaled)))

    def _r_ge(self, args, params, raw):
        return self._compare("ge", *args)

    def _r_gt(self, args, params, raw):
        return self._compare("gt", *args)

    def _r_le(self, args, params, raw):
        return self._compare("ge", args[1], args[0])

    def _r_lt(self, args, params, raw):
        return self._compare("gt", args[1], args[0])

    def _r_eq(self, args, params, raw):
        return self._compare("eq", *args)

    def _r_ne(self, args, params, raw):
        return self._compare("ne", *args)

    def negation(self, node: int) -> int:
        key = self.nodes[node]
        if key[0] == "not":
            return key[1]
        if key[0] == "bool":
            return self.constant(not key[1])
        if key[0] in ("and", "or"):
            # not (p and q) is (not p) or (not q), and not (p or q) is (not p) and (not q).
            return self._logical("or" if key[0] == "and" else "and",
                                 [self.negation(inner) for inner in key[1:]])
        return self._node(("not", node))

    def _r_not(self, args, params, raw):
        if self.graph.kinds.get(raw) != "b":
            return None  # a bitwise not of an integer
        return self.negation(args[0])

    def _logical(self, kind, args):
        flat = []
        for arg in args:
            key = self.nodes[arg]
            flat.extend(key[1:] if key[0] == kind else (arg,))
        absorbing, neutral = (False, True) if kind == "and" else (True, False)
        if any(self.value(a) is absorbing for a in flat):
            return self.constant(absorbing)
        flat = sorted(set(a for a in flat if self.value(a) is not neutral))
        if not flat:
            return self.constant(neutral)
        return flat[0] if len(flat) == 1 else self._node((kind, *flat))

    def _r_and(self, args, params, raw):
        return self._logical("and", args) if self.graph.kinds.get(raw) == "b" else None

    def _r_or(self, args, params, raw):
        return self._logical("or", args) if self.graph.kinds.get(raw) == "b" else None

    def _r_convert_element_type(self, args, params, raw):
        if self.graph.kinds.get(raw) == "b":
            return None
        source = self.graph.kinds.get(self.graph.operands(raw)[0])
        if source == "b":
            return self.indicator(args[0])  # a truth as a number: 1 or 0
        if source in ("i", "u") and self.graph.kinds.get(raw) == "f" and \
                self.numeric(args[0]) and all(
                    float(c).is_integer() and abs(c) < 2 ** 24 and
                    all(self.nodes[atom][0] == "ind" for atom, _ in product)
                    for product, (c, _) in self.terms(args[0]).items()):
            # An integer made of truths (1 - spike) is a small integer: exact as a float.
            return self._poly({m: (float(c), float(s))
                               for m, (c, s) in self.terms(args[0]).items()})
        value = self.value(args[0])
        if value is not None:
            return self.constant(float(value) if self.graph.kinds.get(raw) == "f"
                                 else int(value))
        return None

    def _r_select_n(self, args, params, raw):
        which, cases = args[0], list(args[1:])
        chosen = self.value(which)
        if chosen is not None:
            return cases[int(chosen)]
        canonical = [self.canonical(c) for c in cases]
        if all(c == canonical[0] for c in canonical):
            return cases[0]
        if len(cases) != 2 or self.graph.kinds.get(self.graph.operands(raw)[0]) != "b":
            return None
        guarded = self._series(raw)
        if guarded is not None:
            return guarded
        if self.graph.kinds.get(raw) != "b":
            # A choice between numbers is the number its truth makes it: where(p, a, b)
            # is b + [p] (a - b), so that x + where(p, a, 0) is where(p, x + a, x).
            return self.add(cases[0], self.mul(self.indicator(which),
                                               self.add(cases[1], self.neg(cases[0]))))
        # A choice between truths is the truth it selects: where(p, a, b) is
        # (p and a) or (not p and b), so that where(p, True, False) is p and
        # where(p, q, False) is p and q, as logical_and writes it.
        return self._logical("or", [self._logical("and", [which, cases[1]]),
                                    self._logical("and", [self.negation(which), cases[0]])])

    def _series(self, raw: int):
        """BrainPy's exprel(x) (a select on |x| <= its threshold between (e**x - 1) / x
        and 1 + x/2 + x*x/6, in those words) as (e**x - 1) / x; else None."""
        operands = self.graph.operands(raw)
        guard = self.graph.nodes[operands[0]]
        if guard[0] != "ge" or len(operands) != 3:
            return None
        threshold, absolute = guard[2], guard[3]
        limit = self.graph.value(threshold)
        if limit is None or float(limit) not in _SERIES_GUARDS or \
                self.graph.nodes[absolute][0] != "abs":
            return None
        x = self.of(self.graph.operands(absolute)[0])
        formula = self.mul(self.add(self.exp(x), self.constant(-1.0)), self.reciprocal(x))
        series = self.add(self.one, self.scale(x, 0.5),
                          self.scale(self.mul(x, x), 1.0 / 6.0))
        # select_n(guard, formula, series): the series where the guard holds.
        if [self.form(n) for n in operands[1:]] == [self.canonical(formula),
                                                    self.canonical(series)]:
            return formula
        return None


def _over(c, first):
    """A coefficient over the first of its sum's."""
    if isinstance(c, float) or isinstance(first, float) or first not in (1, -1):
        return c / first
    return c * first


def _times(p: tuple, q: tuple, truths=frozenset()) -> tuple:
    """The product of two products: the powers of each atom added, atoms of power 0
    dropped, a truth's positive power the truth (1 * 1 is 1, 0 * 0 is 0)."""
    if not p:
        return q
    if not q:
        return p
    powers = dict(p)
    for atom, k in q:
        powers[atom] = powers.get(atom, 0) + k
    return tuple(sorted((a, 1 if k > 0 and a in truths else k)
                        for a, k in powers.items() if k != 0))


def _magnitude(c):
    return abs(c) if not isinstance(c, bool) else int(c)


def _accumulate(out: dict, product: tuple, pair) -> None:
    """Adds (coefficient, scale) `pair` to the term `product` of `out`: the coefficients
    added, the larger scale kept."""
    found = out.get(product)
    if found is None:
        out[product] = pair
        return
    scale = found[1] if not pair[1] > found[1] else pair[1]
    out[product] = (found[0] + pair[0], scale)


def _product_pair(a, b):
    return (a[0] * b[0], a[1] * b[1])
