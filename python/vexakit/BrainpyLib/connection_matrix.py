"""The network's synapses: CSR arrays in the C++ core and a nested-mapping view of them.

`build_connection_matrix` hands the synapses that the projections write, in the order
they write them, to the core, which merges them into compressed rows over absolute
neuron ids. Synapses that share a (source, destination) pair, written by two projections
or twice by one, keep the pair's first place and hold the sum of their weights: what
BrainPy's layers add for them in every step. No Python object is made per synapse.
`ConnectionMapping` reads those arrays as the nested mapping source -> {destination:
value} that the synapse stores and the router iterate.

`read_connections` is the one reader of a connection matrix for the synapse stores and
the router: it takes the holder, its mapping view, or a plain nested mapping, which it
writes into a holder reading the weights by the target's `WeightRule`. The holder itself
refuses a single-precision weight that is not finite, on every road to it.
`check_initial_states` refuses the initial states that no store writes.
"""

from __future__ import annotations

import numbers
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from operator import index as _as_index

import numpy as np

from vexakit._core import brainpylib as _native
from vexakit._core import synfold as _synfold

ConnectionMatrix = _native.ConnectionMatrix

FLOAT32 = 0  # the 32 bits are a single-precision weight
UINT32 = 1   # the 32 bits are an unsigned integer weight

__all__ = ["ConnectionMatrix", "ConnectionMapping", "SynapseBlock", "LayerBlock",
           "build_connection_matrix", "id_bounds",
           "FLOAT32", "UINT32", "WeightRule", "ZK1_WEIGHTS", "ZK2_WEIGHTS", "read_connections",
           "check_initial_states"]


@dataclass(frozen=True)
class SynapseBlock:
    """Synapses written by one projection, in the order it writes them."""

    sources: np.ndarray       # absolute source ids
    destinations: np.ndarray  # absolute destination ids
    values: np.ndarray        # 32-bit patterns (uint32)
    kind: int                 # FLOAT32 or UINT32

    def __len__(self):
        """The synapses written (a pair written twice counts twice)."""
        return len(self.sources)


@dataclass(frozen=True)
class LayerBlock:
    """Synapses of a compressed-row layer as the layer holds them: row r (source
    `src0` + r) holds the local destinations indices[indptr[r]:indptr[r + 1]] (+ `dst0`),
    with one weight for all or one per synapse (single-precision weights, rounded once)."""

    src0: int
    dst0: int
    indptr: np.ndarray   # the layer's row offsets
    indices: np.ndarray  # its local destination ids, read in place
    weight: object       # a float, or a float32 or float64 array of one weight a synapse
    dst_count: int | None = None  # its local destination ids lie below it (its population)

    def __len__(self):
        """The synapses written (a pair written twice counts twice)."""
        return int(self.indptr[-1])


def id_bounds(ids) -> tuple[int, int]:
    """(least, greatest) of a non-empty list of ids, read once."""
    a = np.asarray(ids)
    if a.dtype == np.int32 and a.ndim == 1 and a.flags.c_contiguous:
        return _native.id_bounds(a)
    return int(a.min()), int(a.max())


def _layer_part(b: LayerBlock, neuron_num: int) -> tuple:
    """The block as the core reads it. Its rows are checked here; its destination ids are
    checked by the core as it merges them (no pass of their own), against the network and
    the block's `dst_count`, and named as a list of writes is (`_outside`) when one lies
    outside."""
    indptr = np.ascontiguousarray(b.indptr, dtype=np.int64)
    count = int(indptr[-1])
    indices = np.asarray(b.indices)[:count]
    if indices.dtype != np.int32 or not indices.flags.c_contiguous:
        indices = np.ascontiguousarray(indices, dtype=np.int32)
    rows = np.flatnonzero(np.diff(indptr))
    if len(rows) and (b.src0 + int(rows[0]) < 0 or b.src0 + int(rows[-1]) >= neuron_num):
        raise ValueError(f"source neuron id outside 0..{neuron_num - 1}")
    weight = np.asarray(b.weight)
    np.broadcast_shapes(weight.shape, (count,))  # NumPy's refusal of a weight of another size
    if weight.ndim == 0 or weight.size == 1:
        weight = float(weight.astype(np.float64).reshape(-1)[0])
    elif weight.dtype not in (np.float32, np.float64) or not weight.flags.c_contiguous:
        weight = np.ascontiguousarray(weight, dtype=np.float64)
    return ("layer", b.src0, b.dst0, indptr, indices, weight, b.dst_count)


def _outside(parts: list, neuron_num: int) -> None:
    """The refusal of the first layer whose destination ids leave the network (as a list
    of writes is refused) or its `dst_count`; nothing when none does."""
    for part in parts:
        if part[0] != "layer" or not len(part[4]):
            continue
        least, greatest = id_bounds(part[4])
        if part[2] + least < 0 or part[2] + greatest >= neuron_num:
            raise ValueError(f"destination neuron id outside 0..{neuron_num - 1}")
        if part[6] is not None and greatest >= part[6]:
            raise ValueError(f"destination index {greatest} outside the layer's "
                             f"{part[6]} destinations")


def build_connection_matrix(blocks: list, neuron_num: int) -> ConnectionMatrix:
    """Merge the projections' synapses (`SynapseBlock` lists of writes, `LayerBlock`
    layers read in place), in write order, into the core's CSR holder; a pair written
    again holds the sum of its weights. No array per synapse is made besides the holder's."""
    if neuron_num < 0 or neuron_num > 0xFFFFFFFF:
        raise ValueError(f"neuron count {neuron_num} does not fit in 32 bits")
    parts = []
    for b in blocks:
        if isinstance(b, LayerBlock):
            parts.append(_layer_part(b, neuron_num))
            continue
        if not len(b.sources):
            continue
        for name, ids in (("source", b.sources), ("destination", b.destinations)):
            if ids.min() < 0 or ids.max() >= neuron_num:
                raise ValueError(f"{name} neuron id outside 0..{neuron_num - 1}")
        parts.append(("writes", np.ascontiguousarray(b.sources, dtype=np.uint32),
                      np.ascontiguousarray(b.destinations, dtype=np.uint32),
                      np.ascontiguousarray(b.values, dtype=np.uint32), int(b.kind)))
    try:
        return ConnectionMatrix.from_parts(neuron_num, parts)
    except ValueError:
        _outside(parts, neuron_num)
        raise


class _Row(Mapping):
    """Read-only mapping destination -> value of one source."""

    __slots__ = ("_owner", "_source", "_begin", "_end")

    def __init__(self, owner: "ConnectionMapping", source: int, begin: int, end: int):
        self._owner = owner
        self._source = source
        self._begin = begin
        self._end = end

    def __len__(self):
        return self._end - self._begin

    def __iter__(self):
        return iter(self._owner._indices[self._begin:self._end].tolist())

    def __getitem__(self, destination):
        try:
            d = _as_index(destination)
        except TypeError:
            raise KeyError(destination) from None
        if self._begin == self._end or not 0 <= d <= 0xFFFFFFFF:
            raise KeyError(destination)
        pos = self._owner._csr.find(self._source, d)
        if pos is None:
            raise KeyError(destination)
        return self._owner._value(pos)

    def __contains__(self, destination):
        try:
            self[destination]
        except KeyError:
            return False
        return True

    def items(self):
        b, e = self._begin, self._end
        return list(zip(self._owner._indices[b:e].tolist(), self._owner._values_between(b, e)))

    def values(self):
        return self._owner._values_between(self._begin, self._end)

    def __repr__(self):
        return repr(dict(self.items()))


class ConnectionMapping(Mapping):
    """Read-only nested mapping view of a `ConnectionMatrix`.

    Outer keys are the sources in the order they first received a synapse; looking up a
    source without synapses yields an empty mapping and lists that source from then on
    (after the others), as a default-creating mapping does. Values keep their kind:
    `numpy.float32` for single-precision weights, `numpy.uint32` for integer weights.
    """

    def __init__(self, csr: ConnectionMatrix):
        self._csr = csr
        self._indices = csr.indices
        self._bits = csr.values
        self._floats = csr.values.view(np.float32)
        self._kinds = csr.kinds
        self._uniform_kind = csr.kind if len(csr.kinds) == 0 else None
        self._indptr = csr.indptr
        self._sources = csr.sources
        self._touched: dict[int, None] = {}  # looked-up sources without synapses

    @property
    def csr(self) -> ConnectionMatrix:
        """The CSR arrays themselves, for readers that walk all synapses."""
        return self._csr

    def _value(self, pos: int):
        kind = self._uniform_kind if self._uniform_kind is not None else self._kinds[pos]
        return self._floats[pos] if kind == FLOAT32 else self._bits[pos]

    def _values_between(self, b: int, e: int) -> list:
        if self._uniform_kind == FLOAT32:
            return list(self._floats[b:e])
        if self._uniform_kind == UINT32:
            return list(self._bits[b:e])
        return [self._value(p) for p in range(b, e)]

    def __len__(self):
        return len(self._sources) + len(self._touched)

    def __iter__(self):
        yield from self._sources.tolist()
        yield from list(self._touched)

    def __contains__(self, source):
        try:
            s = _as_index(source)
        except TypeError:
            return False
        return (0 <= s < self._csr.neuron_num and self._csr.has_row(s)) or s in self._touched

    def __getitem__(self, source):
        try:
            s = _as_index(source)
        except TypeError:
            raise KeyError(source) from None
        if 0 <= s < self._csr.neuron_num and self._csr.has_row(s):
            return _Row(self, s, int(self._indptr[s]), int(self._indptr[s + 1]))
        self._touched.setdefault(s, None)
        return _Row(self, s, 0, 0)

    def get(self, source, default=None):
        # Unlike indexing, get() never creates an entry.
        return self[source] if source in self else default

    def __repr__(self):
        return f"ConnectionMapping({len(self._sources)} sources, {len(self._csr)} synapses)"


# ---- reading a connection matrix ----------------------------------------------------------

_ID_LIMIT = 0xFFFFFFFE  # ids 0 .. 2**32 - 2, so that the neuron count fits in 32 bits


@dataclass(frozen=True)
class WeightRule:
    """How a synapse store reads the weights of a plain mapping. On every target a real
    is a single-precision weight (OverflowError beyond that range; the holder refuses NaN
    and the infinities), and a bool or anything
    else that is no number is refused (TypeError); an integer is an integer weight from
    `low` to `high` (ValueError outside), kept as its 32 bits (the value modulo 2**32)."""

    target: str
    low: int
    high: int

    def word(self, weight, source: int, destination: int) -> tuple[int, int]:
        """(32-bit pattern, kind) of one weight."""
        if isinstance(weight, (bool, np.bool_)):
            raise TypeError(f"weight of synapse ({source}, {destination}) must be a number, "
                            "not bool")
        if isinstance(weight, numbers.Integral):
            value = int(weight)
            if not self.low <= value <= self.high:
                raise ValueError(f"integer weight {value} of synapse ({source}, {destination}) "
                                 f"lies outside {self.low}..{self.high}, the integer weights "
                                 f"of the {self.target} synapse store")
            return value & 0xFFFFFFFF, UINT32
        if isinstance(weight, (float, np.floating)):
            try:
                return _synfold.encode_fp32(float(weight)), FLOAT32
            except OverflowError:
                raise OverflowError(f"weight {weight} of synapse ({source}, {destination}) "
                                    "lies beyond single precision") from None
        raise TypeError(f"weight of synapse ({source}, {destination}) must be a number, "
                        f"not {type(weight).__name__}")


# Where the chips differ: the zk2 store reads the word of an integer weight as an unsigned
# value, the zk1 store as a signed one (its int8 and int16 lanes carry negative weights).
# On zk1 a value of 2**31 or more is therefore the word of a negative weight, as the
# mapping view shows such a weight; on zk2 a negative value would come back as 2**32 less
# its size, so it is refused.
ZK2_WEIGHTS = WeightRule("zk2", 0, 2**32 - 1)
ZK1_WEIGHTS = WeightRule("zk1", -2**31, 2**32 - 1)


def _neuron_id(value, what: str) -> int:
    try:
        n = _as_index(value)
    except TypeError:
        raise TypeError(f"{what} neuron ids must be integers, not "
                        f"{type(value).__name__}") from None
    if not 0 <= n <= _ID_LIMIT:
        raise IndexError(f"{what} neuron {n} lies outside the 32-bit ids 0..{_ID_LIMIT}")
    return n


def read_connections(matrix, weights: WeightRule | None,
                     neuron_num: int = 0) -> ConnectionMatrix:
    """The CSR holder of a connection matrix: a `ConnectionMatrix` itself, the holder
    behind a view (its `csr`, as `ConnectionMapping` has), or a new one written from a
    plain mapping source -> {destination: weight} in the mapping's order, every weight
    read by `weights`. With `weights` None only the synapses themselves are read (all a
    router needs): a source's destinations may then be any iterable of ids, and the values
    are left 0. A new holder counts at least `neuron_num` neurons."""
    if isinstance(matrix, ConnectionMatrix):
        return matrix
    csr = getattr(matrix, "csr", None)
    if isinstance(csr, ConnectionMatrix):
        return csr
    if not isinstance(matrix, Mapping):
        raise TypeError("connection_matrix must be a mapping from source neuron to its "
                        f"destinations, not {type(matrix).__name__}")
    sources, destinations, words, kinds = [], [], [], []
    for source, row in matrix.items():
        s = _neuron_id(source, "source")
        if weights is None:
            if not isinstance(row, Iterable):
                raise TypeError(f"the destinations of source {s} must be iterable, not "
                                f"{type(row).__name__}")
            for destination in row:
                sources.append(s)
                destinations.append(_neuron_id(destination, "destination"))
            continue
        if not isinstance(row, Mapping):
            raise TypeError(f"the destinations of source {s} must be a mapping from "
                            f"destination to weight, not {type(row).__name__}")
        for destination, weight in row.items():
            d = _neuron_id(destination, "destination")
            word, kind = weights.word(weight, s, d)
            sources.append(s)
            destinations.append(d)
            words.append(word)
            kinds.append(kind)
    count = max(neuron_num, max(sources, default=-1) + 1, max(destinations, default=-1) + 1)
    if count > _ID_LIMIT + 1:
        raise ValueError(f"{count} neurons do not fit in 32 bits")
    if weights is None:
        words = [0] * len(sources)
    return ConnectionMatrix.from_writes(
        count, np.array(sources, np.uint32), np.array(destinations, np.uint32),
        np.array(words, np.uint32), np.array(kinds, np.uint8), FLOAT32)


def check_initial_states(parameterInit) -> None:  # noqa: N803
    """Refuses initial states holding a value that is not finite (NaN, or infinite), naming
    the state, the neuron and the value: a neuron started there computes nothing else.
    Values that are no numbers are left to the stores, which refuse them."""
    for name in parameterInit:
        try:
            values = np.asarray(parameterInit[name]).reshape(-1)
        except Exception:  # no array: the store's own reading refuses it
            continue
        if values.dtype.kind not in "fc":
            continue
        bad = np.flatnonzero(~np.isfinite(values))
        if bad.size:
            neuron = int(bad[0])
            raise ValueError(f"initial {name} of neuron {neuron} must be a finite number, got "
                             f"{values[neuron]}: give every neuron a finite initial {name}")
