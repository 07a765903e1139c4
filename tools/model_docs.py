"""The docs' model lists and tables, made from the model table
(python/vexakit/BrainpyLib/models.py) and the image digests' networks, and the docs' chip
figures (what a chip holds), made from the chip sheets (`vexakit._core.chip_sheet`).

    PYTHONPATH=python python3 tools/model_docs.py           # rewrite every span
    PYTHONPATH=python python3 tools/model_docs.py --check   # name each stale span, exit 1

A span is the text between `<!-- models: NAME -->` and `<!-- /models -->` in README.md and
docs/*.md; NAME is a key of SPANS, whose function makes the text. A model added to the
table, or a chip sheet entry changed, reaches every span at the next run;
tests/python/test_model_docs.py fails until then, naming the file, the span and, for a
span of chip figures, the sheet entries it is made from (SHEET_ENTRIES).
"""

from __future__ import annotations

import json
import re
import sys
import textwrap
from pathlib import Path

import brainpy as bp

from vexakit._core import chip_sheet
from vexakit._core import zk1_synstore as _zk1_store
from vexakit.BrainpyLib import models

ROOT = Path(__file__).resolve().parents[1]
FILES = ("README.md", "docs/networks.md", "docs/internals.md", "docs/maintainers.md",
         "docs/modules.md", "docs/setup.md")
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


# ---- chip figures -------------------------------------------------------------------------

_ZK2, _ZK1 = chip_sheet.zk2, chip_sheet.zk1
_CODES = {name: code for code, name in enumerate(chip_sheet.FORMATS)}
# The words of an NCU page line that the zk2 program loads into registers: the six SRAM
# slots, which the point-neuron program's format fixes (no size of the sheet).
_ZK2_STATE_WORDS = 6
_NUMBER_WORDS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                 "ten", "eleven", "twelve")


def _number_word(n: int) -> str:
    return _NUMBER_WORDS[n] if 0 <= n < len(_NUMBER_WORDS) else str(n)


def _zk2_tile(fmt: str) -> int:
    return _ZK2.neurons_per_npu[fmt] * _ZK2.tile_npus


def _zk1_tile(fmt: str) -> int:
    return _ZK1.neurons_per_npu[fmt] * _ZK1.tile_npus


def _zk1_held(fmt: str, tiles: int) -> int:
    """The most neurons a zk1 network of `tiles` tiles in `fmt` holds: its tiles' neurons,
    or fewer where the index list of its weight files (a word a row) ends before their
    rows, as the store lays it out."""
    per_tile = _zk1_tile(fmt)
    code = _CODES[fmt]
    first = _zk1_store.layout(per_tile * tiles, code, _ZK1.neurons_per_npu[fmt],
                              _ZK1.tile_npus)[2]
    words = _ZK1.entry_words * first - _ZK1.init_words
    return min(per_tile * tiles, words * _ZK1.row_neurons[fmt])


def capacity_table() -> str:
    """What an NPU and a tile hold, by chip and format (formats alike joined in a row)."""
    rows = ["| chip | `Dtype` | neurons per NPU | NPUs per tile | neurons a tile holds | "
            "page words per neuron | sources per weight row |", "|---|---|---|---|---|---|---|"]
    zk2 = {}
    for fmt in chip_sheet.FORMATS:
        zk2.setdefault((_ZK2.neurons_per_npu[fmt], _ZK2.values_per_word[fmt]), []).append(fmt)
    for (per_npu, per_row), fmts in zk2.items():
        rows.append(f"| zk2 | {', '.join(fmts)} | {per_npu} | {_ZK2.tile_npus} | "
                    f"{_zk2_tile(fmts[0])} | {_ZK2_STATE_WORDS} | {per_row} |")
    for fmt in chip_sheet.FORMATS:
        if _ZK1.neurons_per_npu[fmt] is None:
            continue
        held = _zk1_held(fmt, 1)
        tile = f"{held} (see below)" if held < _zk1_tile(fmt) else str(held)
        words = (f"{_ZK1.line_words} (a row)" if _ZK1.row_neurons[fmt] == 1
                 else "a lane of each row word")
        rows.append(f"| zk1 | {fmt} | {_ZK1.neurons_per_npu[fmt]} | {_ZK1.tile_npus} | {tile} | "
                    f"{words} | {_ZK1.row_neurons[fmt]} |")
    return "\n".join(rows)


def zk1_int16_room() -> str:
    """How many neurons zk1 int16 networks hold, where the index list is shorter than a
    tile's rows."""
    per_npu, per_tile = _ZK1.neurons_per_npu["int16"], _zk1_tile("int16")
    one = _zk1_held("int16", 1)
    router = _ZK1.router_group_neurons
    groups = per_tile // router
    text = (f"These figures hold with a `Router_GroupNum` that divides a tile's {per_tile} "
            f"neurons, such as {per_npu}, one router group an NPU (`zk1_config({{\"Dtype\": "
            f"\"int16\", \"Router_GroupNum\": {per_npu}}})`). At the default {router} a tile "
            f"holds {groups} whole router groups, its first {groups * router} neurons: a zk1 "
            "int16 network of more neurons, on one tile or several, is refused before "
            "anything is written, naming `Router_GroupNum`, the values that fit and the tiles "
            "the network takes.")
    if one >= per_tile:
        return (f"zk1 int16 lays out {per_npu} neurons an NPU ({per_tile} a tile). " + text)
    whole = next(t for t in range(1, 1 << 16) if _zk1_held("int16", t) >= t * per_tile)
    step = _zk1_held("int16", 2) - one
    short = step - one
    upto = whole - 1
    return (f"zk1 int16 lays out {per_npu} neurons an NPU ({per_tile} a tile), but a tile's "
            "weight file has room for the index words of fewer: a network on one tile holds "
            f"at most {one} neurons, on T tiles from 2 to {upto} at most {step} × T − {short} "
            f"({_zk1_held('int16', 2)} on two tiles, {_zk1_held('int16', upto)} on "
            f"{_number_word(upto)}), and from {_number_word(whole)} tiles on every tile holds "
            f"its {per_tile}. A larger network is refused before anything is written, naming "
            "the groups and the index words ([docs/internals.md](docs/internals.md)). " + text)


def input_widths() -> str:
    return (f"{_zk2_tile('fp32')} in fp32, {_zk2_tile('int8')} in int8 on zk2, "
            f"{_zk1_tile('int8')} in int8 on zk1")


def zk1_index_list() -> str:
    """How a zk1 weight file's index list ends where its entries start."""
    first = _zk1_store.layout(_zk1_tile("int16"), _CODES["int16"],
                              _ZK1.neurons_per_npu["int16"], _ZK1.tile_npus)[2]
    second = _zk1_store.layout(2 * _zk1_tile("int16"), _CODES["int16"],
                               _ZK1.neurons_per_npu["int16"], _ZK1.tile_npus)[2]
    entry_bytes = _ZK1.entry_words * 4
    tile_words = _ZK1.tile_npus * _ZK1.rows_per_npu["int8"]
    fp32_words = _ZK1.tile_npus * _ZK1.rows_per_npu["fp32"]
    both = (f"For fp32 and int8 that is {tile_words} words per tile" if fp32_words == tile_words
            else f"For fp32 that is {fp32_words} words per tile, for int8 {tile_words}")
    words = _ZK1.entry_words * first - _ZK1.init_words
    short_units = (_ZK1.init_words + tile_words) // _ZK1.entry_words - first
    groups = _zk1_tile("int16") // _ZK1.row_neurons["int16"]
    one = _zk1_held("int16", 1)
    whole = next(t for t in range(1, 1 << 16)
                 if _zk1_held("int16", t) >= t * _zk1_tile("int16"))
    router = _ZK1.router_group_neurons
    per_tile = _zk1_tile("int16")
    return (
        f"An index word's start address counts {entry_bytes}-byte units (an entry) from the "
        f"weight file's start, from `weight_addr_0` on, so a tile's entries begin at byte "
        f"{entry_bytes} × `weight_addr_0`, right after the {_ZK1.init_words} words of initial "
        "values (a slot for each memory line), and the index list fills what lies before "
        "those: a word for each row of every NPU of the layout, a neuron's in fp32 and a "
        "group of lanes in int8 and int16, where the chip's NDMA start address "
        "(`ndma_staddr`) puts the end of the list (`Zk1Sheet::first_entry_address`, the chip "
        "tools' formula 256 × (16 × (tiles − 1) + `Tile_NpuNum`) + 16 × E with each of its "
        f"numbers an entry of the chip sheet, and `index_list_entries`). {both}; int16's "
        f"`weight_addr_0` ({first} for one "
        f"tile, each further tile {second - first} more) is {short_units} units short of a "
        f"whole tile's, so its list is {short_units * _ZK1.entry_words} words shorter in all "
        f"({words} words for one tile). A tile of {_ZK1.neurons_per_npu['int16']}-neuron "
        f"NPUs holds {groups} int16 groups of {_ZK1.row_neurons['int16']}, so an int16 "
        f"network fits the list only where it leaves the last "
        f"{short_units * _ZK1.entry_words} words' worth of groups empty: up to {one} neurons "
        f"on one tile, and any network from {_number_word(whole)} tiles on; a larger one is "
        "refused before anything is written, naming the groups and the words. Beyond "
        f"{per_tile // router * router} neurons this needs a `Router_GroupNum` that divides "
        f"a tile's {per_tile} neurons ({_ZK1.neurons_per_npu['int16']}, say): router groups "
        "number the network's neurons in runs of `Router_GroupNum`, and a tile holds the "
        f"groups that lie whole within it, {per_tile // router} of the default {router} "
        f"({per_tile // router * router} neurons); the rest of its neurons would fall into a "
        "group routed as the next tile's, so such a network is refused, naming the values "
        "that fit.")


def zk2_weight_lines() -> str:
    """An NPU's weight lines, and the bytes they take in the binary form."""
    lines = (_ZK2.memory_words - _ZK2.index_region_words) // _ZK2.memory_line_words
    return (f"{lines} weight rows, so a build that fits holds at most about "
            f"{lines * _ZK2.memory_line_words * 4 / 1e6:.1f} MB")


_SHEET_HEADER = "src/vexakit/support/chip_sheet.hpp"
_SHEET_STRUCTS = {"zk2": "Zk2Sheet", "zk1": "Zk1Sheet"}
# A chip's sheet named in a file: C++ (the sheet, or zk2's NPUs a tile under its own
# name) or Python (the chip's named tuple).
_CHIP_NAMED = {
    "zk2": re.compile(r"\bkZk2\b|\bkNpusPerTile\b|chip_sheet(?:\.|\s+import\s+)zk2\b|\b_sheet\.zk2\b"),
    "zk1": re.compile(r"\bkZk1\b|chip_sheet(?:\.|\s+import\s+)zk1\b|\b_sheet\.zk1\b"),
}


def _sheet_names(chip: str) -> list[str]:
    """The entries and derived members of a chip's sheet, in the header's order."""
    text = (ROOT / _SHEET_HEADER).read_text()
    body = text[text.index(f"struct {_SHEET_STRUCTS[chip]} {{"):]
    body = body[:body.index("\n};")]
    names = re.findall(r"^  (?:int64_t|PerFormat|std::array<[^>]*>) (\w+)[{ ]", body, re.M)
    # The derived members, not the relations the sheet checks of itself.
    names += [n for n in re.findall(r"constexpr (?!bool)[\w:<>, ]+? (\w+)\(", body)
              if n not in names]
    return names


def _sheet_reading_files():
    for folder in ("src", "python/vexakit"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".py", ".cpp", ".hpp") and path.name not in (
                    "chip_sheet.hpp", "chip_sheet.cpp"):
                yield path, path.read_text()


def sheet_readers() -> str:
    """For each entry of each chip's sheet (and what the sheet derives), the files whose
    code names it: C++ as `kZk2.<entry>` (or a name given to the sheet), Python as
    `.<entry>` in a module that reads that chip's sheet."""
    files = list(_sheet_reading_files())
    rows = ["| entry | read by |", "|---|---|"]
    for chip in ("zk2", "zk1"):
        sheet = "kZk2" if chip == "zk2" else "kZk1"
        for name in _sheet_names(chip):
            readers = []
            for path, text in files:
                if not _CHIP_NAMED[chip].search(text):
                    continue
                if path.suffix == ".py":
                    hit = re.search(rf"\.{name}\b", text)
                else:
                    aliases = [sheet] + re.findall(rf"(\w+) = (?:chip_sheet::)?{sheet};", text)
                    hit = any(re.search(rf"\b{a}\.{name}\b", text) for a in aliases) or (
                        chip == "zk2" and name == "tile_npus" and "kNpusPerTile" in text)
                if hit:
                    readers.append(path.relative_to(ROOT).as_posix())
            rows.append(f"| `{chip}.{name}` | "
                        f"{', '.join(f'`{r}`' for r in readers) or '(the sheet itself)'} |")
    return "\n".join(rows)


# The chip sheet entries each span of chip figures is made from, which a stale span names.
SHEET_ENTRIES = {
    "capacity-table": ("zk2.neurons_per_npu", "zk2.values_per_word", "zk2.tile_npus",
                       "zk1.neurons_per_npu", "zk1.tile_npus", "zk1.row_neurons",
                       "zk1.line_words", "zk1.memory_lines", "zk1.entry_words"),
    "zk1-int16-room": ("zk1.neurons_per_npu", "zk1.tile_npus", "zk1.row_neurons",
                       "zk1.memory_lines", "zk1.entry_words", "zk1.router_group_neurons"),
    "input-widths": ("zk2.neurons_per_npu", "zk2.tile_npus", "zk1.neurons_per_npu",
                     "zk1.tile_npus"),
    "zk1-index-list": ("zk1.neurons_per_npu", "zk1.tile_npus", "zk1.row_neurons",
                       "zk1.memory_lines", "zk1.line_words", "zk1.entry_words",
                       "zk1.router_group_neurons"),
    "zk2-tile-npus": ("zk2.tile_npus",),
    "zk1-tile-npus": ("zk1.tile_npus",),
    "zk2-route-table": ("zk2.route_table_words",),
    "fpga-program-words": ("zk1.fpga_program_words",),
    "zk2-program-words": ("zk2.program_words",),
    "zk1-mask-bits": ("zk1.control_mask_bit", "zk1.tile_npus"),
    "zk2-line-bytes": ("zk2.memory_line_words",),
    "zk2-line-text": ("zk2.memory_line_words",),
    "zk2-weight-lines": ("zk2.memory_words", "zk2.index_region_words", "zk2.memory_line_words"),
}

SPANS = {
    "neurons": neuron_models, "nowhere": nowhere, "synapses": synapse_models,
    "outputs": output_models, "zk1-families": lambda: families_on("zk1"),
    "fpga-families": lambda: families_on("fpga"), "fpga-models": fpga_models,
    "refractory": refractory_models, "older": older_classes, "method-table": method_table,
    "digest-networks": digest_networks, "digest-builds": digest_builds,
    "capacity-table": capacity_table, "zk1-int16-room": zk1_int16_room,
    "input-widths": input_widths, "zk1-index-list": zk1_index_list,
    "zk2-tile-npus": lambda: str(_ZK2.tile_npus), "zk1-tile-npus": lambda: str(_ZK1.tile_npus),
    "zk2-route-table": lambda: str(_ZK2.route_table_words),
    "fpga-program-words": lambda: str(_ZK1.fpga_program_words),
    "zk2-program-words": lambda: str(_ZK2.program_words),
    "zk1-mask-bits": lambda: (f"bits {_ZK1.control_mask_bit} to "
                              f"{_ZK1.control_mask_bit + _ZK1.tile_npus - 1}"),
    "zk2-line-bytes": lambda: str(_ZK2.memory_line_words * 4),
    "zk2-line-text": lambda: str(_ZK2.memory_line_words * 8 + 1),   # hex digits, a line feed
    "zk2-weight-lines": zk2_weight_lines,
    "sheet-readers": sheet_readers,
}


def _text(name: str, old: str) -> str:
    text = SPANS[name]()
    if not old.startswith("\n"):
        return text
    # A table or a paragraph stands on lines of its own, between the markers' lines; a
    # paragraph wrapped as the docs are.
    if not text.startswith("|"):
        text = textwrap.fill(text, 90, break_long_words=False, break_on_hyphens=False)
    return f"\n{text}\n"


def stale() -> list[str]:
    """"FILE: span NAME" for each span whose text is not what the table makes now, and
    "FILE: span NAME is no span" for an unknown name."""
    out = []
    for name in FILES:
        for m in SPAN.finditer((ROOT / name).read_text()):
            if m.group(2) not in SPANS:
                out.append(f"{name}: span {m.group(2)} is no span")
            elif m.group(3) != _text(m.group(2), m.group(3)):
                entries = SHEET_ENTRIES.get(m.group(2))
                out.append(f"{name}: span {m.group(2)}" + (
                    f" (made from the chip sheet's {', '.join(entries)})" if entries else ""))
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
