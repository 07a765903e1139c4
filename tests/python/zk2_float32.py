"""A test-side interpreter of zk2 statements on float32 registers, one value per neuron.

The Python twin of the C++ tests' interpreter: sixteen general registers R0-R15 and
sixteen shared registers SR0-SR15, each an array of float32 values (one per neuron, so a
program runs over many states at once), driven by the statements' 64-bit words:
  - CALCU_REG: each ALU slot combines its first and second source;
  - CALCU_IMM: ALU slot 0 combines the immediate (first) with its register source;
  - a source is R<n>, -R<n>, SR<n>, or an unused ALU result ("none");
  - ADD a+b, MUL a*b, DIV a/b, EXP exp(a), LN log(a), all in float32; NOP idles;
  - both slots read their sources before either writes its destination.
Anything else raises, so a check never passes on a word the interpreter cannot read.

`compile_point(compiler_input)` compiles a point-neuron model as the zk2 point-neuron
program does (input current first, then synapses and neuron, with the threshold tail);
`step(compiled, state)` runs it once from named states (the states the build adds to the
model's own start as a neuron starts them, unless given) and returns the named results.
"""

from __future__ import annotations

import numpy as np

from vexakit.SNNCompiler.snn_compiler_zk2 import hwparams
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_neuron_gen import UOP_zk2_SNN

# Codes of the word fields (their order in the instruction set's enumerations).
_NOP, _CALCU_REG, _CALCU_IMM = 0, 7, 8
_NOP_OP, _ADD, _MUL, _EXP, _LN, _DIV = 1, 2, 3, 4, 5, 6
_ER_P, _ER_N, _SR_P, _ALU_OUT = 0, 1, 2, 3
_ALU_NONE = 10
F32 = np.float32


def _bits(word: str, start: int, n: int) -> int:
    return int(word[start:start + n], 2)


def _source(word: str, at: int):
    kind, n = _bits(word, at, 2), _bits(word, at + 2, 4)
    if kind == _ALU_OUT:
        if n == _ALU_NONE:
            return None
        raise ValueError(f"ALU result sources are not interpreted: {word}")
    return ("SR" if kind == _SR_P else "R", n, kind == _ER_N)


def _target(word: str, at: int):
    return ("SR" if word[at] == "1" else "R", _bits(word, at + 1, 4))


def decode(word: str):
    """(slot 0, slot 1) of a statement word, each (operation, a, b, destination); None for
    a word that does nothing."""
    if len(word) != 64:
        raise ValueError(f"a zk2 word has 64 bits: {word}")
    kind, alu0, alu1 = _bits(word, 0, 4), _bits(word, 4, 3), _bits(word, 7, 3)
    if kind == _NOP:
        return None
    if kind == _CALCU_REG:
        return ((alu0, _source(word, 30), _source(word, 42), _target(word, 54)),
                (alu1, _source(word, 36), _source(word, 48), _target(word, 59)))
    if kind == _CALCU_IMM:
        if alu1 != _NOP_OP:
            raise ValueError(f"CALCU_IMM with a busy slot 1: {word}")
        imm = np.array([_bits(word, 10, 32)], dtype=np.uint32).view(np.float32)[0]
        return ((alu0, ("imm", imm, False), _source(word, 42), _target(word, 54)),
                (_NOP_OP, None, None, None))
    raise ValueError(f"not a statement word: {word}")


class Registers:
    """R0-R15 and SR0-SR15, each `n` float32 values."""

    def __init__(self, n: int):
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
        for statement in decoded:
            if statement is None:
                continue
            results = [(dest, _compute(op, a, b, self)) for op, a, b, dest in statement
                       if op != _NOP_OP]
            for (bank, n), value in results:
                (self.SR if bank == "SR" else self.R)[n] = value


def _compute(op, a, b, regs: Registers):
    with np.errstate(all="ignore"):  # a diverging model shows as inf or nan, as on the chip
        if op == _ADD:
            return F32(regs.read(a)) + regs.read(b)
        if op == _MUL:
            return F32(regs.read(a)) * regs.read(b)
        if op == _DIV:
            return F32(regs.read(a)) / regs.read(b)
        if op == _EXP:
            return np.exp(np.asarray(regs.read(a), dtype=F32))
        if op == _LN:
            return np.log(np.asarray(regs.read(a), dtype=F32))
    raise ValueError(f"ALU operation {op} is not interpreted")


class CompiledPoint:
    """A point-neuron model's compiled statements, where its variables live and the
    values the build starts the states it adds to the model's own with."""

    def __init__(self, statements, registers: dict, starts: dict | None = None):
        self.decoded = [decode(s.bin_value_for_uop) for s in statements]
        self.registers = {name: int(reg[1:]) for name, reg in registers.items()}
        self.starts = dict(starts or {})


def compile_point(compiler_input) -> CompiledPoint:
    """Compiles the model as the zk2 point-neuron program does (Base 1, Split 1, fp32)."""
    cv = compiler_input.cv
    funcs, params = hwparams.get_funcs(1, 1, cv, "fp32", compiler_input)
    registers = hwparams.get_predefined_regs(1, 1, compiler_input)[0]
    constants = UOP_zk2_SNN(compiler_input, {"Base": 1, "Split": 1, "Dtype": "fp32"}) \
        ._constants(params["neuron_name"])
    statements = UOPzk2Compiler.compile_all(funcs=funcs, constants=constants,
                                            predefined_regs=registers)[2]
    page = hwparams.page_states(compiler_input, {"V": np.zeros(1)},
                                {"Base": 1, "Split": 1, "Dtype": "fp32"})
    starts = {name: float(values[0]) for name, values in page.items() if name != "V"}
    return CompiledPoint(statements, registers, starts)


def step(compiled: CompiledPoint, state: dict) -> dict:
    """One run of the statements from `state` (name -> values) over its neurons: every
    variable with a register, as the statements leave it (V before the reset)."""
    n = len(next(iter(state.values())))
    regs = Registers(n)
    for name, reg in compiled.registers.items():
        if name in state:
            regs.R[reg] = np.asarray(state[name], dtype=F32)
        elif name in compiled.starts:  # a state the build adds, as a neuron starts it
            regs.R[reg] = F32(compiled.starts[name])
    regs.run(compiled.decoded)
    return {name: regs.R[reg].copy() for name, reg in compiled.registers.items()}
