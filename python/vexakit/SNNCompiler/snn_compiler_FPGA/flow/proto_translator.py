"""The FPGA neuron-equation compiler.

`UOPCompiler.compile_all(func, preload_constants, predefined_regs, i_func, update_method,
result_bits)` compiles a model's input-current function (when given) and its membrane and
state functions with two compilers that share the preloaded constant registers, and
returns (input-current compiler or None, membrane compiler, FPGA instruction stream).
"""

from __future__ import annotations

from collections.abc import Mapping

from vexakit._native import reexport

reexport(globals(), "fpga_translator", ["UOPCompiler"])


def _compile_all(cls, func, preload_constants=None, predefined_regs=None, i_func=None,
                 update_method=None, result_bits=None):
    """(input-current compiler or None, membrane compiler, FPGA instruction stream)."""
    if not isinstance(func, Mapping):
        raise TypeError(f"func must be a dict (result name -> function), not {type(func).__name__}")
    for value, name in ((preload_constants, "preload_constants"),
                        (predefined_regs, "predefined_regs"), (update_method, "update_method")):
        if value is not None and not isinstance(value, Mapping):
            raise TypeError(f"{name} must be a dict or None, not {type(value).__name__}")
    if i_func is not None and not callable(i_func):
        raise TypeError(f"i_func must be a function, not {type(i_func).__name__}")
    i_funcs = None if i_func is None else {"I": i_func}
    return cls._compile_all(func, preload_constants, predefined_regs, i_funcs, update_method,
                            result_bits)


UOPCompiler.compile_all = classmethod(_compile_all)  # noqa: F821 (bound by reexport)
