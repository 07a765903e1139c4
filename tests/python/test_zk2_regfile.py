"""The zk2 register file as user scripts and the compiler see it from Python."""

import pytest

from vexakit.SNNCompiler.snn_compiler_zk2.common import zk2_regfile
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import (
    RegisterBase, RegisterCollection, Registerzk2, RegOrConstant)


def test_module_exports():
    assert sorted(zk2_regfile.__all__) == sorted(
        ["RegisterBase", "Registerzk2", "RegisterCollection", "RegOrConstant"])
    assert set(RegOrConstant.__args__) == {Registerzk2, float}


def test_registers_are_shared_objects():
    c = RegisterCollection()
    r = c.get_unused_reg()
    assert r is c.regs[0] is c[0] is c["R0"]
    r.update(used_by={-1}, alias="V", as_arg="V")
    r.used_by.add(4)  # the very set the register holds
    assert c.regs[0].used_by == {-1, 4} and c.regs[0].first == -1 and c.regs[0].last == 4
    assert c.get_unused_reg() is c.regs[1]
    assert c.used_regs == [r] and c.regs[1] in c.unused_regs
    d = c.get_dummy_reg()
    assert d is c[1024] is c.DUMMY_1024 and c.dummy_regs == []
    d.used_by.update([3, 5])
    assert c.dummy_regs == [d] and d.used_by_list == [3, 5]
    c.release(d)
    assert 1024 not in c.regs and d.used_by == {3, 5}
    with pytest.raises(KeyError) as info:
        c.release(d)
    assert info.value.args == (1024,)


def test_lookup_by_key_and_by_member_name():
    c = RegisterCollection()
    c.regs[2].alias = "V"
    assert c.V is c["V"] is c.regs[2]
    for key in ["SR2", "R16", "3"]:
        with pytest.raises(KeyError) as info:
            c[key]
        assert info.value.args == (f"找不到寄存器 key = '{key}'.",)
    with pytest.raises(KeyError) as info:
        c.SR2  # a key error, not an attribute error
    assert info.value.args == ("找不到寄存器 key = 'SR2'.",)
    with pytest.raises(KeyError) as info:
        c[16]
    assert info.value.args == (16,)
    with pytest.raises(KeyError) as info:
        c[1.5]
    assert info.value.args == ("找不到寄存器 key = 1.5.",)
    assert not hasattr(c, "__deepcopy__")  # Python's own probes still work


def test_record_fields_update_and_forms():
    r = RegisterBase(1, None, {1, 2}, 3, "V_reset", "I", "I")
    assert repr(r) == str(r) == "<R1(V_reset) = 3, used by: [1, 2], func_arg: I, func_return: I>"
    assert r.short == "I" and RegisterBase(name="R4").short == "R4" and RegisterBase().short is None
    assert repr(RegisterBase()) == "<R-1 = 0, used by: []>"
    z = Registerzk2(index=7, name="R7")
    assert z.update(alias="A") is z
    with pytest.raises(AttributeError, match="^Registerzk2 没有 colour 成员$"):
        z.update(alias="B", colour=1)
    assert z.alias == "B"
    with pytest.raises(ValueError, match="寄存器没有使用者"):
        z.first
    with pytest.raises(TypeError):
        Registerzk2(index=1.0)
    r.release()
    assert repr(r) == "<R1 = 0, used by: []>" and r.used_by == set()


def test_replace_by_keeps_users():
    c = RegisterCollection()
    r1, r2 = c.regs[1], c.regs[2]
    r1.used_by.update([1, 2])
    r2.used_by.update([3, 4])
    assert r1.replace_by(r2) is r1
    assert repr(r1) == "<R2 = 0, used by: [1, 2]>"
    r1.used_by.add(9)
    assert 9 not in r2.used_by


def test_equality_hash_and_operand():
    a, b = Registerzk2(3, "R3"), Registerzk2(3, "R3", {1})
    assert hash(a) == hash(b) and a != b
    b.used_by.clear()
    assert a == b and RegisterBase(3, "R3") != a
    assert len({a, b}) == 1
    c = RegisterCollection()
    assert c.regs[0].operand == "0000" and c.regs[15].operand == "1111"
    with pytest.raises(ValueError, match="^dec_value = 1024 太大. 位宽 bin_width = 4 不够$"):
        c.get_dummy_reg().operand
    assert RegisterCollection() == RegisterCollection() != c
    assert repr(RegisterCollection()).startswith("RegisterCollection(regs={0: <R0 = 0, used by: []>")
    assert RegisterCollection()._dummy_index == 1024
