"""Reading the settings of a hardware configuration, where each enters a build.

Every reader (configurations, build drivers, synapse stores, router) takes a truth setting
(`Is_Y_First`, `only_ncu`, `IsAsic`) through `flag_setting`, so that one value means the
same everywhere: True, False, 1 and 0 (NumPy's booleans and integers too) are accepted; a
text or any other value is refused, since one reader's truth test and another's equality
test would disagree on it.

The number settings are checked by kind and range where they enter (`zk2_config`,
`zk1_config`, the build drivers, the 28nm build), each refusal naming the setting and the
values it takes: TypeError for a value of another kind (a bool is no integer here, nor is
2.0), ValueError for one out of range, but AssertionError for a `Base` or `Split` outside
its values (after the synapse transform's fixed text, as that transform raises it), and
for `Dtype` the key error that carries the value, as the configurations always raised it.
`check_zk2` and `check_zk1` check every setting their builds read; `check_28nm` those of
the 28nm build, whose file sets tile and NPU sizes of its own.

Names are never refused (`check_names`): a key that a reader does not read is left unread,
in silence when it is another chip's setting (one dict may serve both generations), else
with a warning naming the nearest key the kit knows, so that a misspelt `dtype` does not
build fp32 unseen. A key that a configuration computes or a build writes, given back to
a configuration, gives way to the value made (`check_given_back`).

An integer of NumPy's (np.int64, np.int32, ...) is an integer like Python's: each check
puts the plain int in its place, so that every later reader, the C++ core's among them,
takes it.
"""

from __future__ import annotations

import difflib
import numbers
import operator
from collections.abc import Mapping

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import router as _router
from vexakit._run_description import shown
from vexakit.kit_warnings import warn

# The spike-rate and rounding-mode fields a zk1 build writes into R_NEU_NUMS.
ZK1_RATE, ZK1_RND = 0, 0


def zk1_neuron_count(neurons: int, fmt: str) -> int:
    """The neuron count a zk1 build writes into the hardware word R_NEU_NUMS of a network
    of `neurons` neurons in format `fmt` ("fp32", ...): an NPU's rows in the format, or the
    network's neurons where they are fewer than one row short of them."""
    rows = _sheet.zk1.rows_per_npu[fmt]
    return neurons if neurons < rows - 1 else rows

__all__ = ["flag_setting", "int_setting", "dtype_setting", "DtypeError", "check_names",
           "check_zk2", "check_zk1", "check_28nm", "check_route_groups",
           "DTYPE_CODES", "ZK1_NEURONS_PER_NPU", "NCU_STATE", "page_room", "ZK2_SETTINGS",
           "ZK1_SETTINGS", "given_back", "check_given_back"]

_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1

# The chip tables, as the chip sheets (`vexakit._core.chip_sheet`) give them: the number
# formats' codes (config.json, zk1's cfg) and the neurons a zk1 NPU holds in each (fp16
# has a code and no zk1 layout). zk2's neurons per NPU: NCU_STATE's scale x Base.
DTYPE_CODES = {name: code for code, name in enumerate(_sheet.FORMATS)}
ZK1_NEURONS_PER_NPU = dict(_sheet.zk1.neurons_per_npu)
# Per number format: the neurons a zk2 NPU holds at Base 1 ("scale") and the values a
# 32-bit word packs, which are the NCU page rows one state variable takes ("row").
NCU_STATE = {name: {"scale": _sheet.zk2.neurons_per_npu[name],
                    "row": _sheet.zk2.values_per_word[name]} for name in _sheet.FORMATS}
_ZK2_TILE_NPUS, _ZK1_TILE_NPUS = _sheet.zk2.tile_npus, _sheet.zk1.tile_npus
# The router groups one route table holds, by chip.
_ROUTE_TABLE_GROUPS = {"zk2": _sheet.zk2.route_table_words, "zk1": _sheet.zk1.route_table_words}
# The fixed text of a Base or Split outside its values (the synapse transform's).
BASE_SPLIT_TEXT = "base should be [1, 2] and split should be in [1, 2, 4]."


class DtypeError(KeyError):
    """A `Dtype` outside the number formats: the key error that carries the value, read
    as a sentence (not quoted as a bare KeyError's text is)."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


# The settings each configuration takes from the user's mapping, in order.
ZK2_SETTINGS = ("nCol", "nRow", "Tile_NpuNum", "Router_GroupNum", "Base", "Split", "Dtype",
                "Is_Y_First", "group_to_disable", "only_ncu", "offset")
ZK1_SETTINGS = ("nCol", "nRow", "Tile_NpuNum", "Router_GroupNum", "Dtype", "Is_Y_First",
                "group_to_disable")
# Keys of a hardware configuration that no user sets, by generation: what the
# configuration computes (and from what) and what a build writes into it.
_COMPUTED = {
    "zk2": {"Platform": "zk2_config sets it", "Npu_NeuronNum": "zk2_config computes it from "
            "Dtype and Base"},
    "zk1": {"Platform": "zk1_config sets it", "Npu_NeuronNum": "zk1_config computes it from "
            "Dtype", "cfg": "zk1_config computes it from Dtype", "Npu_EdgeNum": "zk1_config "
            "computes it from Dtype", "TotalTileNum": "zk1_config computes it from nRow and "
            "nCol", "IsAsic": "zk1_config sets it"},
}
# What to do instead of giving a computed key another value, where there is a way.
_INSTEAD = {"IsAsic": "set hw_config['IsAsic'] = False after zk1_config to build for the "
                      "FPGA target",
            "TotalTileNum": "give the mesh's nRow and nCol"}
_WRITTEN = {"zk2": {"nTile": "the build's layout", "FileType": "the build"},
            "zk1": {"nTile": "the build's layout", "FileType": "the build",
                    "neuron_num": "the build"}}
_TAKES = {"zk2": ZK2_SETTINGS, "zk1": ZK1_SETTINGS}
# The 28nm build's hardware file sizes its grid with keys of its own.
_28NM_KEYS = ("X_TileNum", "Y_TileNum")


def _known(chip: str) -> tuple:
    return _TAKES[chip] + tuple(_COMPUTED[chip]) + tuple(_WRITTEN[chip])


def _every_name() -> tuple:
    return tuple(dict.fromkeys(_known("zk2") + _known("zk1") + _28NM_KEYS))


def _nearest(name: str, names) -> str | None:
    """The name of `names` nearest `name`: one that differs in case alone first, else the
    closest spelling (difflib's), else None."""
    folded = [n for n in names if n.lower() == name.lower()]
    if folded:
        return folded[0]
    close = difflib.get_close_matches(name, names, n=1, cutoff=0.6)
    if close:
        return close[0]
    lowered = {n.lower(): n for n in names}
    close = difflib.get_close_matches(name.lower(), list(lowered), n=1, cutoff=0.6)
    return lowered[close[0]] if close else None


def _takes_text(who: str, allowed) -> str:
    return f"{who} takes " + ", ".join(allowed[:-1]) + " and " + allowed[-1]


_OTHER = {"zk2": "zk1", "zk1": "zk2"}


def _other_chip(key, chip: str | None) -> bool:
    """Whether `key` belongs to another chip's settings than `chip`'s (the other
    generation's, the 28nm file's): one dict of settings may serve them all, each reader
    taking its own keys."""
    return chip is not None and (key in _known(_OTHER[chip]) or key in _28NM_KEYS)


def check_names(config, who: str, chip: str | None = None, *, takes=None,
                passes=()) -> None:
    """Every key of the settings mapping `config` by name, for the reader `who`, which
    reads the keys of `takes` (default: every key a hardware configuration of `chip`
    holds; with no `chip`, every key the kit knows) and of `passes` (checked by value
    elsewhere) and no other. A key of another chip's settings goes unread without a word;
    any other key is warned of (a `BuildWarning`, so that `-W error` stops a
    misspelling), naming the nearest key the kit knows. No key is refused: a reader leaves
    the keys it does not read. A `config` that is no mapping is refused with TypeError."""
    if not isinstance(config, Mapping):
        raise TypeError(f"{who} takes a mapping of settings by name, not "
                        f"{type(config).__name__}")
    allowed = tuple(takes) if takes is not None else (
        _known(chip) if chip is not None else _every_name())
    for key in config:
        if key in allowed or key in passes or _other_chip(key, chip):
            continue
        takes_text = _takes_text(who, allowed)
        if not isinstance(key, str):
            warn(f"{who}: {key!r} is not read, a setting's name being a text; {takes_text}")
            continue
        near = _nearest(key, _every_name())
        hint = ""
        if near is not None:
            kind = f", a {_OTHER[chip]} setting" if chip is not None and \
                near in _known(_OTHER[chip]) and near not in _known(chip) else ""
            hint = f" (the nearest the kit knows: {near!r}{kind})"
        warn(f"{who}: unknown setting {key!r} is not read{hint}; {takes_text}")


def given_back(chip: str) -> tuple:
    """The keys a `chip` configuration takes by value (`check_given_back`), besides its
    settings: those it computes and those a build writes into it."""
    return tuple(_COMPUTED[chip]) + tuple(_WRITTEN[chip])


def _same(given, made) -> bool:
    """Whether the user's `given` is the value `made` that the configuration computed."""
    if isinstance(made, bool):
        try:
            return flag_setting(given, "") == made
        except TypeError:
            return False
    if isinstance(made, str):
        return isinstance(given, str) and given == made
    if made is None:
        return given is None
    return _is_int(given) and operator.index(given) == made


def check_given_back(config, made, who: str, chip: str) -> None:
    """The keys of the user's mapping `config` that the `chip` configuration computes or a
    build writes, against the configuration `made` from it: each is ignored in favour of
    the value made (a key a build writes is left out: the next build writes its own), and
    warned of, naming what sets it and the way on, where the user may have meant to set
    it. A hardware configuration given back (one holding a `Platform`, of either chip)
    makes a configuration without a word, but for an `IsAsic` set false in it; in a
    user's own settings every such key is warned of but `Platform` (read by no one) and a
    computed key given the value computed."""
    hardware = config.get("Platform") in ("ZK1", "ZK2")
    settings = _takes_text(who, _TAKES[chip])
    for key in config:
        meant = key == "IsAsic" or not hardware
        if key in _COMPUTED[chip] and key != "Platform" and meant and \
                not _same(config[key], made[key]):
            instead = f"; {_INSTEAD[key]}" if key in _INSTEAD else ""
            warn(f"{who}: {key!r} is no setting to give and is ignored "
                 f"({_COMPUTED[chip][key]}: {made[key]!r}, not {_shown(config[key])})"
                 f"{instead}; {settings}")
        elif key in _WRITTEN[chip] and meant:
            warn(f"{who}: {key!r} is no setting to give and is ignored "
                 f"({_WRITTEN[chip][key]} writes it); {settings}")


def page_room(base) -> int:
    """State variables one zk2 NCU parameter page holds: six one-slot entries with Base 1,
    three two-slot entries with Base 2."""
    return 6 if base == 1 else 3


def flag_setting(value, key: str) -> bool:
    """`value` of the setting `key` as a boolean; TypeError for anything but a bool, 0 or 1."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral) and value in (0, 1):
        return bool(value)
    raise TypeError(f"{key} must be a bool, 0 or 1, not {_shown(value)}")


def _is_int(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def int_setting(value, key: str, low: int = 1, high: int = _INT32_MAX, what: str = "") -> int:
    """`value` of the setting `key` as an int in low..high: TypeError for anything but an
    integer, ValueError outside the range; both say what the setting takes."""
    takes = f"{key} takes an integer from {low} to {high}{what}"
    if not _is_int(value):
        raise TypeError(f"{takes}, not {_shown(value)}")
    n = operator.index(value)
    if not low <= n <= high:
        raise ValueError(f"{takes}, not {n}")
    return n


def _shown(value) -> str:
    """A refused value as a message shows it: an integer of NumPy's as the int it is, a
    long value (one read from a hardware file may be as long as the file) cut short."""
    return repr(operator.index(value)) if _is_int(value) else shown(value)


def _listed(values) -> str:
    items = [repr(v) for v in values]
    return ", ".join(items[:-1]) + " or " + items[-1]


def dtype_setting(value, names, key: str = "Dtype") -> str:
    """`value` when it names a number format of `names`; else the key error carrying it."""
    if isinstance(value, str) and value in names:
        return value
    raise DtypeError(f"{value!r}: {key} takes {_listed(names)}")


def _choice(value, key: str, values, fixed_text: str = "") -> int:
    """An integer setting of a few values; a value outside them raises AssertionError
    when the setting has a fixed text of its own (first), else ValueError."""
    takes = f"{key} takes {_listed(values)}"
    if not _is_int(value):
        raise TypeError(f"{takes}, not {_shown(value)}")
    if value not in values:
        if fixed_text:
            raise AssertionError(f"{fixed_text} {takes}, not {_shown(value)}")
        raise ValueError(f"{takes}, not {_shown(value)}")
    return operator.index(value)


def _tile_npus(value, chip: str, npus: int) -> int:
    if not _is_int(value) or value != npus:
        kind = ValueError if _is_int(value) else TypeError
        raise kind(f"Tile_NpuNum must be {npus} on {chip} (the NPUs of a {chip} tile), "
                   f"not {_shown(value)}")
    return npus


def _plain_ints(config, keys) -> None:
    """Puts the plain int in place of each NumPy integer among the `keys` of `config`."""
    for key in keys:
        value = config.get(key) if hasattr(config, "get") else None
        if type(value) is not int and _is_int(value):
            config[key] = operator.index(value)


_ZK2_INTS = ("nCol", "nRow", "nTile", "Tile_NpuNum", "Router_GroupNum", "Base", "Split",
             "Npu_NeuronNum", "group_to_disable", "offset")
_ZK1_INTS = ("nCol", "nRow", "nTile", "TotalTileNum", "Tile_NpuNum", "Router_GroupNum", "cfg",
             "Npu_NeuronNum", "Npu_EdgeNum", "group_to_disable")


def _zk2_group_to_disable(value):
    # A zk2 NCU group is written disabled when its number lies below the value: a negative
    # value disables none, as 0 does.
    return int_setting(value, "group_to_disable", -_INT64_MAX - 1, _INT64_MAX,
                       " (the NCU groups of each NPU numbered below it are written disabled; "
                       "0 or less: none)")


def _zk1_group_to_disable(value):
    if value is None:
        return None
    return int_setting(value, "group_to_disable", 0, _INT64_MAX,
                       " (the leading neuron groups of each zk1 tile that the int16 and int8 "
                       "initial values write disabled)")


def check_route_groups(config, per_tile: int, tiles=None, neurons=None, chip="zk2") -> int:
    """`Router_GroupNum`: an integer from 1 to the `per_tile` neurons of a tile (a chip
    holds at least one router group), and, with the `tiles` of the grid, no more router
    groups than a route table of `chip` holds. With the network's `neurons`, every neuron must lie
    in a router group of its own tile: a `Router_GroupNum` that does not divide a tile's
    neurons leaves the neurons past a tile's last whole group to another tile's group, and
    is refused for a network that reaches them, naming the values that fit and the tiles
    the network takes. Returns it."""
    groups = int_setting(config["Router_GroupNum"], "Router_GroupNum", 1, per_tile,
                         f" (neurons per router group; a tile holds {per_tile})")
    table = _ROUTE_TABLE_GROUPS[chip]
    if tiles is not None and tiles * (per_tile // groups) > table:
        least = -(-tiles * per_tile // table)
        while tiles * (per_tile // least) > table:
            least += 1
        raise ValueError(
            f"Router_GroupNum {groups} gives the {tiles} tiles of the grid "
            f"{tiles * (per_tile // groups)} router groups, more than the "
            f"{table} a route table holds: Router_GroupNum takes {least} to "
            f"{per_tile} for this grid")
    if neurons is not None:
        npus = operator.index(config["Tile_NpuNum"])
        _router.check_route_groups_fit(npus, per_tile // npus, groups, operator.index(neurons),
                                       0 if tiles is None else tiles, table)
    return groups


def _grid(config):
    int_setting(config["nCol"], "nCol", what=" (tile columns of the mesh)")
    int_setting(config["nRow"], "nRow", what=" (tile rows of the mesh)")


def check_zk2(config, *, derived=True, grid=True) -> None:
    """Every setting a zk2 build reads, in the order the configuration takes them; with
    `derived`, `Npu_NeuronNum` as the configuration computes it from `Dtype` and `Base`.
    With `grid` false the tile grid is the build's own layout and is not checked."""
    if derived:
        check_names(config, "the zk2 hardware configuration", "zk2")
    if grid:
        _grid(config)
    _tile_npus(config["Tile_NpuNum"], "zk2", _ZK2_TILE_NPUS)
    base = _choice(config["Base"], "Base", (1, 2), BASE_SPLIT_TEXT)
    _choice(config["Split"], "Split", (1, 2, 4), BASE_SPLIT_TEXT)
    dtype = dtype_setting(config["Dtype"], tuple(NCU_STATE))
    flag_setting(config["Is_Y_First"], "Is_Y_First")
    per_npu = NCU_STATE[dtype]["scale"] * base
    if derived:
        given = config["Npu_NeuronNum"]
        if not _is_int(given) or given != per_npu:
            kind = ValueError if _is_int(given) else TypeError
            raise kind(f"Npu_NeuronNum must be {per_npu}, the neurons an NPU holds with Dtype "
                       f"{dtype!r} and Base {base} (zk2_config computes it), not {_shown(given)}")
    check_route_groups(config, per_npu * _ZK2_TILE_NPUS)
    _zk2_group_to_disable(config["group_to_disable"])
    flag_setting(config["only_ncu"], "only_ncu")
    int_setting(config["offset"], "offset", 0, _INT32_MAX,
                " (added to the tile number in the image file names)")
    _plain_ints(config, _ZK2_INTS)


def check_zk1(config, *, derived=True, grid=True) -> None:
    """Every setting a zk1 build reads; with `derived`, `cfg` and `Npu_NeuronNum` as the
    configuration computes them from `Dtype`."""
    if derived:
        check_names(config, "the zk1 hardware configuration", "zk1")
    if grid:
        _grid(config)
    _tile_npus(config["Tile_NpuNum"], "zk1", _ZK1_TILE_NPUS)
    dtype = dtype_setting(config["Dtype"], tuple(DTYPE_CODES))
    flag_setting(config["Is_Y_First"], "Is_Y_First")
    code, per_npu = DTYPE_CODES[dtype], ZK1_NEURONS_PER_NPU[dtype]
    if derived:
        for key, want, what in (("cfg", code, "the code of"),
                                ("Npu_NeuronNum", per_npu, "the neurons an NPU holds with")):
            given = config[key]
            if given is None and want is None:
                continue
            if not _is_int(given) or given != want:
                kind = ValueError if _is_int(given) else TypeError
                raise kind(f"{key} must be {want!r}, {what} Dtype {dtype!r} (zk1_config "
                           f"computes it), not {_shown(given)}")
        flag_setting(config["IsAsic"], "IsAsic")
    if per_npu is None:   # no layout (fp16): refused by the build, by name
        int_setting(config["Router_GroupNum"], "Router_GroupNum", 1, _INT32_MAX,
                    " (neurons per router group)")
    else:
        check_route_groups(config, per_npu * _ZK1_TILE_NPUS, chip="zk1")
    _zk1_group_to_disable(config["group_to_disable"])
    _plain_ints(config, _ZK1_INTS)


def check_28nm(config, *, zk1_instructions=False) -> None:
    """The settings of a 28nm build's hardware file that its stages read: tile and NPU
    sizes of its own, the zk2 store's and router's settings and, where the instruction
    stage is zk1's, its target and number-format code. A key the kit knows of neither
    generation is warned of by name, naming the nearest it knows."""
    check_names(config, "the 28nm hardware file")
    per_npu = int_setting(config["Npu_NeuronNum"], "Npu_NeuronNum")
    npus = int_setting(config["Tile_NpuNum"], "Tile_NpuNum")
    for key in ("nRow", "nCol", "nTile"):
        int_setting(config[key], key)
    _choice(config["Base"], "Base", (1, 2), BASE_SPLIT_TEXT)
    _choice(config["Split"], "Split", (1, 2, 4), BASE_SPLIT_TEXT)
    dtype = dtype_setting(config["Dtype"], tuple(NCU_STATE))
    _zk2_group_to_disable(config["group_to_disable"])
    int_setting(config["offset"], "offset", 0, _INT32_MAX,
                " (added to the tile number in the image file names)")
    flag_setting(config["only_ncu"], "only_ncu")
    flag_setting(config["Is_Y_First"], "Is_Y_First")
    check_route_groups(config, per_npu * npus)
    if zk1_instructions:
        flag_setting(config["IsAsic"], "IsAsic")
        code = DTYPE_CODES[dtype]
        given = config["cfg"]
        if not _is_int(given) or given != code:
            kind = ValueError if _is_int(given) else TypeError
            raise kind(f"cfg must be {code}, the code of Dtype {dtype!r}, not {_shown(given)}")
    _plain_ints(config, _ZK2_INTS + _ZK1_INTS)
