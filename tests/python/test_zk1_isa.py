"""The zk1 numbers, registers, codes and operand field as user scripts see them."""

import pytest

from vexakit.SNNCompiler.snn_compiler_zk1.backend import zk1_isa
from vexakit.SNNCompiler.snn_compiler_zk1.backend.zk1_isa import OPCode, OPField, OPType
from vexakit.SNNCompiler.snn_compiler_zk1.common import zk1_numerics, zk1_regfile
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics import (
    CTRL_LEVEL, CTRL_PULSE, IEEE754, REG_INDEX, UOPzk1_FIELD_EMPTY, UOPzk1_FIELD_FORMAT)
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_regfile import (
    RegisterBase, RegisterCollection, Registerzk1, RegOrConstant)
from vexakit.SNNCompiler.snn_compiler_zk2.common import zk2_numerics


def test_module_names_and_shared_types():
    assert sorted(zk1_numerics.__all__) == sorted(["IBinary", "IEEE754", "CTRL_LEVEL", "CTRL_PULSE",
                                                    "REG_INDEX", "UOPzk1_FIELD_FORMAT",
                                                    "UOPzk1_FIELD_EMPTY"])
    assert zk1_numerics.IEEE754 is zk2_numerics.IEEE754
    assert sorted(zk1_regfile.__all__) == sorted(["RegisterBase", "Registerzk1", "RegisterCollection",
                                                   "RegOrConstant"])
    assert issubclass(Registerzk1, RegisterBase) and set(RegOrConstant.__args__) == {Registerzk1, float}
    assert sorted(zk1_isa.__all__) == ["OPCode", "OPField", "OPType"]


def test_integer_enumerations_behave_as_integers_and_print_their_names():
    assert [int(m) for m in REG_INDEX] == list(range(16, 32))
    assert REG_INDEX.CTRL_PULSE == 30 and REG_INDEX.CTRL_LEVEL == 27
    assert str(CTRL_PULSE.SPIKE) == "CTRL_PULSE.SPIKE" and f"{CTRL_PULSE.SPIKE}" == "4096"
    assert "%d" % CTRL_LEVEL.CFG_EN == "1" and CTRL_PULSE["TIMER_SET"] == 1
    assert CTRL_PULSE.SPIKE + 4 * 131072 == CTRL_PULSE.SPIKE + CTRL_PULSE.NEU_ID
    assert len(CTRL_PULSE) == 20 and 131072 not in {int(m) for m in CTRL_PULSE}
    assert IEEE754(CTRL_PULSE.UOP_JUMP).dec_value == 2


def test_field_tables():
    assert list(UOPzk1_FIELD_FORMAT) == list(UOPzk1_FIELD_EMPTY) == [m.value for m in OPCode]
    for name, widths in UOPzk1_FIELD_FORMAT.items():
        assert sum(-w if w < 0 else (w - 42 if w > 42 else w) for w in widths) == 42
        assert len(UOPzk1_FIELD_EMPTY[name]) == sum(0 < w <= 42 for w in widths)
    assert UOPzk1_FIELD_EMPTY["IMM_SET"] == [0.0, REG_INDEX.NONE_REG]
    assert UOPzk1_FIELD_FORMAT[OPCode.REG_SET] == [-22, 5, 5, 5, 5]
    with pytest.raises(TypeError):
        UOPzk1_FIELD_FORMAT["NOP"] = []


def test_register_collection():
    c = RegisterCollection()
    assert c[16] is c["ZERO_REG"] is c.ZERO_REG and c[REG_INDEX.CTRL_PULSE] is c.CTRL_PULSE
    assert repr(c[31]) == "<NONE_REG = 0, used by: [-2]>" and c.NONE_REG.operand == "11111"
    assert [r.name for r in c.unused_regs] == [f"R{i}" for i in range(16)]
    with pytest.raises(KeyError, match="找不到寄存器 key = 'R16'."):
        c["R16"]
    with pytest.raises(KeyError):
        c[2**80]
    first, second = c.get_dummy_reg(), c.get_dummy_reg()
    assert (first.index, second.name) == (1024, "DUMMY_1025")
    c.release(first)
    assert 1024 not in c.regs and c.get_dummy_reg().index == 1026 and c["DUMMY_1025"] is c[1025]


def test_codes():
    assert OPCode.REG_SET == "REG_SET" and str(OPCode.REG_SET) == "REG_SET"
    assert {"REG_SET": 1}[OPCode.REG_SET] == 1
    assert (OPType.BRANCH_STMT.dec_value, OPType.BRANCH_STMT.operand) == (2, "00010")
    assert OPType.BRANCH_STMT is not OPType.ASSIGN_STMT
    assert (OPCode.BUS_SET.dec_value, OPCode.IMM_MUL_NEG.operand) == (2, "11")


def test_operand_field_from_python():
    c = RegisterCollection()
    f = OPField(OPCode.REG_SET)
    f.update_field(c[3], 1)
    assert f.raw_fields[1] is c[3] and f.fields == [0, 3, 0, 0] and f.raw_fields[0] == "00000"
    assert OPField(OPCode.REG_SET).empty_field.raw_fields == [REG_INDEX.NONE_REG] * 4
    f = OPField(OPCode.IMM_SET, [21.3, 10])
    assert str(f) == "[<IEEE754:1101686374:21.30>, 10]" and f.dec_fields == [1101686374, 10]
    with pytest.raises(ValueError, match="字段长度不对: 1 != 2"):
        OPField(OPCode.IMM_SET, [1.0])
    with pytest.raises(TypeError, match=r"field = \[\] \(list\) 类型不对"):
        f.fields = [[], 1]
    with pytest.raises(TypeError):
        f.update_field(1, "0")
    with pytest.raises(OverflowError):
        f.update_field(2**200, 0)
    with pytest.raises(TypeError):
        OPField(OPCode.REG_SET, (1, 2, 3, 4))
    assert str(f) == "[<IEEE754:1101686374:21.30>, 10]"
