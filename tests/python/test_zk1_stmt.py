"""zk1 statements, the assembler and the statement builders as user scripts see them."""

import importlib

import pytest

from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt import (
    ASSIGN_STMT, BRANCH_STMT, MATH_STMT, MEMXFER_STMT, NOP, UOPzk1, UOPzk1ASMParseError)
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.math_stmt import EXP_OP_CODES
from vexakit.SNNCompiler.snn_compiler_zk1.backend.zk1_emitter import UOPzk1Factory
from vexakit.SNNCompiler.snn_compiler_zk1.backend.zk1_isa import OPCode, OPField, OPType
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics import CTRL_PULSE, IEEE754
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_regfile import RegisterCollection

PKG = "vexakit.SNNCompiler.snn_compiler_zk1"


def test_modules_import_by_their_paths():
    expected = {
        "common.zk1_numerics": "CTRL_PULSE", "common.zk1_regfile": "Registerzk1", "backend.zk1_isa": "OPField",
        "backend.zk1_emitter": "UOPzk1Factory", "backend.uop_zk1_stmt": "NOP",
        "backend.uop_zk1_stmt.uop_zk1": "UOPzk1ASMParseError", "backend.uop_zk1_stmt.assign_stmt": "ASSIGN_STMT",
        "backend.uop_zk1_stmt.math_stmt": "MATH_STMT", "backend.uop_zk1_stmt.branch_stmt": "BRANCH_STMT",
        "backend.uop_zk1_stmt.memxfer_stmt": "MEMXFER_STMT",
    }
    for module, name in expected.items():
        assert hasattr(importlib.import_module(f"{PKG}.{module}"), name), module
    assert OPCode.REG_SET == "REG_SET"
    assert issubclass(UOPzk1ASMParseError, ValueError)
    assert all(issubclass(k, UOPzk1) for k in (ASSIGN_STMT, MATH_STMT, BRANCH_STMT, MEMXFER_STMT, NOP))
    assert len(EXP_OP_CODES) == 36 and EXP_OP_CODES["+r-+i"] == ("swap-", OPCode.IMM_ADD_POS)


def test_assembler_yields_shared_statements_and_registers():
    regs = RegisterCollection()
    regs[5].alias = "V"
    text = "R1 = R_V\n3: R_V = R1 * 0.5 // scale\nJUMP 0, 0, -1; SRAM[0] = R_V\nNOP"
    stmts = list(MATH_STMT.create_from_expr(text, regs))
    assert [type(s) for s in stmts] == [ASSIGN_STMT, MATH_STMT, BRANCH_STMT, MEMXFER_STMT, NOP]
    assert stmts[0].field_0.raw_fields[0] is regs.V is regs[5]
    assert stmts[1].field_1.raw_fields[2] is regs[5] and stmts[3].field_0.raw_fields[0] is regs[5]
    assert repr(stmts) == ("[R1 = R5, R31 = R16, R5 = 0.500000000000000000000000000000000000000000000000000000000000"
                           " * R1, JUMP(2) 0, 0, -1, SRAM[0] = R5, NOP]")
    assert str(stmts[2]) == stmts[2].bin_value_for_human == (
        "00000010_01_000000000000000000000001000000011111111111_01_000000000000000000000000000000101111011111")
    assert stmts[2].op_type is OPType.ASSIGN_STMT and stmts[2].ops == [OPCode.IMM_SET, OPCode.IMM_SET]
    # Statements come as they are read: those before a bad text are out already.
    seq = UOPzk1.create_from_expr("NOP\nR1 = R40", regs)
    assert isinstance(next(seq), NOP)
    with pytest.raises(UOPzk1ASMParseError, match="^无法解析 R1 = R40$"):
        next(seq)
    with pytest.raises(KeyError, match="找不到寄存器 key = 'FOO'."):
        list(UOPzk1.create_from_expr("R1 = R_FOO", regs))


def test_parse_errors_carry_the_grammar_mismatch():
    regs = RegisterCollection()
    with pytest.raises(UOPzk1ASMParseError) as info:
        ASSIGN_STMT("R1 = R2 +", regs)
    assert str(info.value) == "不支持的 ASSIGN_STMT 操作 R1 = R2 +" and info.value.__cause__ is not None
    with pytest.raises(UOPzk1ASMParseError, match="encodes one statement; the statements after the first would be lost"):
        MATH_STMT("R1 = R2 + R3; R4 = R5 * R6", regs)
    with pytest.raises(NotImplementedError, match="^暂不支持纯常数运算 expr ='R3 = 2 \\* 3'$"):
        MATH_STMT("R3 = 2 * 3", regs)
    with pytest.raises(UOPzk1ASMParseError, match="^不支持的 MATH_STMT 操作 "):
        MATH_STMT("R1 = " + "(" * 100000 + "R2" + ")" * 100000 + " + R3", regs)  # no stack overflow
    with pytest.raises(TypeError, match="expr"):
        ASSIGN_STMT(b"R1 = R2", regs)
    with pytest.raises(TypeError):
        ASSIGN_STMT("R1 = R2", {})


def test_parsed_forms():
    regs = RegisterCollection()
    [[a]] = ASSIGN_STMT.parse_expr("R2 = (-1.5)", regs)
    assert a[0] is regs[2] and a[1] == "=" and a[2].dec_value == 0xBFC00000
    [[dst, first, op, second]] = MATH_STMT.parse_expr("R2 = -3 + (-R3)", regs)
    assert first[0] == "-" and first[1].dec_value == 0x40400000 and second == ["-", regs[3]]
    imm, code, reg = MATH_STMT.preprocess_expr([3], "+", [regs[4]], "x")
    assert (imm.dec_value, code, reg) == (3, OPCode.IMM_ADD_POS, regs[4])
    assert BRANCH_STMT.parse_expr("JUMP(130) 1, 2, -3", regs) == [[130, 1, 2, -3]]
    assert MEMXFER_STMT.parse_expr("SRAM[0]=R1;R2 = SRAM[0]", regs) == [[(0, regs[1])], [(regs[2], 0)]]
    assert UOPzk1.get_register_parser(regs).parse_string("R_NEU_NUMS") == [regs[18]]
    with pytest.raises(UOPzk1ASMParseError) as missing:
        UOPzk1.get_register_parser(regs).parse_string("R40")
    assert str(missing.value) == "不支持的寄存器 reg_index_or_name = '40'"
    with pytest.raises(KeyError) as lookup:
        regs[40]
    cause = missing.value.__cause__
    assert type(cause) is KeyError and cause.args == lookup.value.args == (40,)
    assert UOPzk1.get_constant_parser().parse_string("SPIKE") == [CTRL_PULSE.SPIKE]
    assert UOPzk1.ZERO_REG.index == 16 and UOPzk1.NONE_REG.name == "NONE_REG"


def test_operand_texts_and_base_statement():
    regs = RegisterCollection()
    assert UOPzk1.get_asm_value(CTRL_PULSE.SPIKE) == "CTRL_PULSE.SPIKE"
    assert UOPzk1.get_asm_value(IEEE754(-2.0)) == "-2." + "0" * 60
    assert UOPzk1.get_asm_value(regs[30]) == "R_CTRL_PULSE"
    with pytest.raises(ValueError, match="^不支持的类型 value = 'R1' type\\(value\\) = <class 'str'>$"):
        UOPzk1.get_asm_value("R1")
    raw = ASSIGN_STMT("R_CTRL_LEVEL = UOP_JUMP", regs)
    assert raw.asm_value == "R_CTRL_LEVEL = CTRL_PULSE.UOP_JUMP"
    assert raw.field_0.raw_fields[0].raw_value is CTRL_PULSE.UOP_JUMP
    base = UOPzk1(OPType.NOP, OPCode.NOP, OPField(OPCode.NOP, []), OPCode.NOP, OPField(OPCode.NOP, []))
    assert base.bin_value_for_human == NOP().bin_value_for_human
    with pytest.raises(NotImplementedError, match="uop_zk1.UOPzk1'> 没有 `asm_value` 实现."):
        UOPzk1().asm_value
    with pytest.raises(ValueError):
        UOPzk1().bin_value_for_human
    with pytest.raises(TypeError):
        UOPzk1(field_0=3)
    assert UOPzk1().fields == [None, None] and NOP("NOP").asm_value == "NOP"


def test_builders():
    regs = RegisterCollection()
    f = UOPzk1Factory(regs=regs)
    assert f.regs is regs and UOPzk1Factory().regs is not regs
    assert f.get_expr(a=0, b=regs[3], c=regs[0], op="+") == "R0 = 0 + R3"
    [s] = f.subtract(a=regs[6], b=regs[3], c=regs[2])
    assert isinstance(s, MATH_STMT) and s.asm_value == "R2 = R6 - R3" and s.field_0.raw_fields[0] is regs[6]
    [m] = f.move(src=regs[1], dst=regs[0])
    assert isinstance(m, ASSIGN_STMT) and m.ops == [OPCode.REG_SET, OPCode.IMM_SET]
    [three] = f.multiply(IEEE754(1077936128), regs[1], regs[2])
    assert three.field_1.raw_fields[0].float_value == 3.0
    for c in (None, 3):
        with pytest.raises(ValueError, match="表达式不支持类型 c = "):
            f.add(object(), regs[1], c)
    with pytest.raises(ValueError, match="不支持的类型 value = "):
        f.add("x", regs[1], regs[2])
    with pytest.raises(TypeError):
        f.move(1, regs[0])
