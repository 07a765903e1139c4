"""What a finished build leaves in its image directory: every binary image file, by path
relative to the directory, with the size its writer gives it.

The zk2 store, its mode-2 merge and the zk1 compiler driver take their file names from
here (`npu_file_name`, `zk1_chip_file_name`); the core names the instruction images and
route tables the same way and exports the sizes every writer gives its files, which are
the ones used below. Whoever checks a build's directory (the stand-in chip tool) asks
`zk2_run_files` or `zk1_build_files` for the list instead of knowing the rules a second
time; the tests of whole builds hold the list and the writers together.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from functools import partial
from typing import Callable

from vexakit import _core

__all__ = ["ImageFile", "npu_file_name", "zk1_chip_file_name", "zk2_build_files",
           "zk2_run_files", "zk2_image_offset", "zk1_build_files", "ZK2_IMAGE_DIRS",
           "ZK2_IMAGE_NAME", "ZK1_IMAGE_DIRS", "ZK1_IMAGE_NAME"]

_zk2_store = _core.zk2_synstore
_zk2_prog = _core.zk2_progwriter
_zk1_store = _core.zk1_synstore
_zk1_progs = _core.zk1_progs

NPUS_PER_TILE = _zk2_prog.NPUS_PER_TILE
_WORD = 4
_LINE = _core.chip_sheet.zk2.memory_line_words * _WORD  # bytes of a zk2 memory line
_INDEX_FILE = _zk2_store.INDEX_REGION_WORDS * _WORD
_NPU_IMAGE = _zk2_store.NPU_IMAGE_WORDS * _WORD
_ROUTE_TABLE = _core.chip_sheet.zk2.route_table_words * 2       # bytes of a route table
_ZK1_ROUTE_TABLE = _core.chip_sheet.zk1.route_table_words * 2
_ZK1_SLOT = _core.chip_sheet.zk1.program_slot_bytes  # one NPU's slot of an instruction file

# The directories of the binary images of a build (of any mode), and the names of its
# per-NPU, per-tile and per-chip images there: a file of such a name that a build of the
# configuration does not write is foreign to it.
ZK2_IMAGE_DIRS = ("ncu", "ncu1", "index", "weight", "uop", "route_info", "spike")
ZK2_IMAGE_NAME = re.compile(r"tile\d+(_npu\d+)?\.bin")
ZK1_IMAGE_DIRS = ("weight", "npu_ctrl", "uop_96bit", "ndma_staddr", "tile_id", "spdma",
                  "route_info")
ZK1_IMAGE_NAME = re.compile(r"[a-z0-9_]+?_\d+\.bin")


def _zk2_records(word: int) -> int:
    return _zk2_store.index_word_end(word)


def _zk1_records(first_address: int, word: int) -> int:
    return _zk1_store.index_word_end(word) - first_address


@dataclass(frozen=True)
class ImageFile:
    """One file of a build: its exact size, or (when `size` is None) `minimum` bytes plus
    any number of `step`-byte records, at most `maximum`.

    `counted_by` lists where the last index word of the file's records may lie, as (file,
    byte offset, bytes before the records), one entry per index length the build may have
    had: `records_of` that word is the exact number of records (a zk2 word's start +
    count by default)."""

    path: str  # relative to the image directory, "/"-separated
    kind: str  # what the file is, for messages ("weight image")
    size: int | None = None
    minimum: int = 0
    step: int = 1
    maximum: int | None = None
    counted_by: tuple[tuple[str, int, int], ...] = ()
    records_of: Callable[[int], int] = _zk2_records

    def accepts(self, size: int) -> bool:
        if self.size is not None:
            return size == self.size
        if size < self.minimum or (self.maximum is not None and size > self.maximum):
            return False
        return (size - self.minimum) % self.step == 0

    def counted_sizes(self, root) -> list[tuple[int | None, str]]:
        """The exact sizes `counted_by` allows in the image directory `root`, each with
        where its record count comes from (an index word that cannot be read allows
        none; one that counts fewer than no records, None and why)."""
        sizes = []
        for path, offset, head in self.counted_by:
            try:
                with open(os.path.join(root, path), "rb") as f:
                    f.seek(offset)
                    word = f.read(_WORD)
            except OSError:
                continue
            if len(word) != _WORD:
                continue
            value = int.from_bytes(word, "little")
            records = self.records_of(value)
            if records < 0:   # the word ends the records before they begin: no size is right
                sizes.append((None, f"no size: the index word at byte {offset} of {path} "
                                    f"holds {value:#010x}, which ends the records "
                                    f"{-records} before they begin"))
                continue
            sizes.append((head + records * self.step,
                          f"{head} bytes and the {records} records the index word at byte "
                          f"{offset} of {path} counts"))
        return sizes

    def expected(self) -> str:
        if self.size is not None:
            return f"{self.size} bytes"
        text = f"{self.minimum} bytes plus whole {self.step}-byte records"
        if self.minimum == 0:
            text = f"a whole number of {self.step}-byte records"
        return text + (f", at most {self.maximum} bytes" if self.maximum is not None else "")


# ---- zk2 --------------------------------------------------------------------------------

def npu_file_name(position: int, offset: int = 0, extension: str = "bin") -> str:
    """The file of NPU position `position` of the grid: tile<T>_npu<N>.<extension>, T the
    grid tile plus `offset`, N the NPU within the tile."""
    tile, npu = divmod(position, NPUS_PER_TILE)
    return f"tile{tile + offset}_npu{npu}.{extension}"


def zk2_build_files(mode: int, grid_tiles: int, tiles: int, only_ncu: bool = False,
                    offset: int = 0, index_words: tuple[int, ...] = ()) -> list[ImageFile]:
    """The binary images a zk2 build of run `mode` writes on a grid of `grid_tiles` tile
    positions (nRow x nCol as the build lays the network out, before mode 2 halves it)
    for a network of `tiles` tiles (nTile, likewise).

    Every NPU position of the grid gets its NCU page(s) (none after the mode-2 merge) and,
    unless `only_ncu`, its index and weight images: mode 0 pads the weight image to the
    whole NPU memory; modes 1 and 3 write only the lines (mode 1's index words, a block
    for each NPU of a tile, spill past the index region into the weight image); mode 2
    keeps one merged NPU image per NPU of the first half of the tiles. Every NPU position has its instruction image (four
    step images in mode 3), every tile position its route table.

    `offset` is added to the tile numbers of the NCU, index and weight images (the
    synapse store's), not to those of the instruction images and route tables.
    `index_words` are the index lengths (source row groups) a mode-3 build may have
    written; each gives the weight image an exact size from its last index word."""
    if mode not in (0, 1, 2, 3):
        raise ValueError(f"mode must be 0, 1, 2 or 3, not {mode}")
    positions = range(grid_tiles * NPUS_PER_TILE)
    files: list[ImageFile] = [ImageFile("spike/spike.bin", "spike area",
                                        _zk2_store.SPIKE_AREA_BYTES)]

    def per_npu(directory, kind, npus=positions, tile_offset=offset, **size):
        files.extend(ImageFile(f"{directory}/{npu_file_name(p, tile_offset)}", kind, **size)
                     for p in npus)

    if mode != 2:
        for page in ("ncu", "ncu1") if mode == 3 else ("ncu",):
            per_npu(page, "NCU image", size=_zk2_store.NCU_IMAGE_BYTES)
    if mode == 2:
        merged = range((tiles // 2) * NPUS_PER_TILE)
        per_npu("index", "index image", merged, size=_INDEX_FILE)
        per_npu("weight", "weight image", merged, size=_NPU_IMAGE - _INDEX_FILE)
    elif not only_ncu:
        per_npu("index", "index image", size=_INDEX_FILE)
        room = _NPU_IMAGE - _INDEX_FILE
        if mode == 0:
            per_npu("weight", "weight image", size=room)
        else:
            # The index words past the index file's room stand first in the weight
            # image, then the lines, as many as the last index word counts: mode 1 has
            # 49152 words, mode 3 one per source row group of the network.
            lengths = (_zk2_store.MODE1_COUNTERS,) if mode == 1 else index_words
            for p in positions:
                name = npu_file_name(p, offset)
                places = tuple(_last_index_word(name, n) for n in lengths)
                files.append(ImageFile(f"weight/{name}", "weight image",
                                       minimum=min((h for _, _, h in places), default=0),
                                       step=_LINE, maximum=room, counted_by=places))
    steps = [f"uop/step{k}" for k in range(1, 5)] if mode == 3 else ["uop"]
    for directory in steps:
        per_npu(directory, "instruction image", tile_offset=0, size=_zk2_prog.IMAGE_BYTES)
    files.extend(ImageFile(f"route_info/tile{c}.bin", "route table", _ROUTE_TABLE)
                 for c in range(grid_tiles))
    return files


def _last_index_word(name: str, words: int) -> tuple[str, int, int]:
    """Where the last of an NPU's `words` index words lies: (file, byte offset, bytes of
    index words in the weight image)."""
    spill = max(words * _WORD - _INDEX_FILE, 0)
    if spill:
        return (f"weight/{name}", spill - _WORD, spill)
    return (f"index/{name}", (words - 1) * _WORD, 0)


_NPU_IMAGE_NAME = re.compile(r"tile(\d+)_npu\d+\.bin")


def zk2_image_offset(root) -> int:
    """The `offset` a zk2 build gave the tile numbers of its NCU, index and weight images,
    which config.json does not record: the lowest tile number among the images of
    `root`'s ncu/ directory (of index/ when ncu/ holds none; 0 when neither holds one)."""
    for directory in ("ncu", "index"):
        try:
            names = os.listdir(os.path.join(root, directory))
        except OSError:
            continue
        tiles = [int(m.group(1)) for m in map(_NPU_IMAGE_NAME.fullmatch, names) if m]
        if tiles:
            return min(tiles)
    return 0


def zk2_run_files(config, offset: int = 0) -> list[ImageFile]:
    """`zk2_build_files` of the build that wrote the run description `config` (the keys
    of config.json: `mode`, `nRow`, `nCol`, `nTile`, in mode 3 also `nNeuron`, `Dtype`,
    `Base`, `Split`, and `only_ncu` when present), with the tile `offset` of its NCU,
    index and weight images (see `zk2_image_offset`). A mode-2 build halves the grid and
    the tile count it records, so they are doubled back here. KeyError for a missing
    key, ValueError for values no build has."""
    mode = config["mode"]
    grid, tiles = config["nRow"] * config["nCol"], config["nTile"]
    if mode == 2:
        grid, tiles = 2 * grid, 2 * tiles
    index_words = ()
    if mode == 3:
        # One index word per source row group of the network's tiles.
        name = _core.synfold.number_format_name(config["Dtype"])
        index_words = (_core.synfold.TransformGeometry(
            config["nNeuron"], 0, config["Base"] + 1, config["Split"] + 1, name,
            config["nRow"], config["nCol"], NPUS_PER_TILE).groups,)
    return zk2_build_files(mode, grid, tiles, bool(config.get("only_ncu", False)),
                           offset=offset, index_words=index_words)


# ---- zk1 --------------------------------------------------------------------------------

def zk1_chip_file_name(stem: str, chip: int) -> str:
    """The file of chip `chip` of a per-chip image: <stem>_<chip>.bin."""
    return f"{stem}_{chip}.bin"


# Per-chip files of the zk1 chip target after the instruction file, one word each.
ZK1_CONTROL_FILES = (("npu_ctrl", "npu_after"), ("npu_ctrl", "npu_all0"),
                     ("npu_ctrl", "npu_spike"), ("npu_ctrl", "npu_on"))
ZK1_CHIP_WORD_FILES = (("ndma_staddr", "ndma_staddr"), ("tile_id", "tile_id"),
                       ("spdma", "spdma"))


def zk1_build_files(neuron_num: int, cfg: int, npu_neuron_num: int, mesh_chips: int
                    ) -> list[ImageFile]:
    """The binary images a zk1 build (chip target) writes for `neuron_num` neurons of
    number format `cfg` with `npu_neuron_num` neurons per NPU on a mesh of `mesh_chips`
    chips: per tile its weight file (index list and initial values, then entries, as many
    as the list's last index word counts); per chip the four control words, the
    instruction file (a slot of the chip sheet's zk1.program_slot_bytes per NPU used, at
    most zk1.tile_npus), the NDMA start address, tile id and spike-DMA words; per chip of
    the mesh its route table."""
    chip_npus = _zk1_progs.CHIP_NPUS
    head = _zk1_store.weight_file_head_words(neuron_num, cfg, npu_neuron_num, chip_npus)
    _, tiles, first_address = _zk1_store.layout(neuron_num, cfg, npu_neuron_num, chip_npus)
    npus = -(-neuron_num // npu_neuron_num)
    chips = -(-npus // chip_npus)
    # The index list heads the file; its last word ends where the tile's entries end.
    last_index_word = (head - _zk1_store.INIT_WORDS - 1) * _WORD
    files = []
    for t in range(tiles):
        path = f"weight/{zk1_chip_file_name('weight', t)}"
        files.append(ImageFile(path, "weight file", minimum=head * _WORD,
                               step=_zk1_store.ENTRY_WORDS * _WORD,
                               counted_by=((path, last_index_word, head * _WORD),),
                               records_of=partial(_zk1_records, first_address)))
    for directory, stem in ZK1_CONTROL_FILES:
        files += [ImageFile(f"{directory}/{zk1_chip_file_name(stem, c)}", "control file",
                            _WORD) for c in range(chips)]
    files += [ImageFile(f"uop_96bit/{zk1_chip_file_name('uop', c)}", "instruction file",
                        min(npus, chip_npus) * _ZK1_SLOT) for c in range(chips)]
    for directory, stem in ZK1_CHIP_WORD_FILES:
        files += [ImageFile(f"{directory}/{zk1_chip_file_name(stem, c)}", f"{stem} file",
                            _WORD) for c in range(chips)]
    files += [ImageFile(f"route_info/{zk1_chip_file_name('route_info', c)}", "route table",
                        _ZK1_ROUTE_TABLE) for c in range(mesh_chips)]
    return files
