"""zk2 build refusals that lead somewhere: each names what the network spans or needs and
the settings that give it, and a build that follows the advice goes through. A run whose
dumps the checker cannot decode says so at build time, in log.txt and when decoding, with
the setting to build instead."""

import json
import logging
import re
from pathlib import Path

import brainpy as bp
import numpy as np
import pytest
from chip_facts import ZK2
from zk2_run_helpers import OVER_CAPACITY, lif_network

from vexakit import standin
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit.Mapping import synfold, zk2_synstore

TILE = ZK2.tile_npus * ZK2.ncu_lines    # fp32 neurons of a Base 1 tile


def ei_network():
    """80 + 20 LIF neurons, both populations sending: two synapse groups."""
    net = bp.DynSysGroup()
    net.initState = (0, 5)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.E = bp.dyn.LifRef(80, **lif)
    net.I = bp.dyn.LifRef(20, **lif)
    for name, pre, post, E in (("E2E", net.E, net.E, 0.0), ("E2I", net.E, net.I, 0.0),
                               ("I2E", net.I, net.E, -80.0), ("I2I", net.I, net.I, -80.0)):
        conn = bp.conn.FixedProb(0.2, pre=pre.num, post=post.num, seed=11)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=E),
            post=post))
    return net


def izhikevich_network():
    """10 IzhikevichRef neurons, one synapse group: V and u, and the states of the hold."""
    net = bp.DynSysGroup()
    net.initState = (0, 5)
    net.E = bp.dyn.IzhikevichRef(10, tau_ref=5.0)
    conn = bp.conn.FixedProb(0.3, pre=10, post=10, seed=2)
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
        syn=bp.dyn.Expon.desc(size=10, tau=5.0), out=bp.dyn.CUBA.desc(), post=net.E)
    return net


@pytest.fixture(scope="module")
def scans():
    return {"E/I": netscan(ei_network(), 20.0), "one group": netscan(lif_network(), 20.0),
            "IzhikevichRef": netscan(izhikevich_network(), 20.0)}


def fan_in(sources, first_destination, per_source):
    """`sources` sources (from 0), each reaching `per_source` neighbouring neurons of the
    NPU that starts at `first_destination`: one synapse group of known rows per NPU."""
    return {s: {first_destination + (per_source * s + k) % 4096: 0.5 for k in range(per_source)}
            for s in range(sources)}


def npu0_and_npu4(synapses0, synapses4):
    """Four destinations a source, `synapses0` synapses into NPU 0 and `synapses4` into
    NPU 4 (the first NPU of tile 1): merged into one image in mode 2."""
    matrix = fan_in(synapses0 // 4, 0, 4)
    for s, row in fan_in(synapses4 // 4, 4 * 4096, 4).items():
        matrix[s + synapses0 // 4] = row
    return matrix


# The refusals of mode 2 begin alike: what the store, the router and the halved grid need.
MODE2 = ("mode 2 needs the network on a single column (Is_Y_First true) of {} tiles, so that "
         "the store's tile pairs, the router's folding and the halved grid agree and each "
         "merged NPU image has room beside its index; the layout is {}. ")
FOLDS = (f"mode 2 folds 2 tiles ({TILE + 1} to {2 * TILE} neurons) or 4 tiles ({3 * TILE + 1} to "
         f"{4 * TILE} neurons). ")
LARGER_GRID = ("A larger grid holds less: the network spans {} whatever nRow and nCol, and every "
               "tile position of the grid past the first 2 gives each NPU's index 2048 of its "
               "weight rows")

# name: (network, population sizes (None: the scan's own), synapses (None: the scan's own),
#        mode, the settings asked for, the refusal (type, whole text), the mode and settings
#        that follow its advice, None where it names none)
CASES = {
    "mode 2, a network of one tile": (
        "E/I", None, None, 2, {"nRow": 2},
        (ValueError, MODE2.format("2 or 4", "1 x 1 tiles with nTile 1")
         + f"Its 100 neurons span 1 tile of {TILE} neurons (Dtype fp32 with Base 1); " + FOLDS
         + "No Split/Base setting of Dtype fp32 that keeps its two synapse groups apart gives "
         "it; build the network in mode 0, where it runs on its 1 tile"),
        (0, {})),
    # One population, its neurons indexed once as two populations' are; Base 2, whose
    # tiles would fold, runs no point-neuron program.
    "mode 2, three tiles": (
        "one group", [3 * TILE], fan_in(3000, 0, 1), 2, {},
        (ValueError, MODE2.format("2 or 4", "3 x 1 tiles with nTile 3")
         + f"Its {3 * TILE} neurons span 3 tiles of {TILE} neurons (Dtype fp32 with Base 1); "
         + FOLDS + "No Split/Base setting of Dtype fp32 gives it; build the network in mode 0, "
         "where it runs on its 3 tiles"),
        (0, {})),
    "mode 2, two tiles in a row": (
        "one group", [TILE, TILE], fan_in(3000, 0, 1), 2, {"nRow": 1},
        (ValueError, MODE2.format("2 or 4", "1 x 2 tiles with nTile 2")
         + f"Its {2 * TILE} neurons span 2 tiles of {TILE} neurons (Dtype fp32 with Base 1); nRow 2 "
         "or more (Is_Y_First true) stands them in one column"),
        (2, {"nRow": 2})),
    "mode 2, merged images over their room": (
        "one group", [TILE, TILE], npu0_and_npu4(16000, 12000), 2, {},
        (ValueError,
         "weight exceed limit: tile t and tile t + 1 share one NPU image, which holds 21504 "
         "weight rows beside its index, NCU pages and spike areas; over it: NPU 0 with NPU 4, "
         f"16000 + 12000 rows. Its {2 * TILE} neurons span 2 tiles of {TILE} neurons (Dtype fp32 "
         f"with Base 1). Settings that give it: Split 2 with Base 1 (2 tiles of {TILE} neurons, "
         "fullest merged image NPU 0 with NPU 4, 8000 + 6000 of 21504 weight rows), with nRow "
         f"2 or more (Is_Y_First true); Split 4 with Base 1 (2 tiles of {TILE} neurons, fullest "
         "merged image NPU 0 with NPU 4, 4000 + 3000 of 21504 weight rows), with nRow 2 or "
         "more (Is_Y_First true)"),
        (2, {"Split": 2})),
    "an NPU over capacity on a grid with an empty position": (
        "one group", [3 * TILE], fan_in(37500, 0, 1), 0, {"nRow": 2, "nCol": 18},
        (ValueError,
         OVER_CAPACITY + "nConn in following npu exceeds limit: [0]; weight rows needed / "
         "available: NPU 0 "
         "37500 / 36864. No other Split or Base setting of this grid holds it; the nearest is "
         "Split 2 with Base 1 (3 tiles), needs 37500 weight rows in NPU 0, which has 36864. "
         + LARGER_GRID.format("3 tiles") + ". nRow 2 lays the 3 tiles out on 2 x 2 positions; "
         "nRow 1 lays them out on 1 x 3 and holds it at Split 1 with Base 1, fullest NPU 37500 "
         "of 38912 rows"),
        (0, {"nRow": 1})),
    # Two synapse groups: no Base 2. Split 2 holds it only on a grid of fewer positions.
    "an NPU over capacity that another setting holds on another grid": (
        "E/I", [3 * TILE - 819, 819], fan_in(37500, 0, 2), 0, {"nRow": 2},
        (ValueError,
         OVER_CAPACITY + "nConn in following npu exceeds limit: [0]; weight rows needed / "
         "available: NPU 0 "
         "75000 / 36864. No other Split or Base setting of this grid that keeps its two synapse "
         "groups apart holds it; the nearest is Split 2 with Base 1 (3 tiles), needs 37500 "
         "weight rows in NPU 0, which has 36864. " + LARGER_GRID.format("3 tiles") + ". nRow 2 "
         "lays the 3 tiles out on 2 x 2 positions, but even nRow 1 (1 x 3) does not hold it at "
         "Split 1 with Base 1, needs 75000 weight rows in NPU 0, which has 38912; at Split 2 "
         "with Base 1, nRow 1 (1 x 3) holds it, fullest NPU 37500 of 38912 rows"),
        (0, {"Split": 2, "nRow": 1})),
    "an NPU over capacity that no grid holds": (
        "E/I", [3277, 819], fan_in(100, 0, 450), 0, {},
        (ValueError,
         OVER_CAPACITY + "nConn in following npu exceeds limit: [0]; weight rows needed / "
         "available: NPU 0 "
         "45000 / 40960. Settings of this grid that hold the network and keep its two synapse "
         "groups apart: Split 2 with Base 1 (1 tile), fullest NPU 22500 of 40960 rows. "
         + LARGER_GRID.format("1 tile") + "; no grid holds it at Split 1 with Base 1"),
        (0, {"Split": 2})),
    # Base 2 would hold the rows, but its page line holds two neurons, which no point-neuron
    # program computes: the advice names no Base 2 setting, and here no way on.
    "a refractory model over capacity that only Base 2 would hold": (
        "IzhikevichRef", [3 * TILE], fan_in(40000, 0, 1), 0, {},
        (ValueError,
         OVER_CAPACITY + "nConn in following npu exceeds limit: [0]; weight rows needed / "
         "available: NPU 0 "
         "40000 / 38912. No other Split or Base setting of this grid holds it; the nearest is "
         "Split 2 with Base 1 (3 tiles), needs 40000 weight rows in NPU 0, which has 38912. "
         + LARGER_GRID.format("3 tiles") + "; no grid holds it at Split 1 with Base 1. What "
         "builds it instead: Dtypes fp16 and int16 hold it on this grid, every weight and "
         "initial state as written (a run in fp16 or int16 is checked by its spikes alone). "
         "This grid holds about 38912 synapses of the network thinned alike, at Split 1 with "
         "Base 1 (its fullest NPU has room for 38912 of its 40000 weight rows): a connection "
         "probability of about 0.00161 % where the network's is 0.00166 % (40000 synapses "
         "among 49152 neurons)"),
        None),
}


def driver(scan, sizes, matrix, mode, settings):
    sizes = sizes or [end - start for start, end in scan.index_map.values()]
    hw = zk2_config(dict(settings)).hw_config
    return zk2_spiking(sizes, scan.parameterInit,
                       scan.connection_matrix if matrix is None else matrix,
                       scan.neuron_name, scan.compiler_input, hw, mode=mode)


@pytest.mark.parametrize("name", list(CASES))
def test_refusal_names_the_way_on_and_following_it_builds(scans, tmp_path, monkeypatch, capsys,
                                                          name):
    monkeypatch.chdir(tmp_path)   # the store's capacity log
    network, sizes, matrix, mode, asked, (kind, text), advice = CASES[name]
    mode_after, followed = advice or (None, None)
    scan = scans[network]
    # What packs rows: the transform's packing, and the check of the index words of the
    # plan mode 0 writes its rows from (after its rows are weighed).
    packed = []
    for module, name in ((synfold._synfold, "pack"),
                         (zk2_synstore._store, "check_synapse_images")):
        monkeypatch.setattr(module, name, lambda *a, _f=getattr(module, name), _n=name:
                            packed.append(_n) or _f(*a))
    with pytest.raises(kind) as refused:
        driver(scan, sizes, matrix, mode, asked).gen_bin_data(tmp_path / "refused")
    assert str(refused.value) == text
    assert not (tmp_path / "refused").exists()
    if text.startswith(OVER_CAPACITY + "nConn in following npu exceeds limit"):
        assert not packed   # refused from the rows counted, before a row is packed
    if followed is None:
        return

    build = driver(scan, sizes, matrix, mode_after, {**asked, **followed})
    build.gen_bin_data(tmp_path / "followed")
    assert packed   # the probe sees a build's packing
    written = json.loads((tmp_path / "followed" / "config.json").read_text())
    assert written["mode"] == mode_after
    for key, value in followed.items():
        if key in ("Base", "Split"):
            assert written[key] == value - 1
    capsys.readouterr()


def tool_line(directory, upload, steps):
    c = json.loads((Path(directory) / "config.json").read_text())
    return [str(directory), str(upload), "3", "0"] + [str(c[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + [str(steps), "1", "1", str(c["mode"])]


def unchecked_fp16(way):
    return (
        "no NCU dump layout for Base 1 and Dtype fp16 (config.json codes Base 0, Dtype 1): the "
        "membrane and synaptic states of such a run cannot be checked here; to check a run, "
        f"build the network with {way} at Base 1, and decode this run's spikes alone with "
        "bin2npy(v_dump=False)")


# The build knows its network: int8 only where it holds every value as written. The
# decoder does not: int8 with that condition.
BUILT_FP16 = unchecked_fp16("Dtype fp32")
DECODED_FP16 = unchecked_fp16(
    "Dtype fp32 (or int8, for a network whose weights and initial states are all whole "
    "numbers from -128 to 127)")


def test_a_run_the_checker_cannot_decode_is_named_at_build_time(scans, tmp_path, monkeypatch,
                                                                 capsys, caplog):
    monkeypatch.chdir(tmp_path)
    scan, steps = scans["one group"], 2
    runs = {}
    for dtype in ("fp16", "fp32"):
        images, results = tmp_path / f"{dtype}_images", tmp_path / f"{dtype}_results"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="vexakit"):
            driver(scan, None, None, 0, {"Dtype": dtype}).gen_bin_data(images)
        warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        log = (images / "log.txt").read_text()
        assert standin.main(tool_line(images, results, steps)) == 0
        runs[dtype] = (warned, log, zk2_verdict(str(images), str(results), steps))

    warned, log, check = runs["fp16"]
    assert BUILT_FP16 in warned
    assert f"-----------Check-----------\n Warning: {BUILT_FP16}\n \n" in log
    with pytest.raises(NotImplementedError) as refused:
        check.bin2npy(print_log=False)
    assert str(refused.value) == DECODED_FP16
    (spikes,) = check.bin2npy(v_dump=False, print_log=False)
    assert spikes.shape == (steps + 1, 40)

    # Following the advice: the fp32 build says nothing of the kind, and its run decodes.
    warned, log, check = runs["fp32"]
    assert not any("NCU dump layout" in w for w in warned) and "Check" not in log
    spikes, potentials = check.bin2npy(print_log=False)
    assert spikes.shape == potentials.shape == (steps + 1, 40)
    capsys.readouterr()


def test_the_advice_names_int8_only_for_a_network_it_holds(scans, tmp_path, monkeypatch, caplog):
    """Weights of 0.6 become 1 in int8: the fp16 build advises fp32 alone. Whole weights and
    states that int8 holds as written: fp32 or int8."""
    monkeypatch.chdir(tmp_path)
    scan = scans["one group"]
    whole = {s: {d: 2.0 for d in row} for s, row in scan.connection_matrix.items()}
    for matrix, way in ((None, "Dtype fp32"), (whole, "Dtype fp32 (or int8)")):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="vexakit"):
            driver(scan, None, matrix, 0, {"Dtype": "fp16"}).gen_hex_data(tmp_path / "hex")
        assert unchecked_fp16(way) in [r.getMessage() for r in caplog.records]


def dense_ei_network(prob, ne=800, ni=200):
    """ne + ni LIF neurons, every population sending at probability `prob`."""
    bp.math.clear_name_cache()
    net = bp.DynSysGroup()
    net.initState = (0, 5)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.E, net.I = bp.dyn.LifRef(ne, **lif), bp.dyn.LifRef(ni, **lif)
    for name, pre, post, E in (("E2E", net.E, net.E, 0.0), ("E2I", net.E, net.I, 0.0),
                               ("I2E", net.I, net.E, -80.0), ("I2I", net.I, net.I, -80.0)):
        conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=3)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(size=post.num, tau=5.0), out=bp.dyn.COBA.desc(E=E),
            post=post))
    return net


def test_a_network_no_zk2_grid_holds_is_shown_what_builds_instead(tmp_path, monkeypatch, capsys):
    # 100000 synapses into the one NPU that holds all 1000 neurons: 50000 rows at Split 2,
    # where it has 40960, and no grid has more.
    monkeypatch.chdir(tmp_path)
    scan = netscan(dense_ei_network(0.1), 20.0)
    with pytest.raises(ValueError) as refused:
        driver(scan, None, None, 0, {}).gen_bin_data(tmp_path / "zk2")
    text = str(refused.value)
    assert text.startswith(OVER_CAPACITY)
    assert (". What builds it instead: zk1 builds the network as it is (zk1_spiking with "
            "zk1_config({}).hw_config). This grid holds about ") in text
    most = re.search(r"This grid holds about (\d+) synapses of the network thinned alike, at "
                     r"Split 2 with Base 1 \(its fullest NPU has room for 40960 of its \d+ "
                     r"weight rows\): a connection probability of about ([\d.]+) % where the "
                     r"network's is 10 % \(100000 synapses among 1000 neurons\)$", text)
    assert most, text
    # Following either way builds: zk1 with the network as it is, zk2 with it thinned a
    # little more than the figure (BrainPy rounds each row's synapse count).
    sizes = [end - start for start, end in scan.index_map.values()]
    zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, zk1_config({}).hw_config).gen_bin_data(tmp_path / "zk1")
    thinned = netscan(dense_ei_network(0.98 * float(most[2]) / 100), 20.0)
    driver(thinned, None, None, 0, {"Split": 2}).gen_bin_data(tmp_path / "thinned")
    capsys.readouterr()


@pytest.mark.parametrize("fan_out, zk1_holds", [(1023, True), (1024, False)])
def test_zk1_is_named_only_where_its_weight_files_hold_the_network(tmp_path, monkeypatch,
                                                                   capsys, fan_out, zk1_holds):
    """zk1 computes the model at any size; its weight files list at most 1023 synapses of a
    source into one tile. 100 sources reaching that many of the 1100 neurons: no zk2 grid
    holds them, and zk1 is named as the way on exactly where its own build is made."""
    monkeypatch.chdir(tmp_path)
    scan = netscan(dense_ei_network(0.001, 880, 220), 20.0)
    matrix = {s: dict.fromkeys(range(fan_out), 0.5) for s in range(100)}
    with pytest.raises(ValueError) as refused:
        driver(scan, None, matrix, 0, {}).gen_bin_data(tmp_path / "zk2")
    assert str(refused.value).startswith(OVER_CAPACITY)
    assert ("zk1 builds the network as it is" in str(refused.value)) == zk1_holds
    sizes = [end - start for start, end in scan.index_map.values()]
    zk1 = zk1_spiking(sizes, scan.parameterInit, matrix, scan.neuron_name, scan.compiler_input,
                      zk1_config({}).hw_config)
    if zk1_holds:
        zk1.gen_bin_data(tmp_path / "zk1")
    else:
        with pytest.raises(ValueError, match="source 0 has 1024 entries in the tile"):
            zk1.gen_bin_data(tmp_path / "zk1")
    capsys.readouterr()
