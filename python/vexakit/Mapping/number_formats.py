"""What a zk2 build's number format (`Dtype`) makes of the network's values.

The weight encoders of the synapse transform and the NCU pages of the synapse store are
where a weight or an initial state takes the build's format; the C++ core gives, with the
same conversions, the value the images then hold. `FormatReport` counts what the format
rounds, clips, zeroes or makes infinite, by projection (source population -> destination
population) and by population, and says it in one text for the build's warning and its
log.txt.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass, field

import numpy as np

from vexakit._core import synfold as _synfold
from vexakit.BrainpyLib.connection_matrix import ZK2_WEIGHTS, read_connections

__all__ = ["FORMAT_EFFECTS", "FormatReport", "holds_exactly", "population_bounds",
           "population_names", "store_states", "weight_report"]

# The order of the core's change tallies.
_KEPT, _ROUNDED, _CLIPPED, _ZEROED, _INFINITE = range(5)

# What each format does to a network's values, as the README's capacity table says it.
FORMAT_EFFECTS = {
    "fp32": "weights and initial states in single precision, as BrainPy holds them",
    "fp16": "weights and initial states in half precision: rounded to 11 significant bits, "
            "0 below 6e-08 and infinite beyond 65504",
    "int16": "weights in half precision, as fp16 holds them; initial states rounded down "
             "to whole numbers",
    "int8": "weights rounded to the nearest whole number and clipped to -128..127; initial "
            "states rounded down to whole numbers",
}


def _number(x: float) -> str:
    return f"{x:.7g}"


@dataclass(frozen=True)
class _Tally:
    """Changes over some values: how many there are, how many each change took, and the
    first value of each change with what it became."""

    values: int
    counts: tuple
    firsts: tuple

    @classmethod
    def of(cls, raw) -> "_Tally":
        values, counts, firsts = raw
        return cls(int(values), tuple(int(c) for c in counts), tuple(firsts))

    def changed(self) -> int:
        return self.values - self.counts[_KEPT]

    def text(self, rounded: str = "rounded") -> str:
        """"5 of 8 zeroed (0.4 -> 0), 3 rounded (6.7 -> 7)"; '' when all are kept."""
        parts = []
        for k, name in ((_ZEROED, "zeroed"), (_ROUNDED, rounded), (_CLIPPED, "clipped"),
                        (_INFINITE, "made infinite")):
            if self.counts[k]:
                value, stored = self.firsts[k]
                parts.append((self.counts[k], f"{name} (e.g. {_number(value)} -> "
                                              f"{_number(stored)})"))
        if len(parts) == 1:
            return f"{parts[0][0]} of {self.values} {parts[0][1]}"
        if not parts:
            return ""
        return f"{self.changed()} of {self.values}: " + ", ".join(
            f"{count} {what}" for count, what in parts)


def population_bounds(sizes, neuron_num) -> np.ndarray:
    """The first neuron of each population and the end of the last: the sizes in order,
    as far as they hold the build's `neuron_num` neurons (one size may stand for both the
    excitatory and the inhibitory population)."""
    bounds, end = [0], 0
    for size in sizes:
        if end >= neuron_num:
            break
        try:
            size = operator.index(size)
        except TypeError:
            size = -1
        if size < 0:
            return np.array([0, int(neuron_num)], dtype=np.int64)   # no sizes to go by
        end += size
        bounds.append(end)
    if len(bounds) == 1 or bounds[-1] < neuron_num:
        bounds.append(int(neuron_num))
    return np.array(bounds, dtype=np.int64)


def population_names(names, count: int) -> list[str]:
    """The populations' names where the network gives one for each, else their numbers."""
    names = [str(n) for n in (names or ())]
    if len(names) == count:
        return names
    return [f"population {k + 1}" for k in range(count)]


def store_states(dtype: str, values: np.ndarray, bounds: np.ndarray):
    """(the initial states of all neurons as an NCU page of `dtype` holds them, their
    change tallies by population)."""
    stored, tallies = _synfold.store_states(dtype, np.ascontiguousarray(values, np.float64),
                                            bounds)
    return stored, [_Tally.of(t) for t in tallies]


def weight_report(dtype: str, connection_matrix, bounds: np.ndarray) -> list:
    """The change tallies of the weights as `dtype` stores them, by (source population,
    destination population), row-major."""
    csr = read_connections(connection_matrix, ZK2_WEIGHTS)
    return [_Tally.of(t) for t in _synfold.tally_weight_changes(csr, dtype, bounds)]


@dataclass
class FormatReport:
    """What `dtype` makes of a network's weights, by projection, and of its initial
    states, by population and state."""

    dtype: str
    names: list
    weights: list                                   # row-major (source, destination) tallies
    states: list = field(default_factory=list)      # (population, state name, tally)

    def exact(self) -> bool:
        """Whether the images hold every weight and initial state as written."""
        return not any(t.changed() for t in self.weights) and \
            not any(t.changed() for _, _, t in self.states)

    def text(self) -> str:
        """The warning of a build whose format changes values: what the format does, then
        the weights by projection and the initial states by population; '' when the images
        hold the values as written."""
        if self.exact():
            return ""
        n = len(self.names)
        pieces = []
        weights = [f"{self.names[k // n]} -> {self.names[k % n]}: {t.text()}"
                   for k, t in enumerate(self.weights) if t.changed()]
        if weights:
            pieces.append("weights " + "; ".join(weights))
        rounded = "rounded down" if self.dtype in ("int16", "int8") else "rounded"
        by_population = {}
        for population, state, tally in self.states:
            if tally.changed():
                by_population.setdefault(population, []).append(
                    f"{state} {tally.text(rounded)}")
        for population, texts in by_population.items():
            pieces.append(f"initial states of {population}: " + "; ".join(texts))
        return (f"Dtype {self.dtype} changes values of the network in its images "
                f"({FORMAT_EFFECTS[self.dtype]}): " + ". ".join(pieces)
                + ". Build with Dtype fp32 for the values as written")


_WHOLE_RANGE = {"int16": (-32768, 32767), "int8": (-128, 127)}


def holds_exactly(dtype: str, connection_matrix, states) -> bool:
    """Whether a build in `dtype` holds every weight and every initial state of `states`
    (name -> values of all neurons) as written, and takes every state (an integer format
    refuses one outside its range): what `weight_report` and `store_states` would find,
    decided at the first value changed, with nothing tallied or stored."""
    if not _synfold.weights_kept(read_connections(connection_matrix, ZK2_WEIGHTS), dtype):
        return False
    low, high = _WHOLE_RANGE.get(dtype, (-np.inf, np.inf))
    for name in states:
        values = np.ascontiguousarray(np.asarray(states[name], dtype=np.float64).ravel())
        if values.size and (values.min() < low or values.max() > high):
            return False
        if not _synfold.states_kept(dtype, values):
            return False
    return True
