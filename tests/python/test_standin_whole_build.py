"""The stand-in chip tool checks a build's image directory whole: real builds of every
zk2 run mode it builds (0 to 2) and of zk1 pass, every kind of image removed, cut short or added where the
build writes none fails the run with a message naming the file, what was expected and
what was found, and the build's directory is never changed."""

import hashlib
import json
import os
import shutil
from pathlib import Path

import pytest
from zk1_road_helpers import driver as zk1_driver
from zk1_road_helpers import ei_network as zk1_network
from zk1_road_helpers import scan_of, use_compiler
from zk2_run_helpers import lif_network

from vexakit import standin
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import DType2Npu_NeuronNum, Dtype2cfg
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit._build_files import (ZK1_IMAGE_DIRS, ZK2_IMAGE_DIRS, zk1_build_files,
                                          zk2_run_files)


def zk2_build(directory, mode):
    scan = netscan(lif_network(), 20.0)
    sizes = [end - start for start, end in scan.index_map.values()]
    matrix = scan.connection_matrix
    if mode == 2:
        sizes = [2 * 16384]  # two tiles: one merged pair
    hw = zk2_config({"nRow": 6, "nCol": 1}).hw_config
    zk2_spiking(sizes, scan.parameterInit, matrix, scan.neuron_name,
                scan.compiler_input, hw, mode=mode).gen_bin_data(str(directory))


def zk1_build(directory, dtype="fp32"):
    zk1_driver(scan_of(zk1_network()), {"Dtype": dtype}).gen_bin_data(str(directory))


# Each configuration, with one image of each kind the build writes (for zk2 mode 2 the
# merged images of the first tile and the instruction image and route table of the
# second).
CASES = {
    "zk2 mode 0": ["ncu/tile0_npu3.bin", "index/tile0_npu3.bin", "weight/tile0_npu0.bin",
                   "uop/tile0_npu3.bin", "route_info/tile0.bin", "spike/spike.bin"],
    "zk2 mode 1": ["ncu/tile0_npu3.bin", "index/tile0_npu0.bin", "weight/tile0_npu0.bin",
                   "weight/tile0_npu3.bin", "uop/tile0_npu2.bin", "route_info/tile0.bin",
                   "spike/spike.bin"],
    "zk2 mode 2": ["index/tile0_npu3.bin", "weight/tile0_npu1.bin", "uop/tile1_npu3.bin",
                   "route_info/tile1.bin", "spike/spike.bin"],
    "zk1": ["weight/weight_0.bin", "npu_ctrl/npu_after_0.bin", "npu_ctrl/npu_all0_0.bin",
            "npu_ctrl/npu_spike_0.bin", "npu_ctrl/npu_on_0.bin", "uop_96bit/uop_0.bin",
            "ndma_staddr/ndma_staddr_0.bin", "tile_id/tile_id_0.bin", "spdma/spdma_0.bin",
            "route_info/route_info_0.bin"],
}
# Images a build of the configuration does not write.
FOREIGN = {
    "zk2 mode 0": ["index/tile1_npu0.bin", "uop/step1/tile0_npu0.bin", "ncu1/tile0_npu0.bin"],
    "zk2 mode 1": ["route_info/tile1.bin"],
    "zk2 mode 2": ["ncu/tile0_npu0.bin", "index/tile1_npu0.bin", "weight/tile1_npu3.bin"],
    "zk1": ["weight/weight_1.bin", "uop_96bit/uop_1.bin", "route_info/route_info_1.bin"],
}


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """Each configuration built once; tests take copies."""
    made = {}
    patch = pytest.MonkeyPatch()

    def get(name):
        if name not in made:
            directory = tmp_path_factory.mktemp("builds") / name.replace(" ", "_")
            with patch.context() as m:
                m.chdir(directory.parent)
                if name.startswith("zk1"):
                    use_compiler(m)
                    zk1_build(directory, name[4:] or "fp32")
                else:
                    zk2_build(directory, int(name[-1]))
            made[name] = directory
        return made[name]

    return get


def copy_of(builds, name, tmp_path):
    target = tmp_path / "dl"
    shutil.copytree(builds(name), target)
    return target


def tool_line(name, directory, upload):
    """The command line a run wrapper gives the tool (deploy phase for zk1)."""
    c = json.loads((directory / "config.json").read_text())
    if name.startswith("zk1"):
        return ["1", str(c["nRow"] * c["nCol"]), "0", str(directory), str(upload),
                str(c["nRow"]), str(c["nCol"]), "0", "0", "1", "0", "0", "0", "0", "0"]
    return [str(directory), str(upload), "3", "0"] + [str(c[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + ["2", "1", "1", str(c["mode"])]


def expected_files(name, directory):
    c = json.loads((directory / "config.json").read_text())
    if name.startswith("zk1"):
        per_npu = {Dtype2cfg[k]: v for k, v in DType2Npu_NeuronNum.items()}[c["Dtype"]]
        return zk1_build_files(c["nNeuron"], c["Dtype"], per_npu, c["nRow"] * c["nCol"])
    return zk2_run_files(c)


def snapshot(directory):
    return {str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(Path(directory).rglob("*")) if p.is_file()}


# An int16 weight file's index list ends where its entries start, 64 words short of
# the other formats' (weight_addr_0 36848): the stand-in takes that layout too.
@pytest.mark.parametrize("name", list(CASES) + ["zk1 int16"])
def test_whole_build_passes_and_is_left_as_it_was(builds, tmp_path, capsys, name):
    d = copy_of(builds, name, tmp_path)
    # The layout the stand-in checks against is the one the writers followed: every image
    # of the build, and nothing else, at the sizes it allows.
    files = expected_files(name, d)
    dirs = ZK1_IMAGE_DIRS if name.startswith("zk1") else ZK2_IMAGE_DIRS
    written = {p: os.path.getsize(d / p) for p in snapshot(d) if p.split("/")[0] in dirs}
    assert sorted(written) == sorted(f.path for f in files)
    assert all(f.accepts(written[f.path]) for f in files)
    assert all(p in written for p in CASES[name.replace(" int16", "")])

    before = snapshot(d)
    os.chmod(d, 0o555)  # a stand-in that wrote into the image directory would fail here
    try:
        assert standin.main(tool_line(name, d, tmp_path / "ul")) == 0, capsys.readouterr().err
    finally:
        os.chmod(d, 0o755)
    assert snapshot(d) == before


def cut_short(path):
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.truncate(size - 1)
    return f"found {size - 1} bytes"


def remove(path):
    path.unlink()
    return "found no file"


@pytest.mark.parametrize("damage", [remove, cut_short], ids=["removed", "cut short"])
@pytest.mark.parametrize("name, image", [(n, p) for n, paths in CASES.items() for p in paths])
def test_missing_or_short_image_fails(builds, tmp_path, capsys, name, image, damage):
    d = copy_of(builds, name, tmp_path)
    expected = next(f for f in expected_files(name, d) if f.path == image).expected()
    found = damage(d / image)
    assert standin.main(tool_line(name, d, tmp_path / "ul")) == 2
    err = capsys.readouterr().err
    assert f"{d / image}: expected {expected} (the build of config.json: " in err, err
    assert err.rstrip().endswith(found), err
    assert not (tmp_path / "ul").exists()


@pytest.mark.parametrize("name, image", [(n, p) for n, paths in FOREIGN.items() for p in paths])
def test_image_the_build_does_not_write_fails(builds, tmp_path, capsys, name, image):
    d = copy_of(builds, name, tmp_path)
    (d / image).parent.mkdir(parents=True, exist_ok=True)
    (d / image).write_bytes(bytes(64))
    assert standin.main(tool_line(name, d, tmp_path / "ul")) == 2
    err = capsys.readouterr().err
    assert f"{d / image}: expected no such file (the build of" in err, err
    assert err.rstrip().endswith("found 64 bytes"), err


def test_zk1_index_word_ending_the_entries_before_they_begin_allows_no_size(builds, tmp_path,
                                                                          capsys):
    # The last index word gives where the entries end; one pointing before the index list
    # and initial values allows no size at all, said as such rather than as a size.
    d = copy_of(builds, "zk1", tmp_path)
    path = d / "weight/weight_0.bin"
    with open(path, "r+b") as f:
        f.seek(65532)
        f.write(bytes(4))
    assert standin.main(tool_line("zk1", d, tmp_path / "ul")) == 2
    err = capsys.readouterr().err
    assert ("expected no size: the index word at byte 65532 of weight/weight_0.bin holds "
            "0x00000000, which ends the records ") in err and "before they begin" in err, err


@pytest.mark.parametrize("name, image, head, record, counted_by", [
    # 49152 zk2 index words, the last in the weight image
    ("zk2 mode 1", "weight image weight/tile0_npu0.bin", 65536, 32,
     "byte 65532 of weight/tile0_npu0.bin"),
    # the zk1 index list heads the weight file, before the initial values
    ("zk1", "weight file weight/weight_0.bin", 589824, 16,
     "byte 65532 of weight/weight_0.bin"),
])
@pytest.mark.parametrize("change", [-1, 1], ids=["a record short", "a record over"])
def test_unpadded_weight_image_holds_the_records_its_index_counts(builds, tmp_path, capsys,
                                                                  name, image, head, record,
                                                                  counted_by, change):
    d = copy_of(builds, name, tmp_path)
    kind, relative = image.rsplit(" ", 1)
    path = d / relative
    size = path.stat().st_size
    records = (size - head) // record
    assert records > 0  # the NPU or tile holds synapses
    with open(path, "r+b") as f:
        f.truncate(size + change * record)
    assert standin.main(tool_line(name, d, tmp_path / "ul")) == 2
    err = capsys.readouterr().err
    assert (f"{kind} {path}: expected {size} bytes: {head} bytes and the {records} "
            f"records the index word at {counted_by} counts") in err, err
    assert err.rstrip().endswith(f"found {size + change * record} bytes"), err


@pytest.mark.parametrize("mode", [0, 1])
def test_build_with_a_tile_offset_passes_and_its_messages_name_the_offset(tmp_path, capsys,
                                                                          mode):
    # config.json records no offset: the stand-in reads it from the NCU image names.
    d = tmp_path / "dl"
    scan = netscan(lif_network(), 20.0)
    hw = zk2_config({"nRow": 1, "nCol": 1, "offset": 1}).hw_config
    zk2_spiking([40], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, hw, mode=mode).gen_bin_data(str(d))
    assert sorted(p.name for p in (d / "ncu").iterdir())[0] == "tile1_npu0.bin"
    assert (d / "uop" / "tile0_npu0.bin").is_file()
    assert standin.main(tool_line("zk2", d, tmp_path / "ul")) == 0, capsys.readouterr().err
    (d / "ncu" / "tile1_npu2.bin").unlink()
    assert standin.main(tool_line("zk2", d, tmp_path / "ul2")) == 2
    err = capsys.readouterr().err
    assert (f"NCU image {d}/ncu/tile1_npu2.bin: expected 131072 bytes (the build of "
            f"config.json: mode {mode}, nTile 1, nRow 1, nCol 1, offset 1 read from the image "
            f"names), found no file") in err, err
