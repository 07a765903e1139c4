"""The zk2 interpreter's own mechanics: the synapses it reads back from a built image
directory (routes, index and weight images) are the network's, each on its weight word;
a spike's weights reach the targets' pages through the bus registers in source order;
a program that reads a register outside the page reads NaN; a network whose states all
live in the page runs from its images as BrainPy runs it; and the result checker decodes
u and the conductances from the page words where the program keeps them."""

import shutil
from dataclasses import replace

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
from zk2_image_run import build_images, compare_images, run_images
from zk2_network_run import NETWORKS

from vexakit.BrainpyLib.netscan import getAttribute, netscan
from vexakit.interp.zk2 import UOP_WORDS, Zk2Chip

F32 = np.float32
TILE = 16384
EXCITATORY = 10000              # sources 0 .. 9999 are the first population
NEURONS = TILE + 1700           # two tiles
SYNAPSE_BLOCK_WORD, NEURON_BLOCK_WORD = 262, 386   # words the tests overwrite


def _scan():
    """A scanned Lif COBA network of two populations: the program's model and groups."""
    spec = NETWORKS["Lif COBA"]
    old = bm.get_dt()
    bm.set_dt(spec.dt)
    try:
        bm.random.seed(spec.seed)
        return netscan(spec.build(), spec.I_input)
    finally:
        bm.set_dt(old)


def _matrix(rng):
    """Synapses from sources of every NPU of both tiles onto 40 targets spread over them,
    weights of many magnitudes, so that the order of a target's sums shows; and one source
    onto all but one neuron of NPU 0, whose weight lines (4095 at Split 1, 2048 at
    Split 2) fill the top bits of its index word's count."""
    targets = rng.choice(NEURONS, 40, replace=False)
    matrix = {}
    for source in rng.choice(NEURONS, 1500, replace=False):
        row = {}
        for target in rng.choice(targets, rng.integers(1, 6), replace=False):
            row[int(target)] = float(F32(rng.uniform(0.1, 2.0) * 10.0 ** rng.integers(-3, 4)))
        matrix[int(source)] = row
    matrix[NEURONS - 1] = {target: 0.25 for target in range(4095)}
    return matrix


@pytest.fixture(scope="module", params=[1, 2], ids=["Split 1", "Split 2"])
def built(request, tmp_path_factory):
    scan = _scan()
    matrix = _matrix(np.random.default_rng(7))
    scan.index_map = {"E": (0, EXCITATORY), "I": (EXCITATORY, NEURONS)}
    directory = tmp_path_factory.mktemp(f"split{request.param}") / "images"
    config = {"Base": 1, "Split": request.param, "Dtype": "fp32"}
    build_images(scan, config, directory, grid=(2, 1), matrix=matrix,
                 states={"V": np.full(NEURONS, -60.0)})
    return directory, matrix


def _word(text_pieces):
    return int("".join(text_pieces), 2)


def _calc_word(*slots):
    """A register-compute word of one or two ALU slots, each (operation, source a, source
    b, destination) with sources ("R"|"SR", number) and a general register destination."""
    kinds = {"R": "00", "SR": "10"}
    pieces, sources, dests = [], [[], []], []
    for k in range(2):
        if k < len(slots):
            op, a, b, dest = slots[k]
            pieces.append(f"{op:03b}")
            sources[0].append(kinds[a[0]] + f"{a[1]:04b}")
            sources[1].append(kinds[b[0]] + f"{b[1]:04b}")
            dests.append(f"0{dest:04b}")
        else:
            pieces.append("001")               # NOP_OP
            sources[0].append("111010")        # no source (ALU_OUT, none)
            sources[1].append("111010")
            dests.append("00000")
    return _word(["0111", *pieces, "0" * 20, *sources[0], *sources[1], *dests])


_ADD = 2
_SRAM_SAVE = 2 << 60


def _patched(directory, tmp_path, words_at):
    """A copy of the image directory with words of every NPU's program replaced:
    (position, word) pairs, a position a number or a slice."""
    copy = tmp_path / "patched"
    shutil.copytree(directory, copy)
    for path in (copy / "uop").glob("*.bin"):
        words = np.fromfile(path, dtype="<u8")
        assert words.size == UOP_WORDS
        for at, word in words_at:
            words[at] = word
        words.tofile(path)
    return copy


def test_synapses_read_back_are_the_connection_matrix_on_their_words(built):
    directory, matrix = built
    sources, targets, first, second = Zk2Chip(directory).synapses()
    read = {(int(s), int(t)): (int(a), int(b))
            for s, t, a, b in zip(sources, targets, first, second)}
    expected = {}
    for source, row in matrix.items():
        for target, weight in row.items():
            bits = int(np.array(weight, F32).view(np.uint32))
            expected[(source, target)] = (bits, 0) if source < EXCITATORY else (0, bits)
    assert len(read) == len(sources)
    assert read == expected


def test_spikes_reach_the_pages_through_the_bus_registers_in_source_order(built, tmp_path):
    # The synapse block adds the first weight word into page word R3 and the second into
    # R5; once the chosen sources' spikes are delivered, each target holds their float32
    # sums in source order.
    directory, matrix = built
    word = _calc_word((_ADD, ("R", 15), ("R", 3), 3), (_ADD, ("R", 14), ("R", 5), 5))
    chip = Zk2Chip(_patched(directory, tmp_path, [(SYNAPSE_BLOCK_WORD, word)]))
    spiking = sorted(int(s) for s in np.random.default_rng(3).choice(sorted(matrix), 600,
                                                                     replace=False))
    chip.spikes[spiking] = True
    sums = {}
    for source in spiking:
        for target, weight in matrix[source].items():
            pair = sums.setdefault(target, [F32(0), F32(0)])
            pair[source >= EXCITATORY] += F32(weight)
    chip.deliver_spikes()
    got = {t: [chip.page[t, 1], chip.page[t, 3]] for t in sums}
    assert {t: [F32(x).tobytes() for x in v] for t, v in got.items()} == \
        {t: [F32(x).tobytes() for x in v] for t, v in sums.items()}
    untouched = np.setdiff1d(np.arange(NEURONS), list(sums))
    assert not chip.page[untouched][:, [1, 3]].any()


@pytest.mark.parametrize("register, nan", [(9, True), (15, True), (3, False)],
                         ids=["R9 outside the page", "R15 outside the synapse block",
                              "R3 of the page"])
def test_a_register_outside_the_page_reads_nan(built, tmp_path, register, nan):
    # The neuron block becomes V = V + R<register> between its load and its save: only a
    # page register holds a value there (R3, 0 at the start).
    directory, _ = built
    word = _calc_word((_ADD, ("R", 2), ("R", register), 2))
    chip = Zk2Chip(_patched(directory, tmp_path, [
        (slice(NEURON_BLOCK_WORD + 2, UOP_WORDS), 0), (NEURON_BLOCK_WORD, word),
        (NEURON_BLOCK_WORD + 1, _SRAM_SAVE)]))
    chip.step()
    V = chip.V[:NEURONS]
    assert np.isnan(V).all() if nan else not np.isnan(V).any()


@pytest.mark.parametrize("name", ["LifRef 5 ms", "HH COBA"])
def test_a_network_that_keeps_its_states_in_the_page_runs_as_brainpy(name):
    # Without synapses every state a step carries is a page word (LifRef's hold states
    # beside V; HH's gates): the run from the images, read back through the dumps and
    # the result checker, is BrainPy's.
    spec = replace(NETWORKS[name], senders=(), steps=200, name=f"{name}, no synapses")
    c = compare_images(spec)
    assert c.spike_counts[1] > 0, "the network never spikes: nothing is compared"
    assert c.first_difference is None, c.row()
    assert c.max_dV_before < 0.1


def test_the_checker_decodes_u_and_the_conductances_where_the_page_keeps_them(tmp_path):
    # Izhikevich with two synapse groups keeps V, g1, u and g2 in slots 0 to 3, the words
    # the result checker decodes as hw_v, hw_wacc1, hw_u and hw_wacc2: from the run's
    # dumps they are BrainPy's V, u and the conductances of the two groups' synapses
    # (FullProjAlignPostMg: the conductance after the step's weights and decay).
    spec = replace(NETWORKS["Izhikevich euler"], steps=120)
    old = bm.get_dt()
    bm.set_dt(spec.dt)
    try:
        bm.random.seed(spec.seed)
        net = spec.build()
        scan = netscan(net, spec.I_input)
        images = build_images(scan, spec.config, tmp_path / "images")
        spikes, V = run_images(images, spec.steps, tmp_path / "run")
        syn = [getAttribute(proj, "syn") for proj in net.projections]   # E2E, E2I, I2E, I2I
        monitors = {"E.u": net.E.u, "I.u": net.I.u, "E.V": net.E.V, "I.V": net.I.V,
                    **{f"g{k}": s.g for k, s in enumerate(syn)}}
        runner = bp.DSRunner(net, monitors=monitors, progress_bar=False)
        runner.run(inputs=np.full(spec.steps, spec.I_input, F32))
    finally:
        bm.set_dt(old)
    mon = runner.mon
    want = {"hw_v": np.hstack([mon["E.V"], mon["I.V"]]), "hw_u": np.hstack([mon["E.u"], mon["I.u"]]),
            "hw_wacc1": np.hstack([mon["g0"], mon["g1"]]),
            "hw_wacc2": np.hstack([mon["g2"], mon["g3"]])}
    assert spikes.sum() > 0 and np.abs(want["hw_wacc2"]).max() > 0.1
    n = V.shape[1]
    for name, values in want.items():
        got = np.load(tmp_path / "run" / f"{name}.npy")[:, :n]
        np.testing.assert_allclose(got, values, atol=2e-3 * max(1.0, np.abs(values).max()),
                                   err_msg=name)
