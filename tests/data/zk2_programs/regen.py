"""Writes the expected words of the fixed zk2 programs, word 0 first, one word a line: 16
upper-case hexadecimal digits, two spaces and the instruction the word encodes, as the zk2
disassembler reads it:

    PYTHONPATH=python python3 tests/data/zk2_programs/regen.py

The words are composed here from the programs' own descriptions, independently of the
generators: instruction words bit field by bit field, template rows one row at a time
through the statement classes. The tests compare the generators' programs with these
files line by line, so running this script is the deliberate act of accepting a changed
program (docs/maintainers.md).
"""

from __future__ import annotations

from pathlib import Path

from vexakit._core.zk2_isa import disassemble
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import ARITH_STMT
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection

HERE = Path(__file__).resolve().parent

# Codes of the word fields.
NOP, SRAM_LOAD, SRAM_SAVE, BUS_LOAD, BUS_SAVE = 0, 1, 2, 3, 4
ASSIGN_REG, ASSIGN_IMM, CALCU_REG, VSET, SPIKE_GEN = 5, 6, 7, 9, 10
ENABLE_OP, NOP_OP, ADD_OP = 0, 1, 2
ER, SR, ALU_OUT = 0, 2, 3       # source kinds
RD_ER, RD_SR = 0, 1             # destination kinds
ALU_NONE = 10                   # the register number of an idle ALU_OUT source


def bits(value: int, width: int) -> str:
    assert 0 <= value < 1 << width, (value, width)
    return format(value, f"0{width}b")


def opcode(kind: int, alu1: int, alu2: int) -> str:
    return bits(kind << 6 | alu1 << 3 | alu2, 10)


def rw(kind: int) -> str:
    return bits(kind, 4) + "0" * 60


def nops(n: int) -> list[str]:
    return [rw(NOP)] * n


def assign_r(src_kind: int, pairs: tuple[tuple[int, int], tuple[int, int]]) -> str:
    """Two register copies (source, general-register destination), NCU 0."""
    (s1, d1), (s2, d2) = pairs
    return (opcode(ASSIGN_REG, ENABLE_OP, ENABLE_OP) + "0" * 24 + "0" * 8
            + bits(src_kind << 4 | s1, 6) + bits(src_kind << 4 | s2, 6)
            + bits(RD_ER << 4 | d1, 5) + bits(RD_ER << 4 | d2, 5))


def clear_sr_pair(i: int) -> str:
    return (opcode(ASSIGN_IMM, ENABLE_OP, ENABLE_OP) + "0" * 4 + "0" * 8 + "0" * 32
            + bits(RD_SR << 4 | i, 5) + bits(RD_SR << 4 | (i + 1), 5))


def rc(kind, alu1, rs1_0, rs1_1, rd1, alu2=NOP_OP, rs2_0=(ALU_OUT, ALU_NONE),
       rs2_1=(ALU_OUT, ALU_NONE), rd2=(RD_ER, 0)) -> str:
    src = lambda s: bits(s[0] << 4 | s[1], 6)  # noqa: E731
    dst = lambda d: bits(d[0] << 4 | d[1], 5)  # noqa: E731
    return (opcode(kind, alu1, alu2) + "0" * 20 + src(rs1_0) + src(rs2_0) + src(rs1_1)
            + src(rs2_1) + dst(rd1) + dst(rd2))


def rows(*statements: str) -> list[str]:
    """One word per template row, each row assembled on its own."""
    out = []
    for s in statements:
        if s == "NOP":
            out.append("0" * 64)
        else:
            out.append(ARITH_STMT(s, RegisterCollection()).bin_value_for_uop)
    return out


def pad(words: list[str], boundary: int) -> None:
    words.extend(nops(boundary - len(words)))


def head_block() -> list[str]:
    w = nops(129) + [rw(BUS_LOAD)] + nops(4)
    w += [assign_r(ER, ((i + 8, i), (i + 9, i + 1))) for i in (0, 2, 4, 6)]
    w += nops(3) + [rw(SRAM_SAVE)]
    pad(w, 257)
    return w


PRODUCTS = ("R_8 = R_0 * R_8; R_9 = R_1 * R_9", "R_10 = R_2 * R_10; R_11 = R_3 * R_11",
            "R_12 = R_4 * R_12; R_13 = R_5 * R_13", "R_14 = R_6 * R_14; R_15 = R_7 * R_15")
SUMS = ("R_8 = R_0 + R_8; R_9 = R_1 + R_9", "R_10 = R_2 + R_10; R_11 = R_3 + R_11",
        "R_12 = R_4 + R_12; R_13 = R_5 + R_13", "R_14 = R_6 + R_14; R_15 = R_7 + R_15")


def gemm() -> list[str]:
    w = head_block()
    w.append(rw(SRAM_LOAD))
    for i in range(8):
        w += [rw(BUS_LOAD)] + nops(3)
        w += rows(*PRODUCTS, "NOP", "NOP",
                  "R_9 = R_8 + R_9; R_11 = R_10 + R_11", "R_13 = R_12 + R_13; R_15 = R_14 + R_15",
                  "NOP", "NOP", "NOP",
                  "R_11 = R_9 + R_11; R_15 = R_13 + R_15", "NOP", "NOP", "NOP",
                  "R_15 = R_11 + R_15", "NOP", "NOP", "NOP")
        w.append(rc(CALCU_REG, ADD_OP, (ER, 15), (SR, i), (RD_SR, i)))
    pad(w, 513)
    w += [assign_r(SR, ((i, i + 8), (i + 1, i + 9))) for i in (0, 2, 4, 6)]
    w += nops(3) + [rw(BUS_SAVE)] + nops(3)
    w += [clear_sr_pair(i) for i in (0, 2, 4, 6)]
    pad(w, 641)
    for templ, boundary in ((PRODUCTS, 769), (SUMS, 897)):
        w += [rw(BUS_LOAD), rw(SRAM_LOAD)] + nops(2) + rows(*templ) + nops(3) + [rw(BUS_SAVE)]
        pad(w, boundary)
    return w


def pool() -> list[str]:
    w = head_block()
    pad(w, 641)
    w += [rw(BUS_LOAD), rw(SRAM_LOAD)] + nops(3)
    for k in range(9, 16):
        w += rows(f"R_0 = R_8 - R_{k}", "R_2 = 0.0 * R_2", "NOP", "NOP", "NOP",
                  "R_2 = R_2 + 10.0", "NOP", "NOP", "NOP", "NOP")
        w.append(rc(VSET, ENABLE_OP, (ER, 8), (ER, 8), (RD_ER, 8)))
    w += nops(3) + [rw(BUS_SAVE), rw(SRAM_SAVE)]
    pad(w, 769)
    w += [rw(BUS_LOAD), rw(SRAM_LOAD)] + nops(3)
    w += rows("R_8 = R_8 + R_9; R_10 = R_10 + R_11", "R_12 = R_12 + R_13; R_14 = R_14 + R_15",
              "NOP", "NOP", "NOP", "NOP", "R_8 = R_8 + R_10; R_12 = R_12 + R_14",
              "NOP", "NOP", "NOP", "NOP", "R_8 = R_8 + R_12", "NOP", "NOP", "NOP", "NOP",
              "R_8 = R_8 * 0.25", "NOP", "NOP", "NOP", "R_9 = R_9 * 0.0", "NOP", "NOP", "NOP",
              "R_9 = R_9 + 101", *(f"R_{n} = R_{n} * 0.0" for n in range(10, 16)))
    w += nops(3) + [rw(BUS_SAVE), rw(SRAM_SAVE)]
    pad(w, 897)
    return w


def conductance_step(body: list[str]) -> list[str]:
    w = nops(161) + [rw(SRAM_LOAD)] + nops(3) + body + [rw(NOP), rw(SRAM_SAVE)]
    pad(w, 769)
    return w


def step1() -> list[str]:
    return conductance_step(rows(
        "R_11 = 0 + R_3", "R_12 = 0 + R_4", "R_13 = 0 + R_5", "R_14 = 0 + R_6",
        "R_15 = 0 + R_7", "R_7 = R_7 - R_7", "NOP", "NOP", "NOP", "NOP",
        "R_7 = 10.0 + R_7", "NOP", "NOP", "NOP"))


def step4() -> list[str]:
    return conductance_step(rows(
        "R_3 = 0 + R_11", "R_4 = 0 + R_12", "R_5 = 0 + R_13", "R_6 = 0 + R_14",
        "R_7 = 0 + R_15", "NOP", "NOP", "NOP", "NOP"))


def listing_line(word: int) -> str:
    """A golden line: the word, then what it encodes."""
    return f"{word:016X}  {disassemble(word)}"


PROGRAMS = {"gemm": gemm, "pool": pool, "conductance_step1": step1,
            "conductance_step4": step4}


def main() -> None:
    for name, build in PROGRAMS.items():
        words = build()
        text = "".join(listing_line(int(w, 2)) + "\n" for w in words)
        (HERE / f"{name}.hex").write_text(text)
        print(f"{name}.hex: {len(words)} words")


if __name__ == "__main__":
    main()
