"""zk2 statements, the assembler entry and the statement builders, as Python sees them."""

import pytest

from vexakit.SNNCompiler.snn_compiler_zk2.backend import uop_zk2_stmt
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import (
    ARITH_STMT, NOP, TRANSC_STMT, UOPzk2, UOPzk2ASMParseError)
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.arith_stmt import ARITH_STMT_CODES
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.transc_stmt import TRANSC_STMT_CODES
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_emitter import UOPzk2Factory
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import (
    ALU_OPType, CalField, OPType, RS_OPType)
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IEEE754
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection

ZEROS60 = "0" * 60


def test_package_and_tables():
    assert {"UOPzk2", "ARITH_STMT", "TRANSC_STMT", "NOP"} <= set(uop_zk2_stmt.__all__)
    assert issubclass(UOPzk2ASMParseError, ValueError)
    for cls in (ARITH_STMT, TRANSC_STMT, NOP):
        assert cls.__bases__ == (UOPzk2,)
    assert TRANSC_STMT_CODES == {"exp-r": (OPType.CALCU_REG, ALU_OPType.EXP_OP),
                                 "exp-i": (OPType.CALCU_IMM, ALU_OPType.EXP_OP),
                                 "log-r": (OPType.CALCU_REG, ALU_OPType.LN_OP),
                                 "log-i": (OPType.CALCU_IMM, ALU_OPType.LN_OP)}
    assert len(ARITH_STMT_CODES) == 44
    row = ARITH_STMT_CODES["+r--i"]
    assert (row.action, row.optype, row.alu_code, row.rs_type) == (
        "swap+", OPType.CALCU_IMM, ALU_OPType.ADD_OP, RS_OPType.NCU_ER_P)
    assert ARITH_STMT_CODES["-r/-r"] == {"action": "todo", "optype": None, "alu_code": None,
                                         "rs_type": None}


def test_create_from_expr_is_lazy_and_mixes_kinds():
    regs = RegisterCollection()
    text = "0: R1 = R2 + R3 // note: R4 = R5 + R6\n1: R5 = exp(R4)\n\n2: nop\n3: R1 = R2 / 3\n"
    seq = UOPzk2.create_from_expr(text, regs)
    first, second, third = next(seq), next(seq), next(seq)
    assert [type(s) for s in (first, second, third)] == [ARITH_STMT, TRANSC_STMT, NOP]
    assert repr(first) == first.asm_value == "R1 = R2 + R3"
    assert first.rd is regs.regs[1] and first.rs0 is regs.regs[2] and first.rs1 is regs.regs[3]
    assert str(second) == second.bin_value and "_" in str(second)
    with pytest.raises(UOPzk2ASMParseError) as info:
        next(seq)
    assert str(info.value) == "无法解析 R1 = R2 / 3"
    assert list(ARITH_STMT.create_from_expr("NOP", regs))[0].asm_value == "NOP"
    with pytest.raises(TypeError):
        UOPzk2.create_from_expr(b"NOP", regs)
    with pytest.raises(NotImplementedError, match="^暂不支持纯常数运算 expr ='R1 = 2 \\+ 3'$"):
        list(UOPzk2.create_from_expr("R1 = 2 + 3", regs))


def test_parse_errors_carry_the_grammar_mismatch():
    regs = RegisterCollection()
    with pytest.raises(UOPzk2ASMParseError) as info:
        ARITH_STMT("R1 = R2 +", regs)
    assert str(info.value) == "不支持的 ARITH_STMT 操作 R1 = R2 +"
    assert type(info.value.__cause__).__name__ == "ParseMismatch"
    assert "end of text" in str(info.value.__cause__)
    with pytest.raises(UOPzk2ASMParseError, match="^不支持的操作  NOP$"):
        NOP(" NOP")
    with pytest.raises(TypeError):
        ARITH_STMT(None, regs)


def test_statement_fields_and_word():
    regs = RegisterCollection()
    s = ARITH_STMT("R1 = R2 * R3; R4 = R5 + R6", regs)
    assert s.ops == [OPType.CALCU_REG, ALU_OPType.MUL_OP, ALU_OPType.ADD_OP]
    assert (s.rs2_0, s.rs2_1, s.rd2, s.rs2_type) == (regs.regs[5], regs.regs[6], regs.regs[4],
                                                     RS_OPType.NCU_ER_P)
    assert isinstance(s.field, CalField) and s.field is s.field
    assert s.field.dec_fields == [0, 2, 0, 3, 0, 1, 0, 5, 0, 6, 0, 4]
    assert len(s.bin_value) == 79 and s.bin_value.replace("_", "") == s.bin_value_for_uop

    t = TRANSC_STMT("R7 = exp(50.0)", regs)
    assert isinstance(t.rs0, IEEE754) and t.rs1 is t.rs0 and t.rs0.dec_value == 0x42480000
    assert t.asm_value == f"R7 = exp (50.{ZEROS60})"

    base = UOPzk2()
    assert base.ops == [OPType.CALCU_REG, ALU_OPType.ADD_OP, ALU_OPType.NOP_OP] and base.field is None
    with pytest.raises(NotImplementedError, match="uop_zk2.UOPzk2'> 没有 `asm_value` 实现.$"):
        repr(base)
    with pytest.raises(NotImplementedError, match="^UOPzk2 没有 `parse_expr` 实现.$"):
        UOPzk2.parse_expr("x", regs)
    custom = UOPzk2(OPType.NOP, ALU_OPType.ENABLE_OP, ALU_OPType.ENABLE_OP)
    assert custom.bin_value_for_uop == "0" * 64
    custom.op_type = OPType.SPIKE_GEN
    with pytest.raises(NotImplementedError, match="SPIKE_GEN"):
        custom.bin_value_for_uop


def test_parse_and_preprocess_directly():
    regs = RegisterCollection()
    [[dest, a, op, b]] = ARITH_STMT.parse_expr("R3 = R4 * (-R2)", regs)
    assert (dest, a, op, b) == (regs.regs[3], [regs.regs[4]], "*", ["-", regs.regs[2]])
    assert ARITH_STMT.parse_expr(" ; \n ", regs) == []
    first, op_type, alu, kind, second = ARITH_STMT.preprocess_expr([3], "+", [regs.regs[4]], "e")
    assert first.dec_value == 3 and op_type == OPType.CALCU_IMM and second is regs.regs[4]
    with pytest.raises(TypeError):
        ARITH_STMT.preprocess_expr([3], None, [regs.regs[4]], "e")
    with pytest.raises(UOPzk2ASMParseError, match="^不支持的 ARITH_STMT 操作 expr = 'e'$"):
        ARITH_STMT.preprocess_expr([regs.regs[1]], "/", [IEEE754(2.0)], "e")
    [(dest, function, operand)] = TRANSC_STMT.parse_expr("R10 = log(-100)", regs)
    assert dest is regs.regs[10] and function == ["log"] and operand[0] == "-"
    value, op_type, alu = TRANSC_STMT.preprocess_expr(operand, function, "e")
    assert value.dec_value == 0xC2C80000 and (op_type, alu) == (OPType.CALCU_IMM, ALU_OPType.LN_OP)
    assert NOP.parse_expr("nop, NOP ", regs) == ["NOP", "NOP"]


def test_operand_texts():
    regs = RegisterCollection()
    assert UOPzk2.get_asm_value(regs.regs[15]) == "R15"
    assert UOPzk2.get_asm_value(regs.get_dummy_reg()) == "R_DUMMY_1024"
    assert UOPzk2.get_asm_value(7) == "7"
    assert UOPzk2.get_asm_value(IEEE754(0.5)) == UOPzk2.get_asm_value(0.5) == "0.5" + "0" * 59
    assert UOPzk2.get_asm_value(-1.25) == "-1.25" + "0" * 58 == "%.60f" % -1.25
    assert UOPzk2.get_asm_value(IEEE754(0.1)) == "%.60f" % 0.1
    with pytest.raises(ValueError, match="^不支持的类型 value = 'x' type\\(value\\) = <class 'str'>$"):
        UOPzk2.get_asm_value("x")
    with pytest.raises(ValueError, match="^the shared register .* cannot be used as the general register R"):
        UOPzk2.get_asm_value(regs.SR_regs[3])


def test_factory():
    f = UOPzk2Factory()
    r = f.regs.regs
    [s] = f.add(a=r[6], b=r[3], c=r[2])
    assert type(s) is ARITH_STMT and s.asm_value == "R2 = R6 + R3"
    assert f.get_expr(0, r[3], r[0], "+") == "R0 = 0 + R3"
    assert f.get_expr(15.0, r[3], r[0], "/") == f"R0 = 15.{ZEROS60} / R3"
    assert f.get_explog_expr(r[0], r[3], "exp") == "R3 = exp(R0)"
    [e] = f.exponential(a=r[3], c=r[0])
    assert type(e) is TRANSC_STMT and e.asm_value == "R0 = exp (R3)"
    assert f.log(r[3], r[0])[0].asm_value == "R0 = log (R3)"
    assert f.multiply(IEEE754(0.5), r[1], r[2])[0].asm_value == f.multiply(0.5, r[1], r[2])[0].asm_value
    assert f.add(r[1], r[2], r[3]) is not f.add(r[1], r[2], r[3])
    with pytest.raises(ValueError, match="^表达式不支持类型 c = None, 只支持 Registerzk2$"):
        f.add(r[1], r[2], None)
    with pytest.raises(ValueError, match="^表达式不支持类型 c = 'R3', 只支持 Registerzk2$"):
        f.subtract(r[1], r[2], "R3")
    with pytest.raises(TypeError):
        f.get_expr(r[1], r[2], r[3], 1)
    with pytest.raises(ValueError, match="^the shared register .* cannot be used as the general register R"):
        f.add(f.regs.SR_regs[1], r[2], r[3])
    assert UOPzk2Factory().regs is not UOPzk2Factory().regs
    mine = RegisterCollection()
    mine.regs[4].alias = "V"
    assert UOPzk2Factory(regs=mine).regs is mine
