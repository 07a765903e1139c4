"""Corruptions of the words a build writes, one or more for every row of docs/internals.md's
two word tables (and for every field of a row's word where it has fields), each applied to
a fresh copy of a small base build and run down the README's road: the stand-in through
the launcher, the decode, the verdict. A corruption ends in one of four ways:

- "mismatch": the run goes through and the verdict reports a mismatch;
- "named": refused, the message naming the corrupted file and its word (field or key),
  as the kit's messages spell them;
- "another": refused, the message naming another file or no word;
- "passed": the run goes through and the verdict passes. Harmless only where the row
  says why the chip does not read what was changed ("neither: ..."); a pass on a row
  that is followed or checked is a fault.

The reference of each base is its own intact run, so that a mismatch is any change of
what the run computes. Read by tools/word_corruptions.py (the whole sweep) and
test_word_corruptions.py (a few cases of each kind of row)."""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "internals.md"
STANDIN = [sys.executable, "-m", "vexakit.standin"]
STEPS = 60
# The doc's two word tables: the line that opens each, by the chip of its rows.
TABLES = {"zk2": "A zk2 build of mode 0", "zk1": "A zk1 build of the chip target"}
OUTCOMES = ("mismatch", "named", "another", "passed")


# --- the doc's rows ------------------------------------------------------------------------

class Row(NamedTuple):
    chip: str
    file: str       # the file cell, as the doc writes it
    word: str       # the word cell
    says: str       # followed / checked / why neither

    @property
    def kind(self) -> str:
        """"followed", "checked" or "neither": what the row says the engine does."""
        return re.match(r"\w+", self.says).group(0)

    @property
    def title(self) -> str:
        return f"{self.chip} {self.file} | {self.word}".replace("`", "")


def doc_rows(text: str | None = None) -> list[Row]:
    """The rows of the doc's two word tables, in their order."""
    text = DOC.read_text(encoding="utf8") if text is None else text
    rows = []
    for chip, opening in TABLES.items():
        table = text[text.index(opening):].split("\n\n")[1]
        for line in table.splitlines()[2:]:
            cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
            if len(cells) == 2:   # a row of files without a word: "| files | | says |"
                cells = [cells[0].rstrip(" |"), "", cells[1].lstrip("| ")]
            rows.append(Row(chip, *cells))
    return rows


def find_row(rows: list[Row], chip: str, file: str, word: str) -> Row:
    """The one row of `chip`'s table whose file cell holds `file` and word cell `word`
    (is the rest of `word` where it begins with "=")."""
    found = [r for r in rows if r.chip == chip and file in r.file
             and (r.word == word[1:] if word.startswith("=") else word in r.word)]
    if len(found) != 1:
        raise LookupError(f"{len(found)} rows of the {chip} table have {file!r} and {word!r}")
    return found[0]


# --- the bases -----------------------------------------------------------------------------

def _inputs(steps, neurons, every):
    """Input spikes of `steps` rows: neuron k spikes in step s where (s + k) % every == 0."""
    s, k = np.meshgrid(np.arange(steps), np.arange(neurons), indexing="ij")
    return ((s + k) % every == 0).astype(np.int32)


def _zk2_build(directory, settings):
    from zk2_run_helpers import lif_network, spread_population

    from vexakit.BrainpyLib.netscan import netscan
    from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
    from vexakit._core.chip_sheet import zk2 as sheet
    tiles = settings["nRow"] * settings["nCol"]
    # A grid of more than one tile: a population reaching into its last tile but one,
    # so that the grid has a tile past nTile.
    tile = sheet.neurons_per_npu["fp32"] * sheet.tile_npus
    net = lif_network() if tiles == 1 else spread_population((tiles - 2) * tile + 16)
    scan = netscan(net, 20.0)
    sizes = [end - start for start, end in scan.index_map.values()]
    zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, zk2_config(settings).hw_config
                ).gen_bin_data(str(directory))


def _zk1_build(directory, settings):
    from zk1_road_helpers import driver, ei_network, two_tile_network

    from vexakit.BrainpyLib.netscan import netscan
    # On a mesh of two chips: one population reaching into the second.
    net = two_tile_network() if settings else ei_network()
    driver(netscan(net, 20.0), settings).gen_bin_data(str(directory))


# name -> (chip, builder, settings, input spike columns or 0)
BASES = {
    "zk2": ("zk2", _zk2_build, {"nRow": 1, "nCol": 1}, 40),
    "zk2 2x2 g8": ("zk2", _zk2_build, {"nRow": 2, "nCol": 2, "Router_GroupNum": 8}, 0),
    "zk1": ("zk1", _zk1_build, {}, 80),
    "zk1 1x2": ("zk1", _zk1_build, {"nRow": 1, "nCol": 2}, 0),
}


def _launch(chip, images, results, inputs=None):
    if chip == "zk2":
        from vexakit.BrainpyLib.zk2_launch import zk2_launch
        launch = zk2_launch(images, results)
    else:
        from vexakit.BrainpyLib.zk1_launch import zk1_launch
        launch = zk1_launch(images, results)
    if inputs is not None:
        launch.gen_ext_spike(inputs)
    return launch


def _run(chip, images, results, inputs):
    """The README's road: the stand-in through the launcher, the decode, the verdict
    against soft_data; the verdict (True: a mismatch), or (status, None) where the tool
    failed."""
    import vexakit
    from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
    from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
    # The stand-in's own process imports this checkout's kit, wherever the run starts.
    os.environ["PYTHONPATH"] = str(Path(vexakit.__file__).resolve().parents[1])
    launch = _launch(chip, images, results)
    if chip == "zk2":
        status = launch.run_from_driver(STEPS, command_name=STANDIN)
        failed = status != 0
    else:
        launch.ext_spike = int(inputs)   # as gen_ext_spike leaves it
        status = launch.run_from_host(STEPS, STANDIN, run=True)
        failed = any(s != 0 for s in status)
    if failed:
        return status, None
    check = (zk2_verdict if chip == "zk2" else zk1_verdict)(images, results, STEPS)
    hw_s, hw_v = check.bin2npy(print_log=False)
    if chip == "zk2":
        return status, (check.npyVSnpy(print_log=False), hw_s, hw_v)
    return status, (check.npyVSnpy(print_log=False), hw_s, hw_v)


def build_base(name: str, directory: Path) -> Path:
    """Base `name` built in `directory` (its input spikes written), with the intact
    run's dumps as its reference under soft_data."""
    chip, builder, settings, columns = BASES[name]
    directory = Path(directory)
    builder(directory, settings)
    n = json.loads((directory / "config.json").read_text())["nNeuron"]
    soft = directory / "soft_data"
    soft.mkdir(exist_ok=True)
    np.save(soft / "N_spike.npy", np.zeros((STEPS + 1, n), np.float32))
    np.save(soft / "N_V.npy", np.zeros((STEPS + 1, n), np.float32))
    for name in ("N_wacc1.npy", "N_wacc2.npy"):
        np.save(soft / name, np.zeros((STEPS + 1, n), np.float32))
    if columns:
        _launch(chip, directory, directory.parent / "ul", _inputs(STEPS, columns, 7))
    status, found = _run(chip, directory, directory.parent / "ul", bool(columns))
    if found is None:
        raise RuntimeError(f"base {name}: the intact run failed ({status})")
    _, hw_s, hw_v = found
    np.save(soft / "N_spike.npy", np.asarray(hw_s[:, :n], np.float32))
    np.save(soft / "N_V.npy", np.asarray(hw_v[:, :n], np.float32))
    if chip == "zk2":   # the conductance g1 is compared too (g2 is loaded, not compared)
        wacc = np.load(directory.parent / "ul" / "hw_wacc1.npy")[:, :n]
        np.save(soft / "N_wacc1.npy", wacc)
        np.save(soft / "N_wacc2.npy", wacc)
    shutil.rmtree(directory.parent / "ul")
    return directory


# --- changing words ------------------------------------------------------------------------

def _edit(path: Path, dtype: str, change: Callable) -> None:
    words = np.fromfile(path, dtype=dtype)
    change(words)
    words.tofile(path)


def word(rel: str, index, how: Callable, dtype="<u4") -> Callable:
    """A corruption of word `index` (an int, or a function of the words giving it) of
    file `rel`: the word becomes `how(value)`."""
    def change(dl):
        def at(words):
            k = index(words) if callable(index) else index
            words[k] = how(int(words[k])) & ((1 << 8 * words.itemsize) - 1)
        _edit(dl / rel, dtype, at)
    return change


def config(**values) -> Callable:
    """A config.json edit: each key to its value, or to value(old) where callable."""
    def change(dl):
        path = dl / "config.json"
        c = json.loads(path.read_text())
        for key, value in values.items():
            c[key] = value(c.get(key)) if callable(value) else value
        path.write_text(json.dumps(c))
    return change


def flip(bit):
    return lambda v: v ^ (1 << bit)


def setto(value):
    return lambda v: value


def plus(n):
    return lambda v: v + n


def field(low, width, how):
    """A field of a word (bits low to low + width - 1) made how(field)."""
    mask = (1 << width) - 1
    return lambda v: v & ~(mask << low) | (how(v >> low & mask) & mask) << low


def both(*changes) -> Callable:
    def change(dl):
        for c in changes:
            c(dl)
    return change


def write(rel: str, data: bytes) -> Callable:
    def change(dl):
        (dl / rel).parent.mkdir(parents=True, exist_ok=True)
        (dl / rel).write_bytes(data)
    return change


# zk2 program words (64 bits; string position p is bit 63 - p)

def _zk2_words(dl, npu="tile0_npu0"):
    return np.fromfile(dl / "uop" / f"{npu}.bin", "<u8")


def _run_lengths(dl):
    c = json.loads((dl / "config.json").read_text())
    return c["syn_calcu_len"], c["neu_calcu_len"]


def zk2_pick(test: Callable) -> Callable:
    """The index of the first program word k with test(k, word, dl) (given the directory
    too), for `uop_all`."""
    def pick(words, dl):
        for k, w in enumerate(words):
            if test(k, int(w), dl):
                return k
        raise LookupError("no program word of the kind")
    return pick


def uop_all(pick, how, files="tile0_npu*") -> Callable:
    """Every NPU's program word `pick` (picked on NPU 0's) made how(word)."""
    def change(dl):
        k = pick(_zk2_words(dl), dl)
        for path in sorted((dl / "uop").glob(f"{files}.bin")):
            _edit(path, "<u8", lambda w: w.__setitem__(k, how(int(w[k])) & (1 << 64) - 1))
    return change


def _kind(w):
    return w >> 60


def _is_run_word(k, dl):
    syn, neu = _run_lengths(dl)
    return 257 <= k < 257 + syn or 385 <= k < 385 + neu


def _sr_load(k, w, dl):
    return k < 257 and _kind(w) == 6 and w >> 9 & 1


def _loads_of(sr):
    return lambda k, w, dl: _sr_load(k, w, dl) and w >> 5 & 15 == sr


def _f32(x):
    return int(np.array([x], np.float32).view(np.uint32)[0])


def uop_every(test, how, files="tile*_npu*") -> Callable:
    """Every program word k with test(k, word, dl), in every NPU's program, made
    how(word)."""
    def change(dl):
        for path in sorted((dl / "uop").glob(f"{files}.bin")):
            def each(words):
                for k in range(words.size):
                    if test(k, int(words[k]), dl):
                        words[k] = how(int(words[k])) & (1 << 64) - 1
            _edit(path, "<u8", each)
    return change


def _run_kind(*kinds):
    return lambda k, w, dl: _is_run_word(k, dl) and _kind(w) in kinds


def _past_run(k, w, dl):
    syn, neu = _run_lengths(dl)
    return 257 + syn <= k < 385 or k >= 385 + neu


# zk1 statements: 96-bit records of four words, statement bit b in word b // 32

def _zk1_records(dl, chip=0):
    return np.fromfile(dl / "uop_96bit" / f"uop_{chip}.bin", "<u4").reshape(-1, 4)


def _statement(r) -> str:
    return f"{int(r[2]):032b}{int(r[1]):032b}{int(r[0]):032b}"


def zk1_pick(test: Callable, slot=0) -> Callable:
    """The record of NPU slot `slot` holding the first statement k with test(k, decoded
    or None, text)."""
    def pick(records):
        from vexakit.interp.zk1_words import decode
        base = slot * 256
        for k in range(256):
            text = _statement(records[base + k])
            try:
                op = decode(text)
            except ValueError:
                op = None
            if test(k, op, text):
                return base + k
        raise LookupError("no statement of the kind")
    return pick


def statement(pick, how, chip=0, slots=None) -> Callable:
    """The 96-bit statement `pick` picks (in `slots` too: the same statement of each),
    made how(value)."""
    def change(dl):
        path = dl / "uop_96bit" / f"uop_{chip}.bin"
        records = _zk1_records(dl, chip)
        k = pick(records)
        for at in ([k] if slots is None else [s * 256 + k % 256 for s in slots]):
            r = records[at]
            v = int(r[0]) | int(r[1]) << 32 | int(r[2]) << 64
            v = how(v) & ((1 << 96) - 1)
            records[at, :3] = [v & 0xFFFFFFFF, v >> 32 & 0xFFFFFFFF, v >> 64]
        records.tofile(path)
    return change


def statement_every(test, how, chip=0, slot=0) -> Callable:
    """Every statement of NPU slot `slot` whose decoded form passes test(op), made
    how(value)."""
    def change(dl):
        from vexakit.interp.zk1_words import decode
        path = dl / "uop_96bit" / f"uop_{chip}.bin"
        records = _zk1_records(dl, chip)
        for at in range(slot * 256, slot * 256 + 256):
            try:
                op = decode(_statement(records[at]))
            except ValueError:
                continue
            if test(op):
                r = records[at]
                v = how(int(r[0]) | int(r[1]) << 32 | int(r[2]) << 64) & ((1 << 96) - 1)
                records[at, :3] = [v & 0xFFFFFFFF, v >> 32 & 0xFFFFFFFF, v >> 64]
        records.tofile(path)
    return change


def record_word3(pick, value, chip=0) -> Callable:
    def change(dl):
        path = dl / "uop_96bit" / f"uop_{chip}.bin"
        records = _zk1_records(dl, chip)
        records[pick(records), 3] = value
        records.tofile(path)
    return change


def _neu_nums_load(k, op, text):
    return op is not None and op[0] == "assign" and any(d == 18 for d, _ in op[2])


def _npu_id_load(k, op, text):
    return op is not None and op[0] == "assign" and any(d == 19 for d, _ in op[2])


def control_field(register, low, width, how):
    """The immediate that statement 2 loads into `register` (18 R_NEU_NUMS, 19
    R_CHIP_NPU_ID): its field low..low + width - 1 made how(field)."""
    def how96(v):
        for shift in (0, 44):   # slot 1's operand field, then slot 0's
            if v >> shift + 5 & 31 == register:
                imm = v >> shift + 10 & 0xFFFFFFFF
                v = v & ~(0xFFFFFFFF << shift + 10) | field(low, width, how)(imm) << shift + 10
        return v
    return how96


def _zk1_kind(kind):
    return lambda k, op, text: op is not None and op[0] == kind


def _padding(k, op, text):
    return k == 255


def _program_nop(k, op, text):
    return op == ("nop",) and k < 40


# zk1 weight file: index words, then the initial lines at TILE_NEURONS, then entries

def _tile_neurons():
    from vexakit.interp.zk1 import TILE_NEURONS
    return TILE_NEURONS


def zk1_line(line, word_in_line):
    return lambda words: _tile_neurons() + 8 * line + word_in_line


def zk1_entry(entry, word_in_entry):
    """Word `word_in_entry` of entry `entry` from the end (-1 the last entry)."""
    return lambda words: words.size + 4 * entry + word_in_entry


def _entries(w, how):
    """Word `w` of every entry of weight/weight_0.bin made how(word)."""
    def change(dl):
        path = dl / "weight" / "weight_0.bin"
        words = np.fromfile(path, "<u4")
        start = _tile_neurons() * 9   # the index words, then a line a neuron
        entries = words[start:].reshape(-1, 4)
        entries[:, w] = [how(int(v)) & 0xFFFFFFFF for v in entries[:, w]]
        words[start:] = entries.reshape(-1)
        words.tofile(path)
    return change


def _first_entry(w):
    """Word `w` of the first entry that index word 0 lists (its start address in
    16-byte entries from the file's start)."""
    return lambda words: (int(words[0]) >> 10) * 4 + w


def zk1_index(neuron):
    return neuron


# zk2 ncu lines (8 words; word 7 the enable), index and weight images

def ncu(line, w):
    return 8 * line + w


def _first_counted(words):
    """The first index word that counts lines (a count in its low bits: 12 on zk2, 10
    on zk1 where the word of a source without entries is nonzero too)."""
    return int(np.flatnonzero(words & 0x3FF)[0])


def spike_hex(rel, line) -> Callable:
    """The binary input spike file `rel` made a .hex text file with `line` in place of
    its first."""
    def change(dl):
        path = dl / rel
        numbers = np.fromfile(path, "<u4") if path.suffix == ".bin" else None
        if rel.endswith(".bin") and "spike_injected" in rel:
            numbers = np.fromfile(path, "<i8")
        lines = [f"{int(v):08x}".encode() for v in numbers]
        lines[0] = line
        path.unlink()
        path.with_suffix(".hex").write_bytes(b"\n".join(lines) + b"\n")
    return change


# --- the cases -----------------------------------------------------------------------------

class Case(NamedTuple):
    base: str
    row: tuple          # (file part, word part) of the row in the base chip's table
    field: str          # the field of the row's word the corruption changes, or ""
    label: str          # what the corruption does
    file: str           # regex of the corrupted file as a refusal names it
    word: str           # regex of the word (field, key) as the kit's messages spell it
    change: Callable    # the corruption of a copy of the base's directory

    @property
    def chip(self) -> str:
        return BASES[self.base][0]

    @property
    def name(self) -> str:
        return f"{self.base}: {self.row[1] or self.row[0]}{f' [{self.field}]' if self.field else ''}: {self.label}"


def _c(base, row, field, label, file, word, change):
    return Case(base, row, field, label, file, word, change)


_UOP2 = r"uop/tile0_npu\d\.bin"
_NCU = r"ncu/tile0_npu0\.bin"
_IDX = r"index/tile0_npu0\.bin"
_WGT = r"weight/tile0_npu0\.bin"
_U96 = r"uop_96bit/uop_0\.bin"
_W1 = r"weight/weight_0\.bin"
_WORD2 = r"\bword \d+"
_LINE2 = r"\bline \d+"
_STMT = r"statement \d+|record \d+"


def _cfg(base, row, key, label, value, file=r"config\.json", word=None):
    return _c(base, row, key, label, file, word or rf"\b{key}\b", config(**{key: value}))


def _cases() -> list[Case]:
    cases = []
    add = cases.append
    # ---- zk2: config.json
    mesh, tiles = ("config.json", "`nRow`, `nCol`"), ("config.json", "=`nTile`")
    groups, order = ("config.json", "=`Router_GroupNum`"), ("config.json", "`Is_Y_First`;")
    for base in ("zk2", "zk2 2x2 g8"):
        add(_cfg(base, mesh, "nRow", "+1", plus(1)))
        add(_cfg(base, mesh, "nCol", "+1", plus(1)))
        add(_cfg(base, mesh, "nCol", "-1 (+2 from 1)", lambda v: v - 1 if v > 1 else v + 2))
        add(_cfg(base, order, "Is_Y_First", "flipped", lambda v: 1 - v))
        add(_cfg(base, tiles, "nTile", "+1", plus(1)))
        add(_cfg(base, tiles, "nTile", "0", setto(0)))
        add(_cfg(base, groups, "Router_GroupNum", "x2", lambda v: 2 * (v or 1024)))
        add(_cfg(base, groups, "Router_GroupNum", "/2", lambda v: (v or 1024) // 2))
    line = ("config.json", "`mode`, `Dtype`, `Base`, `Split`, the three below")
    add(_cfg("zk2", line, "mode", "0 -> 1", setto(1)))
    add(_cfg("zk2", line, "mode", "0 -> 2", setto(2)))
    add(_cfg("zk2", line, "Split", "0 -> 1", setto(1)))
    for value in (1, 2, 3):
        add(_cfg("zk2", ("config.json", "=`Dtype`, `Base`"), "Dtype", f"0 -> {value}",
                 setto(value)))
    add(_cfg("zk2", ("config.json", "=`Dtype`, `Base`"), "Base", "0 -> 1", setto(1)))
    add(_cfg("zk2", ("config.json", "=`Dtype`, `Base`"), "Base", "0 -> 2", setto(2)))
    for value in (2, 3):
        add(_cfg("zk2", ("config.json", "`Split` with `Base`"), "Split", f"0 -> {value}",
                 setto(value)))
    for key, row in (("syn_calcu_len", "`syn_calcu_len`"), ("neu_calcu_len", "`neu_calcu_len`")):
        add(_cfg("zk2", ("config.json", row), key, "+1", plus(1)))
        add(_cfg("zk2", ("config.json", row), key, "-1", plus(-1)))
        add(_cfg("zk2", ("config.json", row), key, "0", setto(0)))
        add(_cfg("zk2", ("config.json", row), key, "+1000", plus(1000)))
    for label, how in (("+1", plus(1)), ("-1", plus(-1)), ("x2", lambda v: 2 * v)):
        add(_cfg("zk2", ("config.json", "`syn_calcu_tw`"), "syn_calcu_tw", label, how))
    row = ("config.json", "=`nNeuron`")
    add(_cfg("zk2", row, "nNeuron", "-1", plus(-1)))
    add(_cfg("zk2", row, "nNeuron", "+1", plus(1)))
    add(_cfg("zk2", ("config.json", "=`debug`"), "debug", "another command line", lambda v: v.replace("60", "61")))
    # ---- zk2: uop
    run = _run_kind(7, 8)
    add(_c("zk2", ("uop/tileT_npuN.bin", "every NPU"), "", "a run word of NPU 1 only",
           r"uop/tile0_npu1\.bin", _WORD2,
           uop_all(zk2_pick(lambda k, w, dl: run(k, w, dl)), flip(12), files="tile0_npu1")))
    add(_c("zk2", ("uop/tileT_npuN.bin", "every NPU"), "", "a run word of NPU 3 only: zero",
           r"uop/tile0_npu3\.bin", _WORD2,
           uop_all(zk2_pick(lambda k, w, dl: run(k, w, dl)), setto(0), files="tile0_npu3")))
    row = ("uop/...", "SR loads")
    # SR14 and SR15 are read by run words (V_reset and V_th of the build), SR0 is not.
    for sr, bit, label in ((14, 30, "value bit 20"), (14, 40, "value bit 30"),
                           (15, 30, "value bit 20 (no run word reads SR15)")):
        add(_c("zk2", row, "value", f"every load of SR{sr}: flip {label}", _UOP2, _WORD2,
               uop_every(_loads_of(sr), flip(bit))))
    add(_c("zk2", row, "value", "one load of SR14: -60 -> -61", _UOP2, _WORD2,
           uop_all(zk2_pick(_loads_of(14)), field(10, 32, setto(_f32(-61.0))))))
    add(_c("zk2", row, "register", "every load of SR14 made one of SR13", _UOP2, _WORD2,
           uop_every(_loads_of(14), lambda v: v ^ (3 << 5) ^ 3)))
    add(_c("zk2", row, "value", "every load of SR0 (no run word reads it) 1.0", _UOP2,
           _WORD2, uop_every(_loads_of(0), field(10, 32, setto(_f32(1.0))))))
    row = ("uop/...", "init block: R loads")
    add(_c("zk2", row, "register", "every load of SR0 made one of R0 (1.0)", _UOP2, _WORD2,
           uop_every(_loads_of(0), lambda v: field(10, 32, setto(_f32(1.0)))(v)
                     & ~(1 << 9) & ~(1 << 4))))
    row = ("uop/...", "the NCU select")
    add(_c("zk2", row, "select", "flip bit 42 of a load of SR14", _UOP2, _WORD2,
           uop_all(zk2_pick(_loads_of(14)), flip(42))))
    add(_c("zk2", row, "select", "all ones in every load of SR15", _UOP2, _WORD2,
           uop_every(_loads_of(15), field(42, 8, setto(255)))))
    row = ("uop/...", "the words `syn_calcu_len` and `neu_calcu_len` run")
    add(_c("zk2", row, "type", "a CALCU word's type to 11", _UOP2, _WORD2,
           uop_all(zk2_pick(run), field(60, 4, setto(11)))))
    add(_c("zk2", row, "ALU op", "slot 0's op flipped", _UOP2, _WORD2,
           uop_all(zk2_pick(run), flip(57))))
    add(_c("zk2", row, "source", "slot 0's first source bit", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(7)), flip(30))))
    add(_c("zk2", row, "destination", "slot 0's destination bit", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(7)), flip(6))))
    add(_c("zk2", row, "immediate", "a CALCU_IMM immediate bit 23", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(8)), flip(33))))
    add(_c("zk2", row, "SRAM_LOAD", "a SRAM_LOAD made NOP", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(1)), setto(0))))
    add(_c("zk2", row, "SPIKE_GEN", "the SPIKE_GEN made NOP", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(10)), setto(0))))
    row = ("uop/...", "reserved bits")
    add(_c("zk2", row, "reserved", "a CALCU_REG's bit 50", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(7)), flip(50))))
    add(_c("zk2", row, "past the type code", "a SRAM_SAVE's bit 0", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(2)), flip(0))))
    add(_c("zk2", row, "past the type code", "SPIKE_GEN's bit 59", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(10)), flip(59))))
    add(_c("zk2", row, "reserved", "an ASSIGN_IMM's bit 53", _UOP2, _WORD2,
           uop_all(zk2_pick(_sr_load), flip(53))))
    row = ("uop/...", "the words past the run lengths")
    add(_c("zk2", row, "past the lengths", "a word past neu_calcu_len: type 11", _UOP2,
           _WORD2, uop_all(zk2_pick(_past_run), setto(11 << 60))))
    add(_c("zk2", row, "VSET second source", "bit 15", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(9)), flip(15))))
    add(_c("zk2", row, "CALCU_IMM slot 1", "its destination bit", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(8)), flip(0))))
    add(_c("zk2", row, "CALCU_IMM slot 1", "its op made ADD", _UOP2, _WORD2,
           uop_all(zk2_pick(_run_kind(8)), field(54, 3, setto(2)))))
    # ---- zk2: ncu
    row = ("ncu/tileT_npuN.bin", "words 0-5")
    # The build's V starts at 0 (past V_th), slot 5 (word 0) at -1e8.
    for w, label, value in ((5, "V", -70.0), (5, "V", -55.0), (4, "slot 1", 100.0),
                            (0, "slot 5", 0.0)):
        add(_c("zk2", row, f"word {w} ({label})", f"{value}", _NCU, _LINE2,
               word("ncu/tile0_npu0.bin", ncu(3, w), setto(_f32(value)))))
    row = ("ncu/...", "word 7, bit 31")
    add(_c("zk2", row, "enable", "cleared on an enabled line", _NCU, _LINE2,
           word("ncu/tile0_npu0.bin", ncu(3, 7), flip(31))))
    add(_c("zk2", row, "enable", "cleared, word 6 zeroed too (a disabled line)", _NCU, _LINE2,
           both(word("ncu/tile0_npu0.bin", ncu(3, 7), setto(0)),
                word("ncu/tile0_npu0.bin", ncu(3, 6), setto(0)))))
    row = ("ncu/...", "word 7, bits 30-0")
    for bit in (30, 0):
        add(_c("zk2", row, "bits 30-0", f"bit {bit} set", _NCU, _LINE2,
               word("ncu/tile0_npu0.bin", ncu(3, 7), flip(bit))))
    row = ("ncu/...", "word 6")
    add(_c("zk2", row, "tag", "flip bit 28", _NCU, _LINE2,
           word("ncu/tile0_npu0.bin", ncu(3, 6), flip(28))))
    add(_c("zk2", row, "tag", "zero", _NCU, _LINE2,
           word("ncu/tile0_npu0.bin", ncu(3, 6), setto(0))))
    add(_c("zk2", row, "tag", "low bit set", _NCU, _LINE2,
           word("ncu/tile0_npu0.bin", ncu(3, 6), flip(0))))
    add(_c("zk2", row, "tag", "zero on line 50 (past the network, enabled)", _NCU, _LINE2,
           word("ncu/tile0_npu0.bin", ncu(50, 6), setto(0))))
    # ---- zk2: index and weight
    row = ("index/tileT_npuN.bin", "the grid's row groups")
    idx = _first_counted
    for fld, label, how in (("count", "+1", field(0, 12, plus(1))),
                            ("count", "-1", field(0, 12, plus(-1))),
                            ("count", "0", field(0, 12, setto(0))),
                            ("count", "max", field(0, 12, setto(4095))),
                            ("first line", "+1", field(12, 20, plus(1))),
                            ("first line", "max", field(12, 20, setto(0xFFFFF))),
                            ("first line", "flip bit 13", flip(13))):
        add(_c("zk2", row, fld, label, _IDX, r"index words? \d+",
               word("index/tile0_npu0.bin", idx, how)))
    row = ("weight/tileT_npuN.bin", "from 32768 on")
    far = r"weight/tile\d_npu\d\.bin"
    for fld, label, how in (("count", "+1", field(0, 12, plus(1))),
                            ("count", "-1", field(0, 12, plus(-1))),
                            ("first line", "flip bit 12", flip(12)),
                            ("first line", "max", field(12, 20, setto(0xFFFFF)))):
        add(_c("zk2 2x2 g8", row, fld, label, far, r"index words? \d+",
               _far_index_word(how)))
    # One tile's run: the index image's words from 16384 on are those of row groups past
    # nTile (the index image has room for two tiles' groups).
    row = ("index/...", "past the run's `nTile` tiles")
    for label, value in (("counting line 0", 1), ("counting line 20000", 20000 << 12 | 1)):
        add(_c("zk2", row, "", f"word 20000 {label}", _IDX, r"index words? \d+",
               word("index/tile0_npu0.bin", 20000, setto(value))))
    row = ("weight/tileT_npuN.bin", "the lines the index words count")

    def wline(element, how):
        return word("weight/tile0_npu0.bin",
                    lambda w: _zk2_counted_line(w) * 8 + 7 - element, how)
    add(_c("zk2", row, "local id", "flip bit 0", _WGT, r"weight line \d+|index word \d+",
           wline(0, flip(0))))
    add(_c("zk2", row, "local id", "past the page", _WGT, r"weight line \d+",
           wline(0, setto(4096))))
    add(_c("zk2", row, "weight word", "flip bit 22", _WGT, r"weight line \d+",
           wline(1, flip(22))))
    add(_c("zk2", row, "weight word", "flip bit 30", _WGT, r"weight line \d+",
           wline(2, flip(30))))
    add(_c("zk2", row, "unused element", "set", _WGT, r"weight line \d+",
           wline(5, setto(7))))
    row = ("weight/...", "the lines no index word counts")
    add(_c("zk2", row, "", "a line past the counted ones set", _WGT, r"weight line \d+",
           word("weight/tile0_npu0.bin", lambda w: w.size - 8, setto(5))))
    # ---- zk2: routes
    row = ("route_info/tileC.bin", "the mesh's router groups")
    for base in ("zk2", "zk2 2x2 g8"):
        r = r"route_info/tile0\.bin"
        add(_c(base, row, "enable", "cleared", r, r"route word|word \d+",
               word("route_info/tile0.bin", 0, flip(15), "<u2")))
        add(_c(base, row, "LOCAL output", "cleared", r, r"route word|word \d+",
               word("route_info/tile0.bin", 0, flip(4), "<u2")))
        add(_c(base, row, "EAST output", "set", r, r"route word|word \d+",
               word("route_info/tile0.bin", 0, flip(0), "<u2")))
        add(_c(base, row, "tag", "flip its low bit", r, r"route word|word \d+",
               word("route_info/tile0.bin", 0, flip(5), "<u2")))
    add(_c("zk2 2x2 g8", row, "LOCAL output", "cleared, group 4", r"route_info/tile0\.bin",
           r"route word|word \d+", word("route_info/tile0.bin", 4, flip(4), "<u2")))
    row = ("route_info/...", "past the mesh's router groups")
    add(_c("zk2", row, "", "the last word set", r"route_info/tile0\.bin", _WORD2,
           word("route_info/tile0.bin", -1, setto(0x8010), "<u2")))
    row = ("`ncu/`, `index/`", "past `nTile`")
    for kind in ("ncu", "index", "weight", "uop"):
        add(_c("zk2 2x2 g8", row, kind, f"{kind}/tile3_npu0.bin's first word set",
               rf"{kind}/tile3_npu0\.bin", _WORD2,
               word(f"{kind}/tile3_npu0.bin", 0, setto(0x5A5A5A5A))))
    add(_c("zk2", ("spike/spike.bin", "every byte"), "", "byte 100 set", r"spike/spike\.bin",
           r"byte \d+", word("spike/spike.bin", 100, setto(1), "u1")))
    row = ("spike_injected/stepK/", "every record")
    inj = "spike_injected/step1/tile0_npu0.bin"
    add(_c("zk2", row, "neuron", "+1", r"spike_injected/step1/tile0_npu0\.bin",
           r"record|neuron|line \d+", word(inj, 0, plus(1), "<i8")))
    add(_c("zk2", row, "neuron", "past the NPU", r"spike_injected/step1/tile0_npu0\.bin",
           r"record|neuron|line \d+", word(inj, 0, setto(5000), "<i8")))
    add(_c("zk2", row, "hex line", "0x000000 in .hex", r"spike_injected/step1/tile0_npu0\.hex",
           r"line \d+", spike_hex(inj, b"0x000000")))
    row = ("`spike_injected/`", "its entries")
    add(_c("zk2", row, "", "a folder step01", r"spike_injected/step01", "",
           lambda dl: (dl / "spike_injected/step1").rename(dl / "spike_injected/step01")))
    add(_c("zk2", row, "", "a file notes.txt", r"spike_injected/notes\.txt", "",
           write("spike_injected/notes.txt", b"x")))
    row = ("`soft_data/*`", "")
    add(_c("zk2", row, "log.txt", "appended", "log.txt", "", _append("log.txt")))
    add(_c("zk2", row, "inpS_log.txt", "appended", "inpS_log.txt", "", _append("inpS_log.txt")))
    add(_c("zk2", row, "soft_data", "a reference V off by 1 mV", "N_V", "",
           _reference_off))
    add(_c("zk2", ("`.vexakit-made`", ""), "", "the mark appended", r"\.vexakit-made", "",
           _append(".vexakit-made")))

    # ---- zk1: config.json
    rows = {"nNeuron": ("config.json", "=`nNeuron`"), "nTile": ("config.json", "=`nTile`"),
            "nRow": ("config.json", "=`nRow`, `nCol`"), "nCol": ("config.json", "=`nRow`, `nCol`"),
            "Is_Y_First": ("config.json", "`Is_Y_First`, `Router_GroupNum`"),
            "Router_GroupNum": ("config.json", "`Is_Y_First`, `Router_GroupNum`")}
    for base in ("zk1", "zk1 1x2"):
        add(_cfg(base, rows["nNeuron"], "nNeuron", "-1", plus(-1)))
        add(_cfg(base, rows["nNeuron"], "nNeuron", "+1", plus(1)))
        add(_cfg(base, rows["nTile"], "nTile", "+1", plus(1)))
        add(_cfg(base, rows["nRow"], "nRow", "+1", plus(1)))
        add(_cfg(base, rows["nCol"], "nCol", "+1", plus(1)))
        add(_cfg(base, rows["Is_Y_First"], "Is_Y_First", "flipped", lambda v: 1 - v))
        add(_cfg(base, rows["Router_GroupNum"], "Router_GroupNum", "/2",
                 lambda v: (v or 1024) // 2))
    for value in (1, 2, 3):
        add(_cfg("zk1", ("config.json", "`Dtype`"), "Dtype", f"0 -> {value}", setto(value)))
    # ---- zk1: npu_ctrl and one-word files
    on = "npu_ctrl/npu_on_0.bin"
    row = ("npu_ctrl/npu_on_C.bin", "NPU enable mask")
    add(_c("zk1", row, "mask", "NPU 0 off (bit 31)", r"npu_on_0\.bin", r"bits? \d+|mask",
           word(on, 0, flip(31))))
    add(_c("zk1", row, "mask", "NPU 1 on (bit 30)", r"npu_on_0\.bin", r"bits? \d+|mask",
           word(on, 0, flip(30))))
    add(_c("zk1 1x2", row, "mask", "chip 1's NPU 0 on", r"npu_on_1\.bin", r"bits? \d+|mask",
           word("npu_ctrl/npu_on_1.bin", 0, flip(31))))
    row = ("npu_ctrl/npu_on_C.bin", "number-format code")
    for value in (1, 3):
        add(_c("zk1", row, "format", f"0 -> {value}", r"npu_on_0\.bin",
               r"number-format code", word(on, 0, field(6, 2, setto(value)))))
    row = ("npu_ctrl/npu_on_C.bin", "the other control fields")
    for bit in (2, 9, 0, 15):
        add(_c("zk1", row, "control fields", f"flip bit {bit}", r"npu_on_0\.bin",
               r"control fields", word(on, 0, flip(bit))))
    row = ("npu_after_C.bin", "bits 0-15")
    for stem in ("npu_after", "npu_all0", "npu_spike"):
        add(_c("zk1", row, stem, "flip bit 1", rf"{stem}_0\.bin", r"control fields",
               word(f"npu_ctrl/{stem}_0.bin", 0, flip(1))))
    row = ("npu_ctrl/...", "bits 16-31")
    for stem in ("npu_after", "npu_spike"):
        add(_c("zk1", row, stem, "flip bit 30", rf"{stem}_0\.bin", r"enable mask",
               word(f"npu_ctrl/{stem}_0.bin", 0, flip(30))))
    for d in ("ndma_staddr", "tile_id", "spdma"):
        add(_c("zk1", (f"{d}/{d}_C.bin", "the word"), "", "flip bit 0", rf"{d}_0\.bin",
               r"the word", word(f"{d}/{d}_0.bin", 0, flip(0))))
        add(_c("zk1 1x2", (f"{d}/{d}_C.bin", "the word"), "", "chip 1's: flip bit 3",
               rf"{d}_1\.bin", r"the word", word(f"{d}/{d}_1.bin", 0, flip(3))))
    # ---- zk1: statements
    row = ("uop_96bit/uop_C.bin", "the statements of every NPU slot")
    math = zk1_pick(_zk1_kind("math"))
    add(_c("zk1", row, "type", "a math statement's type to 9", _U96, _STMT,
           statement(math, field(88, 8, setto(9)))))
    add(_c("zk1", row, "immediate", "a math immediate's bit 22", _U96, _STMT,
           statement(zk1_pick(lambda k, op, t: op is not None and op[0] == "math"
                              and any(a[0] == "imm" for _, a, _, _ in op[1])), flip(22 + 44))))
    add(_c("zk1", row, "op code", "every register math a + b made a - b", _U96, _STMT,
           statement_every(lambda op: op[0] == "math" and op[1][0][1][0] == "reg",
                           flip(87))))
    add(_c("zk1", row, "register", "every memory load's SRAM[0] register made ZERO", _U96,
           _STMT, statement_every(lambda op: op[0] == "load", field(59, 5, setto(16)))))
    for bit in (10 + 9, 54 + 9, 10 + 18, 54 + 18):
        add(_c("zk1", row, "jump", f"the first jump's bit {bit}", _U96, _STMT,
               statement(zk1_pick(_zk1_kind("jump")), flip(bit))))
    add(_c("zk1 1x2", row, "", "NPU slot 0's math statement, as zk1's", _U96, _STMT,
           statement(math, flip(0))))
    row = ("uop_96bit/...", "neuron count, bits 10-0")
    nn = zk1_pick(_neu_nums_load)
    for label, how, slots in (("80 -> 79", plus(-1), None), ("80 -> 81", plus(1), None),
                              ("0", setto(0), None), ("max (2047)", setto(2047), None),
                              ("1024", setto(1024), None), ("flip bit 6", flip(6), None)):
        add(_c("zk1", row, "count", label, _U96, r"R_NEU_NUMS|statement \d+",
               statement(nn, control_field(18, 0, 11, how), slots=slots)))
    row = ("uop_96bit/...", "number-format code, bits 12-11")
    for value in (1, 3):
        add(_c("zk1", row, "format", f"0 -> {value}", _U96, r"R_NEU_NUMS",
               statement(nn, control_field(18, 11, 2, setto(value)))))
    row = ("uop_96bit/...", "rounding mode, bits 16-13")
    add(_c("zk1", row, "rounding", "1", _U96, r"R_NEU_NUMS",
           statement(nn, control_field(18, 13, 4, setto(1)))))
    add(_c("zk1", row, "rounding", "max", _U96, r"R_NEU_NUMS",
           statement(nn, control_field(18, 13, 4, setto(15)))))
    add(_c("zk1", row, "rate", "5", _U96, r"R_NEU_NUMS",
           statement(nn, control_field(18, 17, 15, setto(5)))))
    add(_c("zk1", row, "rate", "bit 31", _U96, r"R_NEU_NUMS",
           statement(nn, control_field(18, 17, 15, setto(1 << 14)))))
    row = ("uop_96bit/...", "`R_CHIP_NPU_ID`, statement 2")
    add(_c("zk1", row, "", "0 -> 1", _U96, r"R_CHIP_NPU_ID",
           statement(zk1_pick(_npu_id_load), control_field(19, 0, 32, setto(1)))))
    add(_c("zk1", row, "", "bit 31", _U96, r"R_CHIP_NPU_ID",
           statement(zk1_pick(_npu_id_load), control_field(19, 0, 32, flip(31)))))
    row = ("uop_96bit/...", "any other write")
    add(_c("zk1", row, "", "a math result into R_NEU_NUMS", _U96, r"R_NEU_NUMS",
           statement(math, field(0, 5, setto(18)))))
    add(_c("zk1", row, "", "a memory load into R_CHIP_NPU_ID", _U96, r"R_CHIP_NPU_ID",
           statement(zk1_pick(_zk1_kind("load")), field(0, 5, setto(19)))))
    row = ("uop_96bit/...", "a record's fourth word")
    add(_c("zk1", row, "fourth word", "set", _U96, _STMT,
           record_word3(zk1_pick(_zk1_kind("math")), 1)))
    add(_c("zk1", row, "filler", "a memory load's filler bit", _U96, _STMT,
           statement(zk1_pick(_zk1_kind("load")), flip(40))))
    add(_c("zk1", row, "filler", "an immediate load's filler", _U96, _STMT,
           statement(nn, flip(44 + 41))))
    row = ("uop_96bit/...", "the fields of a NOP statement")
    add(_c("zk1", row, "", "a NOP's field bit 0", _U96, _STMT,
           statement(zk1_pick(_program_nop), flip(0))))
    add(_c("zk1", row, "", "a NOP's op code", _U96, _STMT,
           statement(zk1_pick(_program_nop), flip(86))))
    row = ("uop_96bit/...", "the slots of a last chip's NPUs")
    # Chip 1 of the 1 x 2 build: NPU 16 holds its 100 neurons, slots 1-15 none.
    add(_c("zk1 1x2", row, "", "chip 1's slot 1: a math statement's type 9",
           r"uop_96bit/uop_1\.bin", _STMT,
           statement(zk1_pick(_zk1_kind("math"), slot=1), field(88, 8, setto(9)), chip=1)))
    add(_c("zk1 1x2", row, "", "chip 1's slot 15 zeroed", r"uop_96bit/uop_1\.bin", _STMT,
           statement(zk1_pick(lambda k, op, t: True, slot=15), setto(0), chip=1,
                     slots=range(15, 16))))
    add(_c("zk1 1x2", row, "", "chip 1's slot 15: every record zeroed",
           r"uop_96bit/uop_1\.bin", _STMT,
           lambda dl: _zero_slot(dl / "uop_96bit" / "uop_1.bin", 15)))
    row = ("uop_96bit/...", "the NOP statements a build pads")
    add(_c("zk1", row, "", "record 255 made a math statement", _U96, _STMT,
           statement(zk1_pick(_padding), setto(3 << 88))))
    add(_c("zk1", row, "", "record 255's fields", _U96, _STMT,
           statement(zk1_pick(_padding), flip(3))))
    row = ("uop_96bit/...", "records of zeros")
    add(_c("zk1", row, "", "the padding's last record zeroed", _U96, _STMT,
           statement(zk1_pick(_padding), setto(0))))
    # ---- zk1: weight file
    w1 = "weight/weight_0.bin"
    row = ("weight/weight_T.bin", "the index words of the network's neurons")
    first = _first_counted
    for fld, label, how in (("count", "+1", field(0, 10, plus(1))),
                            ("count", "-1", field(0, 10, plus(-1))),
                            ("count", "0", field(0, 10, setto(0))),
                            ("start", "+1", field(10, 22, plus(1))),
                            ("start", "max", field(10, 22, setto((1 << 22) - 1)))):
        add(_c("zk1", row, fld, label, _W1, r"index words? \d+|index word at byte \d+", word(w1, first, how)))
    row = ("weight/...", "the index words past the network's neurons")
    add(_c("zk1", row, "", "the word of neuron 80 +1", _W1, r"index words? \d+",
           word(w1, 80, plus(1))))
    add(_c("zk1", row, "", "the last index word zeroed", _W1,
           r"index words? \d+|index word at byte \d+",
           word(w1, lambda w: _tile_neurons() - 1, setto(0))))
    row = ("weight/...", "the initial-value lines of the network's neurons")
    for w, label in ((0, "word 0 (SRAM[3], V)"), (3, "word 3 (SRAM[0])"),
                     (5, "word 5 (SRAM[6])")):
        add(_c("zk1", row, label, "50.0", _W1, _LINE2,
               word(w1, zk1_line(5, w), setto(_f32(50.0)))))
    add(_c("zk1", row, "enable word", "1 -> 0", _W1, _LINE2,
           word(w1, zk1_line(5, 2), setto(0))))
    add(_c("zk1", row, "enable word", "1 -> 2", _W1, _LINE2,
           word(w1, zk1_line(5, 2), setto(2))))
    row = ("weight/...", "the lines past the network's neurons")
    add(_c("zk1", row, "enable word", "line 100 enabled", _W1, _LINE2,
           word(w1, zk1_line(100, 2), setto(1))))
    add(_c("zk1", row, "V", "line 100's word 0", _W1, _LINE2,
           word(w1, zk1_line(100, 0), setto(0x3F800000))))
    add(_c("zk1", row, "enable word", "line 100 enabled, count 101",
           _W1 + "|" + _U96, _LINE2 + "|R_NEU_NUMS",
           both(word(w1, zk1_line(100, 2), setto(1)),
                statement(nn, control_field(18, 0, 11, setto(101))))))
    add(_c("zk1", row, "enable word", "line 81 enabled, count 82, input reaches it",
           _W1 + "|" + _U96, _LINE2 + "|R_NEU_NUMS",
           both(word(w1, zk1_line(81, 2), setto(1)), word(w1, zk1_line(81, 0), setto(0)),
                statement(nn, control_field(18, 0, 11, setto(82))))))
    row = ("weight/...", "an entry's words 0-2")
    for w, label in ((0, "weight word 0"), (1, "weight word 1")):
        add(_c("zk1", row, label, "every entry's: flip bit 29", _W1, r"entry \d+|line \d+",
               _entries(w, flip(29))))
        add(_c("zk1", row, label, "every entry's: flip bit 22", _W1,
               r"entry \d+|line \d+", _entries(w, flip(22))))
    add(_c("zk1", row, "line", "every entry's +1 (below the network's end)", _W1,
           r"entry \d+|line \d+", _entries(2, lambda v: v + 1 if v < 79 else v)))
    add(_c("zk1", row, "line", "past the tile", _W1, r"entry \d+|line \d+",
           word(w1, zk1_entry(-1, 2), setto(5000))))
    row = ("weight/...", "an entry's word 3")
    add(_c("zk1", row, "", "set", _W1, r"entry \d+", word(w1, zk1_entry(-1, 3), setto(1))))
    row = ("route_info/route_info_C.bin", "the mesh's router groups")
    rz = "route_info/route_info_0.bin"
    for base in ("zk1", "zk1 1x2"):
        add(_c(base, row, "enable", "cleared", r"route_info_0\.bin", r"word \d+|route word",
               word(rz, 15, flip(15), "<u2")))
        add(_c(base, row, "LOCAL output", "cleared", r"route_info_0\.bin",
               r"word \d+|route word", word(rz, 15, flip(4), "<u2")))
        add(_c(base, row, "EAST output", "set", r"route_info_0\.bin", r"word \d+|route word",
               word(rz, 15, flip(1), "<u2")))
        add(_c(base, row, "tag", "flip", r"route_info_0\.bin", r"word \d+|route word",
               word(rz, 15, flip(5), "<u2")))
    row = ("route_info/...", "past the mesh's router groups")
    add(_c("zk1", row, "", "word 14 set", r"route_info_0\.bin", _WORD2,
           word(rz, 14, setto(0x8020), "<u2")))
    row = ("spike_in/spike_in_K.bin", "every record")
    sp = "spike_in/spike_in_0.bin"
    add(_c("zk1", row, "neuron", "+1 of a record", r"spike_in_0\.bin", r"record|word|line",
           word(sp, _zk1_spike_record, plus(1))))
    add(_c("zk1", row, "neuron", "the first record zeroed", r"spike_in_0\.bin",
           r"record|word|line", word(sp, 0, setto(0))))
    add(_c("zk1", ("spike_in/spike_in_K.hex", "every line"), "", "0x000003 in .hex",
           r"spike_in_0\.hex", r"line \d+", spike_hex(sp, b"0x000003")))
    add(_c("zk1", ("spike_in/spike_in_K.hex", "every line"), "", "upper-case line",
           r"spike_in_0\.hex", r"line \d+", spike_hex(sp, b"0000000A")))
    row = ("`spike_in/`", "its entries")
    add(_c("zk1", row, "", "a file notes.txt", r"spike_in/notes\.txt", "",
           write("spike_in/notes.txt", b"x")))
    add(_c("zk1", row, "", "spike_in_0.bin renamed spike_in_1.bin", r"spike_in_1\.bin", "",
           lambda dl: (dl / sp).rename(dl / "spike_in/spike_in_1.bin")))
    row = ("`soft_data/*`", "")
    add(_c("zk1", row, "log.txt", "appended", "log.txt", "", _append("log.txt")))
    add(_c("zk1", row, "soft_data", "a reference V off by 1 mV", "N_V", "", _reference_off))
    row = ("`.vexakit-made`", "")
    add(_c("zk1", row, "", "the mark appended", r"\.vexakit-made", "", _append(".vexakit-made")))
    add(_c("zk1", row, "", "spike_in's mark appended", r"spike_in/\.vexakit-made", "",
           _append("spike_in/.vexakit-made")))
    return cases


def _far_index_word(how) -> Callable:
    """The first index word at the start of a weight image (row groups from the index
    image's room on, up to the run's) that counts lines, made how(word)."""
    def change(dl):
        from vexakit._core.chip_sheet import zk2 as sheet
        c = json.loads((dl / "config.json").read_text())
        room = sheet.index_region_bytes // 4
        groups = c["nTile"] * sheet.tile_npus * sheet.neurons_per_npu["fp32"]
        for path in sorted((dl / "weight").glob("tile*_npu*.bin")):
            words = np.fromfile(path, "<u4")
            counting = np.flatnonzero(words[:groups - room] & 0xFFF)
            if counting.size:
                k = int(counting[0])
                words[k] = how(int(words[k])) & 0xFFFFFFFF
                words.tofile(path)
                return
        raise LookupError("no index word past the index image's room counts lines")
    return change


def _zk2_counted_line(words):
    """The first weight line that NPU 0's first nonzero index word counts (the index image
    of the same NPU read beside)."""
    return 0


def _zk1_spike_record(words):
    return int(np.flatnonzero(words < 0x10000)[0]) if (words < 0x10000).any() else 0


def _zero_slot(path, slot):
    records = np.fromfile(path, "<u4").reshape(-1, 4)
    records[slot * 256:(slot + 1) * 256] = 0
    records.tofile(path)


def _append(rel):
    def change(dl):
        path = dl / rel
        path.write_bytes((path.read_bytes() if path.exists() else b"") + b"x\n")
    return change


def _reference_off(dl):
    path = dl / "soft_data" / "N_V.npy"
    v = np.load(path)
    v[30, 3] += 1.0
    np.save(path, v)


CASES = _cases()


# --- running and judging -------------------------------------------------------------------

class Outcome(NamedTuple):
    kind: str       # one of OUTCOMES
    message: str    # the refusal, or ""


@contextlib.contextmanager
def _captured(path):
    """Descriptors 1 and 2 (this process's and its children's) into the file `path`."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    with open(path, "w", buffering=1, errors="replace") as out:
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        try:   # Python's own streams too, where a test runner has put others in their place
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
                yield
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)


def judge(case: Case, refusal: str | None, mismatch: bool | None) -> Outcome:
    if refusal is None:
        return Outcome("mismatch" if mismatch else "passed", "")
    # The file as a refusal names it: its path in the copy of the base (dl/...).
    named = re.search(rf"dl/(?:\S*/)?(?:{case.file})", refusal) and (not case.word or re.search(case.word, refusal))
    return Outcome("named" if named else "another", refusal)


def run_case(case: Case, base_dir: Path, work: Path) -> Outcome:
    """`case` applied to a copy of its base (built in `base_dir`) under `work`, run down
    the road, judged."""
    dl, ul = work / "dl", work / "ul"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    shutil.copytree(base_dir, dl, symlinks=True)
    case.change(dl)
    inputs = BASES[case.base][3] > 0
    log = work / "said.txt"
    refusal, mismatch = None, None
    try:
        with _captured(log):
            status, found = _run(case.chip, dl, ul, inputs)
        if found is None:
            said = log.read_text(errors="replace").splitlines()
            errors = [line for line in said if ": error: " in line]
            refusal = (errors or said or [f"status {status}"])[-1]
        else:
            mismatch = bool(found[0])
    except Exception as e:   # a refusal by the launcher, the decode or the verdict
        refusal = f"{type(e).__name__}: {e}".replace("\n", " ")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return judge(case, refusal, mismatch)


def base_directories(where: Path, names) -> dict:
    """Each base of `names` built under `where` (kept there between runs)."""
    made = {}
    for name in names:
        directory = where / name.replace(" ", "_") / "dl"
        if not (directory.parent / "built").exists():
            shutil.rmtree(directory.parent, ignore_errors=True)
            directory.parent.mkdir(parents=True)
            cwd = os.getcwd()
            os.chdir(directory.parent)
            try:
                with _captured(directory.parent / "build.txt"):
                    build_base(name, directory)
            finally:
                os.chdir(cwd)
            (directory.parent / "built").write_text("")
        made[name] = directory
    return made


def scratch() -> Path:
    return Path(tempfile.mkdtemp(prefix="word-corruptions-"))
