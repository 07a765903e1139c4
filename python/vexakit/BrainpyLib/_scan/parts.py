"""The parts of a BrainPy network as the scan reads them, and as its messages name them:
the populations in the order the network declares them, the parts a projection holds
(`getAttribute`), each part by the path and name the user knows it by, and the BrainPy
projection form a projection is."""

from __future__ import annotations

import contextlib

import brainpy as bp
from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib.equations import FORM_ORDERS


# The way to the chip for inputs it cannot take as they are written.
INPUT_ROAD = (
    "the chip takes one constant input current, netscan's inpI, which every neuron receives "
    "in every step; inputs that vary in time reach it only as input spikes: make the source "
    "a population of the network's model declared first, whose neurons are then the first "
    "of tile 0, and give its spikes to the run with gen_ext_spike of zk2_launch (or "
    "zk1_launch): rows steps 1 to nStep, columns those neurons (README, \"Inputs\")")


def can_read(obj, name: str) -> bool:
    """Whether `obj.name` reads without an error."""
    # Reading a projection part may raise more than AttributeError (a property over a
    # `refs` mapping raises KeyError); a part that cannot be read is simply absent.
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


def checkAttr(proj) -> bool:
    """Whether a projection carries the parts the extraction reads."""
    parts = ("comm", "syn", "pre", "post")
    if all(can_read(proj, p) for p in parts):
        return True
    if can_read(proj, "refs"):
        try:
            return all(p in proj.refs for p in parts)
        except Exception:
            return False
    return False


def holds_part(proj, part: str) -> bool:
    """Whether a projection holds `part`, as an attribute or in its `refs` mapping."""
    if can_read(proj, part):
        return True
    try:
        return can_read(proj, "refs") and part in proj.refs
    except Exception:
        return False


def getAttribute(element, attribute: str):
    """A part of a projection: from its `refs` mapping when it has one."""
    if can_read(element, "refs"):
        return element.refs[attribute]
    if attribute == "out":
        attribute = "output"
    return getattr(element, attribute)


def declared_populations(network) -> list:
    """The network's populations in the order it declares them: its attributes in their
    order, a sub-group's populations where the sub-group stands (depth first), each once.
    That is the order BrainPy builds them in, and so draws their initial states in."""
    found, seen = [], set()

    def visit(node):
        if id(node) in seen:
            return
        seen.add(id(node))
        if isinstance(node, NeuDyn):
            found.append(node)
        for child in node.nodes(level=1, include_self=False).values():
            visit(child)

    visit(network)
    return found


# While a scan runs (`paths_kept`): id(network) -> {kind: {id(node): its first path}}, so
# that naming a node does not walk the whole network again each time.
_PATHS: dict = {}


@contextlib.contextmanager
def paths_kept(network):
    """The paths of the network's nodes looked up once for the length of the block (the
    network does not change while it is scanned)."""
    _PATHS[id(network)] = {}
    try:
        yield
    finally:
        _PATHS.pop(id(network), None)


def user_path(path: str) -> str:
    """A path in the network as the user wrote it: the parts a network is given as its
    arguments (bp.Network(E, I, E2E), bp.DynSysGroup(E=E)) by their own names, not through
    the mapping BrainPy keeps them in ("children.Exponential0" is "Exponential0")."""
    return ".".join(part for part in path.split(".") if part != "children") or path


def _user_path(network, node, kind=bp.Projection) -> str | None:
    """The attribute path under which the user's network holds `node` (such as "E")."""
    kept = _PATHS.get(id(network))
    if kept is not None and kind in kept:
        return kept[kind].get(id(node))
    try:
        found = [(user_path(key), each)
                 for key, each in network.nodes(method="relative").subset(kind).items()]
    except Exception:  # a network object without BrainPy's relative node paths
        return None
    if kept is not None:
        kept[kind] = {id(each): key for key, each in reversed(found)}  # the first path wins
    return next((key for key, each in found if each is node), None)


def with_article(name: str) -> str:
    """`name` after its indefinite article ("a Delta", "an Exponential")."""
    return ("an " if name[:1].lower() in "aeiou" else "a ") + name


def full_label(network, node, kind=bp.Projection) -> str:
    """A node as the user knows it: its path in the network, its name and its class."""
    name = str(getattr(node, "name", "")) or repr(node)
    path = _user_path(network, node, kind)
    what = with_article(type(node).__name__)
    return f"{path} ({name}, {what})" if path and path != name else f"{name} ({what})"


def short_label(network, node, kind=bp.Projection) -> str:
    """A node by the name the user knows best: its path in the network, else its name."""
    return _user_path(network, node, kind) or str(getattr(node, "name", "")) or repr(node)


def listed_by_model(network, nodes, models, kind=bp.Projection) -> str:
    """Nodes listed by model, models in the order first met: "E, I (LifRef); A (HH)"."""
    named: dict[str, list[str]] = {}
    for node, model in zip(nodes, models):
        named.setdefault(model, []).append(short_label(network, node, kind))
    return "; ".join(f"{', '.join(names)} ({model})" for model, names in named.items())


# The projection forms that keep their synapse state per presynaptic neuron and pass it
# through their communication layer.
PRE_ALIGNED = ("FullProjAlignPreSDMg", "FullProjAlignPreDSMg", "FullProjAlignPreSD",
               "FullProjAlignPreDS")


def projection_form(proj) -> str | None:
    """The BrainPy projection form `proj` is (a class of `FORM_ORDERS`, or one derived from
    it), by the form's name; None for any other class."""
    for cls in type(proj).__mro__:
        if cls.__name__ in FORM_ORDERS and getattr(bp.dyn, cls.__name__, None) is cls:
            return cls.__name__
    return None
