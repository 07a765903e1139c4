"""config.json's grid and count settings held to what the images are: a one-key edit of a
real build on a mesh of several tiles is refused before any work, computed or copied,
naming config.json, the key, its value and the image word that disagrees; zk2's decoding
holds nNeuron to the images by the same rule."""

import json
import re
import shutil
from pathlib import Path

import numpy as np
import pytest
from zk1_road_helpers import FP32_TILE, driver, two_tile_network

from vexakit import standin
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking

# Three tiles' neurons: the last tile holds 100, line 99 of its first NPU the last one.
NEURONS = 2 * FP32_TILE + 100
GRIDS = {"zk2 2x2": ("zk2", 2, 2), "zk2 1x3": ("zk2", 1, 3), "zk1 2x2": ("zk1", 2, 2)}


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """Each grid's build of one population of NEURONS, made once."""
    made = {}
    scan = netscan(two_tile_network(NEURONS), 20.0)

    def get(name):
        if name not in made:
            chip, n_row, n_col = GRIDS[name]
            directory = tmp_path_factory.mktemp("grid") / "dl"
            if chip == "zk1":
                driver(scan, {"nRow": n_row, "nCol": n_col}).gen_bin_data(str(directory))
            else:
                hw = zk2_config({"nRow": n_row, "nCol": n_col}).hw_config
                zk2_spiking([NEURONS], scan.parameterInit, scan.connection_matrix,
                            scan.neuron_name, scan.compiler_input, hw).gen_bin_data(str(directory))
            config = json.loads((directory / "config.json").read_text())
            assert (config["nRow"], config["nCol"], config["nTile"]) == (n_row, n_col, 3)
            made[name] = directory
        return made[name]

    return get


def tool_line(chip, config):
    """The simulation line the run wrapper gives the tool for `config`."""
    if chip == "zk1":
        n_row, n_col = config["nRow"], config["nCol"]
        return f"6 {n_row * n_col} 0 dl ./ul {n_row} {n_col} 0 1 0 0 1 2 16384 0".split()
    return ["dl", "ul", "3", "0"] + [str(config[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + ["2", "1", "1", "0"]


_LAST = r"the last line that holds a neuron's state is {} \(its word 0 holds 0x[0-9a-f]{{8}}\)"
ZK2_LAST = _LAST.format(r"dl/ncu/tile2_npu0.bin line 99")
ZK1_LAST = _LAST.format(r"dl/weight/weight_2.bin initial-value line 99")
DELIVERED = (", they deliver every router group into the tiles whose synapse images hold its "
             "lines, as a build writes them")


@pytest.mark.parametrize("grid, edit, message", [
    ("zk2 2x2", {"nTile": 2}, rf"nTile 2, where {ZK2_LAST}, in tile 2: a build writes nTile 3"),
    ("zk2 2x2", {"nTile": 4}, rf"nTile 4, where no line of tile 3 holds a neuron's state "
                              rf"\({ZK2_LAST}\): a build writes nTile 3"),
    ("zk2 1x3", {"nTile": 2}, rf"nTile 2, where {ZK2_LAST}, in tile 2: a build writes nTile 3"),
    ("zk2 2x2", {"nRow": 1}, r"nRow 1 and nCol 2 give a mesh of 2 chips, where dl/route_info "
                             r"holds the route tables of 4 chips, tile0.bin to tile3.bin"),
    ("zk2 1x3", {"nCol": 4}, r"nRow 1 and nCol 4 give a mesh of 4 chips, where dl/route_info "
                             r"holds the route tables of 3 chips, tile0.bin to tile2.bin"),
    ("zk2 2x2", {"Is_Y_First": 0},
     r"Is_Y_First 0 \(chips numbered row by row\), where the route words are of Is_Y_First 1: "
     r"read with config.json's, dl/route_info/tile\d.bin: the route word of router group \d+ "
     rf"\(0x[0-9a-f]{{4}}, word \d+\) sends it off the mesh; read with Is_Y_First 1{DELIVERED}"),
    ("zk2 2x2", {"Router_GroupNum": 512},
     r"Router_GroupNum 512 gives 32 router groups a tile, 128 on its mesh of 4 chips, where "
     r"dl/route_info/tile0.bin enables the route words of 64: router group 64's, word \d+, "
     r"holds 0x0000, a group of its mesh, is disabled; a build enables the word of every "
     r"router group of its mesh and no other, so a build of these images writes a "
     r"Router_GroupNum from 964 to 1024"),
    ("zk2 2x2", {"nNeuron": NEURONS - 10},
     rf"nNeuron {NEURONS - 10}, where {ZK2_LAST}, which holds neuron {NEURONS - 1}: a build of "
     rf"nNeuron {NEURONS - 10} writes zeros past its neurons; a build of the images writes "
     rf"nNeuron {NEURONS}"),
    ("zk1 2x2", {"nTile": 2}, r"nTile 2, where dl/weight holds the weight files of 3 tile\(s\), "
                              r"weight_0.bin to weight_2.bin \(a build writes one a tile\): a "
                              rf"build of nNeuron {NEURONS} writes nTile 3"),
    ("zk1 2x2", {"nRow": 1}, r"nRow 1 and nCol 2 give a mesh of 2 chips, where dl/route_info "
                             r"holds the route tables of 4 chips, route_info_0.bin to "
                             r"route_info_3.bin"),
    ("zk1 2x2", {"Is_Y_First": 0},
     r"Is_Y_First 0 \(chips numbered row by row\), where the route words are of Is_Y_First 1: "
     r"read with config.json's, dl/route_info/route_info_\d.bin: the route word of router group "
     rf"\d+ \(0x[0-9a-f]{{4}}, word \d+\) sends it off the mesh; read with Is_Y_First 1{DELIVERED}"),
    ("zk1 2x2", {"Router_GroupNum": 512},
     r"Router_GroupNum 512, where the route words are of Router_GroupNum 1024: read with "
     r"config.json's, the route words of router group \d+ \(dl/route_info/route_info_\d.bin, "
     r"word \d+\) deliver it into tiles \[[0-9, ]+\], where the synapse images hold its lines "
     rf"in tiles \[[0-9, ]+\] \(.*\); read with Router_GroupNum 1024{DELIVERED}"),
    ("zk1 2x2", {"nNeuron": NEURONS - 10},
     rf"nNeuron {NEURONS - 10}, where {ZK1_LAST}, which holds neuron {NEURONS - 1}: a build of "
     rf"nNeuron {NEURONS - 10} writes zeros past its neurons; a build of the images writes "
     rf"nNeuron {NEURONS}"),
    ("zk1 2x2", {"nNeuron": NEURONS + 10},
     rf"nNeuron {NEURONS + 10}, where dl/weight/weight_2.bin initial-value line 109, which would "
     rf"hold neuron {NEURONS + 9}, holds zeros \({ZK1_LAST}\): a build writes a neuron's state "
     rf"there; a build of the images writes nNeuron {NEURONS}"),
    ("zk1 2x2", {"nNeuron": FP32_TILE + 10},
     rf"nNeuron {FP32_TILE + 10}, which a build of Dtype 0 lays out on 2 tile\(s\), where "
     r"dl/weight holds the weight files of 3 tile\(s\), weight_0.bin to weight_2.bin \(a build "
     r"writes one a tile\) and nTile is 3"),
])
@pytest.mark.parametrize("copied", [False, True], ids=["computed", "from-reference"])
def test_a_grid_or_count_edit_is_refused_by_what_the_images_are(
        tmp_path, monkeypatch, capsys, builds, grid, edit, message, copied):
    monkeypatch.chdir(tmp_path)
    shutil.copytree(builds(grid), "dl")
    config = json.loads(Path("dl/config.json").read_text())
    config.update(edit)
    Path("dl/config.json").write_text(json.dumps(config))
    chip = GRIDS[grid][0]
    if chip == "zk1":   # the result tree a file-mode run writes into
        for k in range(3):
            for leaf in ("spike_check", "weight_check"):
                Path(f"ul/step{k}/{leaf}").mkdir(parents=True)
    assert standin.main(["--from-reference"] * copied + tool_line(chip, config)) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1, err
    assert re.search("error: dl/config.json: " + message, err), err
    assert not [p for p in Path(".").rglob("*") if p.is_file() and p.parts[0] == "ul"]


@pytest.mark.parametrize("change, message", [
    (-10, rf"^dl/config.json: nNeuron {NEURONS - 10}, where {ZK2_LAST}, which holds neuron "
          rf"{NEURONS - 1}: a build of nNeuron {NEURONS - 10} writes zeros past its neurons"),
    (10, rf"^software reference dl/soft_data/N_spike.npy holds an array of shape \(3, {NEURONS}\); "
         rf"the run needs 3 rows \(steps 0 to 2\) of {NEURONS + 10} neurons \(dl/config.json's "
         rf"nNeuron, where {ZK2_LAST}: a build of the images writes nNeuron {NEURONS}\)"),
])
def test_a_zk2_decode_holds_nneuron_to_the_images(tmp_path, monkeypatch, builds, change,
                                                   message):
    # The run tool reads no nNeuron; the decoding and the verdict do, by the stand-in's
    # rule: past the lines that hold state refused, short of them named with the
    # reference's shape.
    monkeypatch.chdir(tmp_path)
    shutil.copytree(builds("zk2 1x3"), "dl")
    (Path("dl") / "soft_data").mkdir()
    for name in ("N_spike", "N_V", "N_wacc1", "N_wacc2"):
        np.save(f"dl/soft_data/{name}.npy", np.zeros((3, NEURONS), np.float32))
    config = json.loads(Path("dl/config.json").read_text())
    assert standin.main(["--from-reference"] + tool_line("zk2", config)) == 0
    config["nNeuron"] += change
    Path("dl/config.json").write_text(json.dumps(config))
    verdict = zk2_verdict("dl", "ul", 2)
    with pytest.raises(ValueError, match=message):
        verdict.bin2npy(print_log=False)
        verdict.npyVSnpy(print_log=False)
