"""The zk2 instruction set as the program generators and user scripts see it."""

import pytest

from vexakit.SNNCompiler.snn_compiler_zk2.backend import zk2_isa
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import (
    ALU_OPType, ALUOUT_OPType, CalField, OPType, RD_OPType, RS_OPType, UOP_ASSIGN_I, UOP_ASSIGN_R,
    UOP_IC, UOP_RC, UOP_RW, bitshift)
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IEEE754
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection, Registerzk2


def test_module_exports():
    assert zk2_isa.__all__ == ["OPType", "ALU_OPType", "RS_OPType", "RD_OPType", "UOP_ASSIGN_I",
                               "UOP_ASSIGN_R", "UOP_RW", "UOP_RC", "UOP_IC", "CalField"]


def test_enumerations_are_string_valued():
    assert repr(OPType.CALCU_IMM) == "<OPType.CALCU_IMM: 'CALCU_IMM'>"
    assert str(ALUOUT_OPType.add_S0) == f"{ALUOUT_OPType.add_S0}" == "ADD_S0"
    assert ALUOUT_OPType.add_S0 == "ADD_S0" and ALUOUT_OPType.add_S0.name == "add_S0"
    assert repr(ALUOUT_OPType.add_S0) == "<ALUOUT_OPType.add_S0: 'ADD_S0'>"
    for enum, width in [(OPType, 4), (ALU_OPType, 3), (ALUOUT_OPType, 4), (RS_OPType, 2),
                        (RD_OPType, 1)]:
        for code, member in enumerate(enum):
            assert member.dec_value == code
            assert member.operand == format(code, f"0{width}b")
    assert {OPType.NOP: 1}[OPType.NOP] == 1 and OPType.NOP != ALU_OPType.NOP_OP
    assert (bitshift(1, 7), bitshift(12, -2), bitshift(-1, -3), bitshift(1, 70)) == (128, 3, -1, 2**70)


def test_words_take_arguments_by_position_or_name():
    c = RegisterCollection()
    assert UOP_RW(OPType.SRAM_SAVE).bin_value_for_uop == UOP_RW(OP_TYPE=OPType.SRAM_SAVE).bin_value_for_uop
    w = UOP_IC(OPType.CALCU_IMM, 1.5, ALU_OPType.MUL_OP, RS_OPType.NCU_SR_P, c.SR_regs[5],
               RD_OPType.NCU_SR_RD_P, c.SR_regs[7], ALU_OPType.NOP_OP, RS_OPType.NCU_ER_P,
               c.regs[3], RD_OPType.NCU_ER_RD_P, c.regs[9])
    assert w.bin_value_for_uop == ("1000011001" "00111111110000000000000000000000"
                                   "100101" "000011" "10111" "01001")
    assert w.rs1_reg is c.SR_regs[5] and w.fields["RS1_REG"] is c.SR_regs[5]
    assert list(w.arg_fields) == list(w.fields) == list(w.all_bin_fields)
    assert w.arg_fields["IMM"] == 1.5 and w.fields["ALU1_OP"] == 3
    assert UOP_IC(IMM=3).bin_value_for_uop == UOP_IC(IMM=3.0).bin_value_for_uop
    assert UOP_ASSIGN_I(IMM=3).all_bin_fields["IMM"] == "0" * 30 + "11"
    assert UOP_IC().rs1_reg is UOP_IC().rs1_reg and UOP_IC().rs1_reg is not UOP_IC().rd1_reg
    w.op_type = OPType.VSET
    assert w.bin_value_for_uop.startswith("1001")
    with pytest.raises(TypeError, match="unexpected keyword argument 'IMM2'"):
        UOP_IC(IMM2=1.0)
    with pytest.raises(TypeError, match="multiple values"):
        UOP_RW(OPType.NOP, OP_TYPE=OPType.NOP)
    with pytest.raises(TypeError):
        UOP_RW(OPType.NOP, 1)
    for bad in [True, 1.0, None]:
        with pytest.raises(TypeError, match="NCU"):
            UOP_ASSIGN_R(NCU=bad)


def test_bin_fields_is_an_attribute_record_that_stores_the_word():
    w = UOP_ASSIGN_I(NCU=3, IMM=1.0)
    assert w.bin_value == "0" * 64 and int(w) == 0
    pieces = w.bin_fields
    assert list(pieces) == ["opcode", "reserved", "ncu_assign", "imm", "rd_0", "rd_1"]
    assert pieces.ncu_assign == pieces["ncu_assign"] == "00000100"
    assert w.bin_value == w.bin_value_for_uop == "".join(pieces.values())
    assert int(w) == int(w.bin_value_for_uop, 2)


def test_integer_registers_and_foreign_values():
    w = UOP_ASSIGN_R(RD1_REG=7)
    reg = w.fields["RD1_REG"]
    assert isinstance(reg, Registerzk2) and reg.index == 7 and w.bin_fields.rd_0 == "00111"
    # Construction keeps any value; the views refuse it when they read it.
    with pytest.raises(TypeError) as info:
        UOP_RW("SRAM_LOAD").fields
    assert str(info.value) == "field = 'SRAM_LOAD' (<class 'str'>) 类型不对, 只能是 OPType"
    with pytest.raises(TypeError) as info:
        UOP_RC(RS2_REG_0=ALUOUT_OPType.alu_none).fields
    assert str(info.value) == (
        "field = <ALUOUT_OPType.alu_none: 'ALU_NONE'> (<enum 'ALUOUT_OPType'>) 类型不对, 只能是 "
        "OPType, ALU_OPType, RS_OPType, RD_OPType, int或者 Registerzk2")
    w = UOP_IC()
    w.imm = "x"
    with pytest.raises(TypeError, match=r"^field = 'x' \(<class 'str'>\)"):
        w.fields
    w.imm = 1.5
    w.rs1_reg = 1.5  # held as given; the word reads a register number straight from it
    with pytest.raises(AttributeError, match=r"^'float' object has no attribute 'index'$"):
        w.bin_value_for_uop
    with pytest.raises(TypeError, match=r"^field = 1.5 \(<class 'float'>\)"):
        w.bin_fields
    w = UOP_ASSIGN_I(IMM=IEEE754(1.0), RD_REG_0=Registerzk2(16))
    with pytest.raises(ValueError, match="^dec_value = 16 太大. 位宽 bin_width = 4 不够$"):
        w.all_bin_fields
    with pytest.raises(TypeError, match="zk2_numerics.IEEE754'>"):
        UOP_RC(RS1_REG_0=IEEE754(1.0)).fields


def test_calfield_surface():
    c = RegisterCollection()
    f = CalField(op_code=OPType.CALCU_IMM, fields=[0.5, 0, c.regs[4], 0, c.regs[5], 3, 10, 0, 0])
    assert repr(f) == "CALCU_IMM: [<IEEE754:1056964608:0.50>, 0, 4, 0, 5, 3, 10, 0, 0]"
    assert f.raw_fields[2] is c.regs[4] and f.operand == f.bin_value and len(f.bin_value) == 54
    assert f.field_format == [32, 2, 4, 1, 4, 2, 4, 1, 4]
    assert isinstance(f.fields[0], IEEE754) and f.fields[0].float_value == 0.5
    f.fields = None  # changes nothing
    f.update_field(c.regs[6], 2)
    assert f.dec_fields[2] == 6
    with pytest.raises(TypeError):
        CalField(OPType.CALCU_IMM, (0.5, 0, 4, 0, 5, 3, 10, 0, 0))
    with pytest.raises(TypeError):
        f.update_field(1, "2")
    with pytest.raises(TypeError, match=r"^field = None \(<class 'NoneType'>\) 类型不对"):
        f.update_field(None, 1)
    with pytest.raises(ValueError, match="^字段长度不对: 11 != 12$"):
        CalField(OPType.CALCU_REG, [0] * 11)
    with pytest.raises(NotImplementedError, match="^不支持的 self.op_code.name = 'VSET'$"):
        CalField(OPType.VSET)
    blank = CalField()
    assert blank.raw_fields == ["00", "0000", "00", "0000", "0", "0000"] * 2
    assert blank == CalField() and str(CalField(OPType.NOP)) == "[]"
