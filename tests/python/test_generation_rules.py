"""The jobs zk1 and zk2 share give one answer for the same input on both generations."""

import numpy as np
import pytest

from vexakit import _core, lowering
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config
from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator import UOPCompiler
from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator import UOPzk1Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import Func, LoweredFunc


def zk1_layout(flag):
    hw = zk1_config({"Is_Y_First": flag}).hw_config
    zk1_spiking([20000], {}, {}, "LifRef", None, hw)
    return hw["nRow"], hw["nCol"]


@pytest.mark.parametrize("flag, same_as", [
    (True, True), (False, False), (1, True), (0, False), (np.int64(1), True),
    (np.uint8(0), False), (np.bool_(True), True)])
def test_hardware_flags_read_alike(flag, same_as):
    assert zk2_config({"Is_Y_First": flag}).hw_config["Is_Y_First"] is same_as
    assert zk1_layout(flag) == zk1_layout(same_as)


@pytest.mark.parametrize("flag", ["yes", "", 2, -1, None, 1.0, np.float64(0.0)])
def test_hardware_flags_refused_alike(flag):
    with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
        zk2_config({"Is_Y_First": flag})
    with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
        zk1_layout(flag)


# ---- update functions ---------------------------------------------------------------------

def test_every_compiler_lowers_through_the_one_hook(monkeypatch):
    seen = []

    def hook(funcs):
        seen.append(list(funcs))
        return lowering_entries(funcs)

    lowering_entries = lowering.function_entries
    monkeypatch.setattr(lowering, "function_entries", hook)
    # zk2 and zk1 lower when the program is first needed, the FPGA compiler when it is made.
    for make in (lambda f: UOPzk2Compiler(f).stablehlo_program,
                 lambda f: UOPzk1Compiler(f).stablehlo_program, lambda f: UOPCompiler(func=f)):
        seen.clear()
        make({"V": lambda V, I: V * 0.5 + I})
        assert seen == [["V"]]


@pytest.mark.parametrize("load", [Func._load, _core.fpga_frontend._func_load])
@pytest.mark.parametrize("entries", [[("V", [3])], [("V", None)], [("V",)], [(1, [])]])
def test_a_bad_function_entry_is_a_type_error_on_every_front_end(load, entries):
    with pytest.raises(TypeError, match="函数条目"):
        load(entries)
    body = LoweredFunc("f", ["V"], "")
    assert len(load([("V", [Func(["V"], body, "V")])])) == 1
