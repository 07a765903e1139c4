"""zk2 point-neuron runs stepped from a built image directory, as the chip runs them.

Statements. A statement word is 64 bits, most significant first: the instruction type
(4 bits), the ALU operations of slots 0 and 1 (3 bits each), then the operand fields.
  - CALCU_REG (7): each ALU slot combines its first and second source;
  - CALCU_IMM (8): ALU slot 0 combines the 32-bit immediate (bits 10-41) with its
    register source; slot 1 idles;
  - a source is R<n>, -R<n>, SR<n>, or an unused ALU result ("none");
  - ADD a+b, MUL a*b, DIV a/b, EXP exp(a), LN log(a), all in float32; NOP_OP idles;
  - both slots read their sources before either writes its destination;
  - ASSIGN_IMM (6) loads an immediate (init block), VSET (9) copies, in the neurons that
    spike, the first source of each enabled slot into its destination, SPIKE_GEN (10)
    makes a neuron spike where R0 <= 0 (what the threshold tail left there, V_th - V);
  - SRAM_LOAD (1), SRAM_SAVE (2), BUS_LOAD (3) move a page or a weight slot (below).
The program of an NPU is zk2.program_words words: the init block (words 0-256, immediate loads of
SR0-SR15), the synapse block from word 257, the neuron block from word 385; a run runs
config.json's `syn_calcu_len` words of the synapse block and `neu_calcu_len` of the
neuron block, and no word past them.

The image directory (mode 0; fp32 pages at Base 1 with Split 1 or 2):
- config.json: the grid (nRow, nCol, Is_Y_First), nTile, Base, Split, Dtype, the block
  lengths syn_calcu_len and neu_calcu_len;
- uop/tileT_npuN.bin: each NPU's zk2.program_words program words (64-bit little-endian);
- ncu/tileT_npuN.bin: the chip sheet's zk2.ncu_lines lines of zk2.ncu_line_bytes bytes,
  one per neuron; line words 0-5 are the
  neuron's page, slot k in word 5 - k, which the chip loads into R(2 + k); words 6 and 7
  the header: word 7's top bit enables the line, and word 6 holds the group's tag
  (zk2.ncu_header_tag in its top nibble) where it is enabled, both 0 where it is not;
- index/ and weight/tileT_npuN.bin: one index word per source row group (the first of
  the group's weight lines << 12 | their count), then the weight lines; a line names its
  destinations by their local ids and carries each destination's two weight words;
- route_info/tileC.bin: the route word of every router group in chip C's table (enable,
  tag, the outputs LOCAL, NORTH, SOUTH, WEST, EAST), which the run follows over the mesh
  from the source's chip to the tiles its spikes are delivered into; a word without its
  enable bit routes nothing at its chip. A router group is config.json's Router_GroupNum
  neurons (the chip sheet's router_group_neurons where it records none), each tile
  holding its whole groups.

Each step, as the chip runs it:
- every spike of the previous step, in source order, reaches the tiles its route
  delivers it to; every destination slot of the source's weight lines is one event on
  the destination's page: the page loaded into R2-R7 (SRAM_LOAD), the slot's first weight
  word into R15 and its second into R14 (BUS_LOAD), the synapse block's statements, the
  page saved. Every other general register holds NaN. A neuron's events keep their
  source order (float32 sums depend on it); events of distinct neurons run side by side,
  in rounds where each neuron has at most one;
- then every enabled line runs the neuron block: the page loaded, every other general
  register NaN, the statements, the VSET words, SPIKE_GEN, the page saved;
- the run's input spikes of the step (`inject`) join the step's spikes.
SR0-SR15 keep the init block's constants throughout.

After each step `dumps` gives what the run tool leaves: step<i>/spike_check/
tile<t>_npu<n>.bin, one byte a neuron in the chip's interleaved order, and
step<i>/ncu_check/tile<t>_npu<n>.bin, each neuron's page line (words W0-W5 = R7-R2, then
the header); step<i> holds the state after the chip's step i + 1, as row i of BrainPy's
monitors.
"""

from __future__ import annotations

from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np

from vexakit._core.chip_sheet import zk2 as _sheet
from vexakit.interp import read_exact, rounds, run_description, spans

F32 = np.float32
# The sizes, from the chip sheet.
LINES = _sheet.ncu_lines        # page lines of an NPU (fp32, Base 1: one neuron a line)
NPUS_PER_TILE = _sheet.tile_npus
NCUS = _sheet.npu_ncus          # an NPU's NCUs, whose runs of lines the spike dump interleaves
UOP_WORDS = _sheet.program_words
INDEX_WORDS = _sheet.index_region_words   # words of the index image before the weight image
INDEX_COUNT_BITS = 12   # an index word: its first weight line above the count of its lines
NPU_IMAGE_WORDS = _sheet.memory_words
FIRST_WORD_REG, SECOND_WORD_REG = 15, 14   # where BUS_LOAD puts a slot's two weight words
# Weight line slots by Split: (local id, first word, second word) elements of the line.
SLOTS = {1: ((0, 2, 3),), 2: ((0, 2, 3), (4, 6, 7))}
# The local id elements of a line's slots by Split, Split 4 (a local id and one word a
# slot, four slots) among them, which the engine does not run but whose lines it reads.
ID_ELEMENTS = {**{split: tuple(slot[0] for slot in slots) for split, slots in SLOTS.items()},
               4: (0, 2, 4, 6)}
# Route word bits: LOCAL, then the four outputs with their step (dx, dy) on the mesh.
_LOCAL, _ENABLE = 16, 1 << 15
_OUTPUTS = ((8, (0, -1)), (4, (0, 1)), (2, (-1, 0)), (1, (1, 0)))   # N, S, W, E
ROUTE_WORDS = _sheet.route_table_words
_BRAMS, _BLOCK = _sheet.route_brams, _sheet.route_block_groups   # the table's BRAM layout
LINE_WORDS = _sheet.memory_line_words
U32 = np.uint32
# An enabled line's header (one neuron group a line): word 6 the group's tag in its top
# nibble, word 7 the enable bit.
HEADER_TAG, HEADER_ENABLE = _sheet.ncu_header_tag << 28, 1 << 31

# --- statements ------------------------------------------------------------------------

# Codes of the word fields (their order in the instruction set's enumerations).
_NOP, _SRAM_LOAD, _SRAM_SAVE, _BUS_LOAD, _ASSIGN_IMM, _CALCU_REG, _CALCU_IMM, _VSET, \
    _SPIKE_GEN = 0, 1, 2, 3, 6, 7, 8, 9, 10
_ENABLE_OP, _NOP_OP, _ADD, _MUL, _EXP, _LN, _DIV = 0, 1, 2, 3, 4, 5, 6
_ER_P, _ER_N, _SR_P, _ALU_OUT = 0, 1, 2, 3
_ALU_NONE = 10
_TRANSFERS = {_SRAM_LOAD: "sram_load", _SRAM_SAVE: "sram_save", _BUS_LOAD: "bus_load"}
SYNAPSE_BLOCK, NEURON_BLOCK = 257, 385


def _bits(word: str, start: int, n: int) -> int:
    return int(word[start:start + n], 2)


class _Unread(ValueError):
    """A word the interpreter cannot read; its text says what the word is."""


def _source(word: str, at: int):
    kind, n = _bits(word, at, 2), _bits(word, at + 2, 4)
    if kind == _ALU_OUT:
        if n == _ALU_NONE:
            return None
        raise _Unread("a word with a source reading an ALU result, which the interpreter "
                      "does not read")
    return ("SR" if kind == _SR_P else "R", n, kind == _ER_N)


def _target(word: str, at: int):
    return ("SR" if word[at] == "1" else "R", _bits(word, at + 1, 4))


def _compute_slots(word: str):
    kind, alu0, alu1 = _bits(word, 0, 4), _bits(word, 4, 3), _bits(word, 7, 3)
    if kind == _NOP:
        return None
    if kind == _CALCU_REG:
        return ((alu0, _source(word, 30), _source(word, 42), _target(word, 54)),
                (alu1, _source(word, 36), _source(word, 48), _target(word, 59)))
    if kind == _CALCU_IMM:
        if alu1 != _NOP_OP:
            raise _Unread("a CALCU_IMM word with a busy slot 1")
        imm = np.array([_bits(word, 10, 32)], dtype=np.uint32).view(F32)[0]
        return ((alu0, ("imm", imm, False), _source(word, 42), _target(word, 54)),
                (_NOP_OP, None, None, None))
    raise _Unread(f"a word of type {kind}, not a statement")


def decode(word: str):
    """(slot 0, slot 1) of a compute word, each (operation, a, b, destination); None for
    a word that does nothing."""
    if len(word) != 64:
        raise ValueError(f"a zk2 word has 64 bits: {word}")
    try:
        return _compute_slots(word)
    except _Unread as e:
        raise ValueError(f"{e}: {word}") from None


class Registers:
    """R0-R15 and SR0-SR15, each `n` float32 values."""

    def __init__(self, n: int):
        self.lanes = n
        self.R = np.zeros((16, n), dtype=F32)
        self.SR = np.zeros((16, n), dtype=F32)

    def read(self, source):
        if source is None:
            raise ValueError("an ALU operation reads an unused source")
        bank, n, negated = source
        if bank == "imm":
            return n
        value = (self.SR if bank == "SR" else self.R)[n]
        return -value if negated else value

    def run(self, decoded) -> None:
        with np.errstate(all="ignore"):  # a diverging model shows inf or nan, as on the chip
            for statement in decoded:
                if statement is not None:
                    self.run_statement(statement)

    def run_statement(self, statement) -> None:
        results = [(dest, _compute(op, a, b, self)) for op, a, b, dest in statement
                   if op != _NOP_OP]
        for (bank, n), value in results:
            (self.SR if bank == "SR" else self.R)[n] = value


class LaneRegisters(Registers):
    """R0-R15 and SR0-SR15 over `n` lanes, each register one value for every lane (a
    float32) or an array of the lanes: before a block writes it a register is NaN in
    every lane and SR<k> the constant `constants[k]`, so a block sets up no arrays, and a
    page slot loaded is the page's own row (every statement makes new arrays, none
    writes into one it read)."""

    def __init__(self, n: int, constants):
        self.lanes = n
        self.R = [F32(np.nan)] * 16
        self.SR = list(constants)


def _compute(op, a, b, regs: Registers):
    """Slot operation `op` on float32 values (its caller ignores float errors: a diverging
    model shows inf or nan, as on the chip)."""
    if op == _ADD:
        return _f32(regs.read(a)) + regs.read(b)
    if op == _MUL:
        return _f32(regs.read(a)) * regs.read(b)
    if op == _DIV:
        return _f32(regs.read(a)) / regs.read(b)
    if op == _EXP:
        return np.exp(np.asarray(regs.read(a), dtype=F32))
    if op == _LN:
        return np.log(np.asarray(regs.read(a), dtype=F32))
    raise ValueError(f"ALU operation {op} is not interpreted")


def _f32(value):
    """`value` as float32: a register's array as it is (its lanes are float32), another
    value converted."""
    return value if isinstance(value, np.ndarray) and value.dtype == F32 else F32(value)


# --- programs -------------------------------------------------------------------------

def _dest(word: str, at: int):
    return ("SR" if word[at] == "1" else "R", _bits(word, at + 1, 4))


def decode_source(word: str, at: int):
    """(bank, number, negated) of a register source."""
    kind, n = _bits(word, at, 2), _bits(word, at + 2, 4)
    if kind == _ALU_OUT:
        raise ValueError(f"a VSET slot copies an ALU result: {word}")
    return ("SR" if kind == _SR_P else "R", n, kind == _ER_N)


# Bits (as characters of the 64-digit text) that a word's layout keeps zero: the reserved
# bits of the register words, and everything past the type code of a NOP, transfer or
# SPIKE_GEN word.
_RESERVED = {_CALCU_REG: (10, 30), _VSET: (10, 30), _ASSIGN_IMM: (10, 14)}
_BARE = (_NOP, _SRAM_LOAD, _SRAM_SAVE, _BUS_LOAD, _SPIKE_GEN)
# The operands each ALU operation reads: a and b, or a alone.
_READS = {_ADD: 2, _MUL: 2, _DIV: 2, _EXP: 1, _LN: 1}


class Program:
    """A point-neuron program's words, decoded as the chip runs them: the init block's
    immediate loads (words 0-256), the words of the synapse block that the run's
    `syn_calcu_len` names (from word 257) and those of the neuron block that its
    `neu_calcu_len` names (from word 385), in order; the words past them are not run.
    `where` names the program's file in a refusal, which names the word by its place
    too: ValueError for a word the interpreter cannot read, or whose reserved bits are
    not zero."""

    def __init__(self, words: list[str], where: str = "the program",
                 synapse_words: int = NEURON_BLOCK - SYNAPSE_BLOCK,
                 neuron_words: int | None = None):
        self.where = where
        self._words = words
        self.loads = []      # (word, bank, number, float32) of the init block
        self.synapse = []    # decoded operations of the synapse block
        self.neuron = []     # decoded operations of the neuron block
        self.reads = {}      # (bank, number) -> the first run word that reads it
        if neuron_words is None:
            neuron_words = len(words) - NEURON_BLOCK
        blocks = ((0, SYNAPSE_BLOCK, None), (SYNAPSE_BLOCK, synapse_words, self.synapse),
                  (NEURON_BLOCK, neuron_words, self.neuron))
        for first, length, block in blocks:
            for k in range(first, min(first + length, len(words))):
                op = self._decode(k, words[k])
                if op is None:
                    continue
                if block is None:
                    if op[0] != "load":
                        raise self.refusal(k, "a word of the init block that is not an "
                                              "immediate load")
                    self.loads += [(k, *dest, op[2]) for dest in op[1]]
                    continue
                if op[0] == "bus_load" and block is not self.synapse:
                    raise self.refusal(k, "BUS_LOAD outside the synapse block")
                self._note_reads(k, op)
                block.append(op)

    def refusal(self, k: int, what: str) -> ValueError:
        word = self.word_text(k)
        return ValueError(f"{self.where}: word {k} ({word}) is {what}")

    def word_text(self, k: int) -> str:
        return f"{int(self._words[k], 2):#018x}"

    def _note_reads(self, k: int, op) -> None:
        sources = []
        if op[0] == "calc":
            for code, a, b, _ in op[1]:
                sources += [a, b][:_READS.get(code, 0)]
        elif op[0] == "vset":
            sources = [source for source, _ in op[1]]
        for source in sources:
            if source[0] != "imm":
                self.reads.setdefault(source[:2], k)

    def _decode(self, k: int, word: str):
        kind = _bits(word, 0, 4)
        if kind in _BARE:
            if "1" in word[4:]:
                name = "NOP" if kind == _NOP else "SPIKE_GEN" if kind == _SPIKE_GEN \
                    else _TRANSFERS[kind].upper()
                raise self.refusal(k, f"a {name} word with bits set past its type code, "
                                      "which the layout keeps zero")
            if kind == _NOP:
                return None
            return ("spike",) if kind == _SPIKE_GEN else (_TRANSFERS[kind],)
        if kind in _RESERVED:
            start, end = _RESERVED[kind]
            if "1" in word[start:end]:
                raise self.refusal(k, f"a word with its reserved bits {63 - start} to "
                                      f"{64 - end} set, which the layout keeps zero")
        alus = (_bits(word, 4, 3), _bits(word, 7, 3))
        if kind in (_CALCU_REG, _CALCU_IMM):
            try:
                slots = _compute_slots(word)
            except _Unread as e:
                raise self.refusal(k, str(e)) from None
            for code, a, b, _ in slots:
                if code == _NOP_OP:
                    continue
                if code not in _READS:
                    raise self.refusal(k, f"an ALU operation of code {code}, which the "
                                          "interpreter does not run")
                if None in (a, b)[:_READS[code]]:
                    raise self.refusal(k, "an ALU operation that reads an unused source")
            return ("calc", slots)
        if kind == _ASSIGN_IMM:
            imm = np.array([_bits(word, 22, 32)], dtype=np.uint32).view(F32)[0]
            loaded = []
            for alu, dest in zip(alus, (54, 59)):
                if alu == _ENABLE_OP:
                    loaded.append(_dest(word, dest))
                elif alu != _NOP_OP:
                    raise self.refusal(k, f"an immediate load whose slot does {alu}, not a "
                                          "load")
            return ("load", loaded, imm)
        if kind == _VSET:
            slots = []
            for alu, source, dest in zip(alus, (30, 36), (54, 59)):
                if alu == _ENABLE_OP:
                    kind_bits = _bits(word, source, 2)
                    if kind_bits == _ALU_OUT:
                        raise self.refusal(k, "a VSET slot that copies an ALU result")
                    slots.append((decode_source(word, source), _dest(word, dest)))
                elif alu != _NOP_OP:
                    raise self.refusal(k, f"a VSET slot that does {alu}, not a copy")
            return ("vset", slots)
        raise self.refusal(k, f"a word of type {kind}, which the interpreter does not run")

    def constants(self) -> np.ndarray:
        """SR0-SR15 as the init block leaves them: each the value its loads give it (the
        last, the chip loading them in order). ValueError naming the words where the
        loads of a register that a run word reads give it two values: the init block
        loads SR0-SR15 once for each of a core's NCUs, and which of them a neuron reads
        is not the interpreter's to guess. A register no run word reads may hold any."""
        values, first = np.zeros(16, F32), {}
        for k, bank, number, value in self.loads:
            if bank != "SR":
                continue
            if number in first and first[number][1].tobytes() != value.tobytes() \
                    and ("SR", number) in self.reads:
                k0, v0 = first[number]
                raise ValueError(
                    f"{self.where}: words {k0} ({self.word_text(k0)}) and {k} "
                    f"({self.word_text(k)}) of the init block load SR{number} with {v0} and "
                    f"{value} (for two of the core's NCUs), and word "
                    f"{self.reads['SR', number]} reads SR{number}: which of them a neuron "
                    "reads is not the interpreter's to guess")
            first.setdefault(number, (k, value))
            values[number] = value
        return values


def run_block(regs: Registers, operations, transfer=None) -> np.ndarray:
    """Runs a block's decoded operations on `regs`; the spikes of its SPIKE_GEN word (none
    without one). A transfer word goes to `transfer(name)` ("sram_load", "sram_save",
    "bus_load"); without `transfer` it does nothing."""
    spikes = np.zeros(regs.lanes, dtype=bool)
    with np.errstate(all="ignore"):  # a diverging model shows inf or nan, as on the chip
        for op in operations:
            if op[0] == "calc":
                regs.run_statement(op[1])
            elif op[0] == "vset":
                fired = _fired(regs)
                copies = [(dest, regs.read(source)) for source, dest in op[1]]
                for (bank, number), value in copies:
                    target = regs.SR if bank == "SR" else regs.R
                    target[number] = np.where(fired, value, target[number])
            elif op[0] == "spike":
                spikes = _fired(regs)
                if np.ndim(spikes) == 0:   # R0 one value for every lane
                    spikes = np.full(regs.lanes, bool(spikes))
            elif transfer is not None:
                transfer(op[0])
    return spikes


def _fired(regs: Registers) -> np.ndarray:
    with np.errstate(invalid="ignore"):
        return regs.R[0] <= 0


# --- what the interpreter runs ------------------------------------------------------------

def unheld(config: dict) -> str | None:
    """Why the interpreter does not run the build that `config` (config.json) describes,
    or None when it does."""
    mode, dtype, base, split = (config.get(k) for k in ("mode", "Dtype", "Base", "Split"))
    if mode != 0:
        return f"mode {mode} (it runs mode 0)"
    if dtype != 0:
        return f"Dtype code {dtype} (it runs fp32, code 0)"
    if base != 0 or split not in (0, 1):
        return (f"Base code {base}, Split code {split} (it runs Base 1 with Split 1 or 2, "
                "codes 0 and 0 or 1)")
    return None


def _npu_name(tile: int, npu: int) -> str:
    return f"tile{tile}_npu{npu}.bin"


def image_offset(directory: Path) -> int:
    """The tile offset of the NCU images (their lowest tile number)."""
    tiles = [int(p.name[4:].split("_")[0]) for p in (directory / "ncu").glob("tile*_npu*.bin")]
    if not tiles:
        raise ValueError(f"{directory / 'ncu'} holds no NCU image")
    return min(tiles)


TILE_LINES = NPUS_PER_TILE * LINES
DEFAULT_ROUTER_GROUP = _sheet.router_group_neurons  # where config.json records no other
_TAG_SHIFT, _TAG_BITS = 5, 0x3FF


def router_group_size(config: dict, tile_neurons: int = TILE_LINES,
                      default: int = DEFAULT_ROUTER_GROUP) -> int:
    """The neurons of a router group: config.json's Router_GroupNum, which a build records
    where it is not the chip's `default` (its sheet's router_group_neurons)."""
    size = config.get("Router_GroupNum", default)
    if not isinstance(size, int) or isinstance(size, bool) or not 1 <= size <= tile_neurons:
        raise ValueError(f"config.json: Router_GroupNum {size!r} is no router group size "
                         f"(1 to the {tile_neurons} neurons of a tile)")
    return size


def router_groups(neurons: np.ndarray, size: int, tile_neurons: int = TILE_LINES
                  ) -> np.ndarray:
    """The router group of each neuron (numbered over the tiles, `size` neurons a group,
    whole groups a tile); -1 for a neuron past its tile's last whole group."""
    tile, local = np.divmod(np.asarray(neurons, dtype=np.int64), tile_neurons)
    within = local // size
    per_tile = tile_neurons // size
    return np.where(within < per_tile, tile * per_tile + within, -1)


def route_table_position(groups) -> np.ndarray:
    """The word of a route table image that holds each router group's route word: every
    _BRAMS blocks of _BLOCK groups fill one range of rows of the BRAMs, a block a BRAM
    from the last, a group a row; the binary image reverses every run of _BRAMS words."""
    g = np.asarray(groups, dtype=np.int64)
    span = _BRAMS * _BLOCK
    return span * (g // span) + _BRAMS * (g % _BLOCK) + (g % span) // _BLOCK


class RouteTables(NamedTuple):
    """A chip generation's route tables: each chip's file below route_info/ (`name` of
    the chip), its 16-bit `words`, the word that holds each router group's route word
    (`position` of the groups), the output bits (`local`, and `outputs`: each with its
    step (dx, dy) on the mesh), the neurons of a tile, whose whole router groups the
    tile holds, and the groups of a block of the table's BRAMs (`block`), a route word's
    tag being its group's block. The enable bit and the tag's field are the same on both
    generations."""
    name: Callable[[int], str]
    words: int
    position: Callable[[np.ndarray], np.ndarray]
    local: int
    outputs: tuple
    tile_neurons: int
    block: int


ZK2_ROUTES = RouteTables(lambda chip: f"tile{chip}.bin", ROUTE_WORDS, route_table_position,
                         _LOCAL, _OUTPUTS, TILE_LINES, _BLOCK)


def route_reach(directory, grid, n_tile: int, group_size: int,
                layout: RouteTables = ZK2_ROUTES) -> np.ndarray:
    """[router group, tile]: whether the routes of the image directory's tables deliver
    the group's spikes into the tile. `grid` is (nRow, nCol, Is_Y_First); every chip of
    the mesh holds a tile's neurons // `group_size` groups. A group's word in a chip's
    table is read as the chip reads it: without its enable bit it routes nothing there;
    its tag must be the group's block (g // the layout's `block`), and the table holds no
    word past the mesh's groups. ValueError naming the table and the word otherwise, and
    for a route that leaves the mesh, passes a chip twice or delivers into a chip without
    neurons. `layout` is the layout of the generation's tables (zk2's by default)."""
    n_row, n_col, by_column = grid
    chips = n_row * n_col
    per_chip = layout.tile_neurons // group_size
    n_groups = per_chip * chips
    settings = (f"config.json's {n_row} x {n_col} grid, {per_chip} router groups of "
                f"{group_size} neurons a tile")
    if n_groups > layout.words:
        raise ValueError(f"{settings}: {n_groups} router groups, more than the {layout.words} "
                         "a route table holds")
    groups = np.arange(n_groups)
    tags = (groups // layout.block) & _TAG_BITS
    positions = layout.position(groups)
    tables = []
    for chip in range(chips):
        path = Path(directory) / "route_info" / layout.name(chip)
        words = read_exact(path, "<u2", layout.words)
        table = words[positions]
        unused = np.ones(layout.words, dtype=bool)
        unused[positions] = False
        past = np.flatnonzero(unused & (words != 0))
        if past.size:
            raise ValueError(f"{path}: word {int(past[0])} holds {int(words[past[0]]):#06x}, "
                             f"a router group past the {n_groups} of {settings}")
        wrong = np.flatnonzero((table >> _TAG_SHIFT) & _TAG_BITS != tags)
        if wrong.size:
            g = int(wrong[0])
            raise ValueError(f"{path}: the route word of router group {g} "
                             f"({int(table[g]):#06x}, word {int(positions[g])}) "
                             f"carries tag {(int(table[g]) >> _TAG_SHIFT) & _TAG_BITS}, "
                             f"not the group's {int(tags[g])}")
        tables.append(table)

    def xy(chip):
        return divmod(chip, n_row) if by_column else (chip % n_col, chip // n_col)

    def chip_at(x, y):
        if not (0 <= x < n_col and 0 <= y < n_row):
            return None
        return x * n_row + y if by_column else y * n_col + x

    def where(chip, group):
        return (f"{Path(directory) / 'route_info' / layout.name(chip)}: the route word of "
                f"router group {group} ({int(tables[chip][group]):#06x}, word "
                f"{int(positions[group])})")

    reach = np.zeros((n_groups, n_tile), dtype=bool)
    for group in range(n_groups):
        todo, seen = [(group // per_chip, None)], set()
        while todo:
            chip, before = todo.pop()
            if chip in seen:
                raise ValueError(f"{where(before, group)} sends the group's spikes to chip "
                                 f"{chip} a second time")
            seen.add(chip)
            word = int(tables[chip][group])
            if not word & _ENABLE:   # a disabled word: this chip routes nothing of it
                continue
            if word & layout.local:
                if chip >= n_tile:
                    raise ValueError(f"{where(chip, group)} delivers it into chip {chip}, "
                                     "which holds no neurons")
                reach[group, chip] = True
            x, y = xy(chip)
            for bit, (dx, dy) in layout.outputs:
                if word & bit:
                    onward = chip_at(x + dx, y + dy)
                    if onward is None:
                        raise ValueError(f"{where(chip, group)} sends it off the mesh")
                    todo.append((onward, chip))
    return reach


def block_words(config: dict, where: str = "config.json") -> tuple[int, int]:
    """(synapse words, neuron words): how many words of the synapse block (from word 257)
    and of the neuron block (from word 385) the run runs, config.json's `syn_calcu_len`
    and `neu_calcu_len`, which the run tool hands the chip. ValueError naming `where`
    (config.json's path) where one is no count of words, or reaches past its block: the
    synapse block ends where the neuron block begins, the neuron block with the program's
    words (zk2.program_words)."""
    blocks = (("syn_calcu_len", "synapse", SYNAPSE_BLOCK, NEURON_BLOCK,
               f"the neuron block beginning at {NEURON_BLOCK}"),
              ("neu_calcu_len", "neuron", NEURON_BLOCK, UOP_WORDS,
               f"the program's {UOP_WORDS} words ending there"))
    counts = []
    for key, name, first, end, after in blocks:
        value = config.get(key)
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= end - first:
            raise ValueError(f"{where}: {key} is {value!r}, where the {name} block that the chip "
                             f"runs from word {first} holds at most {end - first} words ({first} "
                             f"to {end - 1}, {after})")
        counts.append(value)
    return counts[0], counts[1]


def counted_weight_lines(index_path, weight_path, n_groups: int):
    """(the row groups whose index words count lines, their counts, the lines they count,
    the lines' elements) of an NPU's index and weight images: the first `n_groups` index
    words (those past the index image's room at the weight image's start), each (first
    line << 12) | count; element k of a line is its word 7 - k. ValueError naming the
    index image and the word for one that counts lines past the weight image, or two
    that count one line."""
    image = np.concatenate([
        read_exact(index_path, "<u4", INDEX_WORDS),
        read_exact(weight_path, "<u4", NPU_IMAGE_WORDS - INDEX_WORDS)])
    index = image[:n_groups]
    count = (index & ((1 << INDEX_COUNT_BITS) - 1)).astype(np.int64)
    start = (index >> INDEX_COUNT_BITS).astype(np.int64)
    has = np.flatnonzero(count)
    count, start = count[has], start[has]
    first = max(INDEX_WORDS, n_groups)
    _check_index((index_path, weight_path), index, has, start, count,
                 (image.size - first) // LINE_WORDS)
    within = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
    line = np.repeat(start, count) + within
    words = image[first + LINE_WORDS * line[:, None] + np.arange(LINE_WORDS)]
    return has, count, line, words[:, ::-1]


def _index_word(paths, n: int) -> str:
    """Index word `n` where it lies: in the index image, or past its room at the start of
    the weight image (`paths`: the two images)."""
    if n < INDEX_WORDS:
        return f"{paths[0]}: index word {n}"
    return f"{paths[1]}: index word {n} (word {n - INDEX_WORDS} of the weight image)"


def _check_index(paths, index, has, start, count, lines) -> None:
    """Refuses, before any memory grows with the counts, an index word that counts
    weight lines past the weight image, and two that count one line: each source's
    lines are its own, so the events are at most the image's lines. The refusal names
    the image that holds the word (`paths`: the index and the weight image)."""
    end = start + count
    past = np.flatnonzero(end > lines)
    if past.size:
        k = int(past[0])
        raise ValueError(f"{_index_word(paths, int(has[k]))}, holding "
                         f"{int(index[has[k]]):#x}, counts weight lines {int(start[k])} to {int(end[k]) - 1}, past the "
                         f"{lines} lines of its weight image")
    order = np.argsort(start, kind="stable")
    shared = np.flatnonzero(start[order][1:] < end[order][:-1])
    if shared.size:
        one, other = order[shared[0]], order[shared[0] + 1]
        a, b = sorted((int(has[one]), int(has[other])))
        if b < INDEX_WORDS:
            words = f"{paths[0]}: index words {a} and {b}"
        elif a >= INDEX_WORDS:
            words = (f"{paths[1]}: index words {a} and {b} (words {a - INDEX_WORDS} and "
                     f"{b - INDEX_WORDS} of the weight image)")
        else:
            words = f"{_index_word(paths, a)} and {_index_word(paths, b)}"
        raise ValueError(f"{words} count weight lines {int(start[other])} to "
                         f"{int(min(end[one], end[other])) - 1} both")


class Zk2Chip:
    """The memory of a built image directory and its run, step by step."""

    def __init__(self, directory, config: dict | None = None):
        self.directory = Path(directory)
        config = run_description(self.directory, config, unheld, "zk2")
        self.split = config["Split"] + 1
        self.n_tile = int(config["nTile"])
        self.grid = (int(config["nRow"]), int(config["nCol"]), bool(config["Is_Y_First"]))
        self.group_range = router_group_size(config)
        self.offset = image_offset(self.directory)
        self.npus = self.n_tile * NPUS_PER_TILE
        self.block_words = block_words(config, str(self.directory / "config.json"))
        self.program = self._program()
        self._pages()
        self._events()
        self.spikes = np.zeros(self.npus * LINES, dtype=bool)

    # --- reading the images ----------------------------------------------------------

    def image_file(self, kind: str, position: int) -> Path:
        """The `kind` image ("ncu", "index", "weight") of NPU position `position`."""
        return self._file(kind, position)

    def _file(self, kind: str, position: int, offset: int | None = None) -> Path:
        tile, npu = divmod(position, NPUS_PER_TILE)
        return self.directory / kind / _npu_name(tile + (self.offset if offset is None
                                                          else offset), npu)

    def _program(self) -> Program:
        # The instruction images carry plain tile numbers.
        images = [read_exact(self._file("uop", p, 0), "<u8", UOP_WORDS)
                  for p in range(self.npus)]
        # The words a run runs: the init block and the two blocks' lengths.
        synapse, neuron = self.block_words
        run = np.zeros(UOP_WORDS, dtype=bool)
        run[:SYNAPSE_BLOCK + synapse] = True
        run[NEURON_BLOCK:NEURON_BLOCK + neuron] = True
        for p, image in enumerate(images):
            other = np.flatnonzero((image != images[0]) & run)
            if other.size:
                k = int(other[0])
                raise NotImplementedError(f"{self._file('uop', p, 0)}: word {k} "
                                          f"({int(image[k]):#018x}) is not word {k} of "
                                          f"{self._file('uop', 0, 0)} ({int(images[0][k]):#018x}):"
                                          " the interpreter runs one program on every NPU")
        program = Program([format(int(w), "064b") for w in images[0]],
                          str(self._file("uop", 0, 0)), *self.block_words)
        self.constants = program.constants()
        return program

    def _pages(self):
        lines = np.concatenate([read_exact(self._file("ncu", p), "<u4", LINES * LINE_WORDS)
                                .reshape(LINES, LINE_WORDS) for p in range(self.npus)])
        # R2..R7 = slots 0..5 = words 5..0 of the line; slot k of every line is one row,
        # which a block over every line takes as it is.
        self.slots = np.ascontiguousarray(lines[:, 5::-1].T).view(F32)
        self.header = lines[:, 6:8].copy()
        self.enabled = (self.header[:, 1] >> 31).astype(bool)
        self._check_headers()
        self.enabled_lines = np.flatnonzero(self.enabled)
        self.disabled_lines = np.flatnonzero(~self.enabled)

    def _check_headers(self) -> None:
        """Refuses a line whose header is not one the layout gives a line of one neuron
        group: word 7 its enable bit (bit 31) alone, word 6 the group's tag in its top
        nibble where the line is enabled, both 0 where it is disabled."""
        want = np.where(self.enabled[:, None], np.array([HEADER_TAG, HEADER_ENABLE], U32),
                        U32(0))
        bad = np.flatnonzero((self.header != want).any(axis=1))
        if bad.size:
            line = int(bad[0])
            position, at = divmod(line, LINES)
            word = 6 if self.header[line, 0] != want[line, 0] else 7
            raise ValueError(
                f"{self._file('ncu', position)}: line {at}, header word {word}, holds "
                f"{int(self.header[line, word - 6]):#010x}, where the layout gives "
                f"{int(want[line, word - 6]):#010x} (the line "
                f"{'enabled' if self.enabled[line] else 'disabled'} by bit 31 of word 7)")

    @property
    def page(self) -> np.ndarray:
        """[line, slot]: the page lines, a view of `slots`."""
        return self.slots.T

    def _npu_events(self, position: int, n_groups: int):
        """(source, target line, first word, second word) of every destination slot of
        the NPU's weight lines."""
        has, count, line, elements = counted_weight_lines(
            self._file("index", position), self._file("weight", position), n_groups)
        self.weight_lines[position] = int(count.sum())
        sources = np.repeat(has, count)
        self._check_unused(position, line, elements, sources)
        parts = []
        for k, (at_id, at_first, at_second) in enumerate(SLOTS[self.split]):
            local, w1, w2 = elements[:, at_id], elements[:, at_first], elements[:, at_second]
            used = np.ones(len(local), bool) if k == 0 else (local | w1 | w2) != 0
            local = local[used].astype(np.int64)
            at = line[used]
            if self.split == 1:   # the id within the tile
                npu, local = divmod(local, LINES)
                other = np.flatnonzero(npu != position % NPUS_PER_TILE)
                if other.size:
                    named = int(npu[other[0]]) * LINES + int(local[other[0]])
                    raise ValueError(f"{self._file('weight', position)}: weight line "
                                     f"{int(at[other[0]])} of NPU {position} (counted by index "
                                     f"word {int(sources[used][other[0]])}) names a neuron "
                                     f"of another NPU (tile id {named})")
            past = np.flatnonzero(local >= LINES)
            if past.size:
                raise ValueError(f"{self._file('weight', position)}: weight line "
                                 f"{int(at[past[0]])} of NPU {position} (counted by index word "
                                 f"{int(sources[used][past[0]])}) names a neuron past "
                                 f"its page (local id {int(local[past[0]])})")
            parts.append((sources[used], position * LINES + local, w1[used], w2[used]))
        return [np.concatenate(p) for p in zip(*parts)]

    def _check_unused(self, position, line, elements, sources) -> None:
        """Refuses a weight line whose elements that no slot of the Split takes are not the
        zeros the layout gives them (`sources`: the index word counting each line)."""
        unused = sorted(set(range(LINE_WORDS)) - {k for slot in SLOTS[self.split] for k in slot})
        bad = np.argwhere(elements[:, unused] != 0)
        if bad.size:
            at, k = int(bad[0][0]), unused[int(bad[0][1])]
            raise ValueError(f"{self._file('weight', position)}: weight line {int(line[at])} "
                             f"(counted by index word {int(sources[at])}) "
                             f"holds {int(elements[at, k]):#010x} in element {k} (word "
                             f"{LINE_WORDS - 1 - k}), which no slot of Split {self.split} takes "
                             "and the layout keeps zero")

    def _events(self):
        """The synapse events of every source, by source: `targets`, `first_words` and
        `second_words` from `event_start[s]` to `event_start[s + 1]`."""
        reach = route_reach(self.directory, self.grid, self.n_tile, self.group_range)
        n_groups = self.npus * LINES   # one source a row group
        # The weight lines each NPU's index words count.
        self.weight_lines = np.zeros(self.npus, dtype=np.int64)
        parts = [self._npu_events(p, n_groups) for p in range(self.npus)]
        source, target, w1, w2 = (np.concatenate(p) for p in zip(*parts))
        group = router_groups(source, self.group_range)
        outside = np.flatnonzero(group < 0)
        if outside.size:
            s, t = int(source[outside[0]]), int(target[outside[0]])
            paths = self._file("index", t // LINES), self._file("weight", t // LINES)
            raise ValueError(f"{_index_word(paths, s)} counts weight "
                             f"lines of neuron {s}, which lies past the last whole router group "
                             f"of {self.group_range} neurons of its tile: no route table holds "
                             "its group")
        delivered = reach[group, target // TILE_LINES]
        source, target, w1, w2 = source[delivered], target[delivered], w1[delivered], w2[delivered]
        order = np.lexsort((target, source))
        source, target = source[order], target[order]
        twice = np.flatnonzero((np.diff(source) == 0) & (np.diff(target) == 0))
        if twice.size:
            s, t = int(source[twice[0]]), int(target[twice[0]])
            raise ValueError(f"{self._file('weight', t // LINES)}: the weight lines of source "
                             f"{s} (index word {s}) reach neuron {t} (local id {t % LINES}) in "
                             "two slots")
        self.targets = target
        self.first_words, self.second_words = w1[order], w2[order]
        self.event_start = np.searchsorted(source, np.arange(n_groups + 1))

    def synapses(self):
        """(source, target, first word, second word) of every synapse event, the words as
        uint32 bits, in source order."""
        sources = np.repeat(np.arange(len(self.event_start) - 1), np.diff(self.event_start))
        return sources, self.targets, self.first_words, self.second_words

    # --- stepping --------------------------------------------------------------------

    def _run(self, operations, lines, bus=None) -> np.ndarray:
        """The block's `operations` on the page `lines` (None: every line, run side by side
        and kept where the line is enabled); the spikes of its SPIKE_GEN word."""
        regs = LaneRegisters(self.slots.shape[1] if lines is None else len(lines),
                             self.constants)

        loaded = []

        def transfer(name):
            if name == "sram_load":
                loaded[:] = list(self.slots if lines is None else self.slots[:, lines])
                regs.R[2:8] = loaded
            elif name == "sram_save":
                # A slot whose register still holds what was loaded is saved as it is.
                changed = [k for k in range(6) if not loaded or regs.R[2 + k] is not loaded[k]]
                if lines is not None:
                    for k in changed:
                        self.slots[k, lines] = regs.R[2 + k]
                    return
                # The block ran over every line: a disabled line keeps its own words.
                kept = self.slots[:, self.disabled_lines]
                for k in changed:
                    self.slots[k] = regs.R[2 + k]
                self.slots[:, self.disabled_lines] = kept
            elif bus is None:
                raise ValueError("BUS_LOAD outside the synapse block")
            else:
                regs.R[FIRST_WORD_REG], regs.R[SECOND_WORD_REG] = bus

        return run_block(regs, operations, transfer)

    def step(self, inputs=None) -> np.ndarray:
        """One step; the spikes of every line. `inputs`: the lines the run's input spikes
        of the step name."""
        self.deliver_spikes()
        spikes = self.run_neurons()
        if inputs is not None:
            self.inject(inputs)
        return spikes

    def deliver_spikes(self) -> None:
        """The synapse block for every event of the last step's spikes: a neuron's events
        in source order, in rounds of at most one event a neuron."""
        sources = np.flatnonzero(self.spikes)
        begin, end = self.event_start[sources], self.event_start[sources + 1]
        # Every event of the spiking sources, in source order.
        events = spans(begin, end - begin)
        if not events.size:
            return
        # Each event's round: how many events of its target come before it.
        by_round, bounds = rounds(self.targets[events])
        for r in range(len(bounds) - 1):
            chosen = events[by_round[bounds[r]:bounds[r + 1]]]
            bus = (self.first_words[chosen].view(F32), self.second_words[chosen].view(F32))
            self._run(self.program.synapse, self.targets[chosen], bus)

    def run_neurons(self) -> np.ndarray:
        """The neuron block on every enabled line; their spikes. Lines run side by side,
        so the block runs over every line and keeps the enabled lines' results."""
        spikes = self._run(self.program.neuron, None) & self.enabled
        self.spikes = spikes
        return spikes

    def inject(self, lines) -> None:
        """The run's input spikes of the step: the lines named spike as well, and send
        their weights in the next step."""
        self.spikes[np.asarray(lines, dtype=np.int64)] = True

    @property
    def V(self) -> np.ndarray:
        """R2 of every page line."""
        return self.slots[0].copy()

    def dump_arrays(self, corrupt=()):
        """(page slots [6 x line], header words [line x 2], spikes) after a step, as the
        dumps give them; the lines `corrupt` names show their spike flipped and their page
        words raised by 1."""
        spikes, slots = self.spikes, self.slots
        corrupt = np.asarray(corrupt, dtype=np.int64)
        if corrupt.size:
            spikes, slots = spikes.copy(), slots.copy()
            spikes[corrupt] = ~spikes[corrupt]
            slots[:, corrupt] += F32(1.0)
        return slots, self.header, spikes

    def dumps(self, corrupt=()):
        """(name, spike dump, NCU dump) of every NPU after a step, as bytes (see
        `dump_arrays`): the spike flags of an NPU's NCUs' runs of lines interleaved; each
        line's page words W0-W5 = slots 5 .. 0, then its header."""
        slots, header, spikes = self.dump_arrays(corrupt)
        words = np.concatenate([np.ascontiguousarray(slots[::-1].T).view("<u4"), header],
                               axis=1)
        for p in range(self.npus):
            lines = slice(p * LINES, (p + 1) * LINES)
            flags = spikes[lines].astype(np.uint8).reshape(NCUS, LINES // NCUS).T
            yield (_npu_name(*divmod(p, NPUS_PER_TILE)), flags.tobytes(),
                   np.ascontiguousarray(words[lines], dtype="<u4").tobytes())
