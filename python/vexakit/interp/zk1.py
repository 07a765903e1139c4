"""zk1 fp32 runs stepped from a built image directory, as the chip runs them: the
statement words on float32 values, an NPU that runs a whole core program from its 96-bit
words over many steps, over neuron rows held as the memory lines that the weight file and
the dumps give, and the chip (`Zk1Chip`) that runs every NPU of every tile so.

Written from the statement encodings, not from the kit's emitters. A word is, most
significant bit first: the instruction type (8 bits), slot 0's op code (2) and 42-bit
operand field, slot 1's op code (2) and field (42). What each type does:
  - type 0, NOP: nothing;
  - type 1, memory transfer: op code 0 loads, 1 saves; the register in field k // 4, slot
    k % 4 (5 bits each after 22 zero bits) moves to or from SRAM[k] of the row in hand,
    which is word 3 - k of its memory line for k < 4 and word 11 - k for k >= 4 (each
    128-bit half of a line holds its four words in the reverse of the program's order);
  - type 2, assignment: per slot, code 0 copies two registers (sources s0, s1, then
    destinations d0, d1), code 2 does the same from the bus registers, code 1 loads a
    32-bit immediate (then its destination); a jump is an immediate into NONE_REG beside
    a pulse into CTRL_PULSE that holds UOP_JUMP: its word packs three offsets a, b, c of
    9 bits each, sign and magnitude;
  - type 3, arithmetic: slot 0 adds (code 0 a + b, 2 a - b; registers), codes 1 and 3 the
    same with a 32-bit immediate a; slot 1 multiplies (0 a * b, 2 a * (-b), 1 and 3 with
    an immediate a). Values are float32; results are rounded to float32.
Every statement reads its sources before it writes; writes into ZERO_REG (16) and
NONE_REG (31) are dropped.

The control pulses act as the template's comments and the compiler's tails state them:
  - V_SET: a register copy in the same statement commits the new state when the neuron is
    free, writes VRST_REG0 instead when bit 31 of V_DIFF_REG0 is set (V_th - V below
    zero: the neuron is past its threshold), and writes nothing while the neuron is
    refractory: its step counter STEP_REG minus its last-spike step TLASTSP_TMP0 (both
    32-bit words, the difference modulo 2**32) is below TRST_REG0;
  - SPIKE: a free neuron past its threshold sends a spike; T_SET: such a neuron's
    TLASTSP_TMP0 becomes STEP_REG;
  - STEP_PLUS (a jump's pulse): STEP_REG advances by one;
  - the timer, handshake, random-generator and NDMA pulses change no value.
The weight bus puts an entry's word 1 in R8 and its word 0 in R9 (the integer templates
move R9, the packed weights of slots 0-3 in word 0, into w1).

A row's SRAM[1] is its enable word: 1 the neuron runs, 0 it is disabled, which the NPU
reads as the zk2 chip reads a page line's enable bit: the membrane phase passes a
disabled row over (its V and states stay, it sends no spike), while the weights sent to it
still join its accumulators. Any other value is refused, naming the row.

Jumps are the chip's control flow; the NPU takes each by its state: under the W_EN level
it takes offset c while a weight word is on the bus and a when none is left; under V_EN,
c while neuron rows remain and b when none do; W_JUMP returns by c to wait for the next
word; NPU_PLUS returns by c while rows remain, else goes on; STEP_PLUS goes back by b while
steps remain and on by c after the last; a jump of zero a and b under a waiting level
(run signal, NDMA transfers) goes on once what it waits for has come.

Neuron rows are independent, so the NPU runs them side by side: each register holds one
value per row in hand. A register that a row reads before writing and that the loop
leaves changed would carry a value from one row to the next, which side-by-side running
cannot show: the NPU refuses such a program. After a loop every register holds the value
of the last row, as on the chip. Anything the interpreter does not know raises, so a
check never passes on a word it cannot read.

The weight and membrane loops are read once into register operations (`weight_loop`,
`membrane_loop`) and run by the kit's core (`vexakit._core.zk1_engine`): the membrane loop
over the running rows side by side, a few hundred at a time; the weight loop over a
step's entries one after another in their order of arrival, which gives every row its
entries in the order the rounds give them. A loop outside what they read (a jump inside
it, a pulse that acts where it cannot, a value carried from row to row, a changed control
level) runs statement by statement here.
"""

from __future__ import annotations

from pathlib import Path
from typing import NamedTuple

import numpy as np

from vexakit._core import zk1_engine as _engine
from vexakit._core import zk1_progs as _progs
from vexakit._core.chip_sheet import zk1 as _sheet
from vexakit.interp import read_exact, rounds, run_description, spans
from vexakit.interp import zk2 as _zk2
from vexakit.hw_settings import ZK1_RATE, ZK1_RND, zk1_neuron_count

U32, F32 = np.uint32, np.float32
ZERO, STEP, TRST0, VRST0, VDIFF0, LEVEL, TLAST0, PULSE, NONE = 16, 17, 20, 22, 25, 27, 28, 30, 31
# Registers the NPU's control reads, no statement: the hardware word of the rows it runs,
# and the NPU's own number in its chip.
NEU_NUMS, CHIP_NPU_ID = 18, 19
# CTRL_LEVEL bits
NPU_RST_EN, SIM_EN, W_EN, V_EN, NDMA_RD_EN, NDMA_WR_EN = 2, 4, 8, 16, 64, 128
WAITING = (NPU_RST_EN, SIM_EN | NDMA_RD_EN, NDMA_WR_EN | SIM_EN, NDMA_WR_EN)
# CTRL_PULSE bits
TIMER_SET, UOP_JUMP, SIM_END, WRIGHT_RX_READY, STEP_PLUS = 1, 2, 4, 32, 128
NPU_SET, NPU_PLUS, SPIKE, T_SET, W_JUMP, V_SET = 1024, 2048, 4096, 8192, 32768, 65536
LFSR_INIT_SET, LFSR_SET = 1048576, 2097152
_QUIET = TIMER_SET | SIM_END | WRIGHT_RX_READY | NPU_SET | LFSR_INIT_SET | LFSR_SET
# A step of a core program runs a few hundred statements and a round of its weight loop
# a few more each; far past that it is a loop that does not end.
_STATEMENTS_PER_STEP = 10_000_000


def _bits(text: str, start: int, n: int) -> int:
    return int(text[start:start + n], 2)


def _offset(nine: int) -> int:
    return -(nine & 0xFF) if nine & 0x100 else nine


class _Unread(ValueError):
    """A word the interpreter cannot read; its text says what the word is."""


def _zeros(field: str, n: int) -> None:
    if field[:n] != "0" * n:
        raise _Unread("a word whose filler bits are not zero")


def decode(human: str):
    """(kind, ...) of one statement word, its 96 bits as text (separators allowed);
    ValueError naming the word for one the interpreter cannot read."""
    word = human.replace("_", "")
    if len(word) != 96 or set(word) - {"0", "1"}:
        raise ValueError(f"a zk1 word has 96 binary digits: {human}")
    try:
        return _decode(word)
    except _Unread as e:
        raise ValueError(f"{e}: {human}") from None


def _decode(word: str):
    kind, codes = _bits(word, 0, 8), (_bits(word, 8, 2), _bits(word, 52, 2))
    fields = (word[10:52], word[54:96])
    if kind == 0:
        if codes != (0, 0):
            raise _Unread("a NOP with busy slots")
        return ("nop",)
    if kind == 1:
        if codes[0] != codes[1]:
            raise _Unread("a memory transfer that mixes loads and saves")
        for f in fields:
            _zeros(f, 22)
        regs = [_bits(fields[k // 4], 22 + 5 * (k % 4), 5) for k in range(8)]
        return ("load" if codes[0] == 0 else "save", regs)
    if kind == 2:
        copies, loads = [], []
        for code, f in zip(codes, fields):
            if code in (0, 2):  # register copies, bus transfers
                _zeros(f, 22)
                s0, s1, d0, d1 = (_bits(f, 22 + 5 * k, 5) for k in range(4))
                copies += [(d0, s0), (d1, s1)]
            elif code == 1:  # immediate load
                if f[37:] != "11111":
                    raise _Unread("an immediate load without its filler")
                loads.append((_bits(f, 32, 5), _bits(f, 0, 32)))
            else:
                raise _Unread(f"an assignment of op code {code}")
        pulse = [v for d, v in loads if d == PULSE]
        if pulse and pulse[0] & UOP_JUMP:
            jumps = [v for d, v in loads if d == NONE]
            if len(jumps) != 1:
                raise _Unread("a jump pulse without one jump word beside it")
            if jumps[0] >> 27:
                raise _Unread("a jump word with bits above its offsets")
            offsets = tuple(_offset((jumps[0] >> s) & 0x1FF) for s in (18, 9, 0))
            return ("jump", pulse[0], offsets)
        return ("assign", copies, loads)
    if kind == 3:
        ops = []
        for slot, (code, f) in enumerate(zip(codes, fields)):
            imm = code in (1, 3)
            if not imm:
                _zeros(f, 27)
            a = ("imm", _bits(f, 0, 32)) if imm else ("reg", _bits(f, 27, 5))
            op = ("add", "sub")[code >= 2] if slot == 0 else ("mul", "mul_neg")[code >= 2]
            ops.append((op, a, _bits(f, 32, 5), _bits(f, 37, 5)))
        return ("math", ops)
    raise _Unread(f"a word of instruction type {kind}")


def line_word(sram: int) -> int:
    """The word of a memory line that holds the program's SRAM[sram]. Read from the chip's
    layout here on purpose, not from the core's `line_word`: a change of the core's word
    order then fails the whole-network runs instead of moving the interpreter with it."""
    return 3 - sram if sram < 4 else 11 - sram


ENABLE_WORD = line_word(1)   # SRAM[1], the row's enable word


def disabled_value(lines: np.ndarray):
    """(row, value) of the first memory line whose enable word is neither 1 nor 0, or
    None."""
    bad = np.flatnonzero(np.asarray(lines)[:, ENABLE_WORD] > 1)
    return None if not bad.size else (int(bad[0]), int(lines[bad[0], ENABLE_WORD]))


def enable_refusal(where: str, row: int, value: int) -> ValueError:
    return ValueError(f"{where} {row}: its enable word (SRAM[1], line word {ENABLE_WORD}) "
                      f"holds {value}, where the chip reads 1 (the neuron runs) or 0 (it is "
                      "disabled)")


class LoopCarry(NotImplementedError):
    """A value that one neuron row would hand to the next."""


def _f32(words):
    return np.asarray(words, dtype=U32).view(F32)


def _u32(values):
    return np.asarray(values, dtype=F32).view(U32)


# --- loops as register operations ------------------------------------------------------------

# Operation codes of the engine's phases (vexakit._core.zk1_engine).
_LOAD, _STORE, _COPY = 0, 1, 2
_ARITHMETIC = {"add": 3, "sub": 4, "mul": 5, "mul_neg": 6}
_FLAGS, _SELECT, _SPIKE, _LAST_SPIKE = 7, 8, 9, 10
_TEMPS = 4            # scratch registers past the chip's 32, then the constants
_OWN_BITS = UOP_JUMP | W_JUMP | NPU_PLUS | STEP_PLUS  # a jump's bits that only steer


class _Operations:
    """The register operations of a straight run of statements, each statement's reads
    and writes followed as `Npu.read` and `Npu.write` follow them."""

    def __init__(self, membrane: bool):
        self.membrane = membrane
        self.ops, self.constants = [], {}
        self.reads, self.read_first, self.written = set(), set(), set()

    def read(self, r: int) -> int:
        if r != ZERO:
            self.reads.add(r)
            if r not in self.written:
                self.read_first.add(r)
        return r

    def write(self, r: int) -> bool:
        if r in (ZERO, NONE):
            return False
        self.written.add(r)
        return True

    def constant(self, value: int) -> int:
        return self.constants.setdefault(value, 32 + _TEMPS + len(self.constants))

    def emit(self, *op) -> None:
        self.ops.append((op + (0,) * 5)[:5])

    def parallel(self, moves) -> None:
        """Moves (code, destination, *sources) whose sources are all read before any
        destination is written, written in order."""
        moves = [m for m in moves if self.write(m[1])]
        if not any(m[1] in later[2:] for k, m in enumerate(moves) for later in moves[k + 1:]):
            for m in moves:
                self.emit(*m)
            return
        for k, (code, _, *sources) in enumerate(moves):
            self.emit(code, 32 + k, *sources)
        for k, m in enumerate(moves):
            self.emit(_COPY, m[1], 32 + k)

    def flags(self, past_first: bool) -> None:
        """The held and past-threshold flags, read in the order the NPU reads them."""
        if past_first:
            self.read(VDIFF0)
        for r in (STEP, TLAST0, TRST0):
            self.read(r)
        if not past_first:
            self.read(VDIFF0)
        self.emit(_FLAGS, STEP, TLAST0, TRST0, VDIFF0)

    def statement(self, op) -> bool:
        """Adds statement `op`; False where the engine does not run it here."""
        kind = op[0]
        if kind == "nop":
            return True
        if kind == "load":
            for k, r in enumerate(op[1]):
                if self.write(r):
                    self.emit(_LOAD, r, line_word(k))
            return True
        if kind == "save":
            for k, r in enumerate(op[1]):
                self.emit(_STORE, line_word(k), self.read(r))
            return True
        if kind == "math":
            self.parallel([(_ARITHMETIC[name], dst,
                            self.constant(a[1]) if a[0] == "imm" else self.read(a[1]),
                            self.read(b)) for name, a, b, dst in op[1]])
            return True
        if kind != "assign":
            return False
        pulse = next((v for d, v in op[2] if d == PULSE), 0)
        acting = (V_SET | SPIKE | T_SET) if self.membrane else 0
        if pulse & ~(acting | _QUIET):
            return False
        copies = [(d, self.read(s)) for d, s in op[1]]
        if pulse & V_SET:
            self.flags(past_first=False)
            copies = [(d, s) for d, s in copies if d not in (ZERO, NONE)]
            for k, (d, s) in enumerate(copies):
                self.emit(_SELECT, 32 + k, self.read(d), self.read(VRST0), s)
            for k, (d, _) in enumerate(copies):
                self.write(d)
                self.emit(_COPY, d, 32 + k)
        else:
            self.parallel([(_COPY, d, s) for d, s in copies])
        for d, v in op[2]:
            if self.write(d):
                self.emit(_COPY, d, self.constant(v))
        if pulse & (SPIKE | T_SET):
            self.flags(past_first=True)
            if pulse & SPIKE:
                self.emit(_SPIKE)
            if pulse & T_SET:
                step, last = self.read(STEP), self.read(TLAST0)
                self.write(TLAST0)
                self.emit(_LAST_SPIKE, TLAST0, step, last)
        return True

    def array(self, ops=None) -> np.ndarray:
        return np.array(self.ops if ops is None else ops, dtype=np.int32).reshape(-1, 5)

    def carries(self) -> bool:
        """Whether a row would hand a register to the next, or the control level changes."""
        return bool(self.read_first & self.written) or LEVEL in self.written


def _straight_run(program: list, pc: int):
    """(first, end) of the loop the jump at `pc` enters by its offset c: statements
    first .. end - 1, then the jump at `end` that closes it; None where there is none."""
    first = end = pc + program[pc][2][2]
    if first <= pc:
        return None
    while end < len(program) and program[end][0] != "jump":
        end += 1
    return None if end >= len(program) else (first, end)


class WeightLoop(NamedTuple):
    """The weight loop of a program as register operations on one row, for the engine's
    weight phase: `last` as the statements run, `each` without what only the registers
    keep (the loop leaves every register as its last row has it)."""
    each: np.ndarray       # (operations, 5) int32
    last: np.ndarray
    constants: list        # the values of the registers past the scratch ones
    statements: int        # statements a round runs, the jump's own and the way back's
    way_back: list         # (register, value) that the way back to the jump loads


def weight_loop(program: list, pc: int) -> WeightLoop | None:
    """The weight loop that the jump at `pc` (under W_EN) enters, or None where it is not
    one that runs row after row as it runs side by side: a straight run of memory
    transfers, arithmetic and register loads ending in its W_JUMP, that hands no value
    from one row to the next, changes no control level and sends no pulse that acts; and
    a way back to the jump that only loads registers the loop does not read."""
    run = _straight_run(program, pc)
    if run is None:
        return None
    first, end = run
    pulse, back = program[end][1], end + program[end][2][2]
    if not pulse & W_JUMP or pulse & ~(_OWN_BITS | V_SET | _QUIET) or not 0 <= back <= pc:
        return None
    loop = _Operations(membrane=False)
    if not all(loop.statement(op) for op in program[first:end]):
        return None
    way_back = []
    for op in program[back:pc]:
        if op[0] == "nop":
            continue
        if op[0] != "assign" or any(d not in (ZERO, NONE) for d, _ in op[1]):
            return None
        if next((v for d, v in op[2] if d == PULSE), 0) & ~_QUIET:
            return None
        way_back += [(d, v) for d, v in op[2] if d not in (ZERO, NONE)]
    if (loop.carries() or loop.read_first & {d for d, _ in way_back}
            or any(d == LEVEL and v != SIM_EN | W_EN for d, v in way_back)):
        return None
    return WeightLoop(loop.array(_without_unseen(loop.ops)), loop.array(),
                      sorted(loop.constants, key=loop.constants.get),
                      end - first + 1 + pc - back + 1, way_back)


def _saving_changes(ops: list) -> list:
    """`ops` less the saves that leave a row's memory as it is: of a word from the register
    that still holds it as loaded (or as saved)."""
    holds, kept = {}, []   # register -> the memory word it equals
    for op in ops:
        code, a, b = op[:3]
        if code == _STORE:
            if holds.get(b) == a:
                continue
            holds = {r: w for r, w in holds.items() if w != a}
            holds[b] = a
        elif code == _LOAD:
            holds[a] = b
        elif code == _COPY and b in holds:
            holds[a] = holds[b]
        elif code in (_COPY, _LAST_SPIKE) or code in _ARITHMETIC.values() or code == _SELECT:
            holds.pop(a, None)
        kept.append(op)
    return kept


def _sources(op) -> tuple:
    code = op[0]
    return (op[2],) if code in (_STORE, _COPY) else op[2:4] if code in _ARITHMETIC.values() \
        else ()


def _copies_read_through(ops: list) -> list:
    """`ops` reading, in place of a register that holds a copy of another, the other,
    while neither has changed since the copy (a weight loop's operations only)."""
    copy_of, out = {}, []
    for op in ops:
        code, a = op[:2]
        sources = tuple(copy_of.get(r, r) for r in _sources(op))
        op = op[:2] + sources + op[2 + len(sources):]
        if code != _STORE:  # every other operation here writes register a
            copy_of = {d: r for d, r in copy_of.items() if a not in (d, r)}
            if code == _COPY and sources[0] != a:
                copy_of[a] = sources[0]
        out.append(op)
    return out


def _without_unseen(ops: list) -> list:
    """`ops` less what leaves a row's memory as it is (`_saving_changes`) and every
    register write that no kept operation reads, copies read through."""
    live, needed = set(), []
    for op in reversed(_saving_changes(_copies_read_through(ops))):
        code, a = op[:2]
        if code == _STORE:
            live.add(op[2])
        elif a in live:
            live.discard(a)
            live.update(_sources(op))
        else:
            continue
        needed.append(op)
    return needed[::-1]


class MembraneLoop(NamedTuple):
    """The membrane loop of a program as register operations over the rows side by side,
    for the engine's membrane phase."""
    ops: np.ndarray        # (operations, 5) int32
    constants: list        # the values of the registers past the scratch ones
    statements: int        # statements the loop runs, its closing jump's too
    resume: int            # the statement after the closing jump
    reads: set             # the registers it reads


def membrane_loop(program: list, pc: int) -> MembraneLoop | None:
    """The membrane loop that the jump at `pc` (under V_EN) enters, or None where the
    engine does not run it: a straight run of memory transfers, arithmetic and register
    loads (V_SET copies, SPIKE and T_SET among their pulses) closed by its NPU_PLUS jump,
    that hands no value from one row to the next and changes no control level."""
    run = _straight_run(program, pc)
    if run is None:
        return None
    first, end = run
    pulse = program[end][1]
    if pulse & W_JUMP or not pulse & NPU_PLUS or pulse & ~(_OWN_BITS | V_SET | _QUIET):
        return None
    loop = _Operations(membrane=True)
    if not all(loop.statement(op) for op in program[first:end]) or loop.carries():
        return None
    return MembraneLoop(loop.array(_saving_changes(loop.ops)),
                        sorted(loop.constants, key=loop.constants.get),
                        end - first + 1, end + 1, loop.reads)


class Npu:
    """One NPU running a core program (its statement words) over its neuron rows, each a
    memory line of eight words (word 0 first, as in a file)."""

    def __init__(self, words, lines, running=None):
        self.program = [decode(w) for w in words]
        # The rows whose NPU runs (a flag a row; None: every row's).
        self.running = None if running is None else np.asarray(running, dtype=bool)
        self.where = "the program"  # where its statements lie, for a refusal
        # Word w of every row's memory line as one array: a phase over every row takes
        # each word as it lies. `rows` gives the lines (neurons, LINE_WORDS), word 0 first.
        self.words = np.ascontiguousarray(np.array(lines, dtype=U32).reshape(-1, LINE_WORDS).T)
        self.regs = [U32(0)] * 32
        self.in_hand = None  # row numbers of the rows in hand, or None outside a loop
        self._every = False  # the rows in hand are every row
        self._loaded = {}
        self.fired = np.zeros(len(self.rows), dtype=bool)
        self.membrane_reads = set()  # registers the membrane phase reads
        self._loop = None  # (registers at loop start, registers read before written)
        self._loops = {}  # jump -> the loop it enters as the engine runs it (None: here)

    @property
    def rows(self) -> np.ndarray:
        """(neurons, LINE_WORDS): the rows' memory lines, line words (not SRAM order); a
        view."""
        return self.words.T

    # --- registers -------------------------------------------------------------------

    def read(self, r: int):
        if r == ZERO:
            return U32(0)
        if self._loop is not None and r not in self._loop[2]:
            self._loop[1].add(r)
        if self.regs[LEVEL] & V_EN:
            self.membrane_reads.add(r)
        return self.regs[r]

    def write(self, r: int, value) -> None:
        if r in (ZERO, NONE):
            return
        if self._loop is not None:
            self._loop[2].add(r)
        self.regs[r] = np.asarray(value, dtype=U32)

    def _begin_loop(self, rows, every=False) -> None:
        """Rows `rows` in hand; `every`: they are every row, in order (loads and saves
        then take each word of every line as it lies)."""
        self.in_hand = rows
        self._every = every
        self._loaded = {}  # SRAM word -> the array a load of the rows in hand put in a register
        self._loop = (list(self.regs), set(), set())

    def _end_loop(self) -> None:
        start, read_first, written = self._loop
        for r in read_first & written:
            if not np.all(self.regs[r] == start[r]):
                raise LoopCarry(f"R{r} is read before it is written in a row and left "
                                f"changed: the next row would start from another value")
        self.regs = [np.asarray(v)[-1] if np.ndim(v) else v for v in self.regs]
        self._loop, self.in_hand, self._every = None, None, False

    # --- statements ------------------------------------------------------------------

    def _held(self):
        with np.errstate(over="ignore"):  # 32-bit words: the difference modulo 2**32
            since = np.subtract(self.read(STEP), self.read(TLAST0), dtype=U32)
        return since < self.read(TRST0)

    def _past_threshold(self):
        return (self.read(VDIFF0) >> 31).astype(bool)

    def execute(self, op) -> None:
        kind = op[0]
        if kind == "nop":
            return
        if kind == "math":
            results = []
            for name, a, b, dst in op[1]:
                x = _f32(a[1]) if a[0] == "imm" else _f32(self.read(a[1]))
                y = _f32(self.read(b))
                with np.errstate(all="ignore"):  # a diverging model shows inf or nan
                    value = (x + y if name == "add" else x - y if name == "sub"
                             else x * y if name == "mul" else x * -y)
                results.append((dst, _u32(value)))
            for dst, value in results:
                self.write(dst, value)
            return
        if kind in ("load", "save") and self.in_hand is None:
            raise ValueError(f"a row transfer outside the weight and membrane loops: {op}")
        if kind == "load":
            # Every row in hand: each word of every line, copied as it lies.
            self._loaded = {}
            for k, r in enumerate(op[1]):
                self._loaded[k] = (self.words[line_word(k)].copy() if self._every
                                   else self.words[line_word(k), self.in_hand])
                self.write(r, self._loaded[k])
            return
        if kind == "save":
            values = [self.read(r) for r in op[1]]
            for k, v in enumerate(values):
                # A register that still holds what was loaded from SRAM[k], which no save
                # has changed since, leaves SRAM[k] as it is.
                if v is self._loaded.get(k):
                    continue
                self._loaded.pop(k, None)
                if self._every:
                    self.words[line_word(k)] = v
                else:
                    self.words[line_word(k), self.in_hand] = v
            return
        if kind == "assign":
            copies = [(d, self.read(s)) for d, s in op[1]]
            pulse = next((v for d, v in op[2] if d == PULSE), 0)
            if pulse & V_SET:
                held, past = self._held(), self._past_threshold()
                copies = [(d, np.where(held, self.read(d),
                                       np.where(past, self.read(VRST0), v)))
                          for d, v in copies if d not in (ZERO, NONE)]
            for d, v in copies:
                self.write(d, v)
            for d, v in op[2]:
                self.write(d, U32(v))
            self._pulse(pulse)
            return
        raise ValueError(f"not executed here: {op}")

    def _pulse(self, pulse: int) -> None:
        rest = pulse & ~(V_SET | SPIKE | T_SET | _QUIET)
        if rest:
            raise ValueError(f"control pulse {pulse}: bits {rest} are not interpreted")
        if pulse & (SPIKE | T_SET):
            fires = self._past_threshold() & ~self._held()
            if pulse & SPIKE and self._every:
                self.fired |= fires
            elif pulse & SPIKE:
                self.fired[self.in_hand] |= np.broadcast_to(fires, np.shape(self.in_hand))
            if pulse & T_SET:
                self.write(TLAST0, np.where(fires, self.read(STEP), self.read(TLAST0)))

    # --- a run -----------------------------------------------------------------------

    def _native_loop(self, pc: int, read):
        """The loop the jump at `pc` enters as `read` (weight_loop or membrane_loop) reads
        it, or None; None too while a register holds a value a row (outside a loop, every
        register holds one value)."""
        if pc not in self._loops:
            self._loops[pc] = read(self.program, pc)
        if any(np.ndim(v) for v in self.regs):
            return None
        return self._loops[pc]

    def _registers(self, loop) -> np.ndarray:
        """The registers as a loop's operations take them: the chip's 32, the scratch
        registers, the loop's constants."""
        regs = np.zeros(32 + _TEMPS + len(loop.constants), dtype=U32)
        regs[:32] = [int(v) for v in self.regs]
        regs[ZERO] = 0
        regs[32 + _TEMPS:] = loop.constants
        return regs

    @staticmethod
    def _count(done: int, statements: int, step: int) -> int:
        done += statements
        if done > _STATEMENTS_PER_STEP:
            raise ValueError(f"step {step + 1} runs more than {_STATEMENTS_PER_STEP} "
                             "statements without ending")
        return done

    def _weight_phase(self, loop: WeightLoop, entries, fired, step: int, done: int) -> int:
        """The weight loop run over every entry of the step by the engine, as the rounds
        run it: the registers left as the last round's last row leaves them and the way
        back loads them, its statements counted (the count `done` returned)."""
        regs = self._registers(loop)
        rounds, _ = _engine.weight_phase(entries, fired, self.words, regs, loop.each,
                                         loop.last)
        if rounds:
            self.regs = [U32(v) for v in regs[:32].tolist()]
            for d, v in loop.way_back:
                self.regs[d] = U32(v)
        return self._count(done, rounds * loop.statements, step)

    def _membrane_phase(self, loop: MembraneLoop, running, step: int, done: int) -> int:
        """The membrane loop run by the engine over the rows `running` (None: every row),
        side by side: the registers left as the last row leaves them, its statements
        counted."""
        regs = self._registers(loop)
        _engine.membrane_phase(self.words, running, self.fired, regs, loop.ops)
        self.regs = [U32(v) for v in regs[:32].tolist()]
        self.membrane_reads |= loop.reads
        return self._count(done, loop.statements, step)

    def _enabled_rows(self):
        """The rows whose enable word is 1, which run the membrane phase: None where they
        are every row."""
        count, bad = _engine.enabled_rows(self.words, ENABLE_WORD)
        if bad >= 0:
            raise enable_refusal("row", bad, int(self.words[ENABLE_WORD, bad]))
        if self.running is not None:
            return np.flatnonzero((self.words[ENABLE_WORD] != 0) & self.running)
        if count and count == len(self.rows):
            return None
        return np.flatnonzero(self.words[ENABLE_WORD])

    def run(self, steps: int, words_of_step, after_step, inputs=None, copied=True,
            entries=None) -> None:
        """Runs the program for `steps` steps. `words_of_step(step, fired)` gives the
        weight entries the NPU receives in a step, after the spikes `fired` of the step
        before, as rows (row, word 0, word 1) in their order of arrival; or, where given,
        the weight files' `entries` (`WeightFiles.entries`) give them to the engine's
        weight phase, which runs a weight loop that `weight_loop` reads row after row;
        `inputs(step)`, where given, the rows whose input spikes join the step's spikes;
        `after_step(step, lines, fired)` sees the rows' lines and the spikes each step
        leaves (steps counted from 0): copies, or with `copied` false the NPU's own
        (the lines a view), which it changes in the next step. A statement the NPU
        cannot run is refused naming the program's place (`where`) and the statement."""
        self.pc = 0
        try:
            self._run(steps, _outside(words_of_step), _outside(after_step),
                      None if inputs is None else _outside(inputs), copied, entries)
        except _Outside as e:   # the callers' own error
            raise e.error.with_traceback(e.error.__traceback__) from None
        except (ValueError, NotImplementedError) as e:
            raise type(e)(f"{self.where}, statement {self.pc}: {e}") from None

    def _run(self, steps, words_of_step, after_step, inputs, copied, entries) -> None:
        if steps <= 0:
            return
        pc, step, last_fired = 0, 0, np.zeros(len(self.rows), dtype=bool)
        rounds, rows_done, done = None, False, 0
        while True:
            self.pc = pc
            if not 0 <= pc < len(self.program):
                raise ValueError(f"the program runs to statement {pc}, outside its "
                                 f"{len(self.program)} statements")
            done += 1
            if done > _STATEMENTS_PER_STEP:
                raise ValueError(f"step {step + 1} runs more than {_STATEMENTS_PER_STEP} "
                                 "statements without ending")
            op = self.program[pc]
            if op[0] != "jump":
                self.execute(op)
                pc += 1
                continue
            pulse, (a, b, c) = op[1], op[2]
            self._pulse(pulse & ~(UOP_JUMP | W_JUMP | NPU_PLUS | STEP_PLUS))
            level = int(self.regs[LEVEL])
            if pulse & W_JUMP:
                self._end_loop()
                pc += c
            elif pulse & NPU_PLUS:
                if self._loop is not None:
                    self._end_loop()
                pc += 1  # the rows went through side by side: none remains
            elif pulse & STEP_PLUS:
                if inputs is not None:
                    injected = inputs(step)
                    if injected is not None:
                        self.fired[injected] = True
                if copied:
                    after_step(step, self.rows.copy(), self.fired.copy())
                else:
                    after_step(step, self.rows, self.fired)
                last_fired, self.fired = self.fired, np.zeros(len(self.rows), dtype=bool)
                self.regs[STEP] = U32(int(self.regs[STEP]) + 1)
                step += 1
                if step == steps:
                    return
                rounds, rows_done, done = None, False, 0
                pc += b
            elif level == SIM_EN | W_EN:
                if rounds is None:
                    loop = self._native_loop(pc, weight_loop) if entries is not None else None
                    if loop is not None:
                        done = self._weight_phase(loop, entries, last_fired, step, done)
                        rounds = []
                    else:
                        rounds = rounds_of(words_of_step(step, last_fired))
                if rounds:
                    got = rounds.pop(0)
                    self._begin_loop(got[:, 0])
                    self.regs[8], self.regs[9] = got[:, 2], got[:, 1]
                    pc += c
                else:
                    pc += a
            elif level == SIM_EN | V_EN:
                running = () if rows_done else self._enabled_rows()
                if running is not None and not len(running):
                    pc += b
                else:
                    rows_done = True
                    loop = self._native_loop(pc, membrane_loop)
                    if loop is not None:
                        done = self._membrane_phase(loop, running, step, done)
                        pc = loop.resume
                    else:
                        every = running is None
                        self._begin_loop(np.arange(len(self.rows)) if every else running, every)
                        pc += c
            elif level in WAITING and a == 0 and b == 0:
                pc += 1
            else:
                raise ValueError(f"jump {op} at {pc} under level {level} is not interpreted")


class _Outside(Exception):
    """An error of a caller's function that a run called, carried through the run."""

    def __init__(self, error: Exception):
        super().__init__(str(error))
        self.error = error


def _outside(function):
    """`function`, its errors carried through a run as `_Outside`."""
    def call(*args):
        try:
            return function(*args)
        except Exception as e:
            raise _Outside(e) from None
    return call


def rounds_of(entries) -> list[np.ndarray]:
    """The entries in rounds with each row at most once per round, every row's entries in
    their order of arrival."""
    entries = np.asarray(entries, dtype=U32).reshape(-1, 3)
    if not len(entries):
        return []
    by_round, bounds = rounds(entries[:, 0])
    return [entries[by_round[bounds[r]:bounds[r + 1]]] for r in range(len(bounds) - 1)]


# --- the chip ------------------------------------------------------------------------------

# The sizes, from the chip sheet.
NEURONS_PER_NPU = _sheet.neurons_per_npu["fp32"]     # fp32 rows of an NPU
CHIP_NPUS = _sheet.tile_npus
TILE_NEURONS = NEURONS_PER_NPU * CHIP_NPUS
INIT_SLOTS, LINE_WORDS, ENTRY_WORDS = _sheet.memory_lines, _sheet.line_words, _sheet.entry_words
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
            if records[:, 3].any():
                raise ValueError(f"{path}: a statement record of NPU slot {slot} has a "
                                 "fourth word that is not 0")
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


def word_text(word: str) -> str:
    """A 96-bit statement word as hexadecimal, for a message that names its place."""
    return f"{int(word, 2):#026x}"


def decoded_statement(word: str, place: str, k: int):
    """`decode` of statement `k` of the program at `place`; ValueError naming the place,
    the statement and its word for one the interpreter cannot read."""
    try:
        return _decode(word)
    except _Unread as e:
        raise ValueError(f"{place}, statement {k} ({word_text(word)}): {e}") from None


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


class Zk1Chip:
    """A zk1 fp32 build's image directory run by the interpreter: every NPU of every tile
    that its chip's NPU enable mask enables, their rows side by side as one NPU (their
    programs alike), from the memory lines of the tiles' weight files, each step
    receiving the weight entries of the sources that spiked in the step before, in source
    order: those its routes deliver into the entry's tile, into a row of an enabled NPU.
    The rows of a disabled NPU run neither phase: they keep their lines and send nothing.

    Row r is neuron r: tile r // TILE_NEURONS, line r % TILE_NEURONS of the tile's
    memory."""

    def __init__(self, directory, config: dict | None = None, lines=None):
        self.directory = Path(directory)
        config = run_description(self.directory, config, unheld, "zk1")
        self.n = n = int(config["nNeuron"])
        self.tiles = -(-n // TILE_NEURONS)
        if self.tiles != config["nTile"]:
            raise ValueError(f"{self.directory / 'config.json'}: nTile {config['nTile']} of {n} "
                             f"neurons: a zk1 fp32 build lays them out on {self.tiles} tiles")
        npus = -(-n // NEURONS_PER_NPU)
        places = []
        self.programs = npu_programs(self.directory, npus, places)
        program = merged_program(self.programs, places)
        self.npu_rows = counted_rows(control_loads(self.programs, places), places, config,
                                     str(self.directory / "config.json"))
        self.npu_on = npu_enable(self.directory, npus)
        self.weights = WeightFiles(self.directory, n, self.tiles)
        self.tile_lines = self.weights.tile_lines
        rows = (self.tile_lines[:, :TILE_NEURONS].reshape(-1, LINE_WORDS)[:n]
                if lines is None else lines)
        bad = disabled_value(rows)
        if bad is not None:
            tile, line = divmod(bad[0], TILE_NEURONS)
            raise enable_refusal(f"{self.directory / 'weight' / f'weight_{tile}.bin'}: line",
                                 line, bad[1])
        self._refuse_rows_past_the_network(n)
        delivered = np.repeat(self.npu_on, NEURONS_PER_NPU)[:n]
        self._deliver(config, delivered)
        # A row runs the membrane phase where its NPU is on and its place within the NPU
        # lies below the count of the NPU's R_NEU_NUMS; the weights sent to a row past the
        # count still join it, as they join a disabled row.
        counted = (np.arange(n) % NEURONS_PER_NPU
                   < np.repeat(self.npu_rows, NEURONS_PER_NPU)[:n])
        running = delivered & counted
        self.npu = Npu(program, rows, None if running.all() else running)
        self.npu.where = places[0]

    def _refuse_rows_past_the_network(self, n: int) -> None:
        """Refuses an enabled row past the network that the last NPU runs (by the count
        of its R_NEU_NUMS): it holds no neuron of the network, and what it would compute
        and send is no neuron's of the reference."""
        last = len(self.npu_rows) - 1
        if not self.npu_on[last]:
            return
        end = last * NEURONS_PER_NPU + int(self.npu_rows[last])
        if end <= n:
            return
        lines = self.tile_lines[:, :TILE_NEURONS].reshape(-1, LINE_WORDS)[n:end]
        enabled = np.flatnonzero(lines[:, ENABLE_WORD])
        if enabled.size:
            row = n + int(enabled[0])
            tile, line = divmod(row, TILE_NEURONS)
            raise ValueError(
                f"{self.directory / 'weight' / f'weight_{tile}.bin'}: line {line}: its enable "
                f"word (SRAM[1], line word {ENABLE_WORD}) holds "
                f"{int(lines[enabled[0], ENABLE_WORD])}, and the neuron count of NPU {last}'s "
                f"R_NEU_NUMS, {int(self.npu_rows[last])}, runs the row, which lies past the "
                f"network's {n} neurons (config.json's nNeuron): a build writes 0 there")

    def _deliver(self, config, running) -> None:
        """Keeps the weight entries the chip receives: of a source whose router group the
        route tables deliver into the entry's tile, into a row that runs."""
        w = self.weights
        grid = (int(config["nRow"]), int(config["nCol"]), bool(config["Is_Y_First"]))
        size = _zk2.router_group_size(config, TILE_NEURONS, _sheet.router_group_neurons)
        reach = _zk2.route_reach(self.directory, grid, self.tiles, size, ROUTES)
        sources = w.sources()
        group = _zk2.router_groups(sources, size, TILE_NEURONS)
        outside = np.flatnonzero(group < 0)
        if outside.size:
            s, tile = int(sources[outside[0]]), int(w.rows[outside[0]]) // TILE_NEURONS
            raise ValueError(f"{self.directory / 'weight' / f'weight_{tile}.bin'}: index word "
                             f"{s} lists entries of neuron {s}, which lies past the last whole "
                             f"router group of {size} neurons of its tile: no route table holds "
                             "its group")
        w.keep_only(reach[group, w.rows // TILE_NEURONS] & running[w.rows])

    def words_of_step(self, step, fired) -> np.ndarray:
        """(row, word 0, word 1) of the entries of the sources that spiked, in source
        order."""
        w = self.weights
        events = w.events(fired)
        return np.stack([w.rows[events], w.word0[events], w.word1[events]], axis=1)

    def run(self, steps: int, after_step, inputs=None, copied=True) -> None:
        """`steps` steps; `after_step(step, lines, fired)` after each (steps from 0,
        lines and spikes of the neurons: copies, or the engine's own with `copied`
        false); `inputs(step)` the neurons whose input spikes join step `step`'s spikes,
        or None."""
        self.npu.run(steps, self.words_of_step, after_step, inputs, copied,
                     self.weights.entries)

    @property
    def membrane_reads(self) -> set:
        return self.npu.membrane_reads

    def dump_parts(self, lines, fired, corrupt=()):
        """(the neurons' memory lines, the tiles' lines past them, the spike of every
        line) after a step, from the neurons' `lines` and spikes `fired`; the neurons
        `corrupt` names show their spike flipped and their V (line word 0) and u (word 5)
        raised by 1. The lines past the neurons: the last tile's neuron places past the
        network's, then each tile's lines past its TILE_NEURONS, tile after tile (none
        where the neurons fill a tile's lines)."""
        places = self.tile_lines[:, :TILE_NEURONS].reshape(-1, LINE_WORDS)[len(lines):]
        rest = places if TILE_NEURONS == TILE_LINES else np.concatenate(
            [places, self.tile_lines[:, TILE_NEURONS:].reshape(-1, LINE_WORDS)])
        spikes = np.zeros(len(lines) + len(rest), dtype=bool)
        spikes[:len(fired)] = fired
        corrupt = np.asarray(corrupt, dtype=np.int64)
        if corrupt.size:
            memory = np.concatenate([lines, rest])
            spikes[corrupt] = ~spikes[corrupt]
            for word in (0, 5):
                memory[corrupt, word] = (memory[corrupt, word].view(F32) + F32(1.0)).view(U32)
            lines, rest = memory[:len(lines)], memory[len(lines):]
        return lines, rest, spikes

    def dump_arrays(self, lines, fired, corrupt=()):
        """(memory lines [tile, line, word], spikes [neuron place]) of every tile's
        TILE_LINES lines after a step (see `dump_parts`)."""
        lines, rest, spikes = self.dump_parts(lines, fired, corrupt)
        places = self.tiles * TILE_NEURONS
        memory = np.concatenate([lines, rest])
        tiles = np.concatenate([memory[:places].reshape(self.tiles, TILE_NEURONS, LINE_WORDS),
                                memory[places:].reshape(self.tiles, -1, LINE_WORDS)], axis=1)
        return tiles, spikes[:places]

    def dumps(self, lines, fired, corrupt=()):
        """(spike check words, weight check words) of every tile after a step (see
        `dump_arrays`): the count of the tile's spikes (a tile past the first counting
        from its first neuron, which the checker takes off) and the neurons that spiked;
        the tile's TILE_LINES memory lines."""
        memory, spikes = self.dump_arrays(lines, fired, corrupt)
        for t in range(self.tiles):
            offset = t * TILE_NEURONS
            ids = np.flatnonzero(spikes[offset:offset + TILE_NEURONS]) + offset
            count = ids.size + (offset if t else 0)
            yield (np.concatenate(([count], ids)).astype("<u4"),
                   np.ascontiguousarray(memory[t], dtype="<u4").reshape(-1))
