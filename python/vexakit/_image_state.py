"""The lines of a build's images that hold a neuron's state, and config.json's nTile and
nNeuron held to them: one rule, which the stand-in applies before a run and the zk2 result
checker before it decodes one.

A build writes a line of state for each neuron of its network and leaves the lines past
them zero (zk2's NCU page words: a zk2 build enables every line of its grid, so that no
header tells a neuron; zk1's initial-value lines), in the tiles that hold them.
"""

from __future__ import annotations

import os

import numpy as np

from vexakit._core.chip_sheet import FORMATS as _FORMATS
from vexakit._core.chip_sheet import zk1 as _zk1_sheet
from vexakit._core.chip_sheet import zk2 as _zk2_sheet
from vexakit._run_description import open_regular


def image_words(path, at: int, count: int):
    """`count` little-endian 32-bit words of the regular file `path` from word `at`, or
    None where it cannot be read or is shorter (the file check names it)."""
    try:
        with open_regular(path) as f:
            f.seek(4 * at)
            data = f.read(4 * count)
    except OSError:
        return None
    return np.frombuffer(data, "<u4") if len(data) == 4 * count else None


class StateLines:
    """The lines of the images that hold a neuron's state, in the order of the neurons:
    `last` the place of the last one (None: the images hold none), `where(place)` the file
    and line of a place, `word(place)` a word of it that is not zero, `tile_of(place)`
    its tile and `first_neuron(place)` the first neuron it holds."""

    def __init__(self, lines_of, per_line: int, per_tile_lines: int, where, layout: str):
        self.per_line, self.per_tile_lines, self._where, self.layout = (
            per_line, per_tile_lines, where, layout)
        self.last = None
        self._lines = {}
        for place, words in lines_of():
            if words is None:
                return   # unreadable: the file check names it
            held = np.flatnonzero(words.any(axis=1))
            if held.size:
                self.last = place + int(held[-1])
                self._lines[self.last] = words[held[-1]]

    def where(self, place: int) -> str:
        return self._where(place)

    def word(self, place: int) -> str:
        words = self._lines[place]
        k = int(np.flatnonzero(words)[0])
        return f"its word {k} holds {int(words[k]):#010x}"

    def held(self) -> str:
        """The last line that holds a neuron's state, as a text (the images hold one)."""
        return (f"the last line that holds a neuron's state is {self.where(self.last)} "
                f"({self.word(self.last)})")

    def builds(self) -> str:
        """The nNeuron a build of the images writes, as a text (the images hold state)."""
        low, high = self.first_neuron(self.last) + 1, self.first_neuron(self.last) + self.per_line
        return f"nNeuron {low}" if low == high else f"nNeuron {low} to {high}"

    def tile_of(self, place: int) -> int:
        return place // self.per_tile_lines

    def first_neuron(self, place: int) -> int:
        return place * self.per_line

    def check(self, path: str, config: dict, certain_past: bool) -> None:
        """Refuses nTile and nNeuron where they are not the tiles and neurons the state
        lines give (see the module text). A build's network with a line of no state in
        its last place (nNeuron above the last state line) is refused only where
        `certain_past`: a zk1 row of a neuron never is zero, a zk2 page may be."""
        last = self.last
        if last is None:
            return
        held = self.held()
        tiles = self.tile_of(last) + 1
        n_tile = config["nTile"]
        if n_tile < tiles:
            raise ValueError(
                f"{path}: nTile {n_tile}, where {held}, in tile {tiles - 1}: a build writes "
                f"nTile {tiles}, the tiles that hold the network's neurons")
        if n_tile > tiles:
            raise ValueError(
                f"{path}: nTile {n_tile}, where no line of tile {tiles} holds a neuron's state "
                f"({held}): a build writes nTile {tiles}, the tiles that hold the network's "
                "neurons")
        n = config.get("nNeuron")
        if not isinstance(n, int) or isinstance(n, bool) or n < 1:
            return
        first = self.first_neuron(last)
        high = first + self.per_line
        builds = self.builds()
        if n <= first:
            raise ValueError(
                f"{path}: nNeuron {n}, where {held}, which holds neuron {first}{self.layout}: "
                f"a build of nNeuron {n} writes zeros past its neurons; a build of the images "
                f"writes {builds}")
        if n > high and certain_past:
            place = (n - 1) // self.per_line
            raise ValueError(
                f"{path}: nNeuron {n}, where {self.where(place)}, which would hold neuron "
                f"{n - 1}{self.layout}, holds zeros ({held}): a build writes a neuron's "
                f"state there; a build of the images writes {builds}")


def zk2_state_lines(download_dir: str, config: dict, offset: int) -> StateLines | None:
    """The state lines of a zk2 build's NCU images (page words 0-5 of a line; a build
    enables every line of the grid, so that the header tells no neuron): None in mode 2,
    whose merged images have no pages."""
    if config["mode"] == 2:
        return None
    lines, words = _zk2_sheet.ncu_lines, _zk2_sheet.memory_line_words
    key = (config["Base"] + 1) * _zk2_sheet.values_per_word[_FORMATS[config["Dtype"]]]
    grid = config["nRow"] * config["nCol"] * _zk2_sheet.tile_npus

    def path(place):
        tile, npu = divmod(place // lines, _zk2_sheet.tile_npus)
        return os.path.join(download_dir, "ncu", f"tile{tile + offset}_npu{npu}.bin")

    def lines_of():
        for position in range(grid):
            page = image_words(path(position * lines), 0, lines * words)
            yield position * lines, None if page is None else page.reshape(lines, words)[:, :6]

    return StateLines(lines_of, key, lines * _zk2_sheet.tile_npus,
                      lambda place: f"{path(place)} line {place % lines}",
                      f" ({key} a line)" if key > 1 else "")


def zk1_state_lines(download_dir: str, tiles: int) -> StateLines:
    """The state lines of a zk1 fp32 build's weight files of `tiles` tiles: their
    initial-value lines of the tiles' neurons, which a build writes for every neuron (its
    enable word and its never-spiked step are never zero) and leaves zero past them."""
    per_tile, words = _zk1_sheet.neurons_per_npu["fp32"] * _zk1_sheet.tile_npus, _zk1_sheet.line_words

    def path(place):
        return os.path.join(download_dir, "weight", f"weight_{place // per_tile}.bin")

    def lines_of():
        for t in range(tiles):
            init = image_words(path(t * per_tile), per_tile * tiles, per_tile * words)
            yield t * per_tile, None if init is None else init.reshape(per_tile, words)

    return StateLines(lines_of, 1, per_tile, lambda place: f"{path(place)} initial-value "
                      f"line {place % per_tile}", "")


