"""The chip engine's own readers and steps (`vexakit.interp`), on small hand-made inputs."""

import shutil

import numpy as np
import pytest
from zk1_road_helpers import driver, ei_network

from vexakit.BrainpyLib.netscan import netscan
from vexakit.interp import read_exact, zk1, zk2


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
    its words (uint32, or uint16 for a route table)."""
    target = tmp_path / "dl"
    shutil.copytree(source, target)
    dtype = "<u2" if name.startswith("route_info") else "<u4"
    words = np.fromfile(target / name, dtype=dtype)
    change(words)
    words.tofile(target / name)
    return target


def test_a_zk1_neuron_whose_enable_word_is_0_keeps_its_state_and_never_spikes(
        zk1_build, tmp_path):
    spikes, V = zk1_run(zk1_build)
    neuron = int(np.flatnonzero(spikes.any(axis=0))[0])
    start = np.fromfile(zk1_build / "weight" / "weight_0.bin", "<u4")[
        zk1.TILE_NEURONS:].reshape(-1, 8)[neuron]
    assert start[zk1.ENABLE_WORD] == 1

    def disable(words):
        words[zk1.TILE_NEURONS + 8 * neuron + zk1.ENABLE_WORD] = 0

    off_spikes, off_V = zk1_run(patched_copy(zk1_build, tmp_path, "weight/weight_0.bin",
                                             disable))
    assert not off_spikes[:, neuron].any()
    assert (off_V[:, neuron] == start[:1].view(np.float32)).all()
    # The others run on: those it sends no spike to as before.
    assert off_spikes.sum() > 0 and (off_V != V).any()


def test_a_zk1_enable_word_neither_1_nor_0_is_refused_naming_the_file_and_line(
        zk1_build, tmp_path):
    def corrupt(words):
        words[zk1.TILE_NEURONS + 8 * 7 + zk1.ENABLE_WORD] = 0x3F800000   # 1.0 as a float
    dl = patched_copy(zk1_build, tmp_path, "weight/weight_0.bin", corrupt)
    with pytest.raises(ValueError, match=r"weight_0.bin: line 7: its enable word \(SRAM\[1\], "
                       r"line word 2\) holds 1065353216, where the chip reads 1"):
        zk1.Zk1Chip(dl)
