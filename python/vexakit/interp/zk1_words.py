"""The statement words of a zk1 core program as the interpreter reads them.

Written from the statement encodings, not from the kit's emitters. A word is, most
significant bit first: the instruction type (8 bits), slot 0's op code (2) and 42-bit
operand field, slot 1's op code (2) and field (42). What each type does:
  - type 0, NOP: nothing;
  - type 1, memory transfer: op code 0 loads, 1 saves; the register in field k // 4, slot
    k % 4 (5 bits each after 22 zero bits) moves to or from SRAM[k] of the row in hand,
    which is word 3 - k of its memory line for k < 4 and word 11 - k for k >= 4 (each
    128-bit half of a line holds its four words in the reverse of the program's order);
  - type 2, assignment: per slot, code 0 copies two registers (sources s0, s1, then
    destinations d0, d1), code 2 does the same from the bus registers, code 1 loads a
    32-bit immediate (then its destination); a jump is an immediate into NONE_REG beside
    a pulse into CTRL_PULSE that holds UOP_JUMP: its word packs three offsets a, b, c of
    9 bits each, sign and magnitude;
  - type 3, arithmetic: slot 0 adds (code 0 a + b, 2 a - b; registers), codes 1 and 3 the
    same with a 32-bit immediate a; slot 1 multiplies (0 a * b, 2 a * (-b), 1 and 3 with
    an immediate a). Values are float32; results are rounded to float32.
Every statement reads its sources before it writes; writes into ZERO_REG (16) and
NONE_REG (31) are dropped.

A row's enable word (SRAM[1], `ENABLE_WORD`) is read here too: `disabled_value`
finds a value the chip does not take.
"""

from __future__ import annotations

import numpy as np

from vexakit._core.chip_sheet import zk1 as _sheet

U32, F32 = np.uint32, np.float32
ZERO, STEP, TRST0, VRST0, VDIFF0, LEVEL, TLAST0, PULSE, NONE = 16, 17, 20, 22, 25, 27, 28, 30, 31
# Registers the NPU's control reads, no statement: the hardware word of the rows it runs,
# and the NPU's own number in its chip.
NEU_NUMS, CHIP_NPU_ID = 18, 19
# CTRL_LEVEL bits
NPU_RST_EN, SIM_EN, W_EN, V_EN, NDMA_RD_EN, NDMA_WR_EN = 2, 4, 8, 16, 64, 128
WAITING = (NPU_RST_EN, SIM_EN | NDMA_RD_EN, NDMA_WR_EN | SIM_EN, NDMA_WR_EN)
# CTRL_PULSE bits
TIMER_SET, UOP_JUMP, SIM_END, WRIGHT_RX_READY, STEP_PLUS = 1, 2, 4, 32, 128
NPU_SET, NPU_PLUS, SPIKE, T_SET, W_JUMP, V_SET = 1024, 2048, 4096, 8192, 32768, 65536
LFSR_INIT_SET, LFSR_SET = 1048576, 2097152
QUIET = TIMER_SET | SIM_END | WRIGHT_RX_READY | NPU_SET | LFSR_INIT_SET | LFSR_SET


# The words of a memory line, a neuron row's.
LINE_WORDS = _sheet.line_words


def _bits(text: str, start: int, n: int) -> int:
    return int(text[start:start + n], 2)


def _offset(nine: int) -> int:
    return -(nine & 0xFF) if nine & 0x100 else nine


class _Unread(ValueError):
    """A word the interpreter cannot read; its text says what the word is."""


def _zeros(field: str, n: int) -> None:
    if field[:n] != "0" * n:
        raise _Unread("a word whose filler bits are not zero")


def decode(human: str):
    """(kind, ...) of one statement word, its 96 bits as text (separators allowed);
    ValueError naming the word for one the interpreter cannot read."""
    word = human.replace("_", "")
    if len(word) != 96 or set(word) - {"0", "1"}:
        raise ValueError(f"a zk1 word has 96 binary digits: {human}")
    try:
        return _decode(word)
    except _Unread as e:
        raise ValueError(f"{e}: {human}") from None


def _decode(word: str):
    kind, codes = _bits(word, 0, 8), (_bits(word, 8, 2), _bits(word, 52, 2))
    fields = (word[10:52], word[54:96])
    if kind == 0:
        if codes != (0, 0):
            raise _Unread("a NOP with busy slots")
        return ("nop",)
    if kind == 1:
        if codes[0] != codes[1]:
            raise _Unread("a memory transfer that mixes loads and saves")
        for f in fields:
            _zeros(f, 22)
        regs = [_bits(fields[k // 4], 22 + 5 * (k % 4), 5) for k in range(8)]
        return ("load" if codes[0] == 0 else "save", regs)
    if kind == 2:
        copies, loads = [], []
        for code, f in zip(codes, fields):
            if code in (0, 2):  # register copies, bus transfers
                _zeros(f, 22)
                s0, s1, d0, d1 = (_bits(f, 22 + 5 * k, 5) for k in range(4))
                copies += [(d0, s0), (d1, s1)]
            elif code == 1:  # immediate load
                if f[37:] != "11111":
                    raise _Unread("an immediate load without its filler")
                loads.append((_bits(f, 32, 5), _bits(f, 0, 32)))
            else:
                raise _Unread(f"an assignment of op code {code}")
        pulse = [v for d, v in loads if d == PULSE]
        if pulse and pulse[0] & UOP_JUMP:
            jumps = [v for d, v in loads if d == NONE]
            if len(jumps) != 1:
                raise _Unread("a jump pulse without one jump word beside it")
            if jumps[0] >> 27:
                raise _Unread("a jump word with bits above its offsets")
            offsets = tuple(_offset((jumps[0] >> s) & 0x1FF) for s in (18, 9, 0))
            return ("jump", pulse[0], offsets)
        return ("assign", copies, loads)
    if kind == 3:
        ops = []
        for slot, (code, f) in enumerate(zip(codes, fields)):
            imm = code in (1, 3)
            if not imm:
                _zeros(f, 27)
            a = ("imm", _bits(f, 0, 32)) if imm else ("reg", _bits(f, 27, 5))
            op = ("add", "sub")[code >= 2] if slot == 0 else ("mul", "mul_neg")[code >= 2]
            ops.append((op, a, _bits(f, 32, 5), _bits(f, 37, 5)))
        return ("math", ops)
    raise _Unread(f"a word of instruction type {kind}")


def line_word(sram: int) -> int:
    """The word of a memory line that holds the program's SRAM[sram]. Read from the chip's
    layout here on purpose, not from the core's `line_word`: a change of the core's word
    order then fails the whole-network runs instead of moving the interpreter with it."""
    return 3 - sram if sram < 4 else 11 - sram


ENABLE_WORD = line_word(1)   # SRAM[1], the row's enable word


def disabled_value(lines: np.ndarray):
    """(row, value) of the first memory line whose enable word is neither 1 nor 0, or
    None."""
    bad = np.flatnonzero(np.asarray(lines)[:, ENABLE_WORD] > 1)
    return None if not bad.size else (int(bad[0]), int(lines[bad[0], ENABLE_WORD]))


def enable_refusal(where: str, row: int, value: int) -> ValueError:
    return ValueError(f"{where} {row}: its enable word (SRAM[1], line word {ENABLE_WORD}) "
                      f"holds {value}, where the chip reads 1 (the neuron runs) or 0 (it is "
                      "disabled)")


def word_text(word: str) -> str:
    """A 96-bit statement word as hexadecimal, for a message that names its place."""
    return f"{int(word, 2):#026x}"


def decoded_statement(word: str, place: str, k: int):
    """`decode` of statement `k` of the program at `place`; ValueError naming the place,
    the statement and its word for one the interpreter cannot read."""
    try:
        return _decode(word)
    except _Unread as e:
        raise ValueError(f"{place}, statement {k} ({word_text(word)}): {e}") from None
