"""The FPGA registers, register bank, statements and builders as Python sees them."""

import numpy as np
import pytest

from vexakit.SNNCompiler.snn_compiler_FPGA.backend import uop as uop_module
from vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop import UOP, Operator, Register
from vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop_builder import UOPFactory
from vexakit.SNNCompiler.snn_compiler_FPGA.common import Number, operator, register
from vexakit.SNNCompiler.snn_compiler_FPGA.common.proto_regbank import (
    RegisterCollection, RegisterCollectionBase)
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterBase


def test_module_paths():
    assert sorted(uop_module.__all__) == ["Operator", "Register", "UOP"]
    assert register.Register is Register and operator.Operator is Operator
    assert set(Number.__args__) == {int, float}
    assert Register.__module__ == "vexakit.SNNCompiler.snn_compiler_FPGA.common.register"
    assert RegisterCollection.__module__.endswith("common.proto_regbank")
    assert UOPFactory.__module__.endswith("backend.uop_builder")
    assert issubclass(Register, RegisterBase) and issubclass(RegisterCollection, RegisterCollectionBase)
    assert [(m.name, m.value) for m in Operator] == [
        ("NOP", 0), ("CALCU", 1), ("SPIKE", 2), ("V_SET", 3), ("SRAM_LOAD", 4), ("SRAM_SAVE", 5),
        ("END", 6)]
    assert str(Operator.CALCU) == "Operator.CALCU"


def test_registers_are_equal_only_to_themselves():
    a, b = Register(), Register(index=3, _name="R3")
    assert (a.index, a.name, a.alias, a.value, a.used_by) == (0, None, None, None, set())
    assert b.index == 3 and b.name == "R3"
    twin = Register(index=3, _name="R3")
    assert twin != b and not (twin == b) and b == b and b != None  # noqa: E711
    assert bool(a) and bool(twin)
    held = {b: "kept"}
    members = {b}
    b.update(name="DUMMY_40", index=40, alias="x", value=2.5, used_by={1, 2}, as_arg="I")
    assert held[b] == "kept" and b in members
    b.replace_by(Register(index=2, _name="R2").update(alias="g", used_by={9}))
    assert held[b] == "kept" and b in members and twin not in members
    assert (b.index, b.name, b.alias, b.value, b.used_by) == (2, "R2", "g", None, set())
    b.update(value=None)
    b.value = 7
    assert b.value == 7 and isinstance(b.value, int)
    with pytest.raises(TypeError):
        b.value = "7"


def test_a_used_by_assigned_from_another_register_is_its_own():
    bank = RegisterCollection()
    d1, d2 = bank.unused_dummy_reg, bank.unused_dummy_reg
    d1.used_by = {4, 6}
    d2.used_by = d1.used_by
    d1.release()
    assert d2.used_by == {4, 6} and bank.dummy_regs == [d2]


def test_bank_views_are_the_banks_own():
    bank = RegisterCollection(result_bits=4)
    regs = bank.all_registers
    assert len(regs) == 32 and list(regs)[:3] == [0, 1, 2]
    assert regs[0] is bank.R0 and regs[13] is bank.MUL_P and regs[14] is bank.SR0
    assert regs[99] == {} and regs.get(99) is None and regs.R0 == {}  # an attribute dictionary
    d = bank.unused_dummy_reg
    assert len(regs) == 33 and regs[32] is d and 32 in regs  # live
    assert dict(regs.items())[32] is d and regs == dict(bank.all_registers.items())
    bank.valid_result_regs.remove(bank.R0)
    assert bank.R0 not in bank.valid_result_regs and bank.valid_result_regs[0] is bank.R1
    bank.valid_func_arg_regs = [bank.R9]
    assert list(bank.valid_func_arg_regs) == [bank.R9]
    defaults = bank.default_valid_result_regs
    defaults.clear()
    assert len(bank.default_valid_result_regs) == 7
    assert bank.used_shared_reg == set()
    zero = bank.ZERO_REG
    assert bank.used_shared_reg == {zero} and zero is bank.SR17 and zero.value == 0
    with pytest.raises(TypeError):
        bank.valid_result_regs = [bank.R0, 3]


def test_bank_errors_from_python():
    with pytest.raises(NotImplementedError, match=r"^暂不支持 5 位结果\.$"):
        RegisterCollection(result_bits=5)
    with pytest.raises(TypeError):
        RegisterCollection(result_bits=3.0)
    mine = Register(index=77, _name="mine")
    assert RegisterCollection(R3=mine).all_registers[3] is mine
    bank = RegisterCollection()
    cases = [
        (lambda: bank.get_reg_by_name("R10"), ValueError, "找不到寄存器 text ='R10', text_type = 'name'"),
        (lambda: bank.get_reg_by_alias(["R0"]), ValueError, "找不到寄存器 text ='R0', text_type = 'alias'"),
        (lambda: bank.get_reg_by_name(3), ValueError, "text = 3 不是 str 或者 list."),
        (lambda: bank.get_reg_by_name(("R0",)), ValueError, "text = ('R0',) 不是 str 或者 list."),
        (lambda: bank._get_reg("R0", "index"), NotImplementedError, "不支持 text_type = 'index'"),
        (lambda: setattr(bank, "V", bank.R7), RuntimeError,
         "V 只能是 R5 或者 R6 而不是 <R7 = None, used by: []>"),
        (lambda: setattr(bank, "V_NEG", 3), RuntimeError, "V 只能是 R5 或者 R6 而不是 3"),
        (lambda: bank.use_reg(bank.R2, "4"), TypeError, 'argument "used_by" (str) is not an instance of int'),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert str(info.value) == text
    assert bank.get_reg_by_name([]) == [] and bank._get_reg([], "index") == []
    assert bank.get_reg_by_name(["R4", "R1"]) == [bank.R1, bank.R4]
    bank.V = bank.R5
    assert (bank.V, bank.V_NEG, bank.pos_reg, bank.neg_reg) == (bank.R5, bank.R5_NEG, bank.R6, bank.R6_NEG)
    assert bank.use_reg(bank.R2, 4) is bank.R2 and bank.R2.used_by == {4}
    assert bank.release_reg(bank.R2) is bank.R2 and bank.R2.used_by == set()


def test_statements_from_python():
    bank = RegisterCollection()
    u = UOP(Operator.SRAM_SAVE, bank.R2, bank.R3, s=bank.R0, m1=bank.SR17, m2=bank.SR17,
            p=bank.NONE_REG)
    assert u.value == "000101_00010_00011_000_11111_11111_111" and u.word == 0x14431FFF
    assert int(u.value, 2) == u.word
    u.result_bits, u.p = 4, Register(index=15, _name="p")
    assert u.value == "0101_00010_00011_0000_11111_11111_1111" and u.word == 0x510C3FFF
    assert (u.op, u.a1, u.m1, u.operator, u.input_bits, u.op_bits) == (
        Operator.SRAM_SAVE, bank.R2, bank.SR17, "unknown", 5, 4)
    default = UOP()
    assert str(default) == repr(default) == "NOP" and default.value == "000000" + "_00000_00000_000_00000_00000_000"
    assert default.input_regs == [None] * 4 and default == UOP() and default != u
    with pytest.raises(TypeError):
        hash(default)
    default.s = Register(index=8, _name="X")
    with pytest.raises(RuntimeError) as info:
        default.value
    assert str(info.value) == "寄存器 s reg_value.index = 8 宽度 4 > 3"
    for bad in [dict(op=1), dict(a1=3), dict(operator=None), dict(result_bits=3.0)]:
        with pytest.raises(TypeError):
            UOP(**bad)

    f = UOPFactory(regs=bank)
    add = f.add(bank.R2, 1, c=bank.R4)[0]
    assert add.reg_result is bank.R4 and add.a2 is bank.ONE_REG
    both = f.add_multiply(bank.neg_reg, 0, bank.pos_reg, 1, bank.R0, bank.R1)[0]
    assert both.reg_result == (bank.R0, bank.R1) and both.m2 is bank.ONE_REG
    both.reg_result = [bank.R3, bank.R4]
    assert (both.s, both.p) == (bank.R3, bank.R4)
    with pytest.raises(ValueError) as info:
        both.reg_result = bank.R2
    assert str(info.value) == "运算的结果不能为 <R2 = None, used by: []>."
    with pytest.raises(ValueError) as info:
        f.sram_save()[0].reg_result = bank.R2
    assert str(info.value) == "Operator.SRAM_SAVE 没有结果寄存器"
    assert both.update_operand(bank.ONE_REG, bank.ZERO_REG) and both.m2 is bank.ZERO_REG
    assert both.update_regs(bank.R3, bank.R2, []) and both.s is bank.R2

    for zero in [0, 0.0, False, np.float32(0)]:
        assert f.get_reg(zero) is bank.ZERO_REG
    for one in [1, 1.0, True, np.int64(1)]:
        assert f.get_reg(one) is bank.ONE_REG
    for bad, shown in [(2, "2"), (0.5, "0.5"), (None, "None"), ("0", "'0'"), (2**70, str(2**70))]:
        with pytest.raises(ValueError) as info:
            f.get_reg(bad)
        assert str(info.value) == "不支持的 int_or_reg = " + shown
    assert f == UOPFactory(bank) and f != UOPFactory(RegisterCollection())
    assert repr(f) == "UOPFactory(regs=RegisterCollection(result_bits=3, registers=32))"
    moved = f.move(src=bank.R2, dst=bank.R4)
    assert moved == f.add(bank.R2, 0, bank.R4) and moved[0] is not moved[1]
    assert f.spike(bank.R0)[0].a2 is None
    with pytest.raises(TypeError):
        UOPFactory(RegisterCollectionBase())
