"""The docs' model lists and tables, made from the model table
(python/vexakit/BrainpyLib/models.py) and the image digests' networks.

    PYTHONPATH=python python3 tools/model_docs.py           # rewrite every span
    PYTHONPATH=python python3 tools/model_docs.py --check   # name each stale span, exit 1

A span is the text between `<!-- models: NAME -->` and `<!-- /models -->` in README.md and
docs/*.md; NAME is a key of SPANS, whose function makes the text. A model added to the
table reaches every span at the next run; tests/python/test_model_docs.py fails until
then, naming the file and the span.
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

import brainpy as bp

from vexakit.BrainpyLib import models

ROOT = Path(__file__).resolve().parents[1]
FILES = ("README.md", "docs/networks.md", "docs/internals.md", "docs/maintainers.md")
SPAN = re.compile(r"(?<!`)(<!-- models: ([\w-]+) -->)(.*?)(<!-- /models -->)", re.S)
_SUFFIXES = ("Ref", "LTC", "RefLTC")


def _and(items) -> str:
    items = list(items)
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _ticked(names) -> list[str]:
    return [f"`{n}`" for n in names]


def _brainpys(family) -> bool:
    """Whether BrainPy ships the family's model as a class of its own (bp.dyn)."""
    return isinstance(getattr(bp.dyn, family.name, None), type)


def _forms(family) -> str:
    """A family by name, with its further forms: "`Lif`" or "`Lif` (with `...Ref`, ...)"."""
    extra = [s for s in _SUFFIXES if s in family.variants]
    return f"`{family.name}`" + (f" (each also as {_and(_ticked('...' + s for s in extra))})"
                                 if extra else "")


def neuron_models() -> str:
    """Every neuron model: BrainPy's, the families with forms first, then the kit's own."""
    shipped = [f for f in models.FAMILIES if _brainpys(f)]
    with_forms = [f.name for f in shipped if len(f.variants) > 1]
    forms = sorted({s for f in shipped for s in f.variants if s}, key=_SUFFIXES.index)
    single = [f.name for f in shipped if len(f.variants) == 1]
    own = [f.name for f in models.FAMILIES if not _brainpys(f)]
    text = _and(_ticked(with_forms)) + f" (each also as {_and(_ticked('...' + s for s in forms))})"
    text += ", " + _and(_ticked(single)) if single else ""
    return text + (f", and the kit's own {_and(_ticked(own))}" if own else "")


def nowhere() -> str:
    """The models no chip computes."""
    return _and(_ticked(f.name for f in models.FAMILIES if not f.chips))


def synapse_models() -> str:
    return _and(_ticked(models.SYNAPSES))


def output_models() -> str:
    return _and(_ticked(models.OUTPUTS))


def families_on(chip: str) -> str:
    """The families `chip` computes: "the `Lif` and `Izhikevich` families"."""
    names = [f.name for f in models.FAMILIES if chip in f.chips]
    return f"the {_and(_ticked(names))} famil{'y' if len(names) == 1 else 'ies'}"


def fpga_models() -> str:
    return _and(_ticked(models.running_on("fpga")))


def refractory_models() -> str:
    """The refractory models zk2 computes, by family: "`LifRef`, ... and their LTC forms"."""
    refs = [f.name + "Ref" for f in models.FAMILIES if "zk2" in f.chips and "Ref" in f.variants]
    ltc = all("RefLTC" in f.variants for f in models.FAMILIES if f.name + "Ref" in refs)
    return _and(_ticked(refs)) if not ltc else ", ".join(_ticked(refs)) + " and their LTC forms"


def older_classes() -> str:
    """BrainPy's older classes read as a model of the table."""
    refs = [f.name for f in models.FAMILIES if f.older and f.older_variant == "Ref"]
    plain = [f.name for f in models.FAMILIES if f.older and f.older_variant == ""]
    olders = [models.NEURONS[n + "Ref"].older for n in refs]
    text = f"`bp.neurons.{olders[0]}`, " + _and(_ticked(olders[1:])) + ", their `...Ref` models"
    return text + ", and " + _and(f"`bp.neurons.{models.NEURONS[n].older}`" for n in plain)


def _exponential(family) -> bool:
    return family.slope is None


def _chips_text(families) -> str:
    chips = {c for f in families for c in f.chips}
    return "every chip" if chips == set(models.CHIPS) else ", ".join(
        c for c in models.CHIPS if c in chips)


def method_table() -> str:
    """The integration-method table: the models by what the chip computes of each method."""
    constant = [f for f in models.FAMILIES if _exponential(f) and f.leak is None]
    leaky = [f for f in models.FAMILIES if _exponential(f) and f.leak is not None]
    forward = [f for f in models.FAMILIES if not _exponential(f)]
    exp_syn = [n for n, s in models.SYNAPSES.items() if s.slope is None]
    fwd_syn = [n for n, s in models.SYNAPSES.items() if s.slope is not None]

    def plain_forms(f):
        return [f.name + s for s in ("", "Ref") if s in f.variants]

    ltc = any("LTC" in f.variants for f in constant)
    first = _and(_ticked(n for f in constant for n in plain_forms(f)))
    first += " (and `...LTC` without a COBA output)" if ltc else ""
    first += f"; synapse {_and(_ticked(exp_syn))}" if exp_syn else ""
    second = _and(("the kit's " if not _brainpys(f) else "") + f"`{f.name}`" for f in leaky)
    third = [f"`{f.name}`" + (" (all variants)" if len(f.variants) > 1 else "") for f in forward]
    if ltc:
        third.append("/".join(_ticked(f.name + s for f in constant for s in ("LTC", "RefLTC")
                                      if s in f.variants)) + " with COBA")
    third = ", ".join(third) + (f", synapse {_and(_ticked(fwd_syn))}" if fwd_syn else "")
    euler = "forward Euler | forward Euler"
    return "\n".join([
        "| model | BrainPy's default, exponential Euler (`exp_auto`) | `method='euler'` | "
        "other methods (`rk2`, `rk4`, ...) |",
        "|---|---|---|---|",
        f"| {first} | exponential Euler, its factor a constant of the program "
        f"({_chips_text(constant)}) | {euler} |",
        f"| {second} | exponential Euler, computed with exp each step "
        f"({_chips_text(leaky)}) | {euler} |",
        f"| {third} | forward Euler | {euler} |"])


def _digests() -> dict:
    return json.loads((ROOT / "tests/data/image_digests/digests.json").read_text())


def digest_networks() -> str:
    return str(len({key.split(" / ")[0] for key in _digests()}))


def digest_builds() -> str:
    return str(len(_digests()))


SPANS = {
    "neurons": neuron_models, "nowhere": nowhere, "synapses": synapse_models,
    "outputs": output_models, "zk1-families": lambda: families_on("zk1"),
    "fpga-families": lambda: families_on("fpga"), "fpga-models": fpga_models,
    "refractory": refractory_models, "older": older_classes, "method-table": method_table,
    "digest-networks": digest_networks, "digest-builds": digest_builds,
}


def _text(name: str, old: str) -> str:
    text = SPANS[name]()
    # A table stands on lines of its own, between the markers' lines.
    return f"\n{text}\n" if old.startswith("\n") else text


def stale() -> list[str]:
    """"FILE: span NAME" for each span whose text is not what the table makes now, and
    "FILE: span NAME is no span" for an unknown name."""
    out = []
    for name in FILES:
        for m in SPAN.finditer((ROOT / name).read_text()):
            if m.group(2) not in SPANS:
                out.append(f"{name}: span {m.group(2)} is no span")
            elif m.group(3) != _text(m.group(2), m.group(3)):
                out.append(f"{name}: span {m.group(2)}")
    return out


def write() -> None:
    for name in FILES:
        path = ROOT / name
        text = path.read_text()
        made = SPAN.sub(lambda m: m.group(1) + _text(m.group(2), m.group(3)) + m.group(4), text)
        if made != text:
            path.write_text(made)


def main(argv: list[str]) -> int:
    if argv[1:] == ["--check"]:
        found = stale()
        for line in found:
            print(line, file=sys.stderr)
        if found:
            print("model_docs: run PYTHONPATH=python python3 tools/model_docs.py", file=sys.stderr)
        return 1 if found else 0
    write()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
