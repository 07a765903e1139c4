"""The record of one zk2 neuron-equation compilation and its first stage.

`UOPzk2CompilerBase(funcs)` keeps the update functions (result name -> function, BrainPy
`JointEq` or `LoweredFunc`), lowers them when the program is first needed, gives every
argument a register and every statement a virtual result register, and resolves the
operands; `replace_result_reg` is the one substitution every later stage works through.
"""

from vexakit._native import reexport

reexport(globals(), "zk2_translator_core", ["UOPzk2CompilerBase"])
