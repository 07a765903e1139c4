"""One zk1 NPU running a whole core program from its 96-bit statement words
(`zk1_words`) over many steps, over neuron rows held as memory lines.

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

from typing import NamedTuple

import numpy as np

from vexakit._core import zk1_engine as _engine
from vexakit.interp import rounds
from vexakit.interp.zk1_words import (ENABLE_WORD, F32, LEVEL, LINE_WORDS, NONE, NPU_PLUS, PULSE,
                                      QUIET, SIM_EN, SPIKE, STEP, STEP_PLUS, TLAST0, TRST0, T_SET,
                                      U32, UOP_JUMP, VDIFF0, VRST0, V_EN, V_SET, WAITING, W_EN,
                                      W_JUMP, ZERO, decode, enable_refusal, line_word)

# A step of a core program runs a few hundred statements and a round of its weight loop
# a few more each; far past that it is a loop that does not end.
_STATEMENTS_PER_STEP = 10_000_000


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
        if pulse & ~(acting | QUIET):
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
    if not pulse & W_JUMP or pulse & ~(_OWN_BITS | V_SET | QUIET) or not 0 <= back <= pc:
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
        if next((v for d, v in op[2] if d == PULSE), 0) & ~QUIET:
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
    if pulse & W_JUMP or not pulse & NPU_PLUS or pulse & ~(_OWN_BITS | V_SET | QUIET):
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
        rest = pulse & ~(V_SET | SPIKE | T_SET | QUIET)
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
