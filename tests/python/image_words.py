"""The first place where a built image file differs from the recorded one, read with the
kit's own decoders: a zk2 program word through the zk2 disassembler, a zk1 or FPGA
statement through the engine's decoders, an NCU page word with its line and slot, an
index word with its start and count, a memory line's element as a number, a text file's
line as text. The digest test shows it, so that a changed image says what changed."""

from __future__ import annotations

import struct

from vexakit._core import zk2_isa
from vexakit._core.chip_sheet import zk2 as ZK2
from vexakit.interp import fpga as fpga_engine
from vexakit.interp import zk1 as zk1_engine

_TEXT = (".json", ".hex", ".txt", ".yaml", ".coe", ".mem")


def _word(data: bytes, at: int, size: int) -> int | None:
    piece = data[at:at + size]
    return int.from_bytes(piece, "little") if len(piece) == size else None


def _number(word: int) -> str:
    return f"{word:08x} ({struct.unpack('<f', word.to_bytes(4, 'little'))[0]!r} as float32)"


def _zk2_program(word: int) -> str:
    return f"{word:016x}  {zk2_isa.disassemble(word)}"


def _zk1_record(record: bytes) -> str:
    low, mid, high, _ = struct.unpack("<4I", record)
    try:
        decoded = zk1_engine.decode(f"{high:032b}{mid:032b}{low:032b}")
    except ValueError as e:
        decoded = f"no statement: {e}"
    return f"{high:08x}{mid:08x}{low:08x}  {decoded}"


def _fpga(word: int) -> str:
    try:
        decoded = fpga_engine.decode(word)
    except ValueError as e:
        decoded = f"no statement: {e}"
    return f"{word:08x}  {decoded}"


def _zk2_index(word: int) -> str:
    from vexakit._core import zk2_synstore
    bits = zk2_synstore.MAX_GROUP_ROWS.bit_length()
    return f"{word:08x} (start {word >> bits}, count {word & zk2_synstore.MAX_GROUP_ROWS})"


def _kind(path: str):
    """(bytes a word, the name of word n's place, how a word is read) for a build's file."""
    top = path.split("/")[-2] if "/" in path else ""
    line = ZK2.memory_line_words
    in_line = lambda n: f"memory line {n // line}, word {n % line}"  # noqa: E731
    if top == "uop" or path.startswith("uop/step"):
        return 8, lambda n: f"program word {n}", _zk2_program
    if top == "uop_96bit":
        return 16, lambda n: f"statement record {n}", None
    if top == "uop_32bit":
        return 4, lambda n: f"statement {n}", _fpga
    if top == "ncu":
        return 4, lambda n: f"NCU line {n // line}, word {n % line}", _number
    if top == "index":
        return 4, lambda n: f"index word {n}", _zk2_index
    if top == "route_info":
        return 2, lambda n: f"route word {n}", lambda w: f"{w:04x}"
    return 4, lambda n: f"word {n} ({in_line(n)})", _number


def first_difference(path: str, built: bytes, recorded: bytes) -> str:
    """Where `built` first differs from `recorded` (the bytes of the file `path` of a
    build), each side decoded."""
    if path.endswith(_TEXT):
        old, new = recorded.decode(errors="replace").splitlines(), \
            built.decode(errors="replace").splitlines()
        for n, (a, b) in enumerate(zip(old, new)):
            if a != b:
                if path.endswith(".hex") and "/uop" in f"/{path}" and len(a) == len(b) == 16:
                    a, b = _zk2_program(int(a, 16)), _zk2_program(int(b, 16))
                return f"line {n + 1}:\n      built    {b}\n      recorded {a}"
        return f"{len(new)} lines built, {len(old)} recorded (the first {min(len(old), len(new))} alike)"
    size, where, read = _kind(path)
    at = next((i for i, (a, b) in enumerate(zip(built, recorded)) if a != b), None)
    if at is None:
        return f"{len(built)} bytes built, {len(recorded)} recorded (the first " \
               f"{min(len(built), len(recorded))} alike)"
    n = at // size
    start = n * size
    if read is None:   # a zk1 statement record
        show = [_zk1_record(d[start:start + size]) if len(d) >= start + size else "(none)"
                for d in (built, recorded)]
    else:
        show = [read(w) if (w := _word(d, start, size)) is not None else "(none)"
                for d in (built, recorded)]
    return f"{where(n)} (byte {start}):\n      built    {show[0]}\n      recorded {show[1]}"
