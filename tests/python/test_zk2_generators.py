"""The fixed zk2 programs (matrix multiply, pooling, conductance steps 1 and 4) and the
statement utilities of the four-step generator modules, as Python sees them."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from vexakit import _core
from vexakit.SNNCompiler.snn_compiler_zk2 import zk2_kinetic_gen, zk2_thermal_gen
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import (
    ARITH_STMT, NOP, TRANSC_STMT, UOPzk2ASMParseError)
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import (
    OPType, UOP_ASSIGN_I, UOP_ASSIGN_R, UOP_RC, UOP_RW)
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_kinetic_gen import (
    UOP_zk2_HHChannel, expr_match, get_tmp_vset, replace_statements)
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_matmul_gen import UOP_zk2_GEMM
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_subsample_gen import UOP_zk2_Pool
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_thermal_gen import UOP_zk2_HHtemp
from zk2_run_helpers import PYTHON_DIR

DATA = Path(__file__).resolve().parents[1] / "data" / "zk2_programs"
CONFIG = {"Base": 1, "Split": 2, "Dtype": "fp32"}


class CompilerInputStub:
    """Stands in for a CompilerInput: the fixed steps read nothing of it."""

    def __init__(self):
        self.cv = {"V_th": 20.0}


def hex_words(program):
    return [format(int(e.bin_value_for_uop, 2), "016X") for e in program]


def listing(program):
    """The golden lines of a program: each word, then what it encodes."""
    return [f"{w}  {_core.zk2_isa.disassemble(int(w, 16))}" for w in hex_words(program)]


def conductance(step):
    gen = UOP_zk2_HHChannel(CompilerInputStub(), CONFIG)
    return getattr(gen, f"func_to_zk2_uop_step{step}")()[0]


PROGRAMS = {
    "gemm": lambda: UOP_zk2_GEMM().func_to_bin(),
    "pool": lambda: UOP_zk2_Pool().func_to_bin(),
    "conductance_step1": lambda: conductance(1),
    "conductance_step4": lambda: conductance(4),
}


@pytest.mark.parametrize("name", PROGRAMS)
def test_program_words_match_the_expected_image(name):
    expected = (DATA / f"{name}.hex").read_text().splitlines()
    got = listing(PROGRAMS[name]())
    first_diff = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b), None)
    assert first_diff is None, (f"word {first_diff}:\n  built    {got[first_diff]}\n"
                                f"  expected {expected[first_diff]}")
    assert len(got) == len(expected)


def spans(*ranges):
    return {i for lo, hi in ranges for i in range(lo, hi + 1)}


# Where each program holds statements (the rest are instruction words), and which word
# class stands where; every other word is a UOP_RW.
LAYOUTS = {
    "gemm": (spans(*[(262 + 24 * i, 280 + 24 * i) for i in range(8)], (645, 648), (773, 776)),
             {UOP_ASSIGN_R: spans((134, 137), (513, 516)), UOP_ASSIGN_I: spans((524, 527)),
              UOP_RC: {281 + 24 * i for i in range(8)}}),
    "pool": (spans(*[(646 + 11 * j, 655 + 11 * j) for j in range(7)], (774, 804)),
             {UOP_ASSIGN_R: spans((134, 137)), UOP_RC: {656 + 11 * j for j in range(7)}}),
    "conductance_step1": (spans((165, 178)), {}),
    "conductance_step4": (spans((165, 173)), {}),
}


@pytest.mark.parametrize("name", PROGRAMS)
def test_element_classes_and_transfer_words(name):
    program = PROGRAMS[name]()
    statement_at, word_classes = LAYOUTS[name]
    for i, element in enumerate(program):
        if i in statement_at:
            assert isinstance(element, (ARITH_STMT, NOP)), i
            continue
        expected = next((cls for cls, at in word_classes.items() if i in at), UOP_RW)
        assert type(element) is expected, i
    transfers = {i: e.op_type for i, e in enumerate(program)
                 if type(e) is UOP_RW and e.op_type != OPType.NOP}
    expected_transfers = {
        "gemm": {129: OPType.BUS_LOAD, 141: OPType.SRAM_SAVE, 257: OPType.SRAM_LOAD,
                 **{258 + 24 * i: OPType.BUS_LOAD for i in range(8)}, 520: OPType.BUS_SAVE,
                 641: OPType.BUS_LOAD, 642: OPType.SRAM_LOAD, 652: OPType.BUS_SAVE,
                 769: OPType.BUS_LOAD, 770: OPType.SRAM_LOAD, 780: OPType.BUS_SAVE},
        "pool": {129: OPType.BUS_LOAD, 141: OPType.SRAM_SAVE, 641: OPType.BUS_LOAD,
                 642: OPType.SRAM_LOAD, 726: OPType.BUS_SAVE, 727: OPType.SRAM_SAVE,
                 769: OPType.BUS_LOAD, 770: OPType.SRAM_LOAD, 808: OPType.BUS_SAVE,
                 809: OPType.SRAM_SAVE},
        "conductance_step1": {161: OPType.SRAM_LOAD, 180: OPType.SRAM_SAVE},
        "conductance_step4": {161: OPType.SRAM_LOAD, 175: OPType.SRAM_SAVE},
    }[name]
    assert transfers == expected_transfers


def test_words_quoted_in_the_program_descriptions():
    gemm = UOP_zk2_GEMM().func_to_bin()
    pool = UOP_zk2_Pool().func_to_bin()
    z = "0" * 20
    cases = [
        (gemm[129], "0011" + "0" * 60),
        # R8 -> R0 and R9 -> R1; opcode 320, NCU 0
        (gemm[134], "0101000000" + "0" * 24 + "0" * 8 + "001000" "001001" "00000" "00001"),
        # SR0 -> R8 and SR1 -> R9
        (gemm[513], "0101000000" + "0" * 32 + "100000" "100001" "01000" "01001"),
        # SR0 = SR1 = 0
        (gemm[524], "0110000000" + "0" * 12 + "0" * 32 + "10000" "10001"),
        # SR0 = R15 + SR0, slot 2 idle: opcode 465, sources 15, 58, 32, 58
        (gemm[281], "0111010001" + z + "001111" "111010" "100000" "111010" "10000" "00000"),
        (gemm[449], "0111010001" + z + "001111" "111010" "100111" "111010" "10111" "00000"),
        # VSET R8 from R8
        (pool[656], "1001000001" + z + "001000" "111010" "001000" "111010" "01000" "00000"),
        (pool[134], gemm[134].bin_value_for_uop),
    ]
    for element, word in cases:
        assert element.bin_value_for_uop == word
    assert gemm[262].asm_value == gemm[645].asm_value == "R8 = R0 * R8; R9 = R1 * R9"
    assert gemm[262].bin_value_for_uop == gemm[645].bin_value_for_uop
    assert gemm[277].asm_value == "R15 = R11 + R15"
    assert gemm[773].asm_value == "R8 = R0 + R8; R9 = R1 + R9"
    assert (pool[646].asm_value, pool[657].asm_value) == ("R0 = R8 - R9", "R0 = R8 - R10")
    assert pool[774].asm_value == "R8 = R8 + R9; R10 = R10 + R11"
    assert pool[804].asm_value.startswith("R15 = 0.000") and pool[804].asm_value.endswith(" * R15")


def test_every_call_builds_new_objects_with_the_same_words():
    for build in PROGRAMS.values():
        a, b = build(), build()
        assert hex_words(a) == hex_words(b)
        assert all(x is not y for x, y in zip(a, b))
    gemm = UOP_zk2_GEMM().func_to_bin()
    assert len({id(e) for e in gemm}) == len(gemm)


def test_matrix_and_pooling_pieces():
    assert UOP_zk2_GEMM.__bases__ == UOP_zk2_Pool.__bases__ == (object,)
    word = UOP_zk2_GEMM.get_sum_sr(5)
    assert isinstance(word, UOP_RC) and word.rs1_reg_1.name == word.rd1_reg.name == "SR5"
    assert word.rs1_reg_0.name == "R15"
    assert UOP_zk2_GEMM.get_sum_sr(15).rd1_reg.name == "SR15"
    with pytest.raises(KeyError) as info:
        UOP_zk2_GEMM.get_sum_sr(16)
    assert info.value.args == (16,)

    step = UOP_zk2_Pool.get_pooling_vset([3, 5])
    assert len(step) == 11
    assert [type(s) for s in step] == [ARITH_STMT, ARITH_STMT] + [NOP] * 3 + [ARITH_STMT] + \
        [NOP] * 4 + [UOP_RC]
    assert step[0].asm_value == "R0 = R5 - R3"
    vset = step[-1]
    assert (vset.rs1_reg_0.name, vset.rs1_reg_1.name, vset.rd1_reg.name) == ("R8", "R8", "R5")
    with pytest.raises(IndexError):
        UOP_zk2_Pool.get_pooling_vset([9])
    for reg_list, row in (([16, 8], "R_0 = R_8 - R_16"), ([9, 16], "R_0 = R_16 - R_9")):
        with pytest.raises(UOPzk2ASMParseError, match=f"^无法解析 {row}$"):
            UOP_zk2_Pool.get_pooling_vset(reg_list)


def test_demonstration_entries_run_quietly():
    for module in ("zk2_matmul_gen", "zk2_subsample_gen"):
        code = (f"import runpy; g = runpy.run_module("
                f"'vexakit.SNNCompiler.snn_compiler_zk2.{module}', run_name='__main__'); "
                f"assert len(g['result']) == 897")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
        assert done.returncode == 0, done.stderr
        assert done.stdout == ""


def test_four_step_generators():
    comp_in = CompilerInputStub()
    for cls, module in ((UOP_zk2_HHChannel, zk2_kinetic_gen), (UOP_zk2_HHtemp, zk2_thermal_gen)):
        assert cls.__bases__ == (object,) and cls.__module__ == module.__name__
        gen = cls(comp_in, CONFIG)
        assert gen.compIn is comp_in and gen.cv is comp_in.cv
        assert (gen.base, gen.split, gen._dtype) == (1, 2, "fp32")
        one, four = gen.func_to_zk2_uop_step1(), gen.func_to_zk2_uop_step4()
        assert (len(one[0]), one[1], one[2]) == (769, 0, 30)
        assert (len(four[0]), four[1], four[2]) == (769, 0, 25)
        assert hex_words(one[0]) == hex_words(conductance(1))
        assert hex_words(four[0]) == hex_words(conductance(4))
    assert UOP_zk2_HHChannel.register_maps == "get_predefined_regs_HHChannel"
    assert UOP_zk2_HHtemp.register_maps == "get_predefined_regs_HH"
    with pytest.raises(KeyError, match="Split"):
        UOP_zk2_HHChannel(comp_in, {"Base": 1, "Dtype": "fp32"})
    for name in ("expr_match", "replace_statements", "get_tmp_vset"):
        assert getattr(zk2_kinetic_gen, name) is getattr(zk2_thermal_gen, name)


def test_program_length_check():
    _core.zk2_generators.check_program_fits([None] * 1024)
    with pytest.raises(ValueError, match="^program of 1025 words does not fit the 1024-word "
                                         "instruction memory of an NPU$"):
        _core.zk2_generators.check_program_fits([None] * 1025)


# --- expr_match -----------------------------------------------------------------------

def stmts(*lines):
    regs = RegisterCollection()

    def make(line):
        if line == "NOP":
            return NOP()
        return (TRANSC_STMT if "exp" in line else ARITH_STMT)(line, regs)
    return [make(line) for line in lines]


ONE_MINUS = "R5 = 1." + "0" * 60 + " - R6"


def block(current, prev, prev_exp, nxt, next_div):
    return (f"  当前行: {current}\n  前一个指令: {prev}\n  前一个指令是 exp 指令: {prev_exp}\n"
            f"  后一个指令: {nxt}\n  后一个指令是除法指令: {next_div}\n\n")


@pytest.mark.parametrize("lines, printed, positions", [
    ([], "", []),
    (["NOP", "NOP"], "", []),
    (["R6 = exp(R7)", "NOP", "NOP", "R5 = 1.0 - R6", "NOP", "R8 = R9 / R5"],
     block(ONE_MINUS, "R6 = exp (R7)", True, "R8 = R9 / R5", True), [0, 3, 5]),
    (["R5 = 1.0 - R6", "R8 = R9 / R5"],
     block(ONE_MINUS, "无", False, "R8 = R9 / R5", True), []),
    (["R6 = exp(R7)", "NOP", "R5 = 1.0 - R6", "NOP"],
     block(ONE_MINUS, "R6 = exp (R7)", True, "无", False), []),
    # the exponential writes another register; the one-minus result is the numerator
    (["R4 = exp(R7)", "R5 = 1.0 - R6", "R8 = R5 / R9"],
     block(ONE_MINUS, "R4 = exp (R7)", False, "R8 = R5 / R9", False), []),
    # neither a two-slot statement nor a plain subtraction is a one-minus
    (["R6 = exp(R7)", "R5 = R1 - R6", "R1 = R2 + R3; R5 = R6 + R7", "R8 = R9 / R5"], "", []),
])
def test_expr_match(capsys, lines, printed, positions):
    expr = stmts(*lines)
    collected = expr_match(expr)
    assert capsys.readouterr().out == printed
    assert [pos for pos, _ in collected] == positions
    assert all(element is expr[pos] for pos, element in collected)


def test_expr_match_needs_statement_texts(capsys):
    expr = stmts("R6 = exp(R7)", "R5 = 1.0 - R6", "R8 = R9 / R5") + [UOP_RW(OP_TYPE=OPType.NOP)]
    with pytest.raises(AttributeError, match="asm_value"):
        expr_match(expr)
    with pytest.raises(AttributeError):
        expr_match([UOP_RW(OP_TYPE=OPType.NOP)])


# --- replace_statements and get_tmp_vset -----------------------------------------------

@pytest.mark.parametrize("sta, end, new, expected", [
    (2, 2, ["a", "b"], [0, 1, "a", "b", 3, 4, 5]),   # one element for two
    (2, 1, ["a"], [0, 1, "a", 2, 3, 4, 5]),          # insert only
    (1, 3, [], [0, 4, 5]),                           # remove only
    (2, -1, ["a"], [0, 1, "a", 2, 3, 4, 5]),         # end bound 0: nothing removed
    (-3, -2, ["a"], [0, "a", 1, 2, 5]),              # insert counts from the shortened end
    (4, 99, ["a"], [0, 1, 2, 3, "a"]),
    (99, 100, ["a"], [0, 1, 2, 3, 4, 5, "a"]),
])
def test_replace_statements(sta, end, new, expected):
    statements = list(range(6))
    result = replace_statements(statements, sta, end, new)
    assert result == expected
    assert statements == list(range(6))


def test_replace_statements_shares_elements_and_refuses_bad_arguments():
    elements = stmts("R1 = R2 + R3", "NOP", "R4 = R5 * R6")
    new = NOP()
    result = replace_statements(elements, 1, 1, (new,))
    assert [id(e) for e in result] == [id(elements[0]), id(new), id(elements[2])]
    for args in ((1.0, 2, []), (None, 2, []), (1, "2", []), (1, 2, None), (1, 2, 3)):
        with pytest.raises(TypeError):
            replace_statements(elements, *args)


def test_get_tmp_vset():
    for base, reg_var_list in ((None, [3, 5]), (7, (3, 5, 9, "ignored"))):
        word = get_tmp_vset(base, reg_var_list)
        assert isinstance(word, UOP_RC)
        assert format(int(word.bin_value_for_uop, 2), "016X") == "90000002E3EE3C65"
    with pytest.raises(IndexError):
        get_tmp_vset(0, [3])
    with pytest.raises(KeyError):
        get_tmp_vset(0, [3, 16])
