"""A point-neuron model compiled as the zk2 point-neuron program compiles it, and one run of
its statements on the engine's float32 registers (`vexakit.interp.zk2`), one value per
neuron.

`compile_point(compiler_input)` compiles a point-neuron model as the zk2 point-neuron
program does (input current first, then synapses and neuron, with the threshold tail);
`step(compiled, state)` runs it once from named states (the states the build adds to the
model's own start as a neuron starts them, unless given) and returns the named results.
"""

from __future__ import annotations

import numpy as np

from vexakit.interp.zk2 import Registers, decode
from vexakit.SNNCompiler.snn_compiler_zk2 import hwparams
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_neuron_gen import UOP_zk2_SNN

__all__ = ["Registers", "CompiledPoint", "compile_point", "step"]

F32 = np.float32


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
