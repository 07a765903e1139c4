"""The two-compiler entry shared by the neuron-equation compilers of every chip target.

`compile_all(funcs, constants, predefined_regs, update_method)` compiles a model's
input-current functions (names beginning with "I") and then the rest, handing the
registers the first leaves in use to the second, and returns (input-current compiler or
None, membrane compiler, statement list).
"""

from __future__ import annotations

from collections.abc import Mapping


def _check_mapping(value, name: str) -> None:
    if value is not None and not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a dict or None, not {type(value).__name__}")


def make_compile_all(compile_in_turn):
    """The classmethod body over a target's C++ hand-over `compile_in_turn`."""

    def compile_all(cls, funcs, constants=None, predefined_regs=None, update_method=None):
        """(input-current compiler or None, membrane compiler, statements of both in turn)."""
        if not isinstance(funcs, Mapping):
            raise TypeError(f"funcs must be a dict (result name -> function), not {type(funcs).__name__}")
        _check_mapping(constants, "constants")
        _check_mapping(predefined_regs, "predefined_regs")
        _check_mapping(update_method, "update_method")
        for name in funcs:
            if not isinstance(name, str):
                raise TypeError(f"the keys of funcs must be str, not {type(name).__name__}")
        if not predefined_regs:
            predefined_regs = {}
        v_compiler = cls(funcs={k: f for k, f in funcs.items() if not k.startswith("I")},
                         update_method=update_method)
        i_names = [k for k in funcs if k.startswith("I")]
        i_compiler = None
        if i_names:
            i_compiler = cls(funcs={k: funcs[k] for k in i_names}, update_method=update_method)
        for compiler in (i_compiler, v_compiler):
            if compiler is not None:
                compiler.constants = constants
        statements = compile_in_turn(i_compiler, v_compiler, constants, predefined_regs)
        return i_compiler, v_compiler, statements

    return compile_all
