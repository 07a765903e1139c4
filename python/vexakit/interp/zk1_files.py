"""The files of a zk1 fp32 build the interpreter reads, each checked as it is read: the
NPU enable mask (npu_ctrl), the NPUs' core programs (uop_96bit), merged into the one
program every row runs and their control loads checked against config.json, the route
tables (route_info) and the weight files (weight).
"""

from __future__ import annotations

from pathlib import Path
from typing import NamedTuple

import numpy as np

from vexakit._core import zk1_engine as _engine
from vexakit._core import zk1_progs as _progs
from vexakit._core.chip_sheet import zk1 as _sheet
from vexakit.hw_settings import ZK1_RATE, ZK1_RND, zk1_neuron_count
from vexakit.interp import read_exact, spans
from vexakit.interp import zk2 as _zk2
from vexakit.interp.zk1_words import (CHIP_NPU_ID, LEVEL, LINE_WORDS, NEU_NUMS, STEP, TLAST0, TRST0,
                                      U32, VDIFF0, VRST0, decoded_statement, word_text)

# The sizes, from the chip sheet.
NEURONS_PER_NPU = _sheet.neurons_per_npu["fp32"]     # fp32 rows of an NPU
CHIP_NPUS = _sheet.tile_npus
TILE_NEURONS = NEURONS_PER_NPU * CHIP_NPUS
INIT_SLOTS, ENTRY_WORDS = _sheet.memory_lines, _sheet.entry_words
TILE_LINES = INIT_SLOTS      # a tile's memory lines, its neurons' first
_COUNT_BITS = _sheet.index_count_bits
# A chip's instruction file uop_96bit/uop_<c>.bin: a PROGRAM_SLOT-byte slot per NPU in use, NPU 0
# first; each statement a 16-byte record of four little-endian words, bits 31-0, 63-32 and
# 95-64 of its word, then 0.
PROGRAM_SLOT = _sheet.program_slot_bytes
_RECORD_WORDS = 4
# Registers the interpreter reads beside the statements' sources: the step counter, the
# refractory count, the reset value, V_th - V, the control level, the last-spike step.
_IMPLIED_READS = {STEP, TRST0, VRST0, VDIFF0, LEVEL, TLAST0}
# A chip's NPU enable mask: from this bit of its control words, NPU 0 in the top bit.
MASK_BIT = _sheet.control_mask_bit


def npu_enable(images, npus: int) -> np.ndarray:
    """Whether each of the first `npus` NPUs (NPU 0 of chip 0 first) runs: the NPU
    enable mask of its chip's start word npu_ctrl/npu_on_<c>.bin, as the chip reads it.
    ValueError naming the file, the word and the NPU where the mask enables an NPU that
    holds none of the network's neurons."""
    on = []
    for chip in range(-(-npus // CHIP_NPUS)):
        path = Path(images, "npu_ctrl", f"npu_on_{chip}.bin")
        word = int(read_exact(path, "<u4", 1)[0])
        bits = [bool(word >> (MASK_BIT + CHIP_NPUS - 1 - p) & 1) for p in range(CHIP_NPUS)]
        held = min(CHIP_NPUS, npus - chip * CHIP_NPUS)
        extra = [p for p in range(held, CHIP_NPUS) if bits[p]]
        if extra:
            raise ValueError(
                f"{path}: the word {word:#010x} enables NPU {extra[0]} (bit "
                f"{MASK_BIT + CHIP_NPUS - 1 - extra[0]} of its NPU enable mask, bits "
                f"{MASK_BIT} to {MASK_BIT + CHIP_NPUS - 1}), where the network's neurons lie "
                f"in NPUs 0 to {held - 1} of the chip")
        on += bits[:held]
    return np.array(on, dtype=bool)


def _route_position(groups) -> np.ndarray:
    """The word of a zk1 route table that holds each router group's route word: row g %
    (the words of a BRAM), BRAM (the last less g // those words)."""
    g = np.asarray(groups, dtype=np.int64)
    brams = _sheet.route_table_words // _sheet.route_bram_words
    return (g % _sheet.route_bram_words) * brams + brams - 1 - g // _sheet.route_bram_words


_OUT = _sheet.route_output_bits
# zk1's route tables, each chip's route_info/route_info_<c>.bin, followed as zk2's are.
ROUTES = _zk2.RouteTables(
    lambda chip: f"route_info_{chip}.bin", _sheet.route_table_words, _route_position,
    _OUT["local"], ((_OUT["north"], (0, -1)), (_OUT["south"], (0, 1)),
                    (_OUT["west"], (-1, 0)), (_OUT["east"], (1, 0))), TILE_NEURONS,
    _sheet.route_bram_words)


def unheld(config: dict) -> str | None:
    """Why the interpreter does not run the build that `config` (config.json) describes,
    or None when it does."""
    if config.get("Dtype") != 0:
        return f"Dtype code {config.get('Dtype')} (it runs fp32, code 0)"
    return None


def npu_programs(images, npus: int, places: list | None = None) -> list[list[str]]:
    """Each of the first `npus` NPUs' statement words (96 binary digits, most significant
    first), NPU 0 of chip 0 first, read from the chips' instruction files. A slot ends at
    its last statement that is not all zeros. `places`, where given, gets where each
    program lies: "<file>, NPU slot <slot>"."""
    programs = []
    # Every chip's file holds as many slots as the first chip's (up to 16).
    held = min(CHIP_NPUS, npus)
    for chip in range(-(-npus // CHIP_NPUS)):
        slots = min(CHIP_NPUS, npus - chip * CHIP_NPUS)
        path = Path(images, "uop_96bit", f"uop_{chip}.bin")
        data = read_exact(path, "<u4", held * PROGRAM_SLOT // 4)
        for slot in range(slots):
            records = data[slot * PROGRAM_SLOT // 4:(slot + 1) * PROGRAM_SLOT // 4] \
                .reshape(-1, _RECORD_WORDS)
            fourth = np.flatnonzero(records[:, 3])
            if fourth.size:
                k = int(fourth[0])
                raise ValueError(f"{path}, NPU slot {slot}, statement {k}: the record's "
                                 f"fourth word holds {int(records[k, 3]):#010x}, where the "
                                 "layout gives 0 (a statement is the record's first 96 bits)")
            used = np.flatnonzero(records[:, :3].any(axis=1))
            if not used.size:
                raise ValueError(f"{path}: NPU slot {slot} holds no program")
            programs.append([f"{int(r[2]):032b}{int(r[1]):032b}{int(r[0]):032b}"
                             for r in records[:used[-1] + 1]])
            if places is not None:
                places.append(f"{path}, NPU slot {slot}")
    return programs


def _reads(op) -> set:
    kind = op[0]
    if kind == "math":
        return {r for _, a, b, _ in op[1] for r in ((a[1],) if a[0] == "reg" else ()) + (b,)}
    if kind == "save":
        return set(op[1])
    if kind == "assign":
        return {s for _, s in op[1]} | {d for d, _ in op[1]}
    return set()


def merged_program(programs: list[list[str]], places: list[str]) -> list[str]:
    """The one program that runs every NPU's rows side by side: the NPUs' programs
    (each at its place in `places`) may differ only in immediate loads into registers
    no statement reads (the NPU's own number); ValueError naming the place, the statement
    and its word for a statement the interpreter cannot read, NotImplementedError for
    programs that differ otherwise."""
    first = [decoded_statement(w, places[0], k) for k, w in enumerate(programs[0])]
    read = set(_IMPLIED_READS)
    for op in first:
        read |= _reads(op)
    for npu, words in enumerate(programs[1:], 1):
        if len(words) != len(programs[0]):
            raise NotImplementedError(f"{places[npu]} holds a program of {len(words)} "
                                      f"statements, {places[0]} one of {len(programs[0])}")
        for k, (word, mine) in enumerate(zip(words, programs[0])):
            if word == mine:
                continue
            op = decoded_statement(word, places[npu], k)
            ok = (op[0] == first[k][0] == "assign" and op[1] == first[k][1]
                  and [d for d, _ in op[2]] == [d for d, _ in first[k][2]]
                  and not {d for (d, v), (_, v0) in zip(op[2], first[k][2]) if v != v0} & read)
            if not ok:
                raise NotImplementedError(f"{places[npu]}, statement {k} ({word_text(word)}) "
                                          f"differs from statement {k} of {places[0]} beyond a "
                                          "load of a register no statement reads")
    return programs[0]


# The fields of the hardware word R_NEU_NUMS: name -> (lowest bit, width), from the chip
# sheet, and what a refusal calls each.
NEU_NUMS_FIELDS = dict(_sheet.neu_nums_fields)
_FIELD_NAMES = {"count": "neuron count", "format": "number-format code",
                "rounding": "rounding mode", "rate": "spike rate"}
_CONTROL_NAMES = {NEU_NUMS: "R_NEU_NUMS", CHIP_NPU_ID: "R_CHIP_NPU_ID"}


def neu_nums_field(word: int, name: str) -> int:
    """Field `name` (a key of NEU_NUMS_FIELDS) of a hardware word."""
    low, width = NEU_NUMS_FIELDS[name]
    return word >> low & ((1 << width) - 1)


def _field_bits(name: str) -> str:
    low, width = NEU_NUMS_FIELDS[name]
    return f"bits {low + width - 1}-{low}"


def _control_writes(op) -> tuple[list, list]:
    """(the immediate loads (register, value), the other writes (register, what writes
    it)) of statement `op` into the registers the NPU's control reads."""
    kind = op[0]
    loads, others = [], []
    if kind == "assign":
        loads = [(d, v) for d, v in op[2] if d in _CONTROL_NAMES]
        others = [(d, "a register copy") for d, _ in op[1] if d in _CONTROL_NAMES]
    elif kind == "load":
        others = [(r, "a memory load") for r in op[1] if r in _CONTROL_NAMES]
    elif kind == "math":
        others = [(d, "an arithmetic result") for *_, d in op[1] if d in _CONTROL_NAMES]
    return loads, others


class ControlLoad(NamedTuple):
    """Where a program loads a register that the NPU's control reads, and the value."""
    statement: int
    word: str       # the statement's 96 bits
    value: int


def control_loads(programs: list[list[str]], places: list[str]) -> list[dict]:
    """Per NPU program, {register: ControlLoad} of R_NEU_NUMS and R_CHIP_NPU_ID: the NPU's
    control reads them, not a statement, so the engine takes each program's own load of
    them. ValueError naming the place, the statement and its word where a statement writes
    one otherwise than by an immediate load or two loads of one disagree, or naming the
    place where none loads it. An NPU's program is read where it differs from the first."""
    def writes(words, place, k):
        loads, others = _control_writes(decoded_statement(words[k], place, k))
        if others:
            r, how = others[0]
            raise ValueError(f"{place}, statement {k} ({word_text(words[k])}): writes "
                             f"{_CONTROL_NAMES[r]} by {how}, where the NPU's control reads "
                             "it as the build's immediate load gives it")
        return loads

    first = programs[0]
    first_loads = {k: loads for k in range(len(first))
                   if (loads := writes(first, places[0], k))}
    found = []
    for words, place in zip(programs, places):
        mine = dict(first_loads)
        if words is not first:
            for k in range(len(words)):
                if k >= len(first) or words[k] != first[k]:
                    mine.pop(k, None)
                    if loads := writes(words, place, k):
                        mine[k] = loads
        by_register = {}
        for k in sorted(mine):
            for r, value in mine[k]:
                load = ControlLoad(k, words[k], value)
                seen = by_register.setdefault(r, load)
                if seen.value != value:
                    raise ValueError(
                        f"{place}, statements {seen.statement} ({word_text(seen.word)}) and "
                        f"{k} ({word_text(words[k])}) load {_CONTROL_NAMES[r]} with "
                        f"{seen.value:#010x} and {value:#010x}: the NPU's control reads one")
        for r, name in _CONTROL_NAMES.items():
            if r not in by_register:
                raise ValueError(f"{place}: no statement loads {name}, which the NPU's "
                                 "control reads")
        found.append(by_register)
    return found


def counted_rows(loads: list[dict], places: list[str], config: dict, path: str) -> np.ndarray:
    """The rows each NPU runs a step: the neuron count of its R_NEU_NUMS (`loads` from
    `control_loads`, NPU 0 of chip 0 first), the word's other fields and R_CHIP_NPU_ID
    checked against what a build of the directory's config.json (at `path`) writes;
    ValueError naming the place, the statement, its word, the field and the build's."""
    dtype = config["Dtype"]
    built = _progs.hardware_word(ZK1_RATE, ZK1_RND, dtype,
                                 zk1_neuron_count(int(config["nNeuron"]), "fp32"))
    counts = []
    for npu, (found, place) in enumerate(zip(loads, places)):
        load = found[NEU_NUMS]
        at = f"{place}, statement {load.statement} ({word_text(load.word)}): R_NEU_NUMS " \
             f"{load.value:#010x} gives"
        build = f"a build of {path} writes {built:#010x}"
        for name in NEU_NUMS_FIELDS:
            got, want = neu_nums_field(load.value, name), neu_nums_field(built, name)
            what = f"{at} {_FIELD_NAMES[name]} {got} in {_field_bits(name)}"
            if name == "count" and got > NEURONS_PER_NPU:
                raise ValueError(f"{what}, past the {NEURONS_PER_NPU} rows of an NPU: {build} "
                                 f"({_FIELD_NAMES[name]} {want})")
            if name == "format" and got != dtype:
                raise ValueError(f"{what}, where {path}'s Dtype is {dtype}: {build} "
                                 f"({_FIELD_NAMES[name]} {want})")
            if name in ("rounding", "rate") and got != want:
                raise ValueError(f"{what}, where {build} ({_FIELD_NAMES[name]} {want})")
        counts.append(neu_nums_field(load.value, "count"))
        own = found[CHIP_NPU_ID]
        if own.value != npu % CHIP_NPUS:
            raise ValueError(f"{place}, statement {own.statement} ({word_text(own.word)}): "
                             f"R_CHIP_NPU_ID {own.value:#010x}, where a build of {path} loads "
                             f"the NPU's number in its chip, {npu % CHIP_NPUS}")
    return np.array(counts, dtype=np.int64)


class WeightFiles:
    """The weight files weight/weight_<t>.bin of a zk1 build (chip or FPGA target) of `n`
    neurons on `tiles` tiles, fp32: per tile one index word per source of the network,
    (start address << 10) + count, the start counting 16-byte units from the file's
    start; then the initial-value section, INIT_SLOTS memory lines of LINE_WORDS words,
    line j neuron j of the tile; then the entries of ENTRY_WORDS words (word 0 and word
    1: the weight words, word 2: the destination's line in the tile)."""

    def __init__(self, directory, n: int, tiles: int):
        index_words = TILE_NEURONS * tiles
        head = index_words + INIT_SLOTS * LINE_WORDS
        self.tile_lines = np.zeros((tiles, INIT_SLOTS, LINE_WORDS), dtype=U32)
        # Read once into the order a spike sends them (by source; a source's by tile, a
        # tile's as the file lists them), each file checked as it comes.
        self.entries = _engine.WeightEntries(n, tiles)
        for t in range(tiles):
            path = Path(directory) / "weight" / f"weight_{t}.bin"
            words = read_exact(path, "<u4", copy=False)
            self.entries.add_tile(str(path), words)
            self.tile_lines[t] = words[index_words:head].reshape(INIT_SLOTS, LINE_WORDS)
        self._views()

    def _views(self) -> None:
        # Read-only views of the entries.
        self.rows, self.word0, self.word1 = (self.entries.rows, self.entries.word0,
                                             self.entries.word1)
        self.event_start = self.entries.event_start

    def sources(self) -> np.ndarray:
        """The source of every entry."""
        return np.repeat(np.arange(len(self.event_start) - 1), np.diff(self.event_start))

    def keep_only(self, keep) -> None:
        """Keeps the entries `keep` flags (one a read entry, in their order) and drops the
        others, which no row receives."""
        self.entries.keep_only(np.ascontiguousarray(keep, dtype=bool))
        self._views()

    def events(self, fired) -> np.ndarray:
        """The entries of the sources that spiked, in source order."""
        sources = np.flatnonzero(fired)
        begin = self.event_start[sources]
        return spans(begin, self.event_start[sources + 1] - begin)
