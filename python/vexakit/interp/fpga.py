"""zk1's FPGA target stepped from a built image directory: the 32-bit instruction words of
its `uop_32bit` image and the words of its `property` file, run over every neuron of the
network step after step, from the V and last-spike words and the weight entries of its
weight files (the zk1 fp32 layout, `vexakit.interp.zk1.WeightFiles`).

A word with 3-bit result
fields reads, most significant first: op (6 bits), a1, a2 (5 each), s (3), m1, m2 (5 each),
p (3); the op codes are NOP 0, CALCU 1, SPIKE 2, V_SET 3, SRAM_LOAD 4, SRAM_SAVE 5, END 6.
Register numbers: R0-R9 are 0-9, 10 reads -R5 and 11 reads -R6, 12 (ADD_S) and 13 (MUL_P)
read the sum and the product of the latest CALCU, 14-31 are the shared registers SR0-SR17,
loaded from property words 4-21; result number 7 (NONE_REG) keeps nothing.

What the FPGA does beyond its words is this module's reading, an assumption:
- SRAM_LOAD puts a neuron's V into R6, g1 and g2 into R2 and R3, and the weight sums of its
  two synapse groups into R9 (w1) and R8 (w2); SRAM_SAVE stores R6, R2 and R3 back. Other
  registers start as NaN, so a program that reads one it never wrote shows it.
- CALCU writes s = a1 + a2 and p = m1 * m2, in float32.
- V_SET (a1 = V_th - V, a2 = the reset value, s = V) and SPIKE (a1) act when a1 <= 0,
  that is V >= V_th: V_SET sets V to the reset value and SPIKE sends the spike. A neuron
  fewer steps after its last spike than SR1 (the refractory count) is held instead: V_SET
  gives V back the value it was loaded with, and SPIKE sends nothing. SR1 is a count, not
  a number: a word that reads it fails. The last spike starts as the zk1 row's last-spike
  step of the build's weight file gives it (the step counter 0 at the first step, the
  difference modulo 2**32), where one is given.
- The weight sums a step's spikes send reach the w registers of that same step, as in a
  BrainPy network that updates its neurons before its projections (g decays, the current
  reads it, then the weights join g). V and the spike never read w, so each step first runs
  every neuron's words without weights to learn the step's spikes, then runs them with the
  weight sums of those spikes and keeps that run, whose spikes must be the same.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from vexakit._core.chip_sheet import zk1 as _sheet
from vexakit.interp import read_exact, run_description
from vexakit.interp.zk1 import LINE_WORDS, TILE_NEURONS, WeightFiles

F32 = np.float32
NOP, CALCU, SPIKE, V_SET, SRAM_LOAD, SRAM_SAVE, END = range(7)
PROGRAM_WORDS, PROPERTY_WORDS = _sheet.fpga_program_words, 27
RESULT_BITS = 3
NONE = (1 << RESULT_BITS) - 1
LOAD = {"V": 6, "g1": 2, "g2": 3, "w1": 9, "w2": 8}


@dataclass(frozen=True)
class Word:
    op: int
    a1: int
    a2: int
    s: int
    m1: int
    m2: int
    p: int


def decode(word: int) -> Word:
    widths = (32 - 4 * 5 - 2 * RESULT_BITS, 5, 5, RESULT_BITS, 5, 5, RESULT_BITS)
    fields, shift = [], 32
    for width in widths:
        shift -= width
        fields.append((word >> shift) & ((1 << width) - 1))
    return Word(*fields)


def read_words(path: Path, count: int) -> list[int]:
    return [int(w) for w in read_exact(path, "<u4", count)]


_SR1 = 15           # the register number that reads SR1, the refractory count
_V = 6              # V's register, which V_SET writes


def program(image: list[int], where: str = "the instruction image") -> list[Word]:
    """The words up to and including END, each checked as the module's reading runs it:
    ValueError naming `where` (the image's file), the word and its place for a word of an
    op code the module does not run, one that reads SR1 (a count, not a number), a V_SET
    that writes another register than V, and for a program without END, or without a
    SPIKE or an SRAM_SAVE word before it."""
    words = [decode(w) for w in image]
    end = next((k for k, w in enumerate(words) if w.op == END), None)
    if end is None:
        raise ValueError(f"{where}: none of its {len(words)} words is END (op code {END})")

    def refuse(k, what):
        return ValueError(f"{where}: word {k} ({image[k]:#010x}) {what}")

    for k, w in enumerate(words[:end]):
        if w.op not in (NOP, CALCU, SPIKE, V_SET, SRAM_LOAD, SRAM_SAVE):
            raise refuse(k, f"has op code {w.op}, which the interpreter does not run")
        reads = {CALCU: (w.a1, w.a2, w.m1, w.m2), V_SET: (w.a1, w.a2), SPIKE: (w.a1,)}
        if _SR1 in reads.get(w.op, ()):
            raise refuse(k, "reads SR1, the refractory count, which is no number")
        if w.op == V_SET and w.s != _V:
            raise refuse(k, f"is a V_SET that writes R{w.s}, not V (R{_V})")
    for op, name in ((SPIKE, "SPIKE"), (SRAM_SAVE, "SRAM_SAVE")):
        if not any(w.op == op for w in words[:end]):
            raise ValueError(f"{where}: words 0 to {end} (END) hold no {name} word: the "
                             "program sends no spike or saves no state")
    return words[:end + 1]


@dataclass
class Shared:
    values: np.ndarray  # SR0-SR17 as float32 (SR1 as NaN: it is no number)
    refractory_count: int

    @classmethod
    def from_property(cls, words: list[int]):
        if len(words) != PROPERTY_WORDS:
            raise ValueError(f"a property list holds {PROPERTY_WORDS} words, not {len(words)}")
        regs = words[4:22]
        values = np.array([struct.unpack("<f", struct.pack("<I", w))[0] for w in regs], F32)
        values[1] = np.nan
        return cls(values, regs[1])


class Neurons:
    """The neurons' SRAM state and the run of the words over all of them at once."""

    def __init__(self, words: list[Word], shared: Shared, V, weights, last_spike=None,
                 where: str = "the instruction image"):
        self.words, self.shared, self.where = words, shared, where
        n = len(V)
        self.V = np.asarray(V, F32).copy()
        self.g1 = np.zeros(n, F32)
        self.g2 = np.zeros(n, F32)
        # Steps since each neuron's last spike before the first step; a neuron that never
        # fired is not held.
        self.since = np.full(n, 1 << 30)
        if last_spike is not None:
            back = (-np.asarray(last_spike, np.int64)) % (1 << 32)
            self.since = np.where(back < (1 << 31), back - 1, self.since)
        self.weights = weights  # spikes -> the two weight sums of every neuron

    def _run(self, w1, w2, held):
        n = len(self.V)
        R = {k: np.full(n, np.nan, F32) for k in range(10)}
        unit = {12: np.zeros(n, F32), 13: np.zeros(n, F32)}
        loaded = fired = saved = None

        def read(k):
            if k < 10:
                return R[k]
            if k in (10, 11):
                return -R[k - 5]
            if k in unit:
                return unit[k]
            return np.full(n, self.shared.values[k - 14], F32)

        for w in self.words:
            if w.op == NOP:
                continue
            if w.op == SRAM_LOAD:
                state = {"V": self.V, "g1": self.g1, "g2": self.g2, "w1": w1, "w2": w2}
                for name, k in LOAD.items():
                    R[k] = np.asarray(state[name], F32).copy()
                loaded = R[6].copy()
            elif w.op == CALCU:
                s, p = read(w.a1) + read(w.a2), read(w.m1) * read(w.m2)
                for k, value in ((w.s, s), (w.p, p)):
                    if k != NONE:
                        R[k] = value
                unit = {12: s, 13: p}
            elif w.op == V_SET:
                crossed = (read(w.a1) <= 0) & ~held
                R[w.s] = np.where(held, loaded, np.where(crossed, read(w.a2), R[w.s]))
            elif w.op == SPIKE:
                fired = (read(w.a1) <= 0) & ~held
            elif w.op == SRAM_SAVE:
                saved = (R[6].copy(), R[2].copy(), R[3].copy())
            elif w.op == END:
                break
        return fired, saved

    def step(self):
        """One step; returns (spikes, V after the step)."""
        self.since += 1
        held = self.since < self.shared.refractory_count
        n = len(self.V)
        with np.errstate(invalid="ignore"):
            spikes, _ = self._run(np.zeros(n, F32), np.zeros(n, F32), held)
            w1, w2 = self.weights(spikes)
            again, (self.V, self.g1, self.g2) = self._run(w1, w2, held)
        if not np.array_equal(spikes, again):
            raise ValueError(f"{self.where}: the spikes of a step depend on the step's weight "
                             "sums (R8, R9), which the interpreter runs after them")
        self.since[spikes] = 0
        return spikes, self.V.copy()


class FpgaChip:
    """An FPGA build's image directory run step by step: the program of uop_32bit/uop_0.bin,
    the shared registers of property/property_0.bin, every neuron's V (line word 0) and
    last-spike step (word 1) from the weight files' initial-value sections, and the sums
    of the step's weight entries (word 1 from the first population, word 0 from the
    others), added in float64 and rounded once to float32."""

    def __init__(self, directory, config: dict | None = None):
        directory = Path(directory)
        config = run_description(directory, config)
        n = int(config["nNeuron"])
        tiles = -(-n // TILE_NEURONS)
        self.files = WeightFiles(directory, n, tiles)
        lines = self.files.tile_lines.reshape(-1, LINE_WORDS)[:n]
        image = directory / "uop_32bit" / "uop_0.bin"
        words = program(read_words(image, PROGRAM_WORDS), str(image))
        shared = Shared.from_property(read_words(directory / "property" / "property_0.bin",
                                                 PROPERTY_WORDS))
        self.neurons = Neurons(words, shared, lines[:, 0].view(F32), self._sums,
                               last_spike=lines[:, 1], where=str(image))

    def _sums(self, spikes):
        f = self.files
        events = f.events(spikes)
        rows, n = f.rows[events], len(spikes)

        def summed(words):
            return np.bincount(rows, words[events].view(F32).astype(np.float64),
                               minlength=n).astype(F32)

        return summed(f.word1), summed(f.word0)

    def step(self):
        """One step; (spikes, V after the step)."""
        return self.neurons.step()
