"""What the steps of one scan share beside netscan's public results: the network and its
populations, what each part is taken for, the model steps the checks computed, the
warnings said and the refusals found."""

from __future__ import annotations

import contextlib
from dataclasses import dataclass, field

from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib._scan.parts import declared_populations, short_label, user_path
from vexakit.kit_warnings import ScanWarning, warn


# How a refusal ranks among a network's problems: the network's own limits first (how
# many populations send, how its synapse groups fall), which decide whether any chip
# builds it as designed, then one model of each kind for the whole network, then each
# part's own problems, in the order the scan finds them.
STRUCTURE, MODELS, PARTS = 0, 1, 2
# The key of a network built in batches: every part of it runs them, one problem.
BATCH = ("batch",)

# The kinds of error a step refuses a network with.
REFUSALS = (ValueError, TypeError, NotImplementedError, KeyError, AttributeError)


def _text(error: Exception) -> str:
    # A KeyError's str() quotes its message; the kit's own (UnsupportedModelError) do not.
    if type(error).__str__ is KeyError.__str__ and len(error.args) == 1:
        return str(error.args[0])
    return str(error)


class _Found:
    """A refusal, its rank, and what makes two refusals one problem: the same `key`
    (a spike source, a layer class, a part class), each occurrence named by `who`."""

    def __init__(self, error, rank, key, who):
        self.error, self.rank, self.key, self.whos = error, rank, key, [who]

    def text(self) -> str:
        text = _text(self.error)
        others = [who for who in self.whos[1:] if who]
        if others:
            text = f"{text.rstrip('.')}; the same holds for {_listed(others)}"
        return text


def _listed(names) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


class Refusals:
    """The refusals a scan finds. A step reports each problem of the network it finds
    (`report`, or a refusal raised in a `kept` block) and goes on with what it can still
    read; the scan raises them as one error once every step has run (`collected`), or a
    step called by itself at its end (`step`). One refusal is raised as it is; several
    as one error of the first's kind listing them all, decisive ones first (`error`)."""

    def __init__(self):
        self.found: list[_Found] = []
        self._reported = 0
        self._collecting = False

    def __len__(self) -> int:
        """The refusals reported so far, one more for each (a step compares the count
        before and after what it reads), whether or not it repeats an earlier problem."""
        return self._reported

    def __bool__(self) -> bool:
        return bool(self.found)

    def report(self, error: Exception, rank: int = PARTS, key=None, who: str = "") -> None:
        """Records a refusal; one of the same `key` as an earlier one (or of its very
        text) is the same problem, of which `who` is one more occurrence."""
        self._reported += 1
        same = next((f for f in self.found if (key is not None and f.key == key)
                     or (type(f.error) is type(error) and _text(f.error) == _text(error))),
                    None)
        if same is not None:
            if who not in same.whos:
                same.whos.append(who)
            return
        self.found.append(_Found(error, rank, key, who))

    def mark(self) -> tuple:
        """What has been reported so far, to go `back_to`."""
        return self._reported, [(f, list(f.whos)) for f in self.found]

    def back_to(self, mark: tuple) -> None:
        """Forgets every refusal reported since `mark`."""
        self._reported, found = mark
        del self.found[len(found):]
        for f, whos in found:
            f.whos[:] = whos

    @contextlib.contextmanager
    def kept(self, rank: int = PARTS, key=None, who: str = ""):
        """Keeps a refusal raised in the block; the error leaves the block no further."""
        try:
            yield
        except REFUSALS as error:
            self.report(error, rank, key, who)

    @contextlib.contextmanager
    def step(self):
        """A step of the scan: what it refuses is raised at its end, one error, unless the
        whole scan is being collected."""
        start = len(self.found)
        with self.kept():
            yield
        if not self._collecting and len(self.found) > start:
            found = self.found[start:]
            del self.found[start:]
            raise _error(found)

    @contextlib.contextmanager
    def collected(self):
        """The scan's steps: every refusal they report raised at the end, as one error."""
        self._collecting = True
        try:
            yield
        finally:
            self._collecting = False
        if self.found:
            raise _error(self.found)


def _error(found: list[_Found]) -> Exception:
    """One problem's refusal as it is; several as one error of the first's kind listing
    them, decisive first, each refusal kept in its `refusals`."""
    found = sorted(found, key=lambda f: f.rank)
    first = found[0]
    if len(found) == 1:
        # One problem reads as it always did, followed by the other parts that share it.
        if first.text() == _text(first.error):
            return first.error
        try:
            error = type(first.error)(first.text())
        except Exception:  # noqa: BLE001 - an error class taking other arguments
            error = ValueError(first.text())
        error.refusals = (first.error,)
        return error
    decisive = sum(1 for f in found if f.rank < PARTS)
    if decisive and decisive < len(found):
        which = ("1 is a limit" if decisive == 1 else "1 and 2 are limits" if decisive == 2
                 else f"1 to {decisive} are limits")
        order = f" ({which} of the whole network, the rest its parts' problems)"
    else:
        order = ""
    texts = (f"The network has {len(found)} problems that keep a chip from building it"
             f"{order}:\n" + "\n".join(f"{k}. {f.text()}" for k, f in enumerate(found, 1)))
    try:
        error = type(first.error)(texts)
    except Exception:  # noqa: BLE001 - an error class taking other arguments
        error = ValueError(texts)
    error.refusals = tuple(f.error for f in found)
    return error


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
    # The tracer of the network's code (`_scan.code`), which knows the states no step reads.
    tracer: object = None
    constants: dict = field(default_factory=dict)
    # The states of the neuron model a checked population computes.
    model_states: object = None
    # The populations whose model is known, in network order (no spike source, none
    # refused as no model the kit reads), and the projections whose synapses cannot be
    # read (a layer the kit does not read, no projection form), by id: the later steps
    # read the rest, to find their refusals too.
    read_groups: list = field(default_factory=list)
    unread: set = field(default_factory=set)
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
        return name if group is None else short_label(self.network, group, NeuDyn)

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
                self._paths.setdefault(id(var), user_path(path))
        return self._paths.get(id(variable))
