"""What a zk2 refusal names as the way on: the network's synapses laid out at the other
Split/Base settings and grids of the same number format, their rows counted as the
store's own packing makes them (`tally_rows_by_split`, without packing a row) and weighed
with the store's own capacity rules.

The layout fills tiles in network order, `Npu_NeuronNum` x `Tile_NpuNum` neurons to a
tile, so the tiles a network spans follow from its neuron count and the setting alone;
nRow and nCol only decide how many tile positions the grid around them has. Every
position adds its source row groups to every NPU's index, and past what the index region
holds that index takes weight rows: a grid with fewer empty positions holds more.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import synfold as _synfold
from vexakit._core import zk2_synstore as _store
from vexakit.BrainpyLib.connection_matrix import ZK2_WEIGHTS, read_connections
from vexakit.Mapping.synfold import NCU_STATE
from vexakit.hw_settings import flag_setting

# The Split/Base settings with a packing kernel, in the order a refusal names them.
SETTINGS = ((1, 1), (2, 1), (4, 1), (1, 2), (2, 2))
_ROW_BITS = 256


def tile_layout(neuron_num, per_tile, n_row, n_col, y_first):
    """(nTile, nRow, nCol) of `neuron_num` neurons, `per_tile` to a tile: the tiles fill
    columns of n_row tiles (y_first) or rows of n_col tiles, and a single column or row
    is cut to the tiles it holds."""
    n_tile = -(-neuron_num // per_tile)  # exact for integers of any size
    if y_first:
        n_col = -(-n_tile // n_row)
        if n_col == 1:
            n_row = n_tile
    else:
        n_row = -(-n_tile // n_col)
        if n_row == 1:
            n_col = n_tile
    return n_tile, n_row, n_col


def _percent(fraction: float, down: bool = False) -> str:
    """A fraction in percent, to 3 significant digits; rounded down for a limit."""
    value = 100 * fraction
    if not down or value <= 0:
        return f"{value:.3g} %"
    digits = 2 - math.floor(math.log10(value))
    return f"{math.floor(value * 10 ** digits) / 10 ** digits:.{max(digits, 0)}f} %"


def _plural(count: int, noun: str) -> str:
    return f"{count} {noun}" + ("" if count == 1 else "s")


@dataclass
class SettingFit:
    """How one Split/Base setting on one grid holds the network's synapses."""

    split: int
    base: int
    tiles: int
    n_row: int
    n_col: int
    rows: np.ndarray            # weight rows per NPU
    available: int              # weight rows an NPU has beside the index
    most_group_rows: int        # the most rows of one source row group in one NPU
    over: list

    @property
    def setting(self) -> str:
        return f"Split {self.split} with Base {self.base}"

    @property
    def name(self) -> str:
        return f"{self.setting} ({_plural(self.tiles, 'tile')})"

    @property
    def holds(self) -> bool:
        return not self.over and self.most_group_rows <= _store.MAX_GROUP_ROWS

    def fullest(self) -> int:
        return int(self.rows.max()) if len(self.rows) else 0

    def shortfall(self) -> float:
        """How far from holding: the fullest NPU's rows over its room, or the fullest
        group's rows over what an index word counts, whichever is further."""
        rows = self.fullest() / self.available if self.available > 0 else float("inf")
        return max(rows, self.most_group_rows / _store.MAX_GROUP_ROWS)

    def fullness(self) -> str:
        return f"fullest NPU {self.fullest()} of {self.available} rows"

    def why_not(self, name=None) -> str:
        name = self.name if name is None else name
        if self.available <= 0:
            return (f"{name}, whose index fills the weight region"
                    + (f" and {-self.available} rows more" if self.available else ""))
        if self.over:
            n = int(np.argmax(self.rows))
            return (f"{name}, needs {int(self.rows[n])} weight rows in NPU {n}, which "
                    f"has {self.available}")
        return (f"{name}, puts {self.most_group_rows} rows of one source row group in "
                f"one NPU, more than the {_store.MAX_GROUP_ROWS} an index word counts")


@dataclass
class PairFit:
    """How one Split/Base setting holds the network in mode 2: its tiles in one column
    (or row), tile t and tile t + tiles/2 sharing one merged NPU image."""

    split: int
    base: int
    tiles: int
    per_tile: int
    room: int                   # weight rows of a merged image beside its index
    fullest: tuple              # (NPU, its partner, their rows, its rows): the fullest pair
    most_group_rows: int

    @property
    def setting(self) -> str:
        return f"Split {self.split} with Base {self.base}"

    @property
    def holds(self) -> bool:
        return (self.fullest[2] + self.fullest[3] <= self.room
                and self.most_group_rows <= _store.MAX_GROUP_ROWS)

    def described(self) -> str:
        first, second, rows0, rows1 = self.fullest
        return (f"{self.setting} ({_plural(self.tiles, 'tile')} of {self.per_tile} neurons, "
                f"fullest merged image NPU {first} with NPU {second}, {rows0} + {rows1} of "
                f"{self.room} weight rows)")


class LayoutSearch:
    """The network of a build laid out at other settings and grids, as the store would
    lay it out and with the store's capacity.

    `neuron_scale` is the store's pair of population sizes (the first population, the
    later ones); `grid_request` the (nRow, nCol) the user asked for, before the layout cut
    a single column or row to the tiles it holds; `keep_groups_apart` keeps to settings
    whose rows file the two synapse groups' weights apart; `holds_state_variables(base)`
    says whether a setting's parameter page holds the network's state variables."""

    def __init__(self, connection_matrix, neuron_num, neuron_scale, config, *, grid_request,
                 keep_groups_apart, holds_state_variables):
        self._matrix = connection_matrix
        self._csr = None
        self.neuron_num = operator.index(neuron_num)
        self.ex_num = operator.index(neuron_scale[0])
        # Every neuron after the first population is a later source (as the store counts).
        self.later_num = max(self.neuron_num - self.ex_num, 0)
        self.dtype = config["Dtype"]
        self.tile_npus = operator.index(config["Tile_NpuNum"])
        self.y_first = flag_setting(config.get("Is_Y_First", True), "Is_Y_First")
        self.grid_request = tuple(operator.index(v) for v in grid_request)
        self.keep_groups_apart = keep_groups_apart
        self._holds_state_variables = holds_state_variables
        # Base -> {Split: (rows per NPU, the most rows of one group in one NPU)}. An NPU
        # holds the same neurons on every grid, so the rows are counted once per Base.
        self._tallies = {}

    # --- geometry ------------------------------------------------------------------------

    @property
    def axis(self) -> str:
        """The setting along which the layout fills the grid."""
        return "nRow" if self.y_first else "nCol"

    def per_tile(self, base) -> int:
        return NCU_STATE[self.dtype]["scale"] * base * self.tile_npus

    def tiles(self, base) -> int:
        return -(-self.neuron_num // self.per_tile(base))

    def request(self, value) -> tuple:
        """The grid request with `value` on the axis the layout fills."""
        n_row, n_col = self.grid_request
        return (value, n_col) if self.y_first else (n_row, value)

    def layout(self, base, request=None) -> tuple:
        """(nTile, nRow, nCol) of the network at `base` on a grid request."""
        request = self.grid_request if request is None else request
        return tile_layout(self.neuron_num, self.per_tile(base), *request, self.y_first)

    def _geometry(self, split, base, n_row, n_col):
        return _synfold.TransformGeometry(self.ex_num, self.later_num, base, split, self.dtype,
                                          n_row, n_col, self.tile_npus)

    def _capacity(self, base, n_row, n_col):
        return _store.CapacityGeometry(NCU_STATE[self.dtype]["row"], base, n_row * n_col, self.per_tile(base), n_row,
                                       n_col, self.neuron_num)

    def _rows_available(self, base, positions) -> int:
        return int(self._capacity(base, positions, 1).weight_available_bits // _ROW_BITS)

    def index_cost(self, base) -> tuple:
        """(the tile positions the index region holds, weight rows each further position
        takes from every NPU)."""
        full = self._rows_available(base, 0)
        free = 0
        while self._rows_available(base, free + 1) == full:
            free += 1
        return free, full - self._rows_available(base, free + 1)

    def csr(self):
        if self._csr is None:
            self._csr = read_connections(self._matrix, ZK2_WEIGHTS)
        return self._csr

    def rows(self, split, base, n_row, n_col) -> tuple:
        """(rows of every NPU of the n_row x n_col grid, the most rows of one source row
        group in one NPU) of the packing at this setting, counted without packing; the
        packing's IndexError for a destination beyond the grid."""
        npus = _sheet.zk2.tile_npus * n_row * n_col
        tallies = self._tallies.get(base)
        if tallies is not None:
            rows, most = tallies[split]
            if not rows[npus:].any():
                grid_rows = np.zeros(npus, np.int64)
                kept = min(npus, len(rows))
                grid_rows[:kept] = rows[:kept]
                return grid_rows, most
        counted = _synfold.tally_rows_by_split(self.csr(), self._geometry(1, base, n_row, n_col))
        self._tallies[base] = {s: (np.array(r, dtype=np.int64), most) for s, r, most in counted}
        return self._tallies[base][split]

    # --- settings ----------------------------------------------------------------------

    def settings(self) -> list:
        """The Split/Base settings a refusal may name: a packing kernel, a parameter page
        that holds the state variables, and (two synapse groups) rows that keep them
        apart."""
        settings = SETTINGS
        if self.keep_groups_apart:
            kept = {tuple(p) for p in _synfold.settings_keeping_populations_apart()}
            settings = [p for p in SETTINGS if p in kept]
        return [(s, b) for s, b in settings if self._holds_state_variables(b)]

    @property
    def settings_kind(self) -> str:
        return " that keeps its two synapse groups apart" if self.keep_groups_apart else ""

    def fit(self, split, base, request=None):
        """The network at Split `split` and Base `base` on a grid request, its rows counted
        as the packing makes them and weighed with the store's capacity; None when that
        layout has no place for some neuron of the matrix."""
        tiles, n_row, n_col = self.layout(base, request)
        csr = self.csr()
        if csr.neuron_num > n_row * n_col * self.per_tile(base):
            return None
        rows, most = self.rows(split, base, n_row, n_col)
        capacity = self._capacity(base, n_row, n_col)
        return SettingFit(split, base, tiles, n_row, n_col, rows,
                          int(capacity.weight_available_bits // _ROW_BITS), most,
                          list(_store.npus_over_capacity(rows, capacity)))

    def _grid_choice(self, base, candidates) -> int:
        """Of the axis values `candidates`, one whose grid lies within the nRow x nCol
        asked for where there is one, then the one closest to the request, then the one of
        fewest positions."""
        asked_rows, asked_cols = self.grid_request
        wanted = asked_rows if self.y_first else asked_cols

        def key(value):
            _, n_row, n_col = self.layout(base, self.request(value))
            outside = n_row > asked_rows or n_col > asked_cols
            return (outside, abs(value - wanted), n_row * n_col, value)

        return min(candidates, key=key)

    def tight_value(self, base) -> int:
        """The axis value of a grid without empty positions (the most room an NPU has)."""
        tiles = self.tiles(base)
        return self._grid_choice(base, [v for v in range(1, tiles + 1)
                                        if self._empty_positions(base, self.request(v)) == 0])

    def best_grid(self, split, base):
        """(axis value, fit) of a grid that holds the network at this setting, chosen as
        `_grid_choice` chooses; None when none does. Rows do not depend on the grid (an
        NPU holds the same neurons on every grid), so they are counted once, on a grid
        without empty positions, and the grid chosen is counted again."""
        if self.tiles(base) < 1:
            return None
        tight = self.fit(split, base, self.request(self.tight_value(base)))
        if tight is None or not tight.holds:
            return None
        fullest = tight.fullest()
        holding = []
        for value in range(1, self.tiles(base) + 1):
            _, n_row, n_col = self.layout(base, self.request(value))
            if fullest * _ROW_BITS <= self._capacity(base, n_row, n_col).weight_available_bits:
                holding.append(value)
        value = self._grid_choice(base, holding)
        fit = self.fit(split, base, self.request(value))
        return (value, fit) if fit is not None and fit.holds else (self.tight_value(base), tight)

    # --- what a capacity refusal adds ----------------------------------------------------

    def capacity_note(self, current) -> str:
        """The Split/Base settings of the requested grid that hold the network, then
        whether another grid does."""
        n_row, n_col = self.grid_request
        if n_row < 1 or n_col < 1:
            return ""
        fits = [f for f in (self.fit(s, b) for s, b in self.settings() if (s, b) != current)
                if f is not None]
        holding = [f for f in fits if f.holds]
        apart = " keep{} its two synapse groups apart" if self.keep_groups_apart else ""
        if holding:
            note = (". Settings of this grid that hold the network"
                    + (" and" + apart.format("") if apart else "") + ": "
                    + "; ".join(f"{f.name}, {f.fullness()}" for f in holding))
        elif fits:
            nearest = min(fits, key=lambda f: (f.shortfall(), -f.available))
            note = (". No other Split or Base setting of this grid"
                    + (" that" + apart.format("s") if apart else "")
                    + " holds it; the nearest is " + nearest.why_not())
        else:
            note = ""
        return note + self._grid_note(current, any_holds=bool(holding))

    def holds_somewhere(self, current) -> bool:
        """Whether some Split/Base setting a refusal may name holds the network, on the
        grid asked for or on another (the current setting on the grid asked for does
        not)."""
        if any(f is not None and f.holds
               for f in (self.fit(s, b) for s, b in self.settings() if (s, b) != current)):
            return True
        return any(self.best_grid(s, b) is not None
                   for s, b in dict.fromkeys([current, *self.settings()]))

    def synapses_note(self, current) -> str:
        """The most synapses this grid holds of the network thinned alike (every NPU's rows
        falling with its synapses), at the setting of the most, and the connection
        probability that gives: the network's synapses scaled by the room of its fullest
        NPU (and of its fullest source row group) over what they take."""
        synapses = len(self.csr())
        if not synapses or self.neuron_num < 1:
            return ""
        scales = []
        for s, b in dict.fromkeys([current, *self.settings()]):
            fit = self.fit(s, b)
            if fit is None or fit.available <= 0 or not fit.fullest():
                continue
            scale = min(fit.available / fit.fullest(),
                        _store.MAX_GROUP_ROWS / max(fit.most_group_rows, 1), 1.0)
            scales.append((scale, fit))
        if not scales:
            return ""
        scale, fit = max(scales, key=lambda found: found[0])
        most = int(synapses * scale)
        density = synapses / self.neuron_num ** 2
        return (f". This grid holds about {most} synapses of the network thinned alike, at "
                f"{fit.setting} (its fullest NPU has room for {fit.available} of its "
                f"{fit.fullest()} weight rows): a connection probability of about "
                f"{_percent(density * scale, down=True)} where the network's is "
                f"{_percent(density)} "
                f"({synapses} synapses among {self.neuron_num} neurons)")

    def _empty_positions(self, base, request=None) -> int:
        tiles, n_row, n_col = self.layout(base, request)
        return n_row * n_col - tiles

    def _grid_note(self, current, any_holds) -> str:
        """Whether a larger grid holds the network (never: it only lengthens the index),
        and the grid of fewer empty positions that does, at this setting or, when nothing
        holds on the grid asked for, at another."""
        split, base = current
        setting = f"Split {split} with Base {base}"
        tiles, n_row, n_col = self.layout(base)
        if tiles < 1:
            return ""
        free, cost = self.index_cost(base)
        axis, wanted = self.axis, self.grid_request[0 if self.y_first else 1]
        note = (f". A larger grid holds less: the network spans {_plural(tiles, 'tile')} "
                f"whatever nRow and nCol, and every tile position of the grid past the "
                f"first {free} gives each NPU's index {cost} of its weight rows")
        empty = self._empty_positions(base)
        if empty:
            note += (f". {axis} {wanted} lays the {_plural(tiles, 'tile')} out on {n_row} x "
                     f"{n_col} positions")
        best = self.best_grid(split, base) if empty else None
        if best is not None:
            value, fit = best
            return (note + f"; {axis} {value} lays them out on {fit.n_row} x {fit.n_col} and "
                    f"holds it at {setting}, {fit.fullness()}")
        if empty:
            value = self.tight_value(base)
            tight = self.fit(split, base, self.request(value))
            if tight is not None:
                note += (f", but even {axis} {value} ({tight.n_row} x {tight.n_col}) does "
                         f"not hold it at " + tight.why_not(setting))
        else:
            note += f"; no grid holds it at {setting}"
        if any_holds:
            return note
        # Nothing holds on this grid: another setting may on a grid of fewer positions.
        others = []
        for s, b in self.settings():
            if (s, b) == current or not self._empty_positions(b):
                continue
            found = self.best_grid(s, b)
            if found is not None:
                value, fit = found
                others.append(f"at Split {s} with Base {b}, {axis} {value} ({fit.n_row} x "
                              f"{fit.n_col}) holds it, {fit.fullness()}")
        return note + ("; " + "; ".join(others) if others else "")

    # --- mode 2 ------------------------------------------------------------------------

    def _index_bytes(self, sources, base) -> int:
        """Bytes of an NPU's index for `sources` sources: a word for every source row group
        of the whole tiles they fill (as the transform counts them)."""
        per_tile = self.per_tile(base)
        per_group = self._geometry(1, base, 1, 1).sources_per_group
        return 4 * (-(-sources // per_tile) * per_tile // per_group)

    def pair_tile_counts(self, base) -> list:
        """The tile counts mode 2 folds: even, and leaving each merged image room for
        weights beside the index of the tiles full."""
        counts, tiles = [], 2
        while True:
            sources = tiles * self.per_tile(base)
            if _store.merged_padding_bytes(self._index_bytes(sources, base), 0, 0) < 0:
                return counts
            counts.append(tiles)
            tiles += 2

    def pair_fit(self, split, base):
        """The network in mode 2 at this setting, in one column (or row) of its tiles;
        None when it does not span a tile count mode 2 folds."""
        tiles = self.tiles(base)
        if tiles not in self.pair_tile_counts(base):
            return None
        n_row, n_col = (tiles, 1) if self.y_first else (1, tiles)
        csr = self.csr()
        if csr.neuron_num > tiles * self.per_tile(base):
            return None
        geometry = self._geometry(split, base, n_row, n_col)
        rows, most = self.rows(split, base, n_row, n_col)
        half = _sheet.zk2.tile_npus * (tiles // 2)
        index_bytes = 4 * geometry.groups
        # weight rows of a memory line each
        room = _store.merged_padding_bytes(index_bytes, 0, 0) // (4 * _sheet.zk2.memory_line_words)
        pairs = [(n, n + half, int(rows[n]), int(rows[n + half])) for n in range(half)]
        fullest = max(pairs, key=lambda p: (p[2] + p[3], -p[0]))
        return PairFit(split, base, tiles, self.per_tile(base), room, fullest, most)

    def pair_spans(self, base) -> str:
        """The tile counts mode 2 folds, with the neuron counts that span them at `base`."""
        per_tile = self.per_tile(base)
        return " or ".join(f"{_plural(t, 'tile')} ({(t - 1) * per_tile + 1} to {t * per_tile} "
                           f"neurons)" for t in self.pair_tile_counts(base))

    def grid_advice(self, tiles) -> str:
        """The grid setting that stands `tiles` tiles in one column (or row)."""
        return (f"nRow {tiles} or more (Is_Y_First true)" if self.y_first
                else f"nCol {tiles} or more (Is_Y_First false)")

    def pair_note(self, current, others_only=False) -> str:
        """What mode 2 needs the network to span and the settings that give it, verified
        with the packing; `others_only` leaves the current setting out (its own merged
        images did not fit)."""
        split, base = current
        tiles, per_tile = self.tiles(base), self.per_tile(base)
        note = (f". Its {self.neuron_num} neurons span {_plural(tiles, 'tile')} of {per_tile} "
                f"neurons (Dtype {self.dtype} with Base {base})")
        if tiles not in self.pair_tile_counts(base):
            note += f"; mode 2 folds {self.pair_spans(base)}"
        fits = [f for f in (self.pair_fit(s, b) for s, b in self.settings()
                            if not (others_only and (s, b) == current)) if f is not None]
        here = next((f for f in fits if (f.split, f.base) == current), None)
        if here is not None and here.holds:
            line = "stands them in one column" if self.y_first else "lays them in one row"
            return note + f"; {self.grid_advice(tiles)} {line}"
        if here is not None:
            first, second, rows0, rows1 = here.fullest
            note += (f"; at {here.setting} the merged image of NPU {first} with NPU {second} "
                     f"needs {rows0} + {rows1} weight rows of its {here.room}")
        holding = [f for f in fits if f.holds]
        if holding:
            kind = " that keep its two synapse groups apart" if self.keep_groups_apart else ""
            return (note + f". Settings{kind} that give it: " + "; ".join(
                f"{f.described()}, with {self.grid_advice(f.tiles)}" for f in holding))
        other = " other" if others_only else ""
        return (note + f". No{other} Split/Base setting of Dtype {self.dtype}"
                f"{self.settings_kind} gives it; build the network in mode 0, where it runs "
                f"on its {_plural(tiles, 'tile')}")
