"""config.json's grid and count settings held to what the images are, before any work.

A build writes its mesh, its tiles, its neurons and its router groups into the images:
- `nRow` x `nCol`: a route table a chip of the mesh (route_info/);
- `nTile` and `nNeuron`: the lines that hold a neuron's state (zk2's NCU page words, zk1's
  initial-value lines), which a build writes for the network's neurons and leaves zero
  past them, in the tiles that hold them;
- `Router_GroupNum`: a zk2 build enables the route word of every router group of the mesh;
- `Is_Y_First`, the shape of the mesh and zk1's `Router_GroupNum`: a build's route words
  deliver every router group into the tiles whose synapse images hold its lines, which
  the words do only read with the build's chip numbering, mesh and groups.

A setting that is not what the images are is refused in one line naming config.json, the
key, its value, the image word that disagrees and what a build of the images writes. A
directory whose images hold no such word (zero images made by hand) is not counted.
"""

from __future__ import annotations

import os

import numpy as np

from vexakit._core import zk2_run as _zk2_run
from vexakit._core.chip_sheet import zk1 as _zk1_sheet
from vexakit._core.chip_sheet import zk2 as _zk2_sheet
from vexakit._image_state import StateLines
from vexakit._image_state import image_words as _words
from vexakit.interp import zk1_files as _zk1
from vexakit.interp import zk2 as _zk2
from vexakit.standin.contract import StandinError

# How each chip names its route tables: the file of chip c.
_TABLES = {"zk2": "tile{}.bin", "zk1": "route_info_{}.bin"}


def numbered_span(name: str, count: int) -> str:
    """The files `name` (a pattern of the number) numbered 0 to `count` - 1, as a text."""
    return name.format(0) if count == 1 else f"{name.format(0)} to {name.format(count - 1)}"


def numbered_files(folder: str, pattern, size: int | None = None) -> int:
    """How many files of `folder` named by `pattern` are numbered from 0 without a gap
    (of `size` bytes, where given); 0 where the folder cannot be read."""
    try:
        names = set(os.listdir(folder))
    except OSError:
        return 0

    def counted(name):
        if name not in names:
            return False
        try:
            return size is None or os.path.getsize(os.path.join(folder, name)) == size
        except OSError:
            return False

    count = 0
    while counted(pattern.format(count)):
        count += 1
    return count


def check_mesh(download_dir: str, config: dict, chip: str, chips: int, how: str = "",
               tiles_also: tuple[str, str] | None = None) -> None:
    """Refuses a config.json whose nRow x nCol (`chips` chips, `how` saying what doubles
    them) is not the mesh the route tables are of: a build writes route_info/ one table a
    chip of its mesh, numbered from 0 (and, `tiles_also`, a folder and a file name of a
    tile that a build writes a file of for every tile of the mesh, which must count the
    same: a table removed or added alone is the file check's to name). A mesh past what
    a route table can route is the grid check's."""
    name = _TABLES[chip]
    folder = os.path.join(download_dir, "route_info")
    words = (_zk2_sheet if chip == "zk2" else _zk1_sheet).route_table_words
    tables = numbered_files(folder, name, 2 * words)
    if not tables or tables == chips or chips > words:
        return
    if tiles_also is not None and numbered_files(
            os.path.join(download_dir, tiles_also[0]), tiles_also[1]) != tables:
        return
    raise StandinError(
        f"{download_dir}/config.json: nRow {config['nRow']} and nCol {config['nCol']} give a "
        f"mesh of {chips} chips{how}, where {folder} holds the route tables of {tables} "
        f"chips, {numbered_span(name, tables)}: a build writes one a chip of its mesh")


def check_counts(state: StateLines | None, path: str, config: dict, certain_past: bool) -> None:
    """nTile and nNeuron held to the lines of `state` that hold a neuron's state
    (`vexakit._image_state`, the rule the zk2 result checker holds them to as well)."""
    if state is None:
        return
    try:
        state.check(path, config, certain_past)
    except ValueError as e:
        raise StandinError(str(e)) from None


def check_zk2_router_groups(download_dir: str, config: dict, tables: int) -> None:
    """Refuses a zk2 config.json whose Router_GroupNum gives the mesh of `tables` chips
    another count of router groups than the route tables enable: a zk2 build enables the
    route word of every router group of its mesh, a tile holding its whole groups (of
    its neurons in the build's format and Base)."""
    tile_neurons = _zk2_run.neurons_per_npu(config["Dtype"], config["Base"]) * \
        _zk2_sheet.tile_npus
    size = _zk2.router_group_size(config, tile_neurons)
    name = _TABLES["zk2"]
    path = os.path.join(download_dir, "route_info", name.format(0))
    table = _words(path, 0, _zk2_sheet.route_table_words // 2)
    if table is None:
        return
    table = table.view("<u2")
    enabled = int(np.count_nonzero(table >> 15))
    if not enabled:
        return   # a table of zeros, made by hand: no group to count
    per_tile = tile_neurons // size
    groups = per_tile * tables
    if enabled == groups:
        return
    # The word named is the first that differs from what config.json's groups give: the
    # first of its groups left disabled, else the first enabled past them.
    on = (table >> 15).astype(bool)
    mine = _zk2.route_table_position(np.arange(groups))
    mine = mine[mine < table.size]
    off = mine[~on[mine]]
    if off.size:
        position = int(off[0])
        what = "a group of its mesh, is disabled"
    else:
        extra = np.ones(table.size, dtype=bool)
        extra[mine] = False
        past = np.flatnonzero(on & extra)
        # Groups past the table's words are the only other way the counts differ.
        position = int(past[0]) if past.size else table.size - 1
        what = ("a group past its mesh's, is enabled" if past.size else
                f"the table's last, its {table.size} words holding fewer groups")
    hit = np.flatnonzero(_zk2.route_table_position(np.arange(table.size)) == position)
    whose = f"router group {int(hit[0])}'s" if hit.size else "the route word"
    word = int(table[position])
    given = (f"Router_GroupNum {size}" if "Router_GroupNum" in config else
             f"no Router_GroupNum (the chip's {size})")
    # The sizes whose groups a tile holds as many as the tables enable on each chip.
    per_img = enabled // tables
    low = tile_neurons // (per_img + 1) + 1
    high = tile_neurons // per_img if per_img and enabled % tables == 0 else 0
    builds = (f"Router_GroupNum {low}" if low == high else
              f"a Router_GroupNum from {low} to {high}" if low < high else "no Router_GroupNum")
    raise StandinError(
        f"{download_dir}/config.json: {given} gives {per_tile} router groups a tile, {groups} "
        f"on its mesh of {tables} chips, where {path} enables the route words of {enabled}: "
        f"{whose}, word {position}, holds {word:#06x}, {what}; a build "
        f"enables the word of every router group of its mesh and no other, so a build of "
        f"these images writes {builds}")


class Deliveries:
    """Where the route words deliver each router group against where the synapse images
    hold its lines. `sources[t]`: the sources whose lines tile t holds (an index word
    counting lines, `index_word(t, source)` naming it)."""

    def __init__(self, download_dir, chip: str, sources, index_word, n_tile: int):
        self.directory, self.chip, self.sources = download_dir, chip, sources
        self.index_word, self.n_tile = index_word, n_tile
        if chip == "zk2":
            self.layout, self.tile_neurons = _zk2.ZK2_ROUTES, _zk2.TILE_LINES
        else:
            self.layout, self.tile_neurons = _zk1.ROUTES, _zk1.TILE_NEURONS

    def fault(self, n_row: int, n_col: int, by_column: int, size: int) -> str | None:
        """What the route words, read on an n_row x n_col mesh numbered column by column
        (`by_column`) or row by row with router groups of `size` neurons, deliver
        otherwise than the synapse images hold; None where they deliver every group into
        the tiles that hold its lines and no other."""
        try:
            reach = _zk2.route_reach(self.directory, (n_row, n_col, bool(by_column)),
                                     self.n_tile, size, self.layout)
        except ValueError as e:
            return str(e)
        held = np.zeros_like(reach)
        for t, sources in enumerate(self.sources):
            groups = _zk2.router_groups(sources, size, self.tile_neurons)
            past = np.flatnonzero((groups < 0) | (groups >= len(held)))
            if past.size:
                return (f"{self.index_word(t, int(sources[past[0]]))} counts lines of a "
                        "source no router group of the mesh holds")
            held[groups, t] = True
        differ = np.flatnonzero((reach != held).any(axis=1))
        if not differ.size:
            return None
        g = int(differ[0])
        per_chip = self.tile_neurons // size
        chip = g // per_chip
        position = int(self.layout.position(np.array([g]))[0])
        table = os.path.join(self.directory, "route_info", self.layout.name(chip))
        into, holds = np.flatnonzero(reach[g]).tolist(), np.flatnonzero(held[g]).tolist()
        odd = next(t for t in range(self.n_tile) if reach[g, t] != held[g, t])
        if held[g, odd]:
            mine = _zk2.router_groups(self.sources[odd], size, self.tile_neurons) == g
            first = int(self.sources[odd][np.flatnonzero(mine)[0]])
            lines = f"{self.index_word(odd, first)} counts lines of it in tile {odd}"
        else:
            lines = f"no index word of tile {odd} counts lines of it"
        return (f"the route words of router group {g} ({table}, word {position}) deliver it "
                f"into tiles {into}, where the synapse images hold its lines in tiles {holds} "
                f"({lines})")

    def check(self, config: dict, default_size: int) -> None:
        """Refuses a config.json whose Is_Y_First, nRow and nCol or Router_GroupNum read
        the route words otherwise than a build writes them, where another value of the
        one key reads them so (a fault no setting explains is the words' own, the
        engine's to refuse where it runs them)."""
        n_row, n_col, by_column = config["nRow"], config["nCol"], config["Is_Y_First"]
        try:
            size = _zk2.router_group_size(config, self.tile_neurons, default_size)
        except ValueError as e:
            raise StandinError(f"{self.directory}/{e}") from None
        fault = self.fault(n_row, n_col, by_column, size)
        if fault is None:
            return
        numbering = ("row by row", "column by column")
        tries = [(f"Is_Y_First {by_column} (chips numbered {numbering[by_column]})",
                  f"Is_Y_First {1 - by_column}", (n_row, n_col, 1 - by_column, size))]
        chips = n_row * n_col
        tries += [(f"nRow {n_row} and nCol {n_col}", f"nRow {r} and nCol {chips // r}",
                   (r, chips // r, by_column, size))
                  for r in range(1, chips + 1) if chips % r == 0 and r != n_row]
        if self.chip == "zk1":
            given = (f"Router_GroupNum {size}" if "Router_GroupNum" in config else
                     f"no Router_GroupNum (the chip's {size})")
            # The chip's own size first, then the sizes that divide a tile's neurons.
            sizes = [default_size] + [1 << k for k in range(self.tile_neurons.bit_length())
                                      if self.tile_neurons % (1 << k) == 0]
            tries += [(given, f"Router_GroupNum {s}", (n_row, n_col, by_column, s))
                      for s in dict.fromkeys(sizes) if s != size]
        for given, other, settings in tries:
            if self.fault(*settings) is None:
                raise StandinError(
                    f"{self.directory}/config.json: {given}, where the route words are of "
                    f"{other}: read with config.json's, {fault}; read with {other}, they "
                    "deliver every router group into the tiles whose synapse images hold its "
                    "lines, as a build writes them")


def zk2_deliveries(download_dir: str, config: dict, offset: int) -> Deliveries | None:
    """The Deliveries of a zk2 build of mode 0, fp32 pages at Base 1 (whose index words
    number the sources, one a row group, those past the index image's room at the weight
    image's start); None for other builds or unreadable images."""
    if (config["mode"], config["Dtype"], config["Base"]) != (0, 0, 0):
        return None
    npus = config["nTile"] * _zk2_sheet.tile_npus
    n_groups = npus * _zk2.LINES
    inside = min(n_groups, _zk2.INDEX_WORDS)
    count = (1 << _zk2.INDEX_COUNT_BITS) - 1

    def index_words(position):
        tile, npu = divmod(position, _zk2_sheet.tile_npus)
        name = f"tile{tile + offset}_npu{npu}.bin"
        index = _words(os.path.join(download_dir, "index", name), 0, inside)
        spill = _words(os.path.join(download_dir, "weight", name), 0, n_groups - inside)
        if index is None or spill is None:
            return name, None
        return name, np.concatenate([index, spill])

    sources = [np.zeros(0, np.int64) for _ in range(config["nTile"])]
    for position in range(npus):
        _, words = index_words(position)
        if words is None:
            return None
        tile = position // _zk2_sheet.tile_npus
        sources[tile] = np.union1d(sources[tile], np.flatnonzero(words & count))
    if not any(s.size for s in sources):
        return None   # no synapse (a directory made by hand)

    def index_word(tile, source):
        for npu in range(_zk2_sheet.tile_npus):
            name, words = index_words(tile * _zk2_sheet.tile_npus + npu)
            if words[source] & count:
                return (f"{download_dir}/index/{name}: index word {source} "
                        f"({int(words[source]):#x})")

    return Deliveries(download_dir, "zk2", sources, index_word, config["nTile"])


def zk1_deliveries(download_dir: str, config: dict) -> Deliveries | None:
    """The Deliveries of a zk1 fp32 build (its weight files' index words, one a source
    of the network's tiles); None for other builds or unreadable files."""
    if config["Dtype"] != 0:
        return None
    tiles = config["nTile"]
    words = _zk1.TILE_NEURONS * tiles
    mask = (1 << _zk1_sheet.index_count_bits) - 1
    index = []
    for t in range(tiles):
        w = _words(os.path.join(download_dir, "weight", f"weight_{t}.bin"), 0, words)
        if w is None:
            return None
        index.append(w)
    sources = [np.flatnonzero(w & mask) for w in index]
    if not any(s.size for s in sources):
        return None

    def index_word(tile, source):
        return (f"{download_dir}/weight/weight_{tile}.bin: index word {source} "
                f"({int(index[tile][source]):#x})")

    return Deliveries(download_dir, "zk1", sources, index_word, tiles)
