"""What the steps of one scan share beside netscan's public results: the network and its
populations, what each part is taken for, the model steps the checks computed, the
warnings said and the refusals found."""

from __future__ import annotations

import contextlib
from dataclasses import dataclass, field

from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib._scan_parts import _short, declared_populations
from vexakit.kit_warnings import ScanWarning, warn


class Refusals:
    """The refusals a scan finds, in the order found. A step reports each problem of the
    network it finds (`report`, or a refusal raised in a `kept` block), and the pipeline
    decides when they are raised."""

    def __init__(self):
        self.found: list[Exception] = []

    def report(self, error: Exception) -> None:
        self.found.append(error)

    @contextlib.contextmanager
    def kept(self):
        """Keeps a refusal raised in the block; the error leaves the block no further."""
        try:
            yield
        except REFUSALS as error:
            self.found.append(error)

    def raise_found(self) -> None:
        """Raises the first refusal found, if any."""
        if self.found:
            raise self.found[0]


# The kinds of error a step refuses a network with.
REFUSALS = (ValueError, TypeError, NotImplementedError, KeyError, AttributeError)


@dataclass
class ScanContext:
    """The scan's own state: the network, its populations (found once: the network does
    not change while it is read), per part id what it is taken for ((model, why), why ""
    for BrainPy's own class), the parts whose step was checked, the model steps the checks
    computed (for the scan's other parts of the same model), and each population's
    constants as read (for the check of its step and its refractory hold)."""

    network: object
    warnings: list = field(default_factory=list)
    refusals: Refusals = field(default_factory=Refusals)
    taken: dict = field(default_factory=dict)
    checked: set = field(default_factory=set)
    step_cache: dict = field(default_factory=dict)
    constants: dict = field(default_factory=dict)
    # The states of the neuron model a checked population computes.
    model_states: object = None
    _populations: list | None = None
    _paths: dict | None = None

    def groups(self) -> list:
        if self._populations is None:
            self._populations = declared_populations(self.network)
        return self._populations

    def user_name(self, name: str) -> str:
        """A population, named by BrainPy's `name`, as the user's network holds it (its
        attribute path, such as "E" or "sub.E")."""
        group = next((g for g in self.groups() if g.name == name), None)
        return name if group is None else _short(self.network, group, NeuDyn)

    def warn(self, message: str, kind: list | None = None) -> None:
        """A warning for the user, by the kit's rule (a ScanWarning and a record of the
        kit's logger), and a line of the log's warnings section; `kind` is the list of its
        kind the build logs repeat."""
        warn(message, category=ScanWarning)
        self.warnings.append(message)
        if kind is not None:
            kind.append(message)

    def variable_path(self, variable) -> str | None:
        """A variable of the network by its path in it (E.E_var), for the refusal of a part
        that reads it without owning it."""
        if self._paths is None:
            self._paths = {}
            for path, var in self.network.vars(method="relative").items():
                self._paths.setdefault(id(var), path)
        return self._paths.get(id(variable))
