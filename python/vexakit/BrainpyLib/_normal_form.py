"""The exact normal form of a traced step's arithmetic, in which two programs compute the
same function where their values are one node.

A value of a `Graph` (`_step_programs`) is read here into a node of its normal form:
- a number is a sum of products of atoms, each product with a constant coefficient folded
  from the program's constants (float64 arithmetic on the constants as the program holds
  them), its products ordered and each atom in it once, with its power: x * x is x**2,
  x / x is 1, a product of sums is multiplied out;
- an atom is an input, an array constant, a function of a normalised argument (exp of
  one, with its constant term taken out as a coefficient; tanh, log, a reduction over the
  neurons ...), the reciprocal of a sum (taken out of the sum: its common factors and its
  first coefficient, so that 1 / (2 V + 80) is 0.5 / (V + 40)), or a choice;
- a choice (a comparison, a select, min, max, a clamp, abs) is made on normal forms: x >= y
  is (x - y) >= 0, scaled to the first coefficient 1, x < y is not (x >= y), a select on a
  negated predicate is the select on it with its cases swapped, a select whose cases are
  equal is that case; min and max order their operands;
- BrainPy's exponential Euler guards (e**x - 1) / x with a series where |x| is small
  (`bm.exprel`): that choice, its guard and both its cases exactly BrainPy's, is the
  formula it guards; no other choice is read as one.
Constants are equal where they agree to float32 rounding (`TOLERANCE` units in the last
place of the larger): every coefficient is snapped to the first one met within that, so
that equal normal forms are one node. A coefficient of 1 + 5e-7 is not 1. Nothing is
evaluated at points: what is not equal here is a difference.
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
# Functions of one argument taken as atoms of it.
_FUNCTIONS = frozenset(("log", "tanh", "sin", "cos", "tan", "sinh", "cosh", "asinh", "acosh",
                        "atanh", "asin", "acos", "atan", "sqrt", "cbrt", "floor", "ceil",
                        "round", "sign", "erf", "erfc", "erf_inv", "lgamma", "digamma",
                        "is_finite"))
_ONE = ()  # the empty product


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
    ("poly", ((product, coefficient), ...)), a product being ((atom, power), ...); or an
    atom: ("in", name), ("array", key), ("fn", primitive, parameters, *arguments),
    ("sum", primitive sum) as the base of a reciprocal, ("cmp", kind, difference),
    ("not", predicate), ("and" | "or", *predicates), ("select", predicate, *cases),
    ("bool", value)."""

    def __init__(self, graph):
        self.graph = graph
        self.nodes: list[tuple] = []
        self._index: dict[tuple, int] = {}
        self._memo: dict[int, int] = {}
        self._pool = _Pool()
        self._contents: dict[int, tuple] = {}
        self.zero = self._poly({})
        self.one = self._poly({_ONE: 1.0})

    # --- the table ------------------------------------------------------------------------

    def _node(self, key: tuple) -> int:
        found = self._index.get(key)
        if found is None:
            found = self._index[key] = len(self.nodes)
            self.nodes.append(key)
        return found

    def _snap(self, coefficient):
        return self._pool.snap(coefficient) if isinstance(coefficient, float) else coefficient

    def _poly(self, terms: dict) -> int:
        return self._node(("poly", tuple(sorted((m, self._snap(c)) for m, c in terms.items()
                                                if not c == 0))))

    def terms(self, node: int) -> dict:
        key = self.nodes[node]
        return dict(key[1]) if key[0] == "poly" else {((node, 1),): 1.0}

    def numeric(self, node: int) -> bool:
        return self.nodes[node][0] == "poly"

    def constant(self, value) -> int:
        value = _coefficient(value)
        if isinstance(value, bool):
            return self._node(("bool", value))
        return self._poly({_ONE: value} if value != 0 or _is_nan(value) else {})

    def value(self, node: int):
        """The constant a normal form is, or None."""
        key = self.nodes[node]
        if key[0] == "bool":
            return key[1]
        if key[0] != "poly":
            return None
        if not key[1]:
            return 0.0
        if len(key[1]) == 1 and key[1][0][0] == _ONE:
            return key[1][0][1]
        return None

    def atom(self, key: tuple) -> int:
        """The number an atom is: the sum of one product, the atom alone."""
        return self._poly({((self._node(key), 1),): 1.0})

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
        key = ("fn", *head, *args)
        return self._node(key) if self.graph.kinds.get(raw) == "b" else self.atom(key)

    # --- arithmetic -----------------------------------------------------------------------

    def add(self, *nodes: int) -> int:
        total: dict = {}
        scale: dict = {}
        for node in nodes:
            for product, c in self.terms(node).items():
                total[product] = total.get(product, 0) + c
                scale[product] = max(scale.get(product, 0.0), abs(float(c)))
        kept = {}
        for product, c in total.items():
            if isinstance(c, float) and math.isfinite(c) and abs(c) <= \
                    TOLERANCE * _spacing(scale[product]) and scale[product] > 0:
                continue  # cancelled to float32 rounding
            if c == 0 and not _is_nan(c):
                continue
            kept[product] = c
        return self._poly(kept)

    def neg(self, node: int) -> int:
        return self.scale(node, -1)

    def scale(self, node: int, factor) -> int:
        return self._poly({m: c * factor for m, c in self.terms(node).items()})

    def mul(self, a: int, b: int) -> int:
        for x, y in ((a, b), (b, a)):
            c = self.value(x)
            if c is not None and not isinstance(c, bool):
                if c == 0 and self.value(y) is None and not self._finite(y):
                    # 0 * x is no number where x is none (log of a negative number, an
                    # exponential past float's range): not 0.
                    return self.atom(("fn", "mul", (), *sorted((a, b))))
                return self.scale(y, c)
        ca, ma, pa = self.content(a)
        cb, mb, pb = self.content(b)
        m = _times(ma, mb)
        primitives = [pa, pb]
        for k, primitive in enumerate(primitives):
            # A sum times its own reciprocal: 1.
            if primitive is not None and dict(m).get(self._sum_atom(primitive), 0) < 0:
                m = _times(m, ((self._sum_atom(primitive), 1),))
                primitives[k] = None
        pa, pb = primitives
        core = self._expand(pa, pb)
        if core is None:
            core_terms = {((self._node(("fn", "mul", (), *sorted((pa, pb)))), 1),): 1.0}
        else:
            core_terms = core
        return self._poly({_times(p, m): c * ca * cb for p, c in core_terms.items()})

    def _finite(self, node: int) -> bool:
        """Whether a sum is a polynomial of the inputs, finite wherever they are."""
        return all(k > 0 and self.nodes[atom][0] in ("in", "array")
                   for product in self.terms(node) for atom, k in product)

    def _expand(self, pa, pb):
        """The terms of the product of two primitive sums (None for one), a factor
        cancelling the reciprocal of the other in a product; None where too many."""
        if pa is None and pb is None:
            return {_ONE: 1.0}
        if pa is None or pb is None:
            return self.terms(pa if pb is None else pb)
        ta, tb = self.terms(pa), self.terms(pb)
        for s, other in ((pa, tb), (pb, ta)):
            atom = self._sum_atom(s)
            if any(dict(p).get(atom, 0) < 0 for p in other):
                mine = self.terms(s)
                out: dict = {}
                for p, c in other.items():
                    if dict(p).get(atom, 0) < 0:
                        _accumulate(out, _times(p, ((atom, 1),)), c)
                    else:
                        for q, d in mine.items():
                            _accumulate(out, _times(p, q), c * d)
                return out
        if len(ta) * len(tb) > _EXPANDED:
            return None
        out = {}
        for p, c in ta.items():
            for q, d in tb.items():
                _accumulate(out, _times(p, q), c * d)
        return out

    def content(self, node: int):
        """(c, m, primitive): the sum `node` is c * m * primitive, with m the product of the
        atoms common to all its products (each at its least power) and primitive (None
        where `node` is one product) a sum whose first coefficient is 1."""
        found = self._contents.get(node)
        if found is not None:
            return found
        terms = self.terms(node)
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
            primitive = self._poly({p: _over(c, first) for p, c in reduced})
            found = (first, common, primitive)
        self._contents[node] = found
        return found

    def _sum_atom(self, primitive: int) -> int:
        return self._node(("sum", primitive))

    def reciprocal(self, node: int) -> int:
        c = self.value(node)
        if c is not None:
            with np.errstate(all="ignore"):
                return self.constant(float(np.float64(1.0) / np.float64(c)))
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
        return self.mul(result, self._poly({tuple(plain): 1.0})) if plain else result

    def power(self, node: int, k: int) -> int:
        if k == 0:
            return self.one
        result = node if k > 0 else self.reciprocal(node)
        base = result
        for _ in range(abs(k) - 1):
            result = self.mul(result, base)
        return result

    def exp(self, node: int) -> int:
        """e**x: e to its constant term times the atom exp of the rest."""
        terms = self.terms(node)
        c0 = terms.pop(_ONE, 0.0)
        with np.errstate(all="ignore"):
            factor = float(np.exp(np.float64(c0)))
        if not terms:
            return self.constant(factor)
        return self.scale(self.atom(("fn", "exp", (), self._poly(terms))), factor)

    # --- rules by primitive (None: an atom of the operands) ---------------------------------

    def _r_add(self, args, params, raw):
        return self.add(*args) if all(self.numeric(a) for a in args) else None

    def _r_mul(self, args, params, raw):
        if not all(self.numeric(a) for a in args):
            return None
        result = args[0]
        for arg in args[1:]:
            result = self.mul(result, arg)
        return result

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
        k = self.value(args[1])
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
        for arg in args:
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
                key[1][0][0][0][1] == 1:
            return key[1][0][0][0][0]
        return None

    def _scaled(self, node: int):
        """(c, x/c): `node` over its first coefficient c; (value, None) for a constant."""
        c = self.value(node)
        if c is not None:
            return c, None
        first = sorted(self.terms(node).items())[0][1]
        if not isinstance(first, float):  # an integer's sign alone
            return (1, node) if first > 0 else (-1, self.neg(node))
        return first, self.scale(node, 1.0 / first)

    def _compare(self, kind: str, x: int, y: int):
        if not (self.numeric(x) and self.numeric(y)):
            return None
        difference = self.add(x, self.neg(y))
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
        if all(c == cases[0] for c in cases):
            return cases[0]
        if len(cases) != 2:
            return None
        if self.nodes[which][0] == "not":
            which, cases = self.nodes[which][1], cases[::-1]
        # A choice on p within a choice on p: the case the outer choice leaves.
        cases = [self._case(cases[k], which, k) for k in (0, 1)]
        if cases[0] == cases[1]:
            return cases[0]
        guarded = self._series(raw)
        if guarded is not None:
            return guarded
        key = ("select", which, *cases)
        return self._node(key) if self.graph.kinds.get(raw) == "b" else self.atom(key)

    def _case(self, case: int, which: int, taken: int) -> int:
        inner = self._atom_of(case) if self.numeric(case) else case
        if inner is None:
            return case
        key = self.nodes[inner]
        if key[0] == "select" and len(key) == 4 and key[1] == which:
            return key[2 + taken]
        return case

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
        if [self.of(n) for n in operands[1:]] == [formula, series]:
            return formula
        return None


def _over(c, first):
    """A coefficient over the first of its sum's."""
    if isinstance(c, float) or isinstance(first, float) or first not in (1, -1):
        return c / first
    return c * first


def _is_nan(value) -> bool:
    return isinstance(value, float) and math.isnan(value)


def _times(p: tuple, q: tuple) -> tuple:
    """The product of two products: the powers of each atom added, atoms of power 0
    dropped."""
    if not p:
        return q
    if not q:
        return p
    powers = dict(p)
    for atom, k in q:
        powers[atom] = powers.get(atom, 0) + k
    return tuple(sorted((a, k) for a, k in powers.items() if k != 0))


def _accumulate(out: dict, product: tuple, c) -> None:
    out[product] = out.get(product, 0) + c
