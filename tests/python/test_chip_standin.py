"""The stand-in chip tool: its command-line checks, its contract registry, the whole road
from an image directory through the run wrapper to decoded results, and where a zk1
model run keeps its dumps."""

import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import warnings
from pathlib import Path

import brainpy as bp
import numpy as np
import pytest
from chip_facts import ZK1, ZK2

from vexakit import standin
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit.interp import zk2 as zk2_interp
from vexakit.standin.contract import StandinError, corrupt_columns, step_writer
from vexakit.tooling import directory_lock, tree_writer
from test_result_dir import LIMIT, OTHER, as_user
from test_run_inputs import ZK1_TOOLS, zk1_image_dir
from zk2_run_helpers import (PYTHON_DIR, SANITIZER_ENV, built_image_dir, image_dir,
                             lif_network, save_reference, standin_command, write_config)

FIELDS = ["dl", "ul", "3", "0", "1", "2", "2", "1", "0", "0", "0", "100", "200", "300", "2",
          "1", "1", "0"]


def with_field(index, value):
    args = list(FIELDS)
    args[index] = value
    return args


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    image_dir("dl")
    return tmp_path


@pytest.mark.parametrize("args, message", [
    (with_field(4, "3"), "nRow is 3 on the command line but 1 in dl/config.json"),
    (with_field(17, "1"), "mode is 1 on the command line but 0"),
    (with_field(2, "4"), "no chip tool takes these"),
    (with_field(15, "2"), "vexakit-chip-standin: error: the fixed 1 after nStep (argument "
     "16) must be 1, not 2\n"),
    (with_field(16, "2"), "SAVE_NCU (argument 17) must be 0 or 1, not 2"),
    (with_field(14, "x"), "nStep (argument 15) must be an integer, not 'x'"),
    (with_field(14, str(10**12)), "nStep 1000000000000: a run of 2 tile(s) makes"),
    (with_field(3, "-1"), "DEVICE_ID (argument 4) must be 0 or more, not -1"),
    (with_field(0, "nowhere"), "cannot read nowhere/config.json"),
    (FIELDS + ["1"], "the host sender's final 0 (argument 19) must be 0, not 1"),
    (FIELDS[:-1], "no chip tool takes these 17 arguments"),
    ("6 36 0 dl ul 6 6 0 0 0 5 1 0 0 0".split(), "word 12 of the driver tool's deploy line, "
     "a fixed word, must be 0, not 5 (word 1 is the command; PALL TILES START DOWNLOAD_DIR "
     "UPLOAD_DIR|MODEL ROW COL w9..w15 DEVICE)"),
])
def test_command_line_mismatches(in_tmp, capsys, args, message):
    assert standin.main(args) == 2
    assert message in capsys.readouterr().err
    assert not Path("ul").exists()


@pytest.mark.parametrize("target, words", [
    ("amodel", "0 1 0 0 1"),    # a model's run, into the stand-in's own model store
    ("./ul", "0 1 0 0 1"),      # a file-mode run into a result tree
    ("./ul", "0 1 0 1 0 1"),    # the host sender's
])
def test_the_zk1_stand_in_bounds_the_step_count_before_it_makes_anything(
        tmp_path, monkeypatch, capsys, target, words):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))  # the model store's
    zk1_image_dir("dl")
    steps = str(10**20)  # ran on making step directories without end
    tail = f"{steps} 16384 {'2 ' if len(words.split()) == 6 else ''}0"
    assert standin.main(f"6 1 0 dl {target} 1 1 {words} {tail}".split()) == 2
    assert f"error: nStep {steps}: a run makes " in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dl"]


@pytest.mark.parametrize("steps", [10**9, 2**62])
def test_the_zk1_input_spikes_are_read_for_their_size_whatever_the_step_count(
        tmp_path, monkeypatch, capsys, steps):
    # The stream's bound (every neuron at every step) was the size read: a MemoryError or
    # OverflowError at a file of three words.
    monkeypatch.chdir(tmp_path)
    zk1_image_dir("dl")
    Path("dl/spike_in").mkdir()
    Path("dl/spike_in/spike_in_0.bin").write_bytes(np.array([1, 1, 5], "<u4").tobytes())
    assert standin.main(f"6 1 0 dl ./ul 1 1 1 1 0 0 1 {steps} 16384 0".split()) == 2
    assert f"error: nStep {steps}: a run makes " in capsys.readouterr().err


def test_a_zk1_run_whose_last_tile_is_partial_is_run_on_every_tile(zk1_two_tiles, tmp_path):
    # A tile's neurons and 100 more lie on two tiles, the second holding 100: both run,
    # and each tile's dumps of every step are written.
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    shutil.copytree(zk1_two_tiles, dl)
    assert json.loads((dl / "config.json").read_text())["nTile"] == 2
    assert zk1_launch(str(dl), str(ul)).run_from_driver(2, commands=ZK1_TOOLS) == [0, 0]
    for step in (1, 2):
        for leaf in ("spike_check", "weight_check"):
            assert sorted(p.name for p in (ul / f"step{step}" / leaf).iterdir()) == [
                f"{leaf}_0.bin", f"{leaf}_1.bin"]


def test_an_input_file_is_read_up_to_its_bound_and_refused_past_it(tmp_path):
    # The bound is what the run can name: a file of exactly that many bytes (every neuron
    # spiking at every step) is the run's.
    from vexakit._run_description import read_bounded
    from vexakit.standin.contract import read_input
    path, limit = tmp_path / "spike_in_0.bin", 24
    readers = {"input spikes": (read_input, StandinError, "holds more than the 24 bytes"),
               "run description": (lambda p, n: read_bounded(p, "run description", n),
                                   ValueError, "holds more than 24 bytes")}
    for what, (read, error, message) in readers.items():
        for size in (limit - 1, limit):
            path.write_bytes(bytes(range(size)))
            assert read(str(path), limit) == bytes(range(size)), what
        path.write_bytes(bytes(limit + 1))
        with pytest.raises(error, match=message):
            read(str(path), limit)


def spike_file(name, data):
    Path("dl/spike_injected/step1").mkdir(parents=True)
    Path("dl/spike_injected/step1", name).write_bytes(data)


@pytest.mark.parametrize("damage, message", [
    (lambda: Path("dl/uop/tile1_npu3.bin").unlink(),
     f"instruction image dl/uop/tile1_npu3.bin: expected {ZK2.program_words * 8} bytes"),
    (lambda: Path("dl/uop/tile0_npu0.bin").write_bytes(bytes(10)), "found 10 bytes"),
    (lambda: shutil.rmtree("dl/route_info"), "route table dl/route_info/tile0.bin: expected"),
    (lambda: Path("dl/spike/spike.bin").unlink(),
     f"spike area dl/spike/spike.bin: expected {ZK2.spike_area_bytes} bytes"),
    (lambda: (Path("dl/spike_injected/step1").mkdir(parents=True),
              Path("dl/spike_injected/step1/tile0_npu1.bin").write_bytes(
                  (5).to_bytes(8, "little"))), "must name neurons of NPU 1 (4096 to 8191)"),
    (lambda: (Path("dl/spike_injected/step1").mkdir(parents=True),
              Path("dl/spike_injected/step1/tile0_npu0.hex").write_text("0000000g\n")),
     "8 hexadecimal digits"),
    (lambda: spike_file("tile0_npu0.bin", np.array([4095, 4096], "<i8").tobytes()),
     "must name neurons of NPU 0 (0 to 4095) in ascending order"),
    (lambda: spike_file("tile0_npu0.bin", np.array([7, 7], "<i8").tobytes()),
     "must name neurons of NPU 0 (0 to 4095) in ascending order"),
    (lambda: spike_file("tile0_npu0.hex", b"00000001\n00000002"), "8 hexadecimal digits"),
    (lambda: (Path("dl/soft_data").mkdir(), Path("dl/soft_data/N_V.npy").write_text("junk")),
     "cannot read reference"),
])
def test_image_directory_mismatches(in_tmp, capsys, damage, message):
    damage()
    assert standin.main(["--from-reference"] + FIELDS) == 2
    assert message in capsys.readouterr().err


def _zk2_line(config, upload="ul"):
    return ["dl", upload, "3", "0"] + [str(config[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + ["2", "1", "1", str(config["mode"])]


def _zk1_config(**changes):
    config = json.loads(Path("dl/config.json").read_text())
    Path("dl/config.json").write_text(json.dumps(dict(config, **changes)))


# Crafted directories: each refused in one line before the stand-in lists, allocates or
# writes anything by their counts; config.json values no build writes (which the run
# wrappers refuse) among them, with the command line the wrapper would give.
@pytest.mark.parametrize("chip, make, upload, message", [
    ("zk2", lambda: write_config("dl", nRow=1000, nCol=1000, nTile=2), "ul",
     "config.json describes a grid of 1000000 chips (mode 0, nTile 2, nRow 1000, nCol 1000): "
     "a route table holds 16384 router groups"),
    # Mode 2 records the halved grid: 100 x 100 chips are 20000 with their folded halves.
    ("zk2", lambda: write_config("dl", mode=2, nRow=100, nCol=100, nTile=2), "ul",
     "config.json describes a grid of 20000 chips (mode 2, nTile 2, nRow 100, nCol 100): "
     "a route table holds 16384 router groups"),
    ("zk2", lambda: write_config("dl", nRow=2, nCol=1, nTile=3), "ul",
     "dl/config.json describes 3 tiles (nTile 3) on a grid of 2 chips"),
    ("zk1", lambda: _zk1_config(nNeuron=2**30, nTile=2**16), "./ul",
     "dl/config.json describes 65536 tiles (those of nNeuron 1073741824) on a grid of 1 "
     "chips"),
    ("zk2", lambda: write_config("dl", nTile=0), "ul",
     "dl/config.json: 'nTile' must be from 1 to 2147483647, not 0"),
    ("zk2", lambda: write_config("dl", nTile=2**62), "ul",
     "dl/config.json: 'nTile' must be from 1 to 2147483647, not 4611686018427387904"),
    ("zk2", lambda: write_config("dl", Base=1024), "ul",
     "dl/config.json: 'Base' must be from 0 to 1, not 1024"),
    ("zk2", lambda: write_config("dl", Base=5), "ul",
     "dl/config.json: 'Base' must be from 0 to 1, not 5"),
    ("zk2", lambda: write_config("dl", Split=7), "ul",
     "dl/config.json: 'Split' must be from 0 to 3, not 7"),
    ("zk2", lambda: write_config("dl", Is_Y_First=2), "ul",
     "dl/config.json: 'Is_Y_First' must be from 0 to 1, not 2"),
    ("zk2", lambda: write_config("dl", syn_calcu_tw=-5), "ul",
     "dl/config.json: 'syn_calcu_tw' must be 0 or more, not -5"),
    ("zk2", lambda: write_config("dl", Dtype=5), "ul",
     "dl/config.json: 'Dtype' must be from 0 to 3, not 5"),
    ("zk2", lambda: write_config("dl", mode=4), "ul",
     "dl/config.json: 'mode' must be from 0 to 3, not 4"),
    ("zk1", lambda: _zk1_config(nNeuron=-1), "./ul",
     "dl/config.json: 'nNeuron' must be from 1 to 2147483647, not -1"),
    ("zk1", lambda: _zk1_config(nNeuron=2**62), "./ul",
     "dl/config.json: 'nNeuron' must be from 1 to 2147483647, not 4611686018427387904"),
    ("zk1", lambda: _zk1_config(Is_Y_First=2), "./ul",
     "dl/config.json: 'Is_Y_First' must be from 0 to 1, not 2"),
    ("zk1", lambda: _zk1_config(Dtype=1.0), "./ul",
     "dl/config.json: 'Dtype' must be an integer from 0 to 3, not 1.0"),
    ("zk1", lambda: _zk1_config(Dtype=1), "./ul",
     "dl/config.json: Dtype 1 has no zk1 layout (a zk1 build writes 0, 2, 3)"),
    ("zk1", lambda: _zk1_config(nTile=2), "./ul",
     "dl/config.json: nTile 2, where dl/weight holds the weight files of 1 tile(s), "
     "weight_0.bin (a build writes one a tile): a build of nNeuron 100 writes nTile 1"),
    ("zk2", lambda: os.symlink("dl/sub", "ul"), "ul",
     "UPLOAD_DIR ul is or lies in the image directory dl"),
    ("zk2", lambda: None, "dl/results", "UPLOAD_DIR dl/results is or lies in the image "
     "directory dl"),
    ("zk1", lambda: None, "./dl", "the result tree ./dl is or lies in the image directory dl"),
])
def test_crafted_directories_are_refused_in_a_line(tmp_path, monkeypatch, capsys, chip, make,
                                                   upload, message):
    monkeypatch.chdir(tmp_path)
    image_dir("dl") if chip == "zk2" else zk1_image_dir("dl")
    make()
    config = json.loads(Path("dl/config.json").read_text())
    line = (_zk2_line(config, upload) if chip == "zk2" else
            f"6 1 0 dl {upload} 1 1 0 1 0 0 1 2 16384 0".split())
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    assert standin.main(line) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.splitlines()) == 1, err
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


def _put_word(name, word, dtype="<u4", at=0):
    words = np.fromfile(name, dtype=dtype)
    words[at] = word
    words.tofile(name)


def _set_config(**changes):
    config = json.loads(Path("dl/config.json").read_text())
    Path("dl/config.json").write_text(json.dumps(dict(config, **changes)))


ZK1_BUILD = "a build of config.json (nNeuron 100, Dtype 0, nTile 1, nRow 1, nCol 1)"


# Words the chip reads that the stand-in checks against what a build of config.json
# writes: each changed word refused in one line naming the file, the word, what it holds
# and what the build gives. zk1 on a hand-made directory (its deploy line), zk2 on a real
# build the interpreter computes.
@pytest.mark.parametrize("chip, change, message", [
    ("zk1", lambda: _put_word("dl/npu_ctrl/npu_on_0.bin", 0x800002FC),
     "dl/npu_ctrl/npu_on_0.bin: the word 0x800002fc gives number-format code 3 (int8) in "
     f"bits 6-7, where dl/config.json's Dtype is 0 (fp32): {ZK1_BUILD} writes 0x8000023c"),
    ("zk1", lambda: _put_word("dl/npu_ctrl/npu_spike_0.bin", 0x8000003F),
     "dl/npu_ctrl/npu_spike_0.bin: the word 0x8000003f holds 0x003f in its control fields "
     f"(bits 0-15), where {ZK1_BUILD} writes 0x003e (0x8000003e)"),
    ("zk1", lambda: _put_word("dl/npu_ctrl/npu_after_0.bin", 0x3F),
     "dl/npu_ctrl/npu_after_0.bin: the word 0x0000003f carries NPU enable mask 0x0000 (bits "
     "16-31), where dl/npu_ctrl/npu_on_0.bin, whose mask the run follows, carries 0x8000"),
    ("zk1", lambda: _put_word("dl/ndma_staddr/ndma_staddr_0.bin", 0x2000),
     f"dl/ndma_staddr/ndma_staddr_0.bin: the word holds 0x00002000, where {ZK1_BUILD} writes "
     "0x00001000 (the NDMA start address)"),
    ("zk1", lambda: _put_word("dl/tile_id/tile_id_0.bin", 1),
     f"dl/tile_id/tile_id_0.bin: the word holds 0x00000001, where {ZK1_BUILD} writes "
     "0x00000000 (the tile id, the chip's number)"),
    # A Dtype edit is refused by the format code, before the files' sizes, which follow it.
    *(("zk1", lambda dtype=dtype: _set_config(Dtype=dtype),
       f"dl/npu_ctrl/npu_on_0.bin: the word 0x8000023c gives number-format code 0 (fp32) in "
       f"bits 6-7, where dl/config.json's Dtype is {dtype} ({name}): a build of config.json "
       f"(nNeuron 100, Dtype {dtype}, nTile 1, nRow 1, nCol 1) writes {word}")
      for dtype, name, word in ((2, "int16", "0x800002bc"), (3, "int8", "0x800002fc"))),
    ("zk1", lambda: _put_word("dl/spdma/spdma_0.bin", 0x000A0011),
     f"dl/spdma/spdma_0.bin: the word holds 0x000a0011, where {ZK1_BUILD} writes 0x000a0010 "
     "(the spike-DMA threshold)"),
    ("zk2", lambda: _put_word("dl/spike/spike.bin", 1, "u1", 7),
     f"dl/spike/spike.bin: byte 7 holds 1, where the layout gives {ZK2.spike_area_bytes} zero "
     "bytes"),
    ("zk2", lambda: _set_config(syn_calcu_tw=2401),
     "dl/config.json: syn_calcu_tw is 2401, where a build of its weight images writes 2400 "
     "(their busiest tile holds 320 weight lines, as the index words of "
     "dl/index/tile0_npu0.bin to dl/index/tile0_npu3.bin count them)"),
    # An index word counting a line less: the window names the word before the gap.
    ("zk2", lambda: _put_word("dl/index/tile0_npu0.bin",
                              int(np.fromfile("dl/index/tile0_npu0.bin", "<u4")[0]) - 1),
     "synapse phase would not be the build's; dl/index/tile0_npu0.bin: index word 0 "
     "counts 7 line(s) from line 0, and the next line an index word counts is line 8: a "
     "build lays the counted lines out back to back"),
])
def test_words_checked_against_the_build_are_refused_in_a_line(
        tmp_path, monkeypatch, capsys, built_images, chip, change, message):
    monkeypatch.chdir(tmp_path)
    if chip == "zk1":
        zk1_image_dir("dl")
    else:
        shutil.copytree(built_images, "dl")
    change()
    line = (zk2_args(json.loads(Path("dl/config.json").read_text())) if chip == "zk2" else
            "6 1 0 dl ./ul 1 1 0 0 0 0 1 0 0 0 2 0".split())
    assert standin.main(line) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.splitlines()) == 1, err
    assert not Path("ul").exists()


def _later_population_lines():
    """Every weight line of a Split 1 build of one tile as the build files a source of a
    later population (an inhibitory one): its weight in the second word, element 3, and
    element 2 zero. Its local ids name page lines of NPU 0, where the 40 neurons are."""
    groups = ZK2.tile_npus * ZK2.ncu_lines
    for weight in Path("dl/weight").glob("tile*_npu*.bin"):
        _, _, lines, _ = zk2_interp.counted_weight_lines(Path("dl/index") / weight.name,
                                                         weight, groups)
        words = np.fromfile(weight, "<u4")
        at = max(groups, ZK2.index_region_words) - ZK2.index_region_words + 8 * lines
        words[at + 4], words[at + 5] = words[at + 5], 0     # elements 3 and 2
        words.tofile(weight)


def _header(key, word):
    return (r"ncu/tile\d+_npu\d.bin: line \d+, header word 7, holds 0x80000000, where "
            rf"dl/config.json's {key} give (\d) neuron\(s\) a line: a build of config.json "
            rf"writes {word} in an enabled line's header word 7")


# A settings edit of a computed fp32 build's config.json: refused before any work, naming
# the key, its value and the image word that disagrees, computed or asked to copy; never
# run as copied dumps of another format.
@pytest.mark.parametrize("change, message", [
    ({"Base": 1}, _header(r"Dtype 0 \(fp32, 1 value\(s\) a word\) and Base 1 \(Base 2\)",
                          "0xc0000000")),
    ({"Dtype": 1}, _header(r"Dtype 1 \(fp16, 2 value\(s\) a word\) and Base 0 \(Base 1\)",
                           "0xc0000000")),
    ({"Dtype": 2}, _header(r"Dtype 2 \(int16, 2 value\(s\) a word\) and Base 0 \(Base 1\)",
                           "0xc0000000")),
    ({"Dtype": 3}, _header(r"Dtype 3 \(int8, 4 value\(s\) a word\) and Base 0 \(Base 1\)",
                           "0xf0000000")),
    ({"Split": 2}, r"dl/config.json: Split 2 \(Split 3\) with Base 0 \(Base 1\): no build "
                   "writes it"),
    ({"Split": 3}, r"weight/tile\d+_npu\d.bin: weight line \d+ holds 0x[0-9a-f]{8} in element "
                   r"\d \(word \d\), the local id of slot \d where dl/config.json's Split 3 "
                   rf"\(Split 4\) lays a line out, past the NPU's {ZK2.ncu_lines} page lines: the "
                   "weight lines are not of Split 4"),
    # Another mode's build writes other files: the key is named, then the file.
    ({"mode": 1}, r"dl/config.json: mode 1, where the image files are those a build of mode 0 "
                  r"writes \(with config.json's other values\); as mode 1: weight image "
                  r".*dl/weight/tile0_npu0.bin: expected \d+ bytes"),
    ({"mode": 2}, r"dl/config.json: mode 2, where the image files are those a build of mode 0 "
                  r"writes .*; as mode 2: .*route_info holds the route tables of 1 chips"),
    # Read by Split 4, such lines name page lines in every slot: element 1, which Split 1
    # and 2 keep zero whatever the weights, tells.
    ((_later_population_lines, {"Split": 3}),
     r"weight/tile0_npu0.bin: weight line 0 holds 0 in element 1 \(word 6\), as every "
     r"weight line the index words count does, where a build of dl/config.json's Split 3 "
     r"\(Split 4\) writes its first slot's weight: Split 1 and 2 lines keep that element "
     "zero, so the weight lines are of Split 1 or 2, not Split 4"),
])
@pytest.mark.parametrize("copied", [False, True], ids=["computed", "from-reference"])
def test_a_settings_edit_is_refused_by_what_the_images_are(tmp_path, monkeypatch, capsys,
                                                            built_images, change, message,
                                                            copied):
    monkeypatch.chdir(tmp_path)
    shutil.copytree(built_images, "dl")
    if isinstance(change, tuple):
        edit_images, change = change
        edit_images()
    _set_config(**change)
    line = zk2_args(json.loads(Path("dl/config.json").read_text()))
    assert standin.main(["--from-reference"] * copied + line) == 2
    err = capsys.readouterr().err
    assert re.search(message, err) and len(err.splitlines()) == 1, err
    assert not Path("ul").exists()


def test_a_split_4_build_is_run_copied_not_refused(tmp_path, monkeypatch, capsys):
    # What refuses a Split 4 config.json on Split 1 and 2 images takes a Split 4 build's.
    monkeypatch.chdir(tmp_path)
    scan = netscan(lif_network(), 20.0)
    zk2_spiking([40], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, zk2_config({"nRow": 1, "nCol": 1, "Split": 4}).hw_config
                ).gen_bin_data("dl")
    capsys.readouterr()  # the build's lines
    assert standin.main(zk2_args(json.loads(Path("dl/config.json").read_text()))) == 0, \
        capsys.readouterr().err
    assert "not computed: the kit's zk2 interpreter does not run Base code 0, Split code 3" \
        in capsys.readouterr().out


def _zk1_hex(lines):
    Path("dl/spike_in").mkdir()
    Path("dl/spike_in/spike_in_0.hex").write_bytes(lines)


def _zk2_entry(path, data=None):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).mkdir() if data is None else Path(path).write_bytes(data)


_HEX = "line {} ({}) is not 8 hexadecimal digits (lower-case, as the kit writes them) and a line feed"


# Input spike text read as exactly the kit writes it (8 lower-case hexadecimal digits and
# a line feed, on both chips), and every entry of the input folders taken or refused.
@pytest.mark.parametrize("chip, make, message", [
    *(("zk1", lambda line=line: _zk1_hex(b"00000000\n" + line + b"\n"),
       "dl/spike_in/spike_in_0.hex: " + _HEX.format(1, repr(line)))
      for line in (b"0x000003", b"+0000003", b" 0000003", b"0000_003", b"0000000A")),
    ("zk1", lambda: _zk1_hex(b"00000001\n00000001"),
     "dl/spike_in/spike_in_0.hex: " + _HEX.format(1, "b'00000001'")),
    ("zk2", lambda: _zk2_entry("dl/spike_injected/step1/tile0_npu0.hex", b"0x000003\n"),
     "dl/spike_injected/step1/tile0_npu0.hex: " + _HEX.format(0, "b'0x000003'")),
    ("zk1", lambda: (_zk1_hex(b""), Path("dl/spike_in/notes.txt").write_text("")),
     "unexpected entry dl/spike_in/notes.txt in the input spike folder"),
    ("zk1", lambda: (_zk1_hex(b""), Path("dl/spike_in/spike_in_0.hex").rename(
        "dl/spike_in/spike_in_1.hex")),
     "input spike files of dl/spike_in are not numbered 0 .. 0: spike_in_0.bin and "
     "spike_in_0.hex are missing, where it holds dl/spike_in/spike_in_1.hex"),
    ("zk2", lambda: _zk2_entry("dl/spike_injected/inputs"),
     "unexpected entry dl/spike_injected/inputs in the input spike tree"),
    ("zk2", lambda: _zk2_entry("dl/spike_injected/step01"),
     "unexpected entry dl/spike_injected/step01 in the input spike tree"),
    ("zk2", lambda: _zk2_entry("dl/spike_injected/step2", b""),
     "unexpected entry dl/spike_injected/step2 in the input spike tree"),
    # Input of a step past the run's steps 0 to 2, on both chips: refused, never skipped.
    ("zk2", lambda: _zk2_entry("dl/spike_injected/step3"),
     "input spike folder dl/spike_injected/step3 holds the input of step 3, past this run's "
     "steps 0 to 2: run 3 steps (nStep 3) to take it, or remove the folder"),
    ("zk1", lambda: _zk1_hex(b"00000002\n00000001\n00000005\n00000003\n00000001\n00000005\n"),
     "dl/spike_in/spike_in_0.hex, line 3: the input spike record of step 3 (1 spikes) is past "
     "this run's steps 0 to 2: run 3 steps (nStep 3) to take it, or write the input without it"),
])
def test_input_spikes_are_read_as_the_kit_writes_them(tmp_path, monkeypatch, capsys, chip, make,
                                                      message):
    monkeypatch.chdir(tmp_path)
    if chip == "zk1":
        zk1_image_dir("dl")
        line = "6 1 0 dl ./ul 1 1 1 1 0 0 1 2 16384 0".split()
    else:
        line = ["--from-reference"] + FIELDS
        image_dir("dl")
    make()
    assert standin.main(line) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.splitlines()) == 1, err


def test_contracts_plug_in(in_tmp, capsys):
    class Other(standin.Contract):
        name, usage = "other", "X"

        def recognises(self, args):
            return args == ["x"]

        def run(self, args, options):
            print("other ran", options.corrupt)
            return 5

    contract = standin.register(Other())
    try:
        assert standin.main(["--corrupt", "1,2", "x"]) == 5
        assert capsys.readouterr().out == "other ran (1, 2)\n"
        assert standin.main(["--contract", "zk2"] + FIELDS[:-1]) == 2
        assert "takes 18 arguments" in capsys.readouterr().err
        with pytest.raises(ValueError, match="registered already"):
            standin.register(Other())
    finally:
        standin.CONTRACTS.remove(contract)


def test_corrupt_names_no_column_past_the_runs():
    assert corrupt_columns([3, 0, 3], 4, "a run").tolist() == [0, 3]
    with pytest.raises(StandinError, match=r"^--corrupt: neuron 4 lies past the 4 result "
                                           r"columns of a run \(0 to 3\)$"):
        corrupt_columns([0, 4], 4, "a run")


def test_runs_as_a_module(in_tmp):
    done = subprocess.run([sys.executable, "-m", "vexakit.standin"] + FIELDS[:3],
                          capture_output=True, text=True,
                          env={"PYTHONPATH": str(PYTHON_DIR), **SANITIZER_ENV})
    assert done.returncode == 2 and "no chip tool takes these 3 arguments" in done.stderr


# A long run's road in a process of few descriptors: the result tree made, every step
# written (zk2 computed; zk1 in file mode and in model mode with its fetch), decoded.
LONG_ROAD = """
import resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
chip, steps = sys.argv[1], int(sys.argv[2])
tool = [sys.executable, "-m", "vexakit.standin"]
if chip == "zk2":
    assert zk2_launch("dl", "ul").run_from_driver(steps - 1, command_name=tool) == 0
    spikes, _ = zk2_verdict("dl", "ul", steps - 1).bin2npy(print_log=False)
else:
    tool.append("--from-reference")
    assert zk1_launch("dl", "ul").run_from_host(steps, tool, run=True) == [0, 0]
    zk1_verdict("dl", "ul", steps).bin2npy(print_log=False)
    launch = zk1_launch("dl", "fetched")
    assert launch.run_from_driver(steps, pemi=True, commands=dict.fromkeys(
        ("vexarun_file_v1_ori", "vexarun_v1_ori", "vexadata_dump"), tool)) == [0, 0, 0]
    spikes, _ = zk1_verdict("dl", "fetched", steps).bin2npy(print_log=False)
assert len(spikes) == steps + (chip == "zk1"), spikes.shape
"""


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
def test_a_long_run_holds_few_files_open(tmp_path, built_images, chip):
    # Three step directories a step held open stopped a run within a few dozen steps here.
    if chip == "zk2":
        shutil.copytree(built_images, tmp_path / "dl")
    else:
        zk1_image_dir(tmp_path / "dl")
    (tmp_path / "store").mkdir()  # the model runs' (not "tmp", the launcher's model name)
    done = subprocess.run([sys.executable, "-c", LONG_ROAD, chip, "300"], cwd=tmp_path,
                          capture_output=True, text=True,
                          env={"PYTHONPATH": str(PYTHON_DIR), "TMPDIR": str(tmp_path / "store"),
                               "JAX_PLATFORMS": "cpu", **SANITIZER_ENV})
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]


@pytest.mark.parametrize("source", ["hand-made", "built"])
def test_road_from_image_directory_to_results(tmp_path, monkeypatch, capsys, source):
    monkeypatch.chdir(tmp_path)
    config = image_dir("dl") if source == "hand-made" else built_image_dir(tmp_path / "dl")
    nNeuron, nStep = config["nNeuron"], 3
    rng = np.random.default_rng(4)
    spikes = (rng.random((nStep + 1, nNeuron)) < 0.1).astype(np.int32)
    V = rng.standard_normal((nStep + 1, nNeuron)).astype(np.float32)
    save_reference("dl", spike=spikes, V=V, wacc1=V * 2, wacc2=V * 3)

    launch = zk2_launch("dl", "ul")
    launch.gen_ext_spike(spikes[1:, :min(nNeuron, 16384)])
    # The wrapper passes no stand-in options; the environment carries the corruption.
    monkeypatch.setenv(standin.CORRUPT_VARIABLE, "7")
    tool = standin_command(tmp_path, from_reference=True)
    assert launch.run_from_driver(nStep, command_name=tool) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "仿真执行成功"

    hw_s, hw_v = zk2_verdict("dl", "ul", nStep).bin2npy(print_log=False)
    diff_s = np.flatnonzero((hw_s != spikes).any(axis=0))
    diff_v = np.flatnonzero((hw_v != V).any(axis=0))
    assert diff_s.tolist() == diff_v.tolist() == [7]
    assert json.loads(Path("dl/config.json").read_text()) == config


def test_a_verdict_on_computed_dumps_says_so_without_a_warning(tmp_path, monkeypatch, capsys,
                                                             built_images):
    monkeypatch.chdir(tmp_path)
    shutil.copytree(built_images, "dl")
    save_reference("dl", spike=np.zeros((3, 40)), V=np.zeros((3, 40)))
    assert zk2_launch("dl", "ul").run_from_driver(2, command_name=standin_command(tmp_path)) == 0
    told = "dumps: computed from the image directory by the kit's interpreter"
    assert told + "\n" in Path("ul/.vexakit-run").read_text()
    capsys.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zk2_verdict("dl", "ul", 2).bin2npy()
    assert told + "\n" in capsys.readouterr().out


def test_mode_2_directory_needs_no_ncu(in_tmp, capsys):
    # The tile-pair merge leaves no parameter pages; the other modes need them.
    shutil.rmtree("dl")
    image_dir("dl", mode=2)
    assert not Path("dl/ncu").exists()
    assert standin.main(with_field(17, "2")) == 0, capsys.readouterr().err
    image_dir("dl1")
    shutil.rmtree("dl1/ncu")
    assert standin.main(["dl1"] + FIELDS[1:]) == 2
    assert (f"NCU image dl1/ncu/tile0_npu0.bin: expected {ZK2.ncu_page_bytes} bytes"
            in capsys.readouterr().err)


@pytest.mark.parametrize("change, message", [
    (dict(nNeuron=None), "dl/config.json has no 'nNeuron'"),
    (dict(Split=3, Base=1), "dl/config.json: Split 3 (Split 4) with Base 1 (Base 2): no build "
     "writes it"),
])
def test_mode_3_description_gives_the_index_length(in_tmp, capsys, change, message):
    # A mode-3 weight image is as long as its index words count; config.json must say
    # how many there are.
    shutil.rmtree("dl")
    config = image_dir("dl", mode=3)
    config.update(change)
    Path("dl/config.json").write_text(json.dumps({k: v for k, v in config.items()
                                                  if v is not None}))
    args = with_field(17, "3")
    args[9], args[10] = str(config["Base"]), str(config["Split"])
    assert standin.main(args) == 2
    assert message in capsys.readouterr().err


def test_a_zk1_model_run_stages_in_a_directory_of_its_own(tmp_path, monkeypatch, capsys):
    # The fixed name the model runs used to take, made by another user for this one with
    # `models` a link to a folder of this user's, is neither followed nor removed; nor is
    # what stands at the new names but is a link or open to others.
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    mine = tmp_path / "mine"
    (mine / "step1" / "spike_check").mkdir(parents=True)
    (mine / "model").write_bytes(b"tmp")
    (mine / "step1" / "spike_check" / "spike_check_0.bin").write_bytes(b"junk")
    (mine / "tmp").mkdir()  # a folder of the model's name (the launcher's "tmp")
    (mine / "tmp" / "notes").write_text("kept")
    old = temp / f"vexakit-standin-{os.getuid()}"
    old.mkdir()
    (old / "models").symlink_to(mine)
    (temp / f"vexakit-standin-{os.getuid()}-model-link").symlink_to(mine)
    shared = temp / f"vexakit-standin-{os.getuid()}-model-shared"
    shutil.copytree(mine, shared)
    shared.chmod(0o777)
    before = {p: p.read_bytes() for p in sorted(tmp_path.rglob("*")) if p.is_file()}

    dl, ul = tmp_path / "dl", tmp_path / "ul"
    n = zk1_image_dir(dl)["nNeuron"]
    rng = np.random.default_rng(2)
    save_reference(dl, spike=(rng.random((4, n)) < 0.2) * 1.0,
                   V=rng.standard_normal((4, n)).astype(np.float32))
    tool = [sys.executable, "-m", "vexakit.standin", "--from-reference"]
    launch = zk1_launch(str(dl), str(ul))
    tools = dict.fromkeys(("vexarun_v1_ori", "vexadata_dump"), tool)
    for _ in range(2):
        assert launch.run_from_driver(3, pemi=True, commands=tools) == [0, 0, 0]
        # The fetch brings the simulation's word on its dumps with them.
        assert ("dumps: copied from the reference in soft_data (asked (--from-reference))\n"
                in (ul / ".vexakit-run").read_text())
        check = zk1_verdict(str(dl), str(ul), 3)
        check.bin2npy(print_log=False)
        assert check.npyVSnpy(print_log=False) is False
    assert {p: p.read_bytes() for p in before} == before
    assert (old / "models").is_symlink() and shared.is_dir()
    runs = [p for p in temp.iterdir() if p.name.startswith(f"vexakit-standin-{os.getuid()}-model-")
            and p not in (shared, temp / f"vexakit-standin-{os.getuid()}-model-link")]
    # The second run's own directory, made fresh and closed to others; the first's is gone.
    assert len(runs) == 1 and runs[0].stat().st_mode & 0o777 == 0o700
    assert (runs[0] / "model").read_bytes() == b"tmp"
    capsys.readouterr()


def test_a_zk1_model_run_clears_what_killed_runs_left_and_passes_over_a_held_one(
        tmp_path, monkeypatch, capsys):
    """Runs of the model store as killed runs and removals leave them (the kit's, without
    the model's mark), a lock file whose run is gone, and a run another process holds by
    the kit's lock: the next run removes the first three and passes over the held one,
    which goes with the run after its holder ends."""
    monkeypatch.chdir(tmp_path)
    store = tmp_path / "store"
    store.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(store))
    zk1_image_dir("dl")
    prefix = f"vexakit-standin-{os.getuid()}-model-"

    def planted(name):
        run = store / (prefix + name)
        (run / "step1" / "spike_check").mkdir(parents=True)
        (run / ".vexakit-made").write_text("made by vexakit; removed with its directory\n")
        run.chmod(0o700)
        return run

    planted("killed")
    (planted("half-removed") / "step1" / "spike_check").rmdir()
    held = planted("held")
    (store / f".{prefix}gone.vexakit-lock").write_text("vexakit lock\n")
    taken, done = threading.Event(), threading.Event()

    def hold():
        with directory_lock(held, work="fetch"):
            taken.set()
            done.wait(LIMIT)

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    assert taken.wait(LIMIT)
    run = "--from-reference 6 1 0 dl amodel 1 1 0 1 0 0 1 2 16384 0".split()
    try:
        assert standin.main(run) == 0, capsys.readouterr().err
        runs = sorted(p.name for p in store.iterdir() if p.name != f".{prefix}held.vexakit-lock")
        assert len(runs) == 2 and held.name in runs
    finally:
        done.set()
        holder.join(LIMIT)
    assert standin.main(run) == 0, capsys.readouterr().err
    (last,) = list(store.iterdir())
    assert (last / "model").read_bytes() == b"amodel"


def test_a_zk1_model_run_leaves_a_lock_file_another_user_put_in_the_store(
        tmp_path, monkeypatch, capsys):
    if os.geteuid() != 0:
        pytest.skip("needs root to leave a file as another user would")
    monkeypatch.chdir(tmp_path)
    store = tmp_path / "store"
    store.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(store))
    zk1_image_dir("dl")
    planted = store / f".vexakit-standin-{os.getuid()}-model-gone.vexakit-lock"
    planted.write_text("vexakit lock\n")
    os.chown(planted, 65534, 65534)
    assert standin.main(ZK1_RUN.format("amodel").split()) == 0, capsys.readouterr().err
    assert planted.read_text() == "vexakit lock\n" and planted.stat().st_uid == 65534


@pytest.fixture(scope="module")
def built_images(tmp_path_factory):
    """A zk2 build the kit's interpreter computes, made once for the tests that copy it."""
    directory = tmp_path_factory.mktemp("built") / "dl"
    built_image_dir(directory)
    return directory


ZK1_RUN = "--from-reference 6 1 0 dl {} 1 1 0 1 0 0 1 2 16384 0"


def zk2_args(config):
    return ["dl", "ul", "3", "0"] + [str(config[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + ["2", "1", "1", str(config.get("mode", 0))]


def zk2_from_reference(built):
    return ["--from-reference"] + zk2_args(image_dir("dl"))


def zk2_computed(built):
    shutil.copytree(built, "dl")
    return zk2_args(json.loads(Path("dl/config.json").read_text()))


def zk1_file_mode(built):
    zk1_image_dir("dl")
    for k in range(3):
        for leaf in ("spike_check", "weight_check"):
            Path(f"ul/step{k}/{leaf}").mkdir(parents=True, exist_ok=True)
    return ZK1_RUN.format("./ul").split()


def zk1_fetch(built):
    zk1_image_dir("dl")
    assert standin.main(ZK1_RUN.format("amodel").split()) == 0
    Path("ul").mkdir()
    return ["--model", "amodel", "--output", "ul"]


def files_below(*roots):
    """Every entry below `roots` (links not followed) with what a file holds."""
    return {str(p): p.read_bytes() if p.is_file() and not p.is_symlink() else None
            for root in roots for p in sorted(Path(root).rglob("*"))}


class HeldWriter:
    """The core's step writer held back: the steps handed over (copied, as the core copies
    them) wait, none written, until the run waits for them (`finish`), as behind a writer
    slower than every step."""

    def __init__(self, core):
        from vexakit._core import standin_steps
        self.writer = standin_steps.StepWriter(core)
        self.waiting = []

    def _hold(self, kind, args):
        self.waiting.append((kind, [np.array(a) if isinstance(a, np.ndarray) else a
                                    for a in args]))

    def zk2(self, *args):
        self._hold("zk2", args)

    def zk1(self, *args):
        self._hold("zk1", args)

    def finish(self):
        for kind, args in self.waiting:
            getattr(self.writer, kind)(*args)
        self.waiting.clear()
        self.writer.finish()

    def close(self):
        self.writer.close()


def test_a_computed_run_stopped_by_an_error_leaves_every_step_it_computed(
        tmp_path, monkeypatch, capsys, built_images):
    # Step 12 cannot be computed: steps 0 to 11, handed to the writer before it, are all
    # written, each whole, though none was written yet when the error came.
    import types

    from vexakit.interp import zk2 as engine
    from vexakit.standin import contract
    monkeypatch.setattr(contract, "_steps", types.SimpleNamespace(StepWriter=HeldWriter))
    monkeypatch.chdir(tmp_path)
    args = zk2_computed(built_images)
    args[14] = "30"   # nStep
    step, computed = engine.Zk2Chip.step, []

    def step_until_12(chip, inputs=None):
        if len(computed) == 12:
            raise ValueError("a word the engine cannot read")
        computed.append(len(computed))
        return step(chip, inputs)

    monkeypatch.setattr(engine.Zk2Chip, "step", step_until_12)
    assert standin.main(args) == 2
    assert "a word the engine cannot read" in capsys.readouterr().err
    steps = sorted((p for p in Path("ul").iterdir() if p.name.startswith("step")),
                   key=lambda p: int(p.name[4:]))
    assert [p.name for p in steps] == [f"step{k}" for k in range(12)]
    names = [f"tile0_npu{n}.bin" for n in range(4)]
    for p in steps:
        assert sorted(f.name for f in (p / "spike_check").iterdir()) == names
        assert sorted(f.name for f in (p / "ncu_check").iterdir()) == names
        assert all(f.stat().st_size == ZK2.ncu_page_bytes for f in (p / "ncu_check").iterdir())


def test_the_zk1_step_writers_dumps_decode_to_the_spikes_and_lines_it_was_given(tmp_path):
    # Two tiles. Step 1: every neuron of tile 1 spikes, so that its count word (carrying
    # the tile's first neuron) is one the checker takes that neuron off; step 2: a few
    # neurons of each tile, numbered across the tiles.
    tile, words = ZK1.neurons_per_npu["fp32"] * ZK1.tile_npus, ZK1.line_words
    rest = np.zeros((2 * (ZK1.memory_lines - tile), words), np.uint32)  # lines past the neurons
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    dl.mkdir()
    (dl / "config.json").write_text(json.dumps(dict(nNeuron=2 * tile, Dtype=0)))
    rng = np.random.default_rng(8)
    spikes = {1: np.arange(2 * tile) >= tile, 2: np.isin(np.arange(2 * tile),
                                                         [3, tile - 1, tile, tile + 77])}
    memory = {k: rng.standard_normal((2 * tile, words)).astype(np.float32).view(np.uint32)
              for k in spikes}
    with tree_writer(str(ul), make=True) as tree, step_writer(tree) as dumps:
        for k in spikes:
            dumps.zk1(k, tile, ZK1.memory_lines, memory[k], rest,
                      np.concatenate([spikes[k], np.zeros(len(rest), bool)]))
    hw_s, hw_v = zk1_verdict(str(dl), str(ul), 2).bin2npy(print_log=False)
    for k in spikes:
        assert np.flatnonzero(hw_s[k]).tolist() == np.flatnonzero(spikes[k]).tolist()
        assert np.array_equal(hw_v[k], memory[k][:, 0].view(np.float32))


@pytest.mark.parametrize("obstacle", ["a link", "another user's", "a killed writer's scratch"])
@pytest.mark.parametrize("writer", [zk2_from_reference, zk2_computed, zk1_file_mode, zk1_fetch])
def test_the_stand_in_writes_its_dumps_as_the_kit_writes(tmp_path, monkeypatch, capsys,
                                                         built_images, writer, obstacle):
    """In a result tree: a link planted at a step's name to a folder of the user's, the
    result directory another user's, and what a writer killed there left: the dumps are
    never written through the link nor into the other's directory (refused by name), and
    the leftover goes with the next writer."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "store"))
    (tmp_path / "store").mkdir()
    args = writer(built_images)
    ul, mine = Path("ul"), tmp_path / "mine"
    ul.mkdir(exist_ok=True)
    for leaf in ("spike_check", "weight_check"):
        (mine / leaf).mkdir(parents=True)
    (mine / "notes.txt").write_text("mine")
    if obstacle == "a link":
        shutil.rmtree(ul / "step1", ignore_errors=True)
        (ul / "step1").symlink_to(mine)
        refusal = "step1' is a symbolic link: vexakit writes nothing through a link"
    elif obstacle == "another user's":
        if os.geteuid() != 0:
            pytest.skip("needs root to act as two users")
        for p in [ul, *ul.rglob("*")]:
            os.lchown(p, OTHER, OTHER)
        ul.chmod(0o777)
        refusal = f"ul' belongs to user {pwd.getpwuid(OTHER).pw_name}: vexakit writes into no "
        refusal += "directory of another user's"
    else:
        left = ul / ".vexakit-scratch-999999-0"
        left.mkdir()
        (left / ".vexakit-made").write_text("made by vexakit; removed with its directory\n")
        (left / "spike_check_0.bin.part-0").write_bytes(b"half")
    # Steps before the link are written, as a tool stopped part-way leaves them.
    watched = (mine, ul) if obstacle == "another user's" else (mine,)
    before = files_below(*watched)
    if obstacle == "another user's":  # run as a user whom permission bits bind
        told = as_user("import sys\nfrom vexakit.standin import main\nsys.exit(main(sys.argv[1:]))",
                       *args, env={"TMPDIR": str(tmp_path / "store"),
                                   "PYTHONPATH": str(Path(standin.__file__).parents[2])})
        status, err = told.returncode, told.stderr
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            status = standin.main(args)
        err = capsys.readouterr().err
    if obstacle == "a killed writer's scratch":
        assert status == 0, err
        said = [str(w.message) for w in caught]
        assert any(f"{left.name}', the scratch files of a check or run of " in m
                   for m in said), said
        assert [p.name for p in ul.iterdir() if p.name.startswith(".vexakit-scratch")] == []
    else:
        assert status == 1 and refusal in err, err
        assert files_below(*watched) == before


@pytest.mark.parametrize("options, mode, first", [
    ([], 0, "computed from the image directory by the kit's interpreter"),
    (["--from-reference"], 0, "dumps from the reference in soft_data, not computed: asked "
     "(--from-reference)"),
    ([], 2, "dumps from zeros (no reference), not computed: the kit's zk2 interpreter does "
     "not run mode 2 (it runs mode 0)"),
])
def test_the_first_line_says_where_the_dumps_come_from(tmp_path, monkeypatch, capsys,
                                                       options, mode, first):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(standin.contract.Progress, "EVERY", 0.0)  # every step shown
    if mode == 0:
        config = built_image_dir(tmp_path / "dl")
        save_reference("dl", spike=np.zeros((4, 40)), V=np.zeros((4, 40)))
    else:
        config = image_dir("dl", mode=2)
    capsys.readouterr()  # the build's lines
    args = ["dl", "ul", "3", "0"] + [str(config[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + ["3", "1", "1", str(mode)]
    assert standin.main(options + args) == 0, capsys.readouterr().err
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("vexakit-chip-standin: zk2 run of ") and out[0].endswith(first)
    computed = not options and mode == 0
    shown = [line.split(" (")[0] for line in out if " of 3 (" in line]
    assert shown == ([f"vexakit-chip-standin: step {k} of 3" for k in range(4)]
                     if computed else [])
    assert out[-1] == "results in ul"


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
def test_an_input_spike_joins_its_step_and_sends_its_weights_in_the_next(tmp_path, monkeypatch,
                                                                        chip):
    # Input row r is the input of step r + 1 as BrainPy counts its steps: the zk2 dump of
    # step r + 1, the zk1 dump of step r + 2 (the state after r + 2 updates). The neuron
    # spikes there, and its targets get its weights a step on.
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    net = bp.DynSysGroup()
    net.initState = (0, 3)
    net.E = bp.dyn.LifRef(40, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
                          V_initializer=bp.init.Constant(-60.0))
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.2, pre=40, post=40, seed=3), 2.0),
        syn=bp.dyn.Expon.desc(size=40, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    scan = netscan(net, 0.0)  # at rest, without input current: no neuron fires by itself
    source = next(s for s, row in sorted(scan.connection_matrix.items()) if row)
    target = sorted(scan.connection_matrix[source])[0]
    build = (zk2_spiking, zk2_config({"nRow": 1, "nCol": 1})) if chip == "zk2" else \
        (zk1_spiking, zk1_config({}))
    dl = tmp_path / "dl"
    build[0]([40], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
             scan.compiler_input, build[1].hw_config).gen_bin_data(dl)
    tool = [sys.executable, "-m", "vexakit.standin"]
    runs = {}
    for name, row in (("quiet", None), ("driven", 1)):
        launch = (zk2_launch if chip == "zk2" else zk1_launch)(str(dl), str(tmp_path / name))
        if row is not None:
            matrix = np.zeros((3, 40))
            matrix[row, source] = 1
            launch.gen_ext_spike(matrix)
        status = (launch.run_from_driver(4, command_name=tool) if chip == "zk2"
                  else launch.run_from_host(4, tool, run=True))
        assert status in (0, [0, 0])
        runs[name] = (zk2_verdict if chip == "zk2" else zk1_verdict)(
            str(dl), str(tmp_path / name), 4).bin2npy(print_log=False)
    (quiet_s, quiet_v), (driven_s, driven_v) = runs["quiet"], runs["driven"]
    at = 2 if chip == "zk2" else 3
    assert not quiet_s.any()
    assert np.flatnonzero(driven_s[:, source]).tolist() == [at]
    assert np.array_equal(driven_v[:at + 1, target], quiet_v[:at + 1, target])
    assert driven_v[at + 1, target] != quiet_v[at + 1, target]


def test_reference_dumps_lay_each_tile_into_its_memory_lines(tmp_path, monkeypatch):
    # Tiles of fewer neurons than memory lines (a sheet of fewer fp32 neurons an NPU): each
    # tile's dump holds all its lines, its neurons' rows first, and the spikes name
    # neurons, a later tile's count carrying its first neuron.
    from vexakit.standin import zk1 as zk1_standin
    monkeypatch.setattr(zk1_standin, "_NEURONS_PER_NPU", {0: 2})
    per_tile = 2 * zk1_standin._NPUS
    (tmp_path / "soft_data").mkdir()
    v = np.tile(np.arange(2.0 * per_tile), (2, 1))
    s = np.zeros_like(v)
    s[1, [3, per_tile + 1]] = 1
    np.save(tmp_path / "soft_data" / "N_V.npy", v)
    np.save(tmp_path / "soft_data" / "N_spike.npy", s)
    written = {}

    class Tree:
        def write(self, name, data):
            written[name] = np.frombuffer(np.asarray(data).tobytes(), dtype="<u4")

    zk1_standin._write_dumps(str(tmp_path), Tree(), {"nTile": 2, "Dtype": 0}, 1, [])
    lines = written["step1/weight_check/weight_check_1.bin"].reshape(zk1_standin._LINES, -1)
    assert list(lines[:per_tile, 0].view("<f4")) == list(range(per_tile, 2 * per_tile))
    assert not lines[per_tile:].any()
    assert list(written["step1/spike_check/spike_check_0.bin"]) == [1, 3]
    assert list(written["step1/spike_check/spike_check_1.bin"]) == [1 + per_tile, per_tile + 1]
