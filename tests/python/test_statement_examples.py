"""The worked examples of the statements, all three targets, in one table: each statement
text (or builder call) with what it gives, the word, the assembly text, the statements or
the error, as the statements' written rules give them.

Where the kit gives something else on purpose, the row keeps the written outcome beside
what the kit gives (`kit=`), and the reason is written in docs/assembly.md, which must
quote the row's text: the test checks that the kit gives its own outcome, that it differs
from the written one (a row that no longer deviates is stale) and that the docs name it.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Callable, NamedTuple

import pytest

from vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop import UOP, Operator, Register
from vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop_builder import UOPFactory
from vexakit.SNNCompiler.snn_compiler_FPGA.common.proto_regbank import (
    RegisterCollection as FpgaBank)
from vexakit.SNNCompiler.snn_compiler_zk1.backend import uop_zk1_stmt as zk1
from vexakit.SNNCompiler.snn_compiler_zk1.backend.zk1_emitter import UOPzk1Factory
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics import CTRL_LEVEL
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics import IEEE754 as IEEE754_1
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_regfile import (
    RegisterCollection as Zk1Regs)
from vexakit.SNNCompiler.snn_compiler_zk2.backend import uop_zk2_stmt as zk2
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_emitter import UOPzk2Factory
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IEEE754
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import (
    RegisterCollection as Zk2Regs)

DOCS = Path(__file__).resolve().parents[2] / "docs" / "assembly.md"
Z60 = "0" * 60
E2 = zk2.UOPzk2ASMParseError
E1 = zk1.UOPzk1ASMParseError
NI = NotImplementedError


class Case(NamedTuple):
    chip: str        # "zk2", "zk1" or "fpga"
    build: Any       # assembly text, (statement class name, text), or a call on the registers
    expect: dict     # what the statements' written rules give
    kit: dict | None = None  # what the kit gives instead, declared in docs/assembly.md
    doc: str | None = None  # what docs/assembly.md quotes for it (default: the text)


def case(chip, build, kit=None, doc=None, **expect):
    return Case(chip, build, expect, kit, doc)


def registers(chip):
    if chip == "zk2":
        return Zk2Regs()
    if chip == "zk1":
        regs = Zk1Regs()
        regs[3].alias = "test"
        return regs
    return FpgaBank()


def statements(chip, build, regs) -> list:
    if callable(build):
        return build(regs)
    module = {"zk2": zk2, "zk1": zk1}[chip]
    if isinstance(build, tuple):
        kind, text = build
        return [getattr(module, kind)(text, regs)]
    base = module.UOPzk2 if chip == "zk2" else module.UOPzk1
    return list(base.create_from_expr(build, regs))


def word_of(chip, statement) -> str:
    if chip == "zk2":
        return statement.bin_value_for_uop
    if chip == "zk1":
        return statement.bin_value_for_human.replace("_", "")
    return statement.value.replace("_", "")


def ops_of(chip, statement) -> tuple:
    if chip == "zk2":
        return tuple(o.name for o in statement.ops)
    return tuple(str(o).rsplit(".", 1)[-1] for o in statement.ops)


def meets(chip, build, expect: dict) -> str | None:
    """None when building gives what `expect` says; else what it gave instead."""
    regs = registers(chip)
    try:
        got = statements(chip, build, regs)
    except Exception as e:  # noqa: BLE001 - the outcome is compared below
        if "error" not in expect:
            return f"raised {type(e).__name__}: {e}"
        kind, message = expect["error"]
        if not isinstance(e, kind):
            return f"raised {type(e).__name__}: {e}, not {kind.__name__}"
        if message is not None and not (str(e).startswith(message[:-1]) if message.endswith("*")
                                        else str(e) == message):
            return f"raised {type(e).__name__}: {e}"
        return None
    if "error" in expect:
        return f"gave {[getattr(s, 'asm_value', s) for s in got]}, no error"
    checks: dict[str, Callable[[], Any]] = {
        "kinds": lambda: [type(s).__name__ for s in got],
        "count": lambda: len(got),
        "asm": lambda: [s.asm_value for s in got] if isinstance(expect["asm"], list)
        else one(got).asm_value,
        "text": lambda: [str(s) for s in got],
        "word": lambda: word_of(chip, one(got)),
        "ops": lambda: ops_of(chip, one(got)),
        "fields": lambda: one(got).field.dec_fields,
        "same_word": lambda: word_of(chip, one(got)),
        "asm_error": lambda: failure(lambda: one(got).asm_value),
    }
    for key, want in expect.items():
        if key == "same_word":
            want = word_of(chip, one(statements(chip, want, registers(chip))))
        elif callable(want):
            want = want(regs)
        elif key == "word":
            want = re.sub(r"[_ ]", "", want)
        try:
            have = checks[key]()
        except Exception as e:  # noqa: BLE001
            return f"{key}: raised {type(e).__name__}: {e}"
        if have != want:
            return f"{key}: {have!r}, not {want!r}"
    return None


def failure(action):
    try:
        action()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None


def one(got):
    assert len(got) == 1, got
    return got[0]


def zk2_word(op_type, op_0, op_1, *fields):
    return "".join([op_type, op_0, op_1, *fields])


# --- zk2 ----------------------------------------------------------------------------------
ZK2 = [
    # The word: the do-nothing statement, a register form and an immediate form.
    case("zk2", "NOP", word="0" * 64, asm="NOP", kinds=["NOP"]),
    case("zk2", "R3 = R1 - R2",
         word="0111_010_001_00000000000000000000_00_0001_11_1010_01_0010_11_1010_0_0011_0_0000"),
    case("zk2", "R5 = 0.5 * R4",
         word="1000_011_001_00111111000000000000000000000000_00_0100_11_1010_0_0101_0_0000"),
    # The assembler: labels, comments, blank lines, one statement a line.
    case("zk2", "", count=0),
    case("zk2", "\n  \n7:\n// only a comment\n# another\n", count=0),
    case("zk2", "7: NOP", kinds=["NOP"]),
    case("zk2", "6: R_0 = R_1 - R_2  // R_0 = V_th - V", asm=["R0 = R1 - R2"]),
    case("zk2", "R1 = R2 + R3 // see: x", error=(E2, "无法解析 x"),
         kit=dict(asm=["R1 = R2 + R3"])),
    case("zk2", "1: R_8  = R_0 * R_8; R_9 = R_1 * R_9", asm=["R8 = R0 * R8; R9 = R1 * R9"]),
    case("zk2", "NOP\nR1 = R2 + R3\nR1 = R2 / 3", error=(E2, "无法解析 R1 = R2 / 3")),
    case("zk2", "R1 = R2 + R3 # a // b", asm=["R1 = R2 + R3"]),
    # The do-nothing statement.
    case("zk2", ("NOP", ""), asm="NOP", word="0" * 64),
    case("zk2", ("NOP", "nop"), asm="NOP"),
    case("zk2", ("NOP", " NOP"), error=(E2, "不支持的操作  NOP")),
    case("zk2", " NOP", kinds=["NOP"]),
    case("zk2", ("NOP", "NOP; NOP"), error=(E2, "不支持的操作 NOP; NOP")),
    case("zk2", ("NOP", "NOP, NOP"), error=(E2, "不支持的操作 NOP, NOP")),
    # Exp and log.
    case("zk2", "R5 = exp(R4)", asm="R5 = exp (R4)",
         word="0111 100 001 00000000000000000000 000100 111010 000100 111010 00101 00000"),
    case("zk2", "R7 = exp(50.0)", asm=f"R7 = exp (50.{Z60})",
         word="1000 100 001 01000010010010000000000000000000 111010 111010 00111 00000"),
    case("zk2", "R10 = log(-100.0)", asm=f"R10 = log (-100.{Z60})",
         word="1000 101 001 11000010110010000000000000000000 111010 111010 01010 00000"),
    case("zk2", "R8 = log(R1)", asm="R8 = log (R1)", ops=("CALCU_REG", "LN_OP", "NOP_OP")),
    case("zk2", "R7 = exp(50)", same_word="R7 = exp(50.0)"),
    case("zk2", ("TRANSC_STMT", "R5 = exp(R4); anything"), same_word="R5 = exp(R4)",
         kit=dict(error=(NI, "TRANSC_STMT holds one operation; a second "
                         "expression cannot be encoded: expr = 'R5 = exp(R4); anything'"))),
    case("zk2", "R5 = exp (R4)", same_word="R5 = exp(R4)"),
    case("zk2", f"R10 = log (-100.{Z60})", same_word="R10 = log(-100.0)"),
    case("zk2", ("TRANSC_STMT", "R5 = EXP(R4)"), error=(E2, "不支持的 TRANSC_STMT 操作 R5 = EXP(R4)")),
    case("zk2", ("TRANSC_STMT", "R5 = expo(R4)"),
         error=(E2, "不支持的 TRANSC_STMT 操作 R5 = expo(R4)")),
    case("zk2", ("TRANSC_STMT", "R5 = exp R4"), error=(E2, "不支持的 TRANSC_STMT 操作 R5 = exp R4")),
    case("zk2", ("TRANSC_STMT", "R5 = exp(R4) R6"),
         error=(E2, "不支持的 TRANSC_STMT 操作 R5 = exp(R4) R6")),
    # The builders.
    case("zk2", lambda r: UOPzk2Factory(r).add(r.regs[6], r.regs[3], r.regs[2]),
         asm="R2 = R6 + R3", kinds=["ARITH_STMT"]),
    case("zk2", lambda r: UOPzk2Factory(r).divide(15.0, r.regs[3], r.regs[0]),
         asm=f"R0 = 15.{Z60} / R3"),
    case("zk2", lambda r: UOPzk2Factory(r).exponential(r.regs[3], r.regs[0]),
         asm="R0 = exp (R3)", kinds=["TRANSC_STMT"]),
    case("zk2", lambda r: UOPzk2Factory(r).log(r.regs[3], r.regs[0]), asm="R0 = log (R3)"),
    case("zk2", lambda r: UOPzk2Factory(r).multiply(IEEE754(0.5), r.regs[1], r.regs[2]),
         asm=f"R2 = 0.5{Z60[1:]} * R1"),
    case("zk2", lambda r: UOPzk2Factory(r).add(r.regs[1], r.regs[2], None),
         error=(ValueError, "表达式不支持类型 c = None, 只支持 Registerzk2")),
    case("zk2", lambda r: UOPzk2Factory(r).add(r.regs[1], r.regs[2], "R3"),
         error=(ValueError, "表达式不支持类型 c = 'R3', 只支持 Registerzk2")),
    # Arithmetic: the operand fields, the immediate first, two slots.
    case("zk2", "R3 = R2 - R4", fields=[0, 2, 1, 4, 0, 3, 3, 10, 3, 10, 0, 0],
         asm="R3 = R2 - R4"),
    case("zk2", "R2 = 3 + R4", fields=[1077936128, 0, 4, 0, 2, 3, 10, 0, 0],
         ops=("CALCU_IMM", "ADD_OP", "NOP_OP")),
    case("zk2", "R3 = R2 - 5", fields=[0xC0A00000, 0, 2, 0, 3, 3, 10, 0, 0],
         asm=f"R3 = -5.{Z60} + R2"),
    case("zk2", "R1 = R2 * R3; R4 = R5 + R6", fields=[0, 2, 0, 3, 0, 1, 0, 5, 0, 6, 0, 4],
         ops=("CALCU_REG", "MUL_OP", "ADD_OP"), asm="R1 = R2 * R3; R4 = R5 + R6"),
    case("zk2", ("ARITH_STMT", "R1 = R2 + R3;"), ops=("CALCU_REG", "ADD_OP", "NOP_OP")),
    case("zk2", "R1=R2+R3", same_word="R1 = R2 + R3"),
    case("zk2", "R3 = R4 * (-R2)", asm="R3 = R4 * (-) R2"),
    case("zk2", ("ARITH_STMT", "R3 = R4 * -(R2)"),
         error=(E2, "不支持的 ARITH_STMT 操作 R3 = R4 * -(R2)")),
    case("zk2", ("ARITH_STMT", "NOP"), error=(E2, "不支持的 ARITH_STMT 操作 NOP")),
    case("zk2", ("ARITH_STMT", "R0 = exp(R3)"), error=(E2, "不支持的 ARITH_STMT 操作 R0 = exp(R3)")),
    case("zk2", ("ARITH_STMT", "R1 = R2 % R3"), error=(E2, "不支持的 ARITH_STMT 操作 R1 = R2 % R3")),
    case("zk2", "R1 = 2 + 3", error=(NI, "暂不支持纯常数运算 expr ='R1 = 2 + 3'")),
    case("zk2", "R2 = -3 + R3; R4 = 0 + R3", ops=("CALCU_IMM", "ADD_OP", "NOP_OP"),
         asm=f"R2 = -3.{Z60} + R3", kit=dict(error=(NI, None))),
    case("zk2", "R1 = R2 + R3; R4 = 2 + R5", error=(ValueError, None)),
    # The zk2 assembler cuts a text at line breaks only: a line with ";" is one statement.
    case("zk2", "R1 = R2 + R3; R4 = R5 + R6\nR7 = R8 + R9",
         asm=["R1 = R2 + R3; R4 = R5 + R6", "R7 = R8 + R9"]),
    case("zk2", "R1 = R2 + R3; R4 = R5 + R6; R7 = R8 + R9", asm="R1 = R2 + R3; R4 = R5 + R6",
         kit=dict(error=(NI, "ARITH_STMT encodes at most two expressions: "
                         "expr = 'R1 = R2 + R3; R4 = R5 + R6; R7 = R8 + R9'"))),
    case("zk2", "R3 = 3 + R4", same_word="R3 = 3.0 + R4"),
    # Arithmetic: the operands brought into the chip's shape.
    case("zk2", "R3 = -2 - R4", asm=f"R3 = -2.{Z60} - R4", fields=[0xC0000000, 1, 4, 0, 3, 3, 10, 0, 0]),
    case("zk2", "R3 = R2 - (-3)", asm=f"R3 = 3.{Z60} + R2", fields=[0x40400000, 0, 2, 0, 3, 3, 10, 0, 0]),
    case("zk2", "R5 = R7 + R8", asm="R5 = R7 + R8"),
    case("zk2", "R3 = -R2 * R4", asm="R3 = R4 * (-) R2"),
    case("zk2", "R3 = -R2 / R4", asm="R3 = R2 / (-) R4"),
    case("zk2", "R3 = 2 / -R4", asm=f"R3 = 2.{Z60} / (-) R4", fields=[0x40000000, 1, 4, 0, 3, 3, 10, 0, 0]),
    case("zk2", "R1 = -R2 + -R3", error=(NI, "暂不支持寄存器运算 expr ='R1 = -R2 + -R3'")),
    case("zk2", "R1 = -R2 - R3", error=(NI, "暂不支持寄存器运算 expr ='R1 = -R2 - R3'")),
    case("zk2", "R1 = -R2 / -R3", error=(NI, "暂不支持寄存器运算 expr ='R1 = -R2 / -R3'")),
    case("zk2", "R1 = R2 / 3", error=(E2, "无法解析 R1 = R2 / 3")),
    case("zk2", "R1 = -R2 / R3", same_word="R1 = R2 / -R3"),
    case("zk2", "R1 = -R2 * -R3", asm="R1 = R2 * R3", ops=("CALCU_REG", "MUL_OP", "NOP_OP")),
    case("zk2", "R1 = R2 - 0", asm=f"R1 = -0.{Z60} + R2", fields=[0x80000000, 0, 2, 0, 1, 3, 10, 0, 0]),
    case("zk2", "R1 = 0 - R2", asm=f"R1 = 0.{Z60} - R2", fields=[0, 1, 2, 0, 1, 3, 10, 0, 0]),
    case("zk2", "R1 = 0.1 + R2", asm="R1 = 0.100000000000000005551115123125782702118158340454101562500000 + R2",
         fields=[0x3DCCCCCD, 0, 2, 0, 1, 3, 10, 0, 0]),
    case("zk2", "R1 = -0.1 + R2", asm="R1 = -0.100000001490116119384765625000000000000000000000000000000000 + R2",
         fields=[0xBDCCCCCD, 0, 2, 0, 1, 3, 10, 0, 0]),
    case("zk2", "R1 = R2 - 0.1", same_word="R1 = -0.1 + R2",
         asm="R1 = -0.100000001490116119384765625000000000000000000000000000000000 + R2"),
    case("zk2", "R1 = R2 + (-3)", asm=f"R1 = -3.{Z60} + R2"),
    case("zk2", "R1 = R2 + R3; R4 = R5 * R6", asm="R1 = R2 + R3; R4 = R5 * R6"),
    case("zk2", "R5 = R7 + R8", same_word="R5 = R7 + R8"),
]


def zk2_operand(value):
    return lambda r: [zk2.UOPzk2.get_asm_value(value(r) if callable(value) else value)]


def zk1_operand(value):
    return lambda r: [zk1.UOPzk1.get_asm_value(value(r) if callable(value) else value)]


ZK2 += [
    # The operand texts of the statement texts.
    case("zk2", zk2_operand(lambda r: r.regs[15]), text=["R15"]),
    case("zk2", zk2_operand(lambda r: r.get_dummy_reg()), text=["R_DUMMY_1024"]),
    case("zk2", zk2_operand(lambda r: r.SR_regs[3]), text=["R3"],
         kit=dict(error=(ValueError, "the shared register *")), doc="SR3"),
    case("zk2", zk2_operand(7), text=["7"]),
    case("zk2", zk2_operand(IEEE754(0.5)), text=["0.5" + "0" * 59]),
    case("zk2", zk2_operand(IEEE754(0.1)),
         text=["0.1000000000000000055511151231257827021181583404541015625" + "0" * 5]),
    case("zk2", zk2_operand(IEEE754(1065353216)), text=["1065353216"],
         kit=dict(text=["1." + Z60]), doc="IEEE754(1065353216)"),
    # Infinities and NaNs print as Python names them, which the grammar does not read.
    case("zk2", zk2_operand(IEEE754(0x7F800000)), text=["2139095040"], kit=dict(text=["inf"]),
         doc="IEEE754(0x7F800000)"),
    case("zk2", zk2_operand(IEEE754(0x7FC00001)), text=["2143289345"], kit=dict(text=["nan"]),
         doc="IEEE754(0x7FC00001)"),
    case("zk2", "R1 = inf + R2", error=(E2, "无法解析 R1 = inf + R2")),
    case("zk2", "R1 = nan + R2", error=(E2, "无法解析 R1 = nan + R2")),
    case("zk2", zk2_operand(-1.25), text=["-1.25" + "0" * 58]),
    case("zk2", zk2_operand("x"), error=(ValueError, "不支持的类型 value = *")),
    case("zk2", zk2_operand(IEEE754("0" * 31 + "1")), error=(ValueError, "不支持的类型 value.raw_value = *"),
         kit=dict(text=["0." + "0" * 44 + "1401298464324817"]), doc='IEEE754("0...01")'),
]

# --- zk1 ----------------------------------------------------------------------------------
NOP_FIELD = "0" * 32 + "1" * 10
ZK1 = [
    # The word of the do-nothing statement, and the type codes.
    case("zk1", "NOP", word=f"00000000_00_{NOP_FIELD}_00_{NOP_FIELD}", asm="NOP"),
    # The assembler: pieces, labels, comments.
    case("zk1", "NOP; NOP\nNOP", kinds=["NOP"] * 3),
    case("zk1", "NOP; NOP\r\nNOP", kinds=["NOP"] * 3),
    case("zk1", "  17: JUMP 0, 0, -1  // ndma rd wait", asm=["JUMP(2) 0, 0, -1"]),
    case("zk1", "88: NOP\n88: NOP", kinds=["NOP"] * 2),
    case("zk1", "12:\n// comment\n# comment\n   \n", count=0),
    case("zk1", "R1 = R2 // note: R3 = R4", asm=["R3 = R4, R31 = R16"],
         kit=dict(asm=["R1 = R2, R31 = R16"])),
    case("zk1", "5: R1 = R2 // note: R3 = R4", asm=["R1 = R2, R31 = R16"]),
    case("zk1", "12: 13: NOP", error=(E1, "无法解析 13: NOP")),
    case("zk1", "NOP // a; b", error=(E1, "无法解析 b")),
    case("zk1", "R1 = R40", error=(E1, "无法解析 R1 = R40")),
    case("zk1", "R1 = R_FOO", error=(KeyError, None)),
    case("zk1", "R1 = R_test", same_word="R1 = R3"),
    case("zk1", "R1 = R_03", same_word="R1 = R3"),
    case("zk1", "R1 = R_R3", same_word="R1 = R3"),
    case("zk1", "R1 = R31", same_word="R1 = R_NONE_REG"),
    case("zk1", "R1 = 1.2.3", error=(ValueError, None)),
    case("zk1", lambda r: list(zk1.MATH_STMT.create_from_expr("R2 = R3", r)),
         kinds=["ASSIGN_STMT"]),
    # Assignments.
    case("zk1", ("ASSIGN_STMT", "R2 = R3"), asm="R2 = R3, R31 = R16", ops=("REG_SET", "REG_SET")),
    case("zk1", ("ASSIGN_STMT", "R2 <= R3"), asm="R2 <= R3", ops=("BUS_SET", "REG_SET")),
    case("zk1", ("ASSIGN_STMT", "R2=R3"), same_word="R2 = R3"),
    case("zk1", ("ASSIGN_STMT", "R2 = (R3)"), same_word="R2 = R3"),
    case("zk1", ("ASSIGN_STMT", "R2 = +R3"), same_word="R2 = R3"),
    case("zk1", ("ASSIGN_STMT", "R2 = (-1.5)"), same_word="R2 = -1.5",
         asm=f"R2 = -1.5{Z60[1:]}"),
    case("zk1", ("ASSIGN_STMT", "R2 = +7"), same_word="R2 = 7"),
    case("zk1", ("ASSIGN_STMT", "R2 = -R3"), error=(E1, "不支持负数寄存器 R2 = -R3")),
    case("zk1", ("ASSIGN_STMT", "R2 = (-R3)"), error=(E1, "不支持负数寄存器 R2 = (-R3)")),
    case("zk1", ("ASSIGN_STMT", "R2 <= 332.0"), error=(E1, "不支持的操作 R2 <= 332.0")),
    case("zk1", ("ASSIGN_STMT", "R2 <= -3"), error=(E1, "不支持的操作 R2 <= -3")),
    case("zk1", ("ASSIGN_STMT", "R2 = 332"),
         word=f"00000010_01_{332:032b}00010 11111_00_{'0' * 22}{'11111' * 4}"),
    case("zk1", ("ASSIGN_STMT", "R2 = 332.0"),
         word=f"00000010_01_{0x43A60000:032b}00010 11111_00_{'0' * 22}{'11111' * 4}"),
    case("zk1", ("ASSIGN_STMT", "R2 = -3.0"),
         word=f"00000010_01_{0xC0400000:032b}00010 11111_00_{'0' * 22}{'11111' * 4}"),
    case("zk1", ("ASSIGN_STMT", "R2 = -3"),
         word=f"00000010_01_{0x80000003:032b}00010 11111_00_{'0' * 22}{'11111' * 4}"),
    case("zk1", ("ASSIGN_STMT", "R2 = 4294967295"),
         word=f"00000010_01_{'1' * 32}00010 11111_00_{'0' * 22}{'11111' * 4}"),
    case("zk1", ("ASSIGN_STMT", "R2 = 4294967296"), error=(ValueError, None)),
    case("zk1", ("ASSIGN_STMT", "R_CTRL_LEVEL = UOP_JUMP, R2 = R3, R1 = R4"),
         ops=("REG_SET", "IMM_SET"),
         asm="R2 = R3, R1 = R4, R_CTRL_LEVEL = CTRL_PULSE.UOP_JUMP"),
    case("zk1", ("ASSIGN_STMT", "R_CTRL_LEVEL = UOP_JUMP, R2 = R3, R1 = 3"),
         error=(E1, "操作太多 R_CTRL_LEVEL = UOP_JUMP, R2 = R3, R1 = 3")),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 = R4, R5 = R6, R7 = R8"),
         asm="R1 = R2, R3 = R4, R5 = R6, R7 = R8"),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 = R4, R5 <= R6, R7 <= R8"),
         asm="R5 <= R6, R7 <= R8, R1 = R2, R3 = R4"),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 = R4, R5 = R6, R7 = R8, R9 = R10"),
         error=(E1, "操作太多 R1 = R2, R3 = R4, R5 = R6, R7 = R8, R9 = R10")),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 = R4, R5 = R6, R7 = 1"),
         error=(E1, "操作太多 R1 = R2, R3 = R4, R5 = R6, R7 = 1")),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 <= R4, R5 = 1"),
         error=(E1, "操作太多 R1 = R2, R3 <= R4, R5 = 1")),
    case("zk1", ("ASSIGN_STMT", "R1 = 1, R2 = 2, R3 = 3"), error=(E1, "操作太多 R1 = 1, R2 = 2, R3 = 3")),
    case("zk1", "R1 = R2; R3 = 4", asm=["R1 = R2, R31 = R16", "R3 = 4"]),
    case("zk1", ("ASSIGN_STMT", "R1 = R2,"), error=(E1, "不支持的 ASSIGN_STMT 操作 R1 = R2,")),
    case("zk1", ("ASSIGN_STMT", "R1 = R2 R3 = R4"),
         error=(E1, "不支持的 ASSIGN_STMT 操作 R1 = R2 R3 = R4")),
    case("zk1", ("ASSIGN_STMT", "R1 = R2 + R3"), error=(E1, "不支持的 ASSIGN_STMT 操作 R1 = R2 + R3")),
    case("zk1", ("ASSIGN_STMT", "R1 == R2"), error=(E1, "不支持的 ASSIGN_STMT 操作 R1 == R2")),
    case("zk1", ("ASSIGN_STMT", "R1 = -R2 + R3"),
         error=(E1, "不支持的 ASSIGN_STMT 操作 R1 = -R2 + R3")),
    case("zk1", ("ASSIGN_STMT", "R2 = -(R3)"), error=(E1, "不支持的 ASSIGN_STMT 操作 R2 = -(R3)")),
    case("zk1", ("ASSIGN_STMT", "R2 = ((R3))"), error=(E1, "不支持的类型 src[-1] = *")),
    case("zk1", ("ASSIGN_STMT", "R2 = ()"), error=(IndexError, None),
         kit=dict(error=(E1, "不支持的 ASSIGN_STMT 操作 R2 = ()"))),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 = R4"), asm="R1 = R2, R3 = R4"),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 = R4, R5 = R6"),
         asm="R1 = R2, R3 = R4, R5 = R6, R31 = R16"),
    case("zk1", ("ASSIGN_STMT", "R1 = R2, R3 <= R4, R5 = R6"), asm="R3 <= R4, R1 = R2, R5 = R6"),
    case("zk1", ("ASSIGN_STMT", "R2 = 3"), asm="R2 = 3", ops=("IMM_SET", "REG_SET")),
    case("zk1", ("ASSIGN_STMT", "R2 = 332.0"), asm=f"R2 = 332.{Z60}"),
    case("zk1", ("ASSIGN_STMT", "R2 = R3, R1 = 4"), asm="R2 = R3, R31 = R16, R1 = 4"),
    case("zk1", ("ASSIGN_STMT", "R1 = 4, R2 <= R3"), asm="R2 <= R3, R1 = 4"),
    case("zk1", ("ASSIGN_STMT", "R1 = 1, R2 = 2"), asm="R1 = 1, R2 = 2", ops=("IMM_SET", "IMM_SET")),
    case("zk1", ("ASSIGN_STMT", "R_CTRL_LEVEL = UOP_JUMP"), asm="R_CTRL_LEVEL = CTRL_PULSE.UOP_JUMP"),
    case("zk1", ("ASSIGN_STMT", "R27 = R3"), asm="R27 = R3, R31 = R16"),
    case("zk1", ("ASSIGN_STMT", "R5 = R3, R_NONE_REG = 0"), asm="R5 = R3, R31 = R16",
         ops=("REG_SET", "IMM_SET")),
    case("zk1", ("ASSIGN_STMT", "R_NONE_REG = 0"), asm_error=(ValueError, "没有 ASSIGN_STMT 操作")),
    case("zk1", ("ASSIGN_STMT", "R1 = R1, R2 = R2"),
         asm_error=(ValueError, "没有 ASSIGN_STMT 操作")),
    case("zk1", ("ASSIGN_STMT", "R1 = R1"), asm="R1 = R1, R31 = R16"),
    case("zk1", ("ASSIGN_STMT", "R1 <= R1"), asm="R1 <= R1"),
    case("zk1", ("ASSIGN_STMT", "R2 = 0.4"),
         asm="R2 = 0.400000000000000022204460492503130808472633361816406250000000",
         word=f"00000010_01_{0x3ECCCCCD:032b}00010 11111_00_{'0' * 22}{'11111' * 4}"),
    case("zk1", ("ASSIGN_STMT", "R2 = -1.5"), asm=f"R2 = -1.5{Z60[1:]}"),
    case("zk1", ("ASSIGN_STMT", "R2 = R3; R4 = R5"), asm="R2 = R3, R31 = R16",
         kit=dict(error=(E1, "ASSIGN_STMT encodes one statement; the statements after the "
                         "first would be lost: expr = 'R2 = R3; R4 = R5'"))),
    case("zk1", ("ASSIGN_STMT", ";R2 = R3"), error=(IndexError, None),
         kit=dict(error=(E1, None))),
    # Arithmetic.
    case("zk1", ("MATH_STMT", "R2=R3+R4"), same_word="R2 = R3 + R4"),
    case("zk1", ("MATH_STMT", "R2 = R3 / R4"), error=(E1, "不支持的 MATH_STMT 操作 R2 = R3 / R4")),
    case("zk1", ("MATH_STMT", "R2 = R3 + R4 + R5"),
         error=(E1, "不支持的 MATH_STMT 操作 R2 = R3 + R4 + R5")),
    case("zk1", ("MATH_STMT", "2 = R3 + R4"), error=(E1, "不支持的 MATH_STMT 操作 2 = R3 + R4")),
    case("zk1", ("MATH_STMT", "R2 = R3"), error=(E1, "不支持的 MATH_STMT 操作 R2 = R3")),
    case("zk1", ("MATH_STMT", "R2 = -(R3) + R4"), error=(E1, "不支持的 MATH_STMT 操作 R2 = -(R3) + R4")),
    case("zk1", ("MATH_STMT", "R2 = () + R3"), error=(IndexError, None),
         kit=dict(error=(E1, "不支持的 MATH_STMT 操作 R2 = () + R3"))),
    case("zk1", ("MATH_STMT", "R2 = R3 - 1.0"), asm=f"R2 = -1.{Z60} + R3"),
    case("zk1", ("MATH_STMT", "R2 = -4 + R3"), asm=f"R2 = -4.{Z60} + R3",
         word=f"00000011_01_{0xC0800000:032b}00011 00010_01_{NOP_FIELD[:32]}10000 11111"),
    case("zk1", ("MATH_STMT", "R3 = R2 * -0.5"), asm=f"R3 = -0.5{Z60[1:]} * R2"),
    case("zk1", ("MATH_STMT", "R3 = R2 - (-2)"), asm=f"R3 = 2.{Z60} + R2"),
    case("zk1", ("MATH_STMT", "R2 = -R3 - R4"),
         error=(NI, "暂不支持寄存器运算 expr ='R2 = -R3 - R4'")),
    case("zk1", ("MATH_STMT", "R2 = CFG_EN * R3"), asm="R2 = 1.0" + Z60[1:] + " * R3"),
    case("zk1", ("MATH_STMT", "R3 = R2 * ((R4))"), error=(E1, None)),
    case("zk1", ("MATH_STMT", "R3 = R1 + R2"), asm="R3 = R1 + R2", ops=("REG_ADD_POS", "IMM_MUL_POS"),
         word="00000011_00_000000000000000000000000000000010001000011_01_"
              "000000000000000000000000000000001000011111"),
    case("zk1", ("MATH_STMT", "R3 = R2 - R4"), asm="R3 = R2 - R4", ops=("REG_ADD_NEG", "IMM_MUL_POS")),
    case("zk1", ("MATH_STMT", "R3 = -R1 + R2"), asm="R3 = R2 - R1"),
    case("zk1", ("MATH_STMT", "R3 = 2 + R4"), asm=f"R3 = 2.{Z60} + R4", ops=("IMM_ADD_POS", "IMM_MUL_POS")),
    case("zk1", ("MATH_STMT", "R3 = -2 - R4"), asm=f"R3 = -2.{Z60} - R4", ops=("IMM_ADD_NEG", "IMM_MUL_POS")),
    case("zk1", ("MATH_STMT", "R3 = -R1 - 2.0"), asm=f"R3 = -2.{Z60} - R1"),
    case("zk1", ("MATH_STMT", "R3 = R1 * 0.5"), asm=f"R3 = 0.5{Z60[1:]} * R1",
         word="00000011_01_000000000000000000000000000000001000011111_01_"
              "001111110000000000000000000000000000100011"),
    case("zk1", ("MATH_STMT", "R3 = -2 * R4"), asm=f"R3 = -2.{Z60} * R4", ops=("IMM_ADD_POS", "IMM_MUL_POS")),
    case("zk1", ("MATH_STMT", "R3 = 2 * -R4"), asm=f"R3 = 2.{Z60} * (-R4)", ops=("IMM_ADD_POS", "IMM_MUL_NEG")),
    case("zk1", ("MATH_STMT", "R3 = -R2 * R4"), asm="R3 = R4 * (-R2)", ops=("IMM_ADD_POS", "REG_MUL_NEG")),
    case("zk1", ("MATH_STMT", "R3 = R4 * (-R2)"), asm="R3 = R4 * (-R2)"),
    case("zk1", ("MATH_STMT", "R3 = -R2 * -R4"), asm="R3 = R2 * R4", ops=("IMM_ADD_POS", "REG_MUL_POS")),
    case("zk1", ("MATH_STMT", "R1 = R2 + R3; R4 = R5 * R6"), asm="R1 = R2 + R3",
         kit=dict(error=(E1, None))),
    case("zk1", ("MATH_STMT", "R1 = R2 + R3; whatever"), asm="R1 = R2 + R3",
         kit=dict(error=(E1, None))),
    case("zk1", ("MATH_STMT", "R1 = R2 + R3\nR4 = R5 * R6"), asm="R1 = R2 + R3",
         kit=dict(error=(E1, None)), doc="R1 = R2 + R3; R4 = R5 * R6"),
    case("zk1", ("MATH_STMT", "R3 = 2 * 3"), error=(NI, "暂不支持纯常数运算 expr ='R3 = 2 * 3'")),
    case("zk1", ("MATH_STMT", "R1 = 1 + 2"), error=(NI, "暂不支持纯常数运算 expr ='R1 = 1 + 2'")),
    case("zk1", ("MATH_STMT", "R3 = R1 * 0.1"),
         asm="R3 = 0.100000000000000005551115123125782702118158340454101562500000 * R1",
         word=f"00000011_01_{NOP_FIELD[:32]}10000 11111_01_{0x3DCCCCCD:032b}00001 00011"),
    case("zk1", ("MATH_STMT", "R31 = 0 + R16"), asm_error=(ValueError, "没有 MATH_STMT 操作")),
    case("zk1", ("MATH_STMT", "R31 = -0 + R16"),
         asm=f"R_NONE_REG = -0.{Z60} + R_ZERO_REG"),
    # Jumps.
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, -1"), asm="JUMP(2) 0, 0, -1",
         word="00000010_01_000000000000000000000001000000011111111111_01_"
              "000000000000000000000000000000101111011111"),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, -1"), same_word="R_NONE_REG = 257, R_CTRL_PULSE = 2"),
    case("zk1", ("BRANCH_STMT", "JUMP(130) 1, 2, -3"), asm="JUMP(130) 1, 2, -3"),
    case("zk1", ("BRANCH_STMT", "JUMP 1, 2, -3"), asm="JUMP(2) 1, 2, -3"),
    case("zk1", ("BRANCH_STMT", "JUMP 1, 2, 3; JUMP 1, 3, 2"), asm="JUMP(2) 1, 2, 3",
         kit=dict(error=(E1, None))),
    case("zk1", ("BRANCH_STMT", "JUMP 1, 2, 3;"), asm="JUMP(2) 1, 2, 3"),
    case("zk1", ("BRANCH_STMT", "JUMP(0) 1, 2, 3"), asm="JUMP(0) 1, 2, 3"),
    case("zk1", ("BRANCH_STMT", "JUMP 255, -255, 0"), asm="JUMP(2) 255, -255, 0"),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, 256"),
         error=(ValueError, "不支持的 JUMP 指令 expr = 'JUMP 0, 0, 256', abs(o) = 256 >= 256")),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, 300"),
         error=(ValueError, "不支持的 JUMP 指令 expr = 'JUMP 0, 0, 300', abs(o) = 300 >= 256")),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, - 1"), same_word="JUMP 0, 0, -1"),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, +1"), error=(E1, "不支持的 BRANCH_STMT 操作 JUMP 0, 0, +1")),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 1"), error=(ValueError, None)),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 1, 2, 3"), error=(ValueError, None)),
    case("zk1", ("BRANCH_STMT", "JUMP(-2) 0, 0, 1"), error=(E1, "不支持的 BRANCH_STMT 操作 JUMP(-2) 0, 0, 1")),
    case("zk1", ("BRANCH_STMT", "JUMP(SPIKE) 0, 0, 1"),
         error=(E1, "不支持的 BRANCH_STMT 操作 JUMP(SPIKE) 0, 0, 1")),
    case("zk1", ("BRANCH_STMT", "jump 0, 0, 1"), error=(E1, "不支持的 BRANCH_STMT 操作 jump 0, 0, 1")),
    case("zk1", ("BRANCH_STMT", "JUMP 0, 0, 0"), asm="JUMP(2) 0, 0, 0",
         word=f"00000010_01_{'0' * 32}11111 11111_01_{2:032b}11110 11111"),
    # Memory transfers.
    case("zk1", ("MEMXFER_STMT", "R1 = SRAM[3], R2 = SRAM[4], R3 = SRAM[5]"),
         asm="R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2]", ops=("SRAM_LOAD", "SRAM_LOAD"),
         word=f"00000001_00_{'0' * 22}00001 00010 00011 00000_00_{'0' * 42}",
         kit=dict(error=(E1, "SRAM words are numbered 0 to 7 in order: transfer 0 must name "
                             "SRAM[0], one_expr = 'R1 = SRAM[3], R2 = SRAM[4], R3 = SRAM[5]'"))),
    case("zk1", ("MEMXFER_STMT", "R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2]"),
         asm="R1 = SRAM[0], R2 = SRAM[1], R3 = SRAM[2]",
         word=f"00000001_00_{'0' * 22}00001 00010 00011 00000_00_{'0' * 42}"),
    case("zk1", ("MEMXFER_STMT", "SRAM[3]=R1, SRAM[4] = R2"), asm="SRAM[0] = R1, SRAM[1] = R2",
         ops=("SRAM_SAVE", "SRAM_SAVE"),
         kit=dict(error=(E1, None))),
    case("zk1", ("MEMXFER_STMT", "SRAM[0]=R1, SRAM[1] = R2"), asm="SRAM[0] = R1, SRAM[1] = R2",
         ops=("SRAM_SAVE", "SRAM_SAVE")),
    case("zk1", ("MEMXFER_STMT", ", ".join(f"SRAM[{k}] = R{k + 1}" for k in range(8))),
         word=f"00000001_01_{'0' * 22}00001 00010 00011 00100_01_{'0' * 22}00101 00110 00111 01000"),
    case("zk1", ("MEMXFER_STMT", ", ".join(f"R{k + 1} = SRAM[{k}]" for k in range(9))),
         error=(E1, "SRAM 操作支持最多 8 个寄存器, one_expr = '"
                    + ", ".join(f"R{k + 1} = SRAM[{k}]" for k in range(9)) + "'")),
    case("zk1", ("MEMXFER_STMT", "R1 = SRAM[3], SRAM[4] = R1, R3 = SRAM[5]"),
         error=(E1, "SRAM 操作不一致, 必须全为 SRAM 到寄存器或者寄存器到 SRAM. one_expr = "
                    "'R1 = SRAM[3], SRAM[4] = R1, R3 = SRAM[5]'"),
         kit=dict(error=(E1, "SRAM words are numbered 0 to 7 in order: transfer 0 must name "
                             "SRAM[0], one_expr = 'R1 = SRAM[3], SRAM[4] = R1, R3 = SRAM[5]'"))),
    case("zk1", ("MEMXFER_STMT", "R1 = SRAM[0], SRAM[1] = R1, R3 = SRAM[2]"),
         error=(E1, "SRAM 操作不一致, 必须全为 SRAM 到寄存器或者寄存器到 SRAM. one_expr = "
                    "'R1 = SRAM[0], SRAM[1] = R1, R3 = SRAM[2]'")),
    case("zk1", ("MEMXFER_STMT", "R1 = SRAM[3]; SRAM[4] = R2; R3 = SRAM[5]"), asm="R1 = SRAM[0]",
         kit=dict(error=(E1, None))),
    case("zk1", ("MEMXFER_STMT", "SRAM[3] = R5, SRAM[4] = R5"), asm="SRAM[0] = R5, SRAM[1] = R5",
         kit=dict(error=(E1, None))),
    case("zk1", ("MEMXFER_STMT", "SRAM[0] = R5, SRAM[1] = R5"), asm="SRAM[0] = R5, SRAM[1] = R5"),
    case("zk1", ("MEMXFER_STMT", "R1 = SRAM[0], , R2 = SRAM[1],"), same_word="R1 = SRAM[0], R2 = SRAM[1]"),
    case("zk1", ("MEMXFER_STMT", "R_NONE_REG = SRAM[0], R0 = SRAM[1]"), asm="R0 = SRAM[1]",
         word=f"00000001_00_{'0' * 22}11111 00000 00000 00000_00_{'0' * 42}"),
    # The builders.
    case("zk1", lambda r: UOPzk1Factory(r).add(0, r[3], r[0]), kinds=["MATH_STMT"],
         same_word="R0 = 0 + R3"),
    case("zk1", lambda r: UOPzk1Factory(r).add(r[6], r[3], r[2]), asm="R2 = R6 + R3"),
    case("zk1", lambda r: UOPzk1Factory(r).subtract(r[6], r[3], r[2]), asm="R2 = R6 - R3"),
    case("zk1", lambda r: UOPzk1Factory(r).multiply(r[6], r[3], r[2]), asm="R2 = R6 * R3"),
    case("zk1", lambda r: UOPzk1Factory(r).multiply(0.5, r[1], r[2]), asm=f"R2 = 0.5{Z60[1:]} * R1"),
    case("zk1", lambda r: UOPzk1Factory(r).add(r[16], r[1], r[2]), asm="R2 = R_ZERO_REG + R1"),
    case("zk1", lambda r: UOPzk1Factory(r).move(src=r[1], dst=r[0]), kinds=["ASSIGN_STMT"],
         same_word="R0 = R1, R_NONE_REG = 0"),
    case("zk1", lambda r: UOPzk1Factory(r).add(r[1], r[2], None),
         error=(ValueError, "表达式不支持类型 c = None, 只支持 Registerzk1")),
]


def zk1_register_with_alias(r):
    r[16].alias = "zero"
    return r[16]


ZK1 += [
    # The operand texts of the statement texts.
    case("zk1", zk1_operand(lambda r: r[15]), text=["R15"]),
    case("zk1", zk1_operand(zk1_register_with_alias), text=["R_ZERO_REG"]),
    case("zk1", zk1_operand(lambda r: r[3]), text=["R3"]),
    case("zk1", zk1_operand(5), text=["5"]),
    case("zk1", zk1_operand(CTRL_LEVEL.CFG_EN), text=["CTRL_LEVEL.CFG_EN"]),
    case("zk1", zk1_operand(IEEE754_1(0.4)),
         text=["0.400000000000000022204460492503130808472633361816406250000000"]),
    case("zk1", zk1_operand(IEEE754_1(-2.0)), text=["-2." + Z60]),
    case("zk1", zk1_operand(IEEE754_1(1e20)), text=["100000000000000000000." + Z60]),
    case("zk1", zk1_operand(IEEE754_1(1e-61)), text=["0." + Z60]),
    case("zk1", zk1_operand(IEEE754_1(1077936128)), text=["1077936128"]),
    case("zk1", zk1_operand(IEEE754_1("0" * 31 + "1")),
         error=(ValueError, "不支持的类型 value.raw_value = *"), kit=dict(text=["1"]),
         doc='IEEE754("0...01")'),
    case("zk1", zk1_operand("R1"), error=(ValueError, "不支持的类型 value = *")),
]


def fixed60(x):
    return "%.60f" % x


# The arithmetic normalisation table with its example expressions: (expression, op code,
# first value, second register); None for the two the chip cannot compute.
MATH_TABLE = [
    ("2 + R4", "IMM_ADD_POS", 2.0, 4), ("2 + (-R4)", "IMM_ADD_NEG", 2.0, 4),
    ("2 - R4", "IMM_ADD_NEG", 2.0, 4), ("2 - (-R4)", "IMM_ADD_POS", 2.0, 4),
    ("2 * R4", "IMM_MUL_POS", 2.0, 4), ("2 * (-R4)", "IMM_MUL_NEG", 2.0, 4),
    ("-2 + R4", "IMM_ADD_POS", -2.0, 4), ("-2 + (-R4)", "IMM_ADD_NEG", -2.0, 4),
    ("-2 - R4", "IMM_ADD_NEG", -2.0, 4), ("-2 - (-R4)", "IMM_ADD_POS", -2.0, 4),
    ("-2 * R4", "IMM_MUL_POS", -2.0, 4), ("-2 * (-R4)", "IMM_MUL_NEG", -2.0, 4),
    ("R2 + R4", "REG_ADD_POS", 2, 4), ("R2 + (-R4)", "REG_ADD_NEG", 2, 4),
    ("R2 - R4", "REG_ADD_NEG", 2, 4), ("R2 - (-R4)", "REG_ADD_POS", 2, 4),
    ("R2 * R4", "REG_MUL_POS", 2, 4), ("R2 * (-R4)", "REG_MUL_NEG", 2, 4),
    ("-R2 + R4", "REG_ADD_NEG", 4, 2), ("-R2 + (-R4)", None, None, None),
    ("-R2 - R4", None, None, None), ("-R2 - (-R4)", "REG_ADD_NEG", 4, 2),
    ("-R2 * R4", "REG_MUL_NEG", 4, 2), ("-R2 * (-R4)", "REG_MUL_POS", 2, 4),
    ("R2 + 3", "IMM_ADD_POS", 3.0, 2), ("-R2 + 3", "IMM_ADD_NEG", 3.0, 2),
    ("R2 - 3", "IMM_ADD_POS", -3.0, 2), ("-R2 - 3", "IMM_ADD_NEG", -3.0, 2),
    ("R2 * 3", "IMM_MUL_POS", 3.0, 2), ("-R2 * 3", "IMM_MUL_NEG", 3.0, 2),
    ("R2 + (-3)", "IMM_ADD_POS", -3.0, 2), ("-R2 + (-3)", "IMM_ADD_NEG", -3.0, 2),
    ("R2 - (-3)", "IMM_ADD_POS", 3.0, 2), ("-R2 - (-3)", "IMM_ADD_NEG", 3.0, 2),
    ("R2 * (-3)", "IMM_MUL_POS", -3.0, 2), ("-R2 * (-3)", "IMM_MUL_NEG", -3.0, 2),
]
SYMBOL = {"ADD_POS": " + {}", "ADD_NEG": " - {}", "MUL_POS": " * {}", "MUL_NEG": " * (-{})"}


def math_row(expression, code, first, second):
    text = f"R1 = {expression}"
    if code is None:
        return case("zk1", ("MATH_STMT", text),
                    error=(NI, f"暂不支持寄存器运算 expr ='{text}'"))
    a = fixed60(first) if code.startswith("IMM") else f"R{first}"
    ops = (code, "IMM_MUL_POS") if "ADD" in code else ("IMM_ADD_POS", code)
    return case("zk1", ("MATH_STMT", text), ops=ops,
                asm="R1 = " + a + SYMBOL[code[4:]].format(f"R{second}"))


ZK1 += [math_row(*row) for row in MATH_TABLE]

# --- the FPGA target ------------------------------------------------------------------------


def fpga_word_example(bank):
    u = UOP(Operator.SRAM_SAVE, bank.R2, bank.R3, s=bank.R0, m1=bank.SR17, m2=bank.SR17,
            p=bank.NONE_REG)
    return [u]


def fpga_word_example_4(bank):
    [u] = fpga_word_example(bank)
    u.result_bits, u.p = 4, Register(index=15, _name="p")
    return [u]


def calcu_then_nops(first):
    return ["CALCU: " + first] + ["NOP"] * 5


FPGA = [
    case("fpga", fpga_word_example, word="000101_00010_00011_000_11111_11111_111"),
    case("fpga", fpga_word_example_4, word="0101_00010_00011_0000_11111_11111_1111"),
    case("fpga", lambda b: [UOP()], word="000000_00000_00000_000_00000_00000_000", text=["NOP"]),
    case("fpga", lambda b: UOPFactory(b).add(b.R2, b.R3), text=calcu_then_nops("ADD_S = R2 + R3")),
    case("fpga", lambda b: UOPFactory(b).add(b.R2, 1, b.R4),
          text=lambda b: calcu_then_nops(f"R4 = R2 + {b.ONE_REG.short}")),
    case("fpga", lambda b: UOPFactory(b).multiply(b.R2, 0),
         text=lambda b: calcu_then_nops(f"MUL_P = R2 * {b.ZERO_REG.short}")),
    case("fpga", lambda b: UOPFactory(b).move(b.R2, b.R4),
         text=lambda b: calcu_then_nops(f"R4 = R2 + {b.ZERO_REG.short}")),
    case("fpga", lambda b: UOPFactory(b).add_multiply(b.R2, b.R3, b.R4, b.R8),
         text=calcu_then_nops("ADD_S = R2 + R3, MUL_P = R4 * R8")),
    case("fpga", lambda b: UOPFactory(b).sram_load(), text=["SRAM_LOAD", "NOP", "NOP"]),
    case("fpga", lambda b: UOPFactory(b).spike(b.R0), text=["SPIKE: delta V = R0"]),
    case("fpga", lambda b: UOPFactory(b).v_set(b.R0, b.SR0),
         text=lambda b: [f"V_SET: delta V = R0, V_reset = SR0:{b.SR0.value}, V = {b.V.name}"]),
    case("fpga", lambda b: UOPFactory(b).get_reg(2), error=(ValueError, "不支持的 int_or_reg = 2")),
]

CASES = ZK2 + ZK1 + FPGA


def label(c: Case) -> str:
    if isinstance(c.build, str):
        return f"{c.chip}: {c.build!r}"
    if isinstance(c.build, tuple):
        return f"{c.chip}: {c.build[0]}({c.build[1]!r})"
    return f"{c.chip}: {getattr(c.build, '__name__', 'builder')}"


@pytest.mark.parametrize("c", CASES, ids=[label(c) for c in CASES])
def test_worked_examples_assemble_as_written(c):
    if c.kit is None:
        assert meets(c.chip, c.build, c.expect) is None, meets(c.chip, c.build, c.expect)
        return
    assert meets(c.chip, c.build, c.kit) is None, meets(c.chip, c.build, c.kit)
    assert meets(c.chip, c.build, c.expect) is not None, "the kit now gives the written outcome"
    text = c.doc or (c.build[1] if isinstance(c.build, tuple) else c.build).splitlines()[0]
    assert f"`{text}`" in DOCS.read_text(), f"docs/assembly.md does not name {text!r}"
