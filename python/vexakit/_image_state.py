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
    """The lines of the images that hold a neuron's state, line k neuron k: `last` the
    last of them (None: the images hold none), `where(line)` the file and line of a line,
    and its tile by `tile_lines`, the lines of a tile."""

    def __init__(self, lines_of, tile_lines: int, where):
        self.tile_lines, self.where = tile_lines, where
        self.last = None
        self._last_words = None
        for first, words in lines_of():
            if words is None:
                return   # unreadable: the file check names it
            held = np.flatnonzero(words.any(axis=1))
            if held.size:
                self.last = first + int(held[-1])
                self._last_words = words[held[-1]]

    def held(self) -> str:
        """The last line that holds a neuron's state, as a text (the images hold one)."""
        k = int(np.flatnonzero(self._last_words)[0])
        return (f"the last line that holds a neuron's state is {self.where(self.last)} "
                f"(its word {k} holds {int(self._last_words[k]):#010x})")

    def builds(self) -> str:
        """The nNeuron a build of the images writes, as a text (the images hold state)."""
        return f"nNeuron {self.last + 1}"

    def check(self, path: str, config: dict, certain_past: bool) -> None:
        """Refuses nTile and nNeuron (config.json's at `path`) where they are not the
        tiles and neurons the state lines give (see the module text). An nNeuron past the
        last state line is refused only where `certain_past`: a zk1 row of a neuron is
        never zero, a zk2 page may be (V at 0 and no other state)."""
        last = self.last
        if last is None:
            return
        held = self.held()
        tiles = last // self.tile_lines + 1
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
        if n <= last:
            raise ValueError(
                f"{path}: nNeuron {n}, where {held}, which holds neuron {last}: a build of "
                f"nNeuron {n} writes zeros past its neurons; a build of the images writes "
                f"{self.builds()}")
        if n > last + 1 and certain_past:
            raise ValueError(
                f"{path}: nNeuron {n}, where {self.where(n - 1)}, which would hold neuron "
                f"{n - 1}, holds zeros ({held}): a build writes a neuron's state there; a "
                f"build of the images writes {self.builds()}")


def zk2_state_lines(download_dir: str, config: dict, offset: int) -> StateLines | None:
    """The state lines of a zk2 build's NCU images (page words 0-5 of a line; a build
    enables every line of the grid, so that no header tells a neuron), at fp32 and Base
    1, where a line holds one neuron; None for other builds (a line of several neurons
    holds them by its format's layout; mode 2's merged images have no pages)."""
    if (config["mode"] == 2 or config["Base"] != 0
            or _zk2_sheet.values_per_word[_FORMATS[config["Dtype"]]] != 1):
        return None
    lines, words = _zk2_sheet.ncu_lines, _zk2_sheet.memory_line_words
    grid = config["nRow"] * config["nCol"] * _zk2_sheet.tile_npus

    def path(line):
        tile, npu = divmod(line // lines, _zk2_sheet.tile_npus)
        return os.path.join(download_dir, "ncu", f"tile{tile + offset}_npu{npu}.bin")

    def lines_of():
        for position in range(grid):
            page = image_words(path(position * lines), 0, lines * words)
            yield position * lines, None if page is None else page.reshape(lines, words)[:, :6]

    return StateLines(lines_of, lines * _zk2_sheet.tile_npus,
                      lambda line: f"{path(line)} line {line % lines}")


def zk1_state_lines(download_dir: str, tiles: int) -> StateLines:
    """The state lines of a zk1 fp32 build's weight files of `tiles` tiles: their
    initial-value lines of the tiles' neurons, which a build writes for every neuron (its
    enable word and its never-spiked step are never zero) and leaves zero past them."""
    per_tile = _zk1_sheet.neurons_per_npu["fp32"] * _zk1_sheet.tile_npus
    words = _zk1_sheet.line_words

    def path(line):
        return os.path.join(download_dir, "weight", f"weight_{line // per_tile}.bin")

    def lines_of():
        for t in range(tiles):
            init = image_words(path(t * per_tile), per_tile * tiles, per_tile * words)
            yield t * per_tile, None if init is None else init.reshape(per_tile, words)

    return StateLines(lines_of, per_tile,
                      lambda line: f"{path(line)} initial-value line {line % per_tile}")
