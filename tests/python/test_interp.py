"""The chip engine's own readers and steps (`vexakit.interp`): on small hand-made inputs, and
on small real builds with one word changed (what the engine refuses, and how it reads
enable words and routes)."""

import json
import shutil

import numpy as np
import pytest
from zk1_road_helpers import SENDING_EVERY, driver, ei_network
from zk2_run_helpers import lif_network

from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.interp import fpga, read_exact, rounds, stable_order, zk1, zk1_npu, zk2


@pytest.mark.parametrize("size", [8, 13, 16, 24])
def test_a_file_is_read_for_exactly_its_layouts_bytes(tmp_path, size):
    path = tmp_path / "words.bin"
    path.write_bytes(np.arange(3, dtype="<u4").tobytes())
    assert read_exact(path, "<u4", 3).tolist() == [0, 1, 2]
    path.write_bytes(bytes(size))
    with pytest.raises(ValueError, match=rf"words.bin: expected 12 bytes, found {size} bytes$"):
        read_exact(path, "<u4", 3)
    if size % 4:
        with pytest.raises(ValueError, match=r"expected whole 4-byte words, found 13 bytes$"):
            read_exact(path, "<u4")
    else:
        assert read_exact(path, "<u4").size == size // 4


# Keys about the 16-bit boundary, where the sort takes a second pass: target 65536, the
# highest of a round, was sorted as 0.
@pytest.mark.parametrize("keys", [[3, 0, 3, 1], [65535, 2, 65535, 0], [65536, 3, 65536, 0],
                                  [(1 << 17) + 5, 5, 1 << 16, 5, 0, 65536]])
def test_the_delivery_order_is_the_stable_sort_of_the_targets(keys):
    keys = np.array(keys)
    assert stable_order(keys).tolist() == np.argsort(keys, kind="stable").tolist()
    order, bounds = rounds(keys)
    for r in range(len(bounds) - 1):
        chosen = keys[order[bounds[r]:bounds[r + 1]]]
        assert len(set(chosen.tolist())) == len(chosen)   # a target once a round
    assert sorted(order.tolist()) == list(range(len(keys)))


def test_zk2_spikes_and_resets_where_r0_reaches_0():
    # The threshold tail leaves V_th - V in R0: a neuron exactly at V_th spikes and is reset.
    regs = zk2.Registers(3)
    regs.R[0] = [-1.0, 0.0, 1.0]
    regs.R[2] = [5.0, 6.0, 7.0]
    regs.R[3] = -70.0
    spikes = zk2.run_block(regs, [("vset", [(("R", 3, False), ("R", 2))]), ("spike",)])
    assert spikes.tolist() == [True, True, False]
    assert regs.R[2].tolist() == [-70.0, -70.0, 7.0]


def test_zk1_spikes_a_neuron_past_its_threshold_only_once_its_hold_is_over():
    # Rows: past V_th and free; past and held (1 step since its spike, a hold of 2); past,
    # its hold just over; below V_th.
    npu = zk1.Npu([], np.zeros((4, 8), dtype=np.uint32))
    npu.in_hand = np.arange(4)
    npu.regs[zk1.STEP] = np.uint32(10)
    npu.regs[zk1.TRST0] = np.uint32(2)
    npu.regs[zk1.TLAST0] = np.array([5, 9, 8, 5], dtype=np.uint32)
    npu.regs[zk1.VDIFF0] = np.array([-1.0, -1.0, -1.0, 1.0], dtype=np.float32).view(np.uint32)
    npu._pulse(zk1.SPIKE | zk1.T_SET)
    assert npu.fired.tolist() == [True, False, True, False]
    assert npu.regs[zk1.TLAST0].tolist() == [10, 9, 10, 5]


@pytest.mark.parametrize("in_hand, every", [(np.arange(3), True), (np.array([2, 0]), False)])
def test_zk1_saves_what_the_registers_hold_once_loaded_words_move(in_hand, every):
    # Loaded: SRAM[k] into R(k + 1). Saved: SRAM[0] from a changed register, SRAM[1] from
    # its own unchanged one, SRAM[2] and SRAM[3] swapped, then SRAM[0] again from the
    # register it was loaded into: each word ends as the last save put it.
    lines = np.arange(24, dtype=np.uint32).reshape(3, 8) * 3
    npu = zk1.Npu([], lines)
    npu._begin_loop(in_hand, every=every)
    npu.execute(("load", [k + 1 for k in range(8)]))
    one = np.float32(1.0).view(np.uint32)
    npu.execute(("math", [("add", ("imm", int(one)), 1, 9)]))
    npu.execute(("save", [9, 2, 4, 3, 5, 6, 7, 8]))
    npu.execute(("save", [1, 2, 3, 4, 5, 6, 7, 8]))
    assert npu.rows.tolist() == lines.tolist()
    npu.execute(("save", [9, 2, 4, 3, 5, 6, 7, 8]))
    want, word = lines.copy(), [zk1.line_word(k) for k in range(8)]
    want[in_hand, word[0]] = (lines[in_hand, word[0]].view(np.float32) + np.float32(1.0)
                              ).view(np.uint32)
    want[in_hand, word[2]] = lines[in_hand, word[3]]
    want[in_hand, word[3]] = lines[in_hand, word[2]]
    assert npu.rows.tolist() == want.tolist()


def test_zk1_weight_files_list_a_sources_entries_up_to_the_index_words_1023(tmp_path):
    n, counts = 4, [1023, 0, 3, 512]
    head = zk1.TILE_NEURONS + zk1.INIT_SLOTS * zk1.LINE_WORDS
    index = np.zeros(zk1.TILE_NEURONS, dtype=np.uint32)
    entries, at = [], 0
    for source, count in enumerate(counts):
        if count:
            index[source] = ((head * 4 // 16 + at) << 10) + count
        entries += [[1000 * source + k, k, (source + k) % n, 0] for k in range(count)]
        at += count
    (tmp_path / "weight").mkdir()
    np.concatenate([index, np.zeros(head - zk1.TILE_NEURONS, np.uint32),
                    np.array(entries, np.uint32).reshape(-1)]).astype("<u4").tofile(
        tmp_path / "weight" / "weight_0.bin")
    files = zk1.WeightFiles(tmp_path, n, 1)
    assert np.diff(files.event_start).tolist() == counts
    assert files.word0.tolist() == [e[0] for e in entries]
    assert files.rows.tolist() == [e[2] for e in entries]


def test_zk1_weight_files_give_a_sources_entries_tile_after_tile(tmp_path):
    # Two tiles, the second holding neurons 16384 and 16385; entries (line, word 0) of
    # each tile's sources, as each file lists them.
    t = zk1.TILE_NEURONS
    n, tiles = t + 2, 2
    listed = [{0: [(5, 10), (3, 11)], t + 1: [(7, 12)]}, {0: [(1, 20)], 1: [(0, 21)]}]
    head = t * tiles + zk1.INIT_SLOTS * zk1.LINE_WORDS
    (tmp_path / "weight").mkdir()
    for tile, sources in enumerate(listed):
        index = np.zeros(t * tiles, dtype=np.uint32)
        entries = []
        for source, sent in sorted(sources.items(), reverse=True):  # files in any order
            index[source] = ((head * 4 // 16 + len(entries)) << 10) + len(sent)
            entries += [[w0, 0, line, 0] for line, w0 in sent]
        np.concatenate([index, np.zeros(zk1.INIT_SLOTS * zk1.LINE_WORDS, np.uint32),
                        np.array(entries, np.uint32).reshape(-1)]).astype("<u4").tofile(
            tmp_path / "weight" / f"weight_{tile}.bin")
    files = zk1.WeightFiles(tmp_path, n, tiles)
    assert files.event_start[[0, 1, 2, t + 1, n]].tolist() == [0, 3, 4, 4, 5]
    assert files.rows.tolist() == [5, 3, t + 1, t, 7]
    assert files.word0.tolist() == [10, 11, 20, 21, 12]


def _weight_files(directory, n, sources):
    """WeightFiles of a one-tile build of `n` rows whose source s sends the entries
    sources[s], (row, word 0, word 1) each; every row enabled, V (word 0) at 2.0 + row."""
    head = zk1.TILE_NEURONS + zk1.INIT_SLOTS * zk1.LINE_WORDS
    index = np.zeros(zk1.TILE_NEURONS, dtype=np.uint32)
    lines = np.zeros((zk1.INIT_SLOTS, zk1.LINE_WORDS), dtype=np.uint32)
    lines[:n, zk1.ENABLE_WORD] = 1
    lines[:n, 0] = (2.0 + np.arange(n, dtype=np.float32)).view(np.uint32)
    entries, at = [], 0
    for s, sent in enumerate(sources):
        index[s] = ((head * 4 // 16 + at) << 10) + len(sent)
        entries += [[w0, w1, row, 0] for row, w0, w1 in sent]
        at += len(sent)
    (directory / "weight").mkdir()
    np.concatenate([index, lines.reshape(-1), np.array(entries, np.uint32).reshape(-1)]
                   ).astype("<u4").tofile(directory / "weight" / "weight_0.bin")
    return zk1.WeightFiles(directory, n, 1)


def test_zk1_entries_dropped_leave_each_source_its_kept_entries_alone(tmp_path):
    # Four sources' entries (row, word 0, word 1); of the last source's, the tail is
    # dropped, and all of source 1's: each source, the last too, sends what it kept.
    sources = [[(0, 10, 0), (1, 11, 0)], [(2, 20, 0)], [(3, 30, 0), (0, 31, 0), (1, 32, 0)],
               [(2, 40, 0), (3, 41, 0), (0, 42, 0)]]
    keep = [True, False, False, True, False, True, True, False, False]
    files = _weight_files(tmp_path, 4, sources)
    files.keep_only(keep)
    kept = [[e for e, k in zip(sent, keep[at:]) if k]
            for sent, at in zip(sources, np.cumsum([0] + [len(s) for s in sources]))]
    assert files.event_start.tolist() == np.cumsum([0] + [len(k) for k in kept]).tolist()
    assert files.rows.tolist() == [row for k in kept for row, _, _ in k]
    for s, sent in enumerate(kept):
        events = files.events(np.arange(4) == s)
        assert files.word0[events].tolist() == [w0 for _, w0, _ in sent], f"source {s}"


def _program(weight_body, membrane_body, way_back=()):
    """A core program around a weight loop and a membrane loop (decoded statements): the
    way back to the weight loop's jump sets the level (and loads `way_back`), its W_JUMP
    returns there; the membrane loop's NPU_PLUS goes on to the step's STEP_PLUS."""
    w, m = len(weight_body), len(membrane_body)
    program = [("assign", [], [(zk1.LEVEL, zk1.SIM_EN | zk1.W_EN), *way_back]),
               ("jump", zk1.UOP_JUMP, (w + 2, 0, 1)), *weight_body,
               ("jump", zk1.UOP_JUMP | zk1.W_JUMP, (0, 0, -(w + 2))),
               ("assign", [], [(zk1.LEVEL, zk1.SIM_EN | zk1.V_EN)]),
               ("jump", zk1.UOP_JUMP, (0, m + 2, 1)), *membrane_body,
               ("jump", zk1.UOP_JUMP | zk1.NPU_PLUS, (0, 0, 1))]
    return program + [("jump", zk1.UOP_JUMP | zk1.STEP_PLUS, (0, -len(program), 1))]


F1, F2, F_HALF = (int(np.float32(v).view(np.uint32)) for v in (1.0, 2.0, 0.5))
ALL = list(range(8))
# Weight loops: the bus registers copied, a row's words loaded, changed and saved, with
# moves that read what a move of the same statement writes.
ACCUMULATE = [("assign", [(10, 8), (11, 9)], [(zk1.PULSE, zk1.WRIGHT_RX_READY)]),
              ("load", ALL),
              ("math", [("add", ("reg", 10), 4, 4), ("mul", ("imm", F2), 11, 12)]),
              ("math", [("add", ("reg", 12), 5, 5), ("mul", ("imm", 0), 16, 31)]),
              ("save", ALL)]
SWAPS = [("load", ALL),
         ("assign", [(0, 3), (3, 0), (6, 8), (7, 6)], []),       # a swap, a chain
         ("math", [("add", ("reg", 9), 3, 3), ("mul_neg", ("reg", 3), 8, 4)]),
         ("math", [("sub", ("imm", F1), 5, 6), ("mul", ("reg", 6), 6, 6)]),  # one target
         ("save", ALL), ("nop",), ("save", [7, 1, 2, 3, 4, 5, 6, 0])]
# A word saved changed, then saved again from the register it was loaded into.
RESAVE = [("load", ALL), ("math", [("add", ("reg", 8), 4, 9), ("mul", ("imm", 0), 16, 31)]),
          ("save", [0, 1, 2, 3, 9, 5, 6, 7]), ("save", ALL)]
CARRY = [("load", ALL), ("math", [("add", ("reg", 8), 13, 13), ("mul", ("imm", 0), 16, 31)]),
         ("math", [("add", ("reg", 13), 4, 4), ("mul", ("imm", 0), 16, 31)]), ("save", ALL)]
# A membrane loop: V = V * 0.5 + g, V_th - V into V_DIFF, V set, spike and last spike
# step, the reset counting from the threshold crossing.
MEMBRANE = [("load", [3, 1, 28, 0, 4, 5, 6, 7]),
            ("math", [("mul", ("imm", F_HALF), 3, 9), ("mul", ("imm", 0), 16, 31)]),
            ("math", [("add", ("reg", 4), 9, 9), ("mul", ("imm", 0), 16, 31)]),
            ("math", [("sub", ("imm", int(np.float32(6.0).view(np.uint32))), 9, 25),
                      ("mul", ("imm", 0), 16, 31)]),
            ("assign", [(3, 9), (31, 16)], [(zk1.PULSE, zk1.V_SET)]),
            ("assign", [], [(zk1.PULSE, zk1.SPIKE)]),
            ("assign", [], [(zk1.PULSE, zk1.T_SET)]),
            ("assign", [(2, 28)], [(25, 0)]),
            ("save", [3, 1, 2, 0, 4, 5, 6, 7])]
RESET = [(zk1.TRST0, 2), (zk1.VRST0, F1)]


def _npu_trace(program, files, steps, inputs, entries):
    npu = zk1.Npu([], files.tile_lines[0, :6])
    npu.program = program
    trace = []

    def words_of_step(step, fired):
        events = files.events(fired)
        return np.stack([files.rows[events], files.word0[events], files.word1[events]], axis=1)

    npu.run(steps, words_of_step,
            lambda step, lines, fired: trace.append((lines, fired, [int(r) for r in npu.regs])),
            inputs, entries=files.entries if entries else None)
    return trace, npu.membrane_reads


@pytest.mark.parametrize("weight_body", [ACCUMULATE, SWAPS, RESAVE, CARRY],
                         ids=["accumulate", "swaps", "resave", "carry"])
def test_the_engines_phases_run_the_loops_as_their_statements_do(tmp_path, monkeypatch,
                                                                 weight_body):
    # Six rows; sources 0-5 send three entries each, source 1 two to row 2 and source 3
    # one to row 5 twice over the step: rounds of one, two and three entries a row.
    sources = [[(r, int(np.float32(0.25 * (s + 1)).view(np.uint32)),
                 int(np.float32(s - r).view(np.uint32))) for r in rows]
               for s, rows in enumerate([(0, 1, 2), (2, 2, 4), (5, 0, 1), (5, 3, 5), (4, 3, 2),
                                         (1, 0, 5)])]
    files = _weight_files(tmp_path, 6, sources)
    program = _program(weight_body, MEMBRANE, RESET)
    inputs = {0: np.array([0, 1, 3]), 1: np.arange(6), 3: np.array([1, 3]), 6: np.array([5])}.get
    if weight_body is CARRY:
        with pytest.raises(zk1.LoopCarry):
            _npu_trace(program, files, 10, inputs, True)
        return
    engine = _npu_trace(program, files, 10, inputs, True)
    assert any(fired.any() for _, fired, _ in engine[0])
    statements = _npu_trace(program, files, 10, inputs, False)
    statement_by_statement(monkeypatch)
    same_traces(engine, statements)
    same_traces(engine, _npu_trace(program, files, 10, inputs, True))


def test_the_engines_phases_refuse_arguments_they_cannot_take(tmp_path):
    from vexakit._core import zk1_engine as engine
    files = _weight_files(tmp_path, 6, [[(1, 0, 0)]])
    memory = np.zeros((8, 6), np.uint32)
    fired, regs = np.ones(6, bool), np.zeros(40, np.uint32)
    op = np.array([[2, 10, 8, 0, 0]], np.int32)

    def weights(**change):
        args = dict(entries=files.entries, fired=fired, memory=memory, registers=regs,
                    each=op, last=op) | change
        return lambda: engine.weight_phase(**args)

    def membrane(**change):
        args = dict(memory=memory, rows=None, fired=fired, registers=regs, ops=op) | change
        return lambda: engine.membrane_phase(**args)

    refused = [
        (weights(each=op[:, :4]), "rows of 5 integers"),
        (weights(last=np.array([[11, 0, 0, 0, 0]], np.int32)), "code 11 is none"),
        (weights(each=np.array([[2, 40, 8, 0, 0]], np.int32)), "no weight loop operation"),
        (weights(each=np.array([[9, 0, 0, 0, 0]], np.int32)), "no weight loop operation"),
        (weights(each=np.array([[0, 1, 8, 0, 0]], np.int32)), "8 memory words"),
        (weights(fired=fired[:5]), "a spike flag and 8 memory words"),
        (weights(memory=memory[:7]), "a spike flag and 8 memory words"),
        (weights(registers=regs[:20]), "the chip's 32 and more"),
        (weights(entries=engine.WeightEntries(6, 1)), "lack a tile"),
        (membrane(rows=np.array([3, 2])), "ascending"),
        (membrane(rows=np.array([6])), "rows of the memory"),
        (membrane(ops=np.array([[7, 0, 1, 2, 45]], np.int32)), "membrane loop operation"),
        (lambda: engine.enabled_rows(memory, 8), "no memory word"),
        (lambda: engine.WeightEntries(0, 1), "neurons do not lie on 1 tiles"),
        (lambda: files.entries.add_tile("again", np.zeros(9, np.uint32)), "in already"),
    ]
    for call, message in refused:
        with pytest.raises(ValueError, match=message):
            call()
    read_only = memory.copy()
    read_only.flags.writeable = False
    with pytest.raises(TypeError):
        weights(memory=read_only)()
    assert memory.any() == regs.any() == False  # noqa: E712 (nothing was run)


# --- whole builds, their words changed ------------------------------------------------------

@pytest.fixture(scope="module")
def zk1_build(tmp_path_factory):
    """A zk1 fp32 build of a small driven E/I network, made once; tests copy it."""
    directory = tmp_path_factory.mktemp("zk1") / "dl"
    driver(netscan(ei_network(), 20.0)).gen_bin_data(str(directory))
    return directory


def zk1_run(directory, steps=40):
    """(spikes, V) of every neuron after each of `steps` steps of the build."""
    chip = zk1.Zk1Chip(directory)
    spikes, V = [], []

    def after(step, lines, fired):
        spikes.append(fired)
        V.append(lines[:, 0].view(np.float32))

    chip.run(steps, after)
    return np.array(spikes), np.array(V)


def patched_copy(source, tmp_path, name, change):
    """A copy of the build `source` whose file `name` holds the words `change` makes of
    its words (uint32; uint16 for a route table, uint64 for a zk2 program): every file
    the pattern `name` matches, or config.json's mapping."""
    target = tmp_path / "dl"
    shutil.copytree(source, target)
    if name == "config.json":
        config = json.loads((target / name).read_text())
        change(config)
        (target / name).write_text(json.dumps(config))
        return target
    dtype = ("<u2" if name.startswith("route_info") else
             "<u8" if name.startswith("uop/") else "<u4")
    for path in sorted(target.glob(name)):
        words = np.fromfile(path, dtype=dtype)
        change(words)
        words.tofile(path)
    return target


def zk1_trace(directory, steps, inputs=None):
    """(lines, spikes, the 32 registers) after each of `steps` steps of the build."""
    chip = zk1.Zk1Chip(directory)
    trace = []
    chip.run(steps, lambda step, lines, fired: trace.append(
        (lines, fired, [int(r) for r in chip.npu.regs])), inputs=inputs)
    return trace, chip.membrane_reads


def statement_by_statement(monkeypatch):
    """Every loop run as the NPU reads its statements, none by the engine's phases."""
    monkeypatch.setattr(zk1_npu, "weight_loop", lambda program, pc: None)
    monkeypatch.setattr(zk1_npu, "membrane_loop", lambda program, pc: None)


def same_traces(engine, statements):
    (fast, fast_reads), (slow, slow_reads) = engine, statements
    assert len(fast) == len(slow) and fast_reads == slow_reads
    for step, (a, b) in enumerate(zip(fast, slow)):
        assert np.array_equal(a[0], b[0]), f"memory after step {step}"
        assert np.array_equal(a[1], b[1]), f"spikes of step {step}"
        assert a[2] == b[2], f"registers after step {step}"


@pytest.mark.parametrize("disabled", [(), (3, 17, 79)])
def test_the_engines_phases_leave_what_the_statements_leave(zk1_build, tmp_path, monkeypatch,
                                                             disabled):
    # Input spikes of many sources make rounds of several entries a row; disabled rows
    # leave the membrane phase a part of the rows.
    def disable(words):
        for neuron in disabled:
            words[zk1.TILE_NEURONS + 8 * neuron + zk1.ENABLE_WORD] = 0

    directory = patched_copy(zk1_build, tmp_path, "weight/weight_0.bin", disable)
    inputs = {4: np.arange(0, 80, 2), 5: np.arange(60), 20: np.array([1, 61, 79])}.get
    engine = zk1_trace(directory, 40, inputs)
    assert sum(fired.sum() for _, fired, _ in engine[0][:30]) > 100
    statement_by_statement(monkeypatch)
    same_traces(engine, zk1_trace(directory, 40, inputs))


def zk2_run(directory, steps=40):
    """(spikes, V) of every page line after each of `steps` steps of the build."""
    chip = zk2.Zk2Chip(directory)
    spikes, V = [], []
    for _ in range(steps):
        spikes.append(chip.step())
        V.append(chip.V)
    return np.array(spikes), np.array(V)


def _zk1_enable(neuron):
    # The neuron's initial line in the tile's weight file: its enable word, V in word 0.
    line = zk1.TILE_NEURONS + 8 * neuron
    return "weight/weight_0.bin", line + zk1.ENABLE_WORD, line


def _zk2_enable(neuron):
    # The neuron's page line: its header word 7, whose top bit enables it; V in word 5.
    npu, line = divmod(neuron, zk2.LINES)
    return (f"ncu/tile{npu // zk2.NPUS_PER_TILE}_npu{npu % zk2.NPUS_PER_TILE}.bin",
            zk2.LINE_WORDS * line + 7, zk2.LINE_WORDS * line + 5)


@pytest.mark.parametrize("chip", ["zk1", "zk2"])
def test_a_neuron_whose_enable_is_off_keeps_its_state_and_never_spikes(
        zk1_build, zk2_builds, tmp_path, chip):
    build, run, enable = ((zk1_build, zk1_run, _zk1_enable) if chip == "zk1"
                          else (zk2_builds(1), zk2_run, _zk2_enable))
    spikes, V = run(build)
    neuron = int(np.flatnonzero(spikes.any(axis=0))[0])
    name, word, v_word = enable(neuron)
    words = np.fromfile(build / name, "<u4")
    on, off = (1, 0) if chip == "zk1" else (words[word], words[word] & 0x7FFFFFFF)
    assert words[word] == on and on != off

    def disable(words):
        words[word] = off
        if chip == "zk2":   # a disabled line's header: word 6 without the group's tag too
            words[word - 1] = 0

    off_spikes, off_V = run(patched_copy(build, tmp_path, name, disable))
    assert not off_spikes[:, neuron].any()
    assert (off_V[:, neuron] == words[v_word:v_word + 1].view(np.float32)).all()
    # The others run on: those it sends no spike to as before.
    assert off_spikes.sum() > 0 and (off_V != V).any()


@pytest.fixture(scope="module")
def zk2_builds(tmp_path_factory):
    """zk2 fp32 builds of a small network on one tile at Split 1 and 2 (and router groups
    of `group` neurons), made on demand."""
    made = {}

    def get(split, group=1024):
        if (split, group) not in made:
            scan = netscan(lif_network(), 20.0)
            directory = tmp_path_factory.mktemp(f"zk2_split{split}") / "dl"
            settings = {"nRow": 1, "nCol": 1, "Split": split, "Router_GroupNum": group}
            zk2_spiking([40], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, zk2_config(settings).hw_config
                        ).gen_bin_data(str(directory))
            made[split, group] = directory
        return made[split, group]

    return get


def _line_word(line, element):
    """The weight image word of element `element` of weight line `line` (element k of a
    line is its word 7 - k)."""
    return 8 * line + 7 - element


def _same_neuron_twice(words):
    # Source 0's first two weight lines (its index word counts 8) name one neuron.
    words[_line_word(1, 0)] = words[_line_word(0, 0)]


def _lines_shared(words):
    # Source 1's lines start inside source 0's.
    words[1] = (4 << 12) | 8


def _entries_shared(words):
    # Source 9 lists source 3's entries too (source 3's first index word with entries).
    words[9] = words[3]


def _control_load(register, value):
    """A change of a zk1 instruction file (its uint32 words): statement 2 of NPU slot 0,
    the build's immediate loads of R_CHIP_NPU_ID and R_NEU_NUMS, loads `register` with
    `value`."""
    def change(words):
        record = words[8:11]
        v = int(record[0]) | int(record[1]) << 32 | int(record[2]) << 64
        for shift in (0, 44):   # slot 1's operand field, then slot 0's (42 bits each)
            if v >> shift + 5 & 31 == register:   # an immediate, its register, 5 filler bits
                v = v & ~(0xFFFFFFFF << shift + 10) | value << shift + 10
        words[8:11] = [v & 0xFFFFFFFF, v >> 32 & 0xFFFFFFFF, v >> 64]
    return change


def _neu_nums(**fields):
    """The build's R_NEU_NUMS word (its 80 neurons, nothing else) with `fields`."""
    word = 80
    for name, value in fields.items():
        low, width = zk1.NEU_NUMS_FIELDS[name]
        word = word & ~((1 << width) - 1 << low) | value << low
    return word


_STATEMENT_2 = r"uop_0.bin, NPU slot 0, statement 2 \(0x[0-9a-f]{24}\): "
# R_NEU_NUMS's fields and R_CHIP_NPU_ID, each changed: (load, the refusal's text).
_CONTROL_FIELDS = {
    "count past an NPU's rows": (_neu_nums(count=1025), r"R_NEU_NUMS 0x00000401 gives neuron "
                                 r"count 1025 in bits 10-0, past the 1024 rows of an NPU: a "
                                 r"build of \S+config.json writes 0x00000050 \(neuron count "
                                 r"80\)"),
    "format int8": (_neu_nums(format=3), r"R_NEU_NUMS 0x00001850 gives number-format code 3 in "
                    r"bits 12-11, where \S+config.json's Dtype is 0: a build of \S+config.json "
                    r"writes 0x00000050 \(number-format code 0\)"),
    "rounding mode": (_neu_nums(rounding=1), r"R_NEU_NUMS 0x00002050 gives rounding mode 1 in "
                      r"bits 16-13, where a build of \S+config.json writes 0x00000050 "
                      r"\(rounding mode 0\)"),
    "spike rate": (_neu_nums(rate=5), r"R_NEU_NUMS 0x000a0050 gives spike rate 5 in bits "
                   r"31-17, where a build"),
}


# One image word changed in a real build, and what the engine says of it.
MALFORMED = {
    **{f"a zk1 R_NEU_NUMS {case}": (
        "zk1", None, "uop_96bit/uop_0.bin", _control_load(zk1.NEU_NUMS, load),
        _STATEMENT_2 + message) for case, (load, message) in _CONTROL_FIELDS.items()},
    "a zk1 R_CHIP_NPU_ID other than the NPU's number": (
        "zk1", None, "uop_96bit/uop_0.bin", _control_load(zk1.CHIP_NPU_ID, 1),
        _STATEMENT_2 + r"R_CHIP_NPU_ID 0x00000001, where a build of \S+config.json loads the "
        r"NPU's number in its chip, 0"),

    "a Split-2 slot naming local id 4096": (
        "zk2", 2, "weight/tile0_npu0.bin",
        lambda w: w.__setitem__(_line_word(0, 4), 4096),
        r"weight/tile0_npu0.bin: weight line 0 of NPU 0 \(counted by index word 0\) names a "
        r"neuron past its page "
        r"\(local id 4096\)"),
    "a Split-1 line naming a neuron of another NPU": (
        "zk2", 1, "weight/tile0_npu0.bin",
        lambda w: w.__setitem__(_line_word(0, 0), w[_line_word(0, 0)] + 4096),
        r"weight/tile0_npu0.bin: weight line 0 of NPU 0 \(counted by index word 0\) names a "
        r"neuron of another NPU "
        r"\(tile id 4\d\d\d\)"),
    "two slots of one source naming one neuron": (
        "zk2", 1, "weight/tile0_npu0.bin", _same_neuron_twice,
        r"weight/tile0_npu0.bin: the weight lines of source 0 \(index word 0\) reach neuron "
        r"\d+ \(local id \d+\) in two slots"),
    "an index word counting lines past the weight image": (
        "zk2", 1, "index/tile0_npu0.bin", lambda w: w.__setitem__(3, 0xFFFFFFFF),
        r"index/tile0_npu0.bin: index word 3, holding 0xffffffff, counts weight lines 1048575 to "
        r"1052669, past the 40960 lines of its weight image"),
    "two index words sharing weight lines": (
        "zk2", 1, "index/tile0_npu0.bin", _lines_shared,
        r"index/tile0_npu0.bin: index words 0 and 1 count weight lines 4 to 7 both"),
    "a route word carrying another group's tag": (
        "zk2", 1, "route_info/tile0.bin", lambda w: w.__setitem__(0, 0x8030),
        r"tile0.bin: the route word of router group 0 \(0x8030, word 0\) carries tag 1, not "
        r"the group's 0"),
    "a route word past the grid's router groups": (
        "zk2", 1, "route_info/tile0.bin", lambda w: w.__setitem__(64, 0x8000),
        r"tile0.bin: word 64 holds 0x8000, a router group past the 16 of config.json's 1 x 1 "
        r"grid, 16 router groups of 1024 neurons a tile"),
    "a zk1 entry naming the line past the tile's neurons": (
        "zk1", None, "weight/weight_0.bin",
        lambda w: w.__setitem__(-2, 80),
        r"weight_0.bin: an entry names line 80, past the tile's 80 neurons \(entry \d+ of "
        r"source \d+, its word 2\)"),
    "a zk1 index word listing entries past the file's": (
        "zk1", None, "weight/weight_0.bin",
        lambda w: w.__setitem__(3, w[3] | 1023),
        r"weight_0.bin: index word 3 \(0x[0-9a-f]{8}\) lists entries \d+ to \d+ \(start "
        r"address \d+, count \d+\), outside the file's \d+ entries"),
    "a zk1 index word listing another's entries": (
        "zk1", None, "weight/weight_0.bin", _entries_shared,
        r"weight_0.bin: index words 3 and 9 list entries \d+ to \d+ both"),
    "a zk1 weight file of part of an entry": (
        "zk1", None, "weight/weight_0.bin", lambda w: w.resize(w.size - 1, refcheck=False),
        r"weight_0.bin: expected \d+ bytes and whole 16-byte entries, found \d+ bytes"),
    "an NCU line's header word 6 other than its group's tag": (
        "zk2", 1, "ncu/tile0_npu0.bin", lambda w: w.__setitem__(8 * 5 + 6, 0xB0000000),
        r"ncu/tile0_npu0.bin: line 5, header word 6, holds 0xb0000000, where the layout "
        r"gives 0xa0000000 \(the line enabled by bit 31 of word 7\)"),
    "a weight line element that no slot takes": (
        "zk2", 1, "weight/tile0_npu0.bin", lambda w: w.__setitem__(_line_word(0, 5), 7),
        r"weight/tile0_npu0.bin: weight line 0 \(counted by index word 0\) holds 0x00000007 in "
        r"element 5 \(word 2\), "
        r"which no slot of Split 1 takes"),
    "a program word of a type the chip has not": (
        "zk2", 1, "uop/*.bin", lambda w: w.__setitem__(389, 11 << 60),
        r"uop/tile0_npu0.bin: word 389 \(0xb000000000000000\) is a word of type 11, which "
        r"the interpreter does not run"),
    # The bits next to the type code and at the word's end.
    **{f"an SRAM_LOAD word with bit {bit} set past its type code": (
        "zk2", 1, "uop/*.bin", lambda w, bit=bit: w.__setitem__(385, w[385] | 1 << bit),
        rf"uop/tile0_npu0.bin: word 385 \({0x1 << 60 | 1 << bit:#018x}\) is a SRAM_LOAD word "
        r"with bits set past its type code")
       for bit in (59, 0)},
    "a BUS_LOAD in the neuron block": (
        "zk2", 1, "uop/*.bin", lambda w: w.__setitem__(385, 3 << 60),
        r"uop/tile0_npu0.bin: word 385 \(0x3000000000000000\) is BUS_LOAD outside the synapse "
        r"block"),
    "two values of an SR register that a run word reads": (
        "zk2", 1, "uop/*.bin", lambda w: w.__setitem__(15, _sr_load(14, 1.5)),
        r"uop/tile0_npu0.bin: words 15 \(0x604000ff000003de\) and 31 \(0x[0-9a-f]+\) of "
        r"the init block load SR14 with 1.5 and -60.0 \(for two of the core's NCUs\), and "
        r"word \d+ reads SR14"),
    "a synapse block length past the block": (
        "zk2", 1, "config.json", lambda c: c.__setitem__("syn_calcu_len", 129),
        r"config.json: syn_calcu_len is 129, where the synapse block that the chip runs from "
        r"word 257 holds at most 128 words \(257 to 384, the neuron block beginning at 385\)"),
    "a neuron block length past the program": (
        "zk2", 1, "config.json", lambda c: c.__setitem__("neu_calcu_len", 640),
        r"config.json: neu_calcu_len is 640, where the neuron block that the chip runs from "
        r"word 385 holds at most 639 words"),
    "two zk1 index words whose entries overlap": (
        "zk1", None, "weight/weight_0.bin", lambda w: w.__setitem__(0, w[0] + 1),
        r"weight_0.bin: index words 0 and 1 list entries \d+ to \d+ both"),
    "a zk1 entry whose zero word is not 0": (
        "zk1", None, "weight/weight_0.bin", lambda w: w.__setitem__(-1, 5),
        r"weight_0.bin: entry \d+ \(of source \d+\) holds 5 in its word 3, where the layout "
        r"gives 0"),
    "a zk1 enable mask enabling an NPU without neurons": (
        "zk1", None, "npu_ctrl/npu_on_0.bin", lambda w: w.__setitem__(0, w[0] | 1 << 30),
        r"npu_on_0.bin: the word 0xc000023c enables NPU 1 \(bit 30 of its NPU enable mask, "
        r"bits 16 to 31\), where the network's neurons lie in NPUs 0 to 0 of the chip"),
    "a zk1 statement of an instruction type the NPU has not": (
        "zk1", None, "uop_96bit/uop_0.bin", lambda w: w.__setitem__(slice(12, 15), [0, 0, 9 << 24]),
        r"uop_0.bin, NPU slot 0, statement 3 \(0x090000000000000000000000\): a word of "
        r"instruction type 9"),
    "a zk1 route word past the mesh's router groups": (
        "zk1", None, "route_info/route_info_0.bin", lambda w: w.__setitem__(14, 0x8020),
        r"route_info_0.bin: word 14 holds 0x8020, a router group past the 16 of config.json's "
        r"1 x 1 grid"),
    **{f"a zk1 enable word of {value}": (
        "zk1", None, "weight/weight_0.bin",
        lambda w, value=value: w.__setitem__(zk1.TILE_NEURONS + 8 * 7 + zk1.ENABLE_WORD, value),
        rf"weight_0.bin: line 7: its enable word \(SRAM\[1\], line word 2\) holds {value}, "
        r"where the chip reads 1 \(the neuron runs\) or 0 \(it is disabled\)")
       for value in (2, 0x3F800000)},
}


@pytest.mark.parametrize("case", list(MALFORMED))
def test_a_malformed_image_is_refused_naming_what_it_holds(case, zk1_build, zk2_builds,
                                                           tmp_path):
    chip, split, name, change, message = MALFORMED[case]
    source = zk1_build if chip == "zk1" else zk2_builds(split)
    directory = patched_copy(source, tmp_path, name, change)
    with pytest.raises(ValueError, match=message):
        (zk1.Zk1Chip if chip == "zk1" else zk2.Zk2Chip)(directory)


def _sr_load(register, value):
    """An init block word that loads SR<register> with `value` (no NCU selected)."""
    bits = int(np.float32(value).view(np.uint32))
    return (0b0110000001 << 54) | (bits << 10) | ((16 | register) << 5) | (16 | register)


@pytest.mark.parametrize("key, words", [("syn_calcu_len", 4), ("neu_calcu_len", 4)])
def test_zk2_runs_the_block_words_config_json_names_and_no_more(zk2_builds, tmp_path, key,
                                                                  words):
    # The build's neurons start at V 0, past V_th: all spike in the first step and send
    # their weights in the next. Four words of the synapse block stop before its
    # SRAM_SAVE: no weight reaches a page; four of the neuron block before its SPIKE_GEN
    # and SRAM_SAVE: no V changes, no neuron spikes.
    def run(directory):
        chip = zk2.Zk2Chip(directory)
        spikes = [chip.step()[:40].copy() for _ in range(3)]
        return chip.page[:40].copy(), np.array(spikes)

    page, spikes = run(zk2_builds(1))
    start = zk2.Zk2Chip(zk2_builds(1)).page[:40].copy()
    short, short_spikes = run(patched_copy(zk2_builds(1), tmp_path, "config.json",
                                           lambda c: c.__setitem__(key, words)))
    assert (page[:, 0] != start[:, 0]).any() and spikes[0].all()
    if key == "syn_calcu_len":   # the weight words (page slots 1 and 3) stay as built
        assert (page[:, [1, 3]] != start[:, [1, 3]]).any()
        assert (short[:, [1, 3]] == start[:, [1, 3]]).all()
    else:   # V (page slot 0) stays as built
        assert (short[:, 0] == start[:, 0]).all() and not short_spikes.any()


def test_zk2_runs_one_program_on_every_npu_as_far_as_a_run_reads_it(zk2_builds, tmp_path):
    # NPU 1's program with one word other than NPU 0's: in the init block, the synapse
    # block or the neuron block the run runs, refused; past the neuron block's words
    # config.json names, which no run reads, taken.
    build = zk2_builds(1)
    past_neuron = zk2.NEURON_BLOCK + json.loads((build / "config.json").read_text())[
        "neu_calcu_len"]
    assert past_neuron < zk2.UOP_WORDS
    for k, run in ((15, True), (zk2.SYNAPSE_BLOCK, True), (zk2.NEURON_BLOCK, True),
                   (past_neuron - 1, True), (past_neuron, False)):
        directory = patched_copy(build, tmp_path / str(k), "uop/tile0_npu1.bin",
                                 lambda w: w.__setitem__(k, w[k] ^ 1 << 40))
        if not run:
            zk2.Zk2Chip(directory).step()
            continue
        with pytest.raises(NotImplementedError, match=(
                rf"uop/tile0_npu1.bin: word {k} \(0x[0-9a-f]{{16}}\) is not word {k} of "
                r".*uop/tile0_npu0.bin \(0x[0-9a-f]{16}\): the interpreter runs one program "
                r"on every NPU$")):
            zk2.Zk2Chip(directory)


def test_an_sr_register_no_run_word_reads_may_take_two_values(zk2_builds, tmp_path):
    # The init block loads SR0-SR15 once per NCU; a build whose loads of an SR that no word
    # reads disagree computes the same network and runs.
    intact = zk2.Zk2Chip(zk2_builds(1))
    unread = next(k for k in range(16) if ("SR", k) not in intact.program.reads)
    changed = zk2.Zk2Chip(patched_copy(zk2_builds(1), tmp_path, "uop/*.bin",
                                       lambda w: w.__setitem__(1 + unread,
                                                               _sr_load(unread, 1.5))))
    for _ in range(5):
        assert np.array_equal(intact.step(), changed.step())
    assert np.array_equal(intact.page, changed.page)


@pytest.mark.parametrize("count", [0, 40, 80, 100, 1024])
def test_a_zk1_npu_runs_the_rows_its_neuron_count_gives(zk1_build, tmp_path, count):
    # The count of R_NEU_NUMS (the build's: its 80 neurons): the membrane phase runs the
    # NPU's first `count` rows; the others keep their V and never spike. A row past the
    # network (line 100, enabled here) runs where the count reaches it: refused, it holds
    # no neuron of the network; the chip does not run it where the count leaves it out.
    directory = patched_copy(zk1_build, tmp_path / "count", "uop_96bit/uop_0.bin",
                             _control_load(zk1.NEU_NUMS, _neu_nums(count=count)))
    directory = patched_copy(directory, tmp_path / "row", "weight/weight_0.bin",
                             lambda w: w.__setitem__(zk1.TILE_NEURONS + 8 * 100 +
                                                     zk1.ENABLE_WORD, 1))
    if count > 100:
        with pytest.raises(ValueError, match=(
                rf"weight_0.bin: line 100: its enable word \(SRAM\[1\], line word 2\) holds 1, "
                rf"and the neuron count of NPU 0's R_NEU_NUMS, {count}, runs the row, which "
                r"lies past the network's 80 neurons \(config.json's nNeuron\): a build "
                r"writes 0 there")):
            zk1.Zk1Chip(directory)
        return
    spikes, V = zk1_run(directory)
    start = np.fromfile(zk1_build / "weight" / "weight_0.bin", "<u4")[
        zk1.TILE_NEURONS:].reshape(-1, 8)[:80, 0].view(np.float32)
    assert not spikes[:, count:].any() and (V[:, count:] == start[count:]).all()
    if count:   # the rows counted run
        assert (V[:, :count] != start[:count]).any(axis=0).all()
    if count >= 80:   # every neuron of the network: the build's own run
        built_spikes, built_V = zk1_run(zk1_build)
        assert np.array_equal(spikes, built_spikes) and np.array_equal(V, built_V)


def _program_loading(program, loads):
    """`program` (statement words as text) whose statement 2 loads each register of
    `loads` with its value."""
    words = np.array([[int(w[64:], 2), int(w[32:64], 2), int(w[:32], 2), 0]
                      for w in program[:3]], dtype=np.uint32).reshape(-1)
    for register, value in loads.items():
        _control_load(register, value)(words)
    record = words[8:11]
    return program[:2] + [f"{int(record[2]):032b}{int(record[1]):032b}{int(record[0]):032b}"] \
        + program[3:]


def test_each_zk1_npu_follows_its_own_hardware_words(zk1_build):
    # Three NPUs of one chip: each runs the count of its own R_NEU_NUMS and loads its own
    # number into R_CHIP_NPU_ID; NPU 2's number wrong, or loaded twice with two values, is
    # refused naming its slot.
    program = zk1.Zk1Chip(zk1_build).programs[0]
    config = {"Dtype": 0, "nNeuron": 3000}
    places = [f"uop_0.bin, NPU slot {k}" for k in range(3)]

    def counts(*programs):
        return zk1.counted_rows(zk1.control_loads(list(programs), places), places, config,
                                "config.json").tolist()

    npus = [_program_loading(program, {zk1.NEU_NUMS: count, zk1.CHIP_NPU_ID: k})
            for k, count in enumerate((1024, 200, 0))]
    assert counts(*npus) == [1024, 200, 0]
    with pytest.raises(ValueError, match=r"uop_0.bin, NPU slot 2, statement 2 \(0x[0-9a-f]+\): "
                       r"R_CHIP_NPU_ID 0x00000001, where a build of config.json loads the NPU's "
                       r"number in its chip, 2"):
        counts(*npus[:2], _program_loading(program, {zk1.CHIP_NPU_ID: 1}))
    twice = npus[2][:4] + [npus[1][2]] + npus[2][5:]
    with pytest.raises(ValueError, match=r"uop_0.bin, NPU slot 2, statements 2 \(0x[0-9a-f]+\) "
                       r"and 4 \(0x[0-9a-f]+\) load R_CHIP_NPU_ID with 0x00000002 and "
                       r"0x00000001: the NPU's control reads one"):
        counts(*npus[:2], twice)


def test_zk1_rows_of_a_disabled_npu_run_neither_phase(zk1_build, tmp_path):
    # The NPU enable mask of the chip's control words: NPU 0 off, its rows keep their
    # whole lines and never spike, whatever the input spikes send them.
    spikes, V = zk1_run(zk1_build)
    assert spikes.any()

    def npu_0_off(words):
        words[0] &= ~np.uint32(1 << 31)

    directory = zk1_build
    for stem in ("on", "after", "all0", "spike"):
        directory = patched_copy(directory, tmp_path / stem, f"npu_ctrl/npu_{stem}_0.bin",
                                 npu_0_off)
    start = np.fromfile(zk1_build / "weight" / "weight_0.bin", "<u4")[
        zk1.TILE_NEURONS:].reshape(-1, 8)[:80]
    inputs = {4: np.arange(80), 9: np.arange(0, 80, 3)}
    trace, _ = zk1_trace(directory, 40, inputs.get)
    for step, (lines, fired, _) in enumerate(trace):
        sent = np.isin(np.arange(80), inputs.get(step, ()))
        assert np.array_equal(lines, start) and not (fired & ~sent).any(), f"step {step}"


def test_a_zk1_npu_enable_mask_is_read_npu_0_in_its_top_bit(tmp_path):
    # Chip 0 holds NPUs 0-15, chip 1 NPUs 16-18 of 19; NPU 1 and NPU 17 are off.
    (tmp_path / "npu_ctrl").mkdir()
    for chip, word in enumerate((0xBFFF023C, 0xA000023C)):
        np.array([word], "<u4").tofile(tmp_path / "npu_ctrl" / f"npu_on_{chip}.bin")
    on = zk1.npu_enable(tmp_path, 19)
    assert np.flatnonzero(~on).tolist() == [1, 17]


@pytest.mark.parametrize("change", [lambda w: w.__setitem__(15, 0), lambda w: w.fill(0)],
                         ids=["group 0's word", "the whole table"])
def test_a_zeroed_zk1_route_word_delivers_nothing(zk1_build, tmp_path, change):
    # Every neuron of the build lies in router group 0, its word 15 of the table.
    assert zk1.Zk1Chip(zk1_build).weights.rows.size > 0
    off = zk1.Zk1Chip(patched_copy(zk1_build, tmp_path, "route_info/route_info_0.bin", change))
    assert off.weights.rows.size == 0


def _fpga_word(op, a1=0, a2=0, s=fpga.NONE, m1=0, m2=0, p=fpga.NONE):
    return op << 26 | a1 << 21 | a2 << 16 | s << 13 | m1 << 8 | m2 << 3 | p


_FPGA_TAIL = [_fpga_word(fpga.SPIKE, a1=1), _fpga_word(fpga.SRAM_SAVE), _fpga_word(fpga.END)]


@pytest.mark.parametrize("words, message", [
    (_FPGA_TAIL[:2], r"uop_0.bin: none of its 2 words is END \(op code 6\)"),
    ([_fpga_word(7)] + _FPGA_TAIL,
     r"uop_0.bin: word 0 \(0x1c00e007\) has op code 7, which the interpreter does not run"),
    ([_fpga_word(fpga.CALCU, a2=15)] + _FPGA_TAIL,
     r"uop_0.bin: word 0 \(0x040fe007\) reads SR1, the refractory count"),
    ([_fpga_word(fpga.V_SET, s=2)] + _FPGA_TAIL,
     r"uop_0.bin: word 0 \(0x0c004007\) is a V_SET that writes R2, not V \(R6\)"),
    (_FPGA_TAIL[1:], r"uop_0.bin: words 0 to 1 \(END\) hold no SPIKE word"),
], ids=["no END", "an op code", "SR1 read", "V_SET elsewhere", "no SPIKE"])
def test_the_fpga_engine_names_the_word_it_refuses(words, message):
    with pytest.raises(ValueError, match=message):
        fpga.program(words, "uop_32bit/uop_0.bin")


def test_a_disabled_zk2_route_word_routes_nothing(zk2_builds, tmp_path):
    # Every neuron of the build lies in router group 0, delivered into tile 0 (0x8010).
    intact = zk2.Zk2Chip(zk2_builds(1))
    assert intact.synapses()[0].size > 0
    off = zk2.Zk2Chip(patched_copy(zk2_builds(1), tmp_path, "route_info/tile0.bin",
                                   lambda w: w.__setitem__(0, 0x0010)))
    assert off.synapses()[0].size == 0
    for _ in range(3):
        off.step()


def test_a_zk2_build_of_another_router_group_size_is_read_with_it(zk2_builds):
    small = zk2_builds(1, 16)   # 1024 router groups a tile, 40 neurons in the first three
    assert json.loads((small / "config.json").read_text())["Router_GroupNum"] == 16
    assert "Router_GroupNum" not in json.loads((zk2_builds(1) / "config.json").read_text())
    for got, want in zip(zk2.Zk2Chip(small).synapses(), zk2.Zk2Chip(zk2_builds(1)).synapses()):
        assert np.array_equal(got, want)


# A tile holds its whole router groups: with groups of 1000 neurons, tile ids 16000 to
# 16383 lie in none (the route tables have no word for them), and tile 1 starts group 16.
@pytest.mark.parametrize("size, neurons, groups", [
    (1024, [0, 16383, 16384, 32767], [0, 15, 16, 31]),
    (1000, [999, 15999, 16000, 16383, 16384, 17384], [0, 15, -1, -1, 16, 17]),
    (16384, [16383, 16384], [0, 1]),
])
def test_a_neurons_router_group_lies_within_its_tile(size, neurons, groups):
    assert zk2.router_groups(np.array(neurons), size).tolist() == groups


def test_a_zk1_source_past_its_tiles_last_whole_router_group_is_refused(zk1_two_tiles,
                                                                        tmp_path):
    # With router groups of 1000 neurons the tile ids past its last whole group (16000
    # to 16383) lie in none, and no route table delivers the entries of their sources.
    whole = zk1.TILE_NEURONS // 1000 * 1000
    first = -(-whole // SENDING_EVERY) * SENDING_EVERY   # the first that sends past them
    assert first < zk1.TILE_NEURONS
    directory = patched_copy(zk1_two_tiles, tmp_path, "config.json",
                             lambda c: c.__setitem__("Router_GroupNum", 1000))
    with pytest.raises(ValueError, match=rf"weight_\d.bin: index word {first} lists entries "
                                         rf"of neuron {first}, which lies past the last whole "
                                         r"router group of 1000 neurons of its tile"):
        zk1.Zk1Chip(directory)


def _route_tables(directory, chips, routes, layout, per_chip=16):
    """Route tables of `chips` chips in the generation's `layout`, holding every group's
    enable and tag, and the outputs `routes` names: {(chip, group): output}."""
    (directory / "route_info").mkdir(parents=True)
    groups = np.arange(per_chip * chips)
    bits = dict(zip(("north", "south", "west", "east"), (b for b, _ in layout.outputs)),
                local=layout.local)
    for chip in range(chips):
        words = np.zeros(layout.words, dtype="<u2")
        table = 0x8000 | (groups // 1024) << 5
        for (at, group), output in routes.items():
            if at == chip:
                table[group] |= bits[output]
        words[layout.position(groups)] = table
        words.tofile(directory / "route_info" / layout.name(chip))


# Meshes of both read orders: the group of chip 0 (or the last chip) goes one chip east
# (or south, or west) and is delivered there; which chip that is follows the order. Both
# generations' tables, each in its own layout and output bits.
@pytest.mark.parametrize("layout", [zk2.ZK2_ROUTES, zk1.ROUTES], ids=["zk2", "zk1"])
@pytest.mark.parametrize("rows, cols, y_first, start, out, delivered", [
    (1, 2, False, 0, "east", 1),
    (1, 2, False, 1, "west", 0),
    (2, 1, True, 0, "south", 1),
    (2, 2, True, 0, "east", 2),
    (2, 2, False, 0, "east", 1),
    (2, 2, True, 0, "south", 1),
    (2, 2, False, 0, "south", 2),
    (2, 2, False, 3, "west", 2),
])
def test_routes_are_followed_over_meshes_of_both_read_orders(tmp_path, rows, cols, y_first,
                                                            start, out, delivered, layout):
    chips = rows * cols
    onward = {(start, 16 * start): out, (delivered, 16 * start): "local"}
    _route_tables(tmp_path, chips, onward, layout)
    reach = zk2.route_reach(tmp_path, (rows, cols, y_first), chips, 1024, layout)
    assert reach.shape == (16 * chips, chips)
    assert np.flatnonzero(reach[16 * start]).tolist() == [delivered]
    assert reach.sum() == 1


@pytest.mark.parametrize("words, message", [
    # Two words at the weight image's start (row groups 32768 and 32769) counting line 0.
    ({0: 1, 1: 1}, r"weight.bin: index words {i} and {j} \(words 0 and 1 of the weight image\) "
                   r"count weight lines 0 to 0 both"),
    # One there and one in the index image counting one line.
    ({-1: 1 << 12 | 1, 0: 1 << 12 | 1}, r"index.bin: index word {last} and \S+weight.bin: index "
                                         r"word {i} \(word 0 of the weight image\) count"),
    ({1: 0xFFFFF << 12 | 1}, r"weight.bin: index word {j} \(word 1 of the weight image\)"
                             r", holding 0xfffff001, counts weight lines 1048575 to 1048575, past"),
])
def test_index_words_past_the_index_image_are_named_in_the_weight_image(tmp_path, words, message):
    # On grids of three or more tiles the index words of row groups from the index image's
    # room on lie at the start of each weight image: a refusal names that image and word.
    i = zk2.INDEX_WORDS
    index = np.zeros(i, "<u4")
    weight = np.zeros(zk2.NPU_IMAGE_WORDS - i, "<u4")
    for k, value in words.items():
        (index if k < 0 else weight)[k] = value
    index.tofile(tmp_path / "index.bin")
    weight.tofile(tmp_path / "weight.bin")
    with pytest.raises(ValueError, match=message.format(i=i, j=i + 1, last=i - 1)):
        zk2.counted_weight_lines(tmp_path / "index.bin", tmp_path / "weight.bin", i + 2)
