"""What the run side takes from outside, on both chips, as a hostile or unlucky environment
gives it: run descriptions past their bounds, dumps and references that are no files of
their layout, bad step counts, tolerances and spike inputs; and checks and runs of one
result directory at once. Each is refused naming what is bad, before anything is lost, or
ends whole."""

import json
import multiprocessing
import os
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

from vexakit import VexakitWarning
from vexakit._build_files import _zk1_progs as _progs
from vexakit._build_files import _zk1_store, zk1_build_files
from vexakit._result_dir import result_lock
from vexakit._run_description import (DESCRIPTION_DEPTH, DescriptionError,
                                      read_description)
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit.standin import StandinError
from vexakit.standin.contract import load_config
from chip_facts import ZK1
from zk2_run_helpers import BASE_CONFIG, PYTHON_DIR, image_dir, save_reference, write_config

STEPS = 3
# The hand-made image directories hold no program to run: dumps from the reference.
STANDIN = [sys.executable, "-m", "vexakit.standin", "--from-reference"]
ZK1_CONFIG = dict(nNeuron=100, nRow=1, nCol=1, nTile=1, Is_Y_First=1, Dtype=0)
ZK1_TOOLS = {tool: STANDIN for tool in ("vexarun_file_v1_ori", "vexarun_v1_ori",
                                        "vexadata_dump")}


def zk1_image_dir(d):
    """A hand-made zk1 image directory: config.json and the files a build writes (zeros,
    the weight file's index word counting no entries), the one-word files of its chip
    holding the words a build writes."""
    d = Path(d)
    d.mkdir(parents=True, exist_ok=True)
    (d / "config.json").write_text(json.dumps(ZK1_CONFIG))
    per_npu = ZK1.neurons_per_npu["fp32"]
    first = _zk1_store.layout(ZK1_CONFIG["nNeuron"], 0, per_npu, ZK1.tile_npus)[2]
    for f in zk1_build_files(ZK1_CONFIG["nNeuron"], 0, per_npu, 1):
        path = d / f.path
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as out:
            out.truncate(f.size if f.size is not None else f.minimum)
            for _, at, _ in f.counted_by or ():
                out.seek(at)
                out.write((first << 10).to_bytes(4, "little"))
    on, after, all0, spike = _progs.control_words(1, 1, 0)
    for name, word in (("npu_ctrl/npu_on_0.bin", on[0]), ("npu_ctrl/npu_after_0.bin", after[0]),
                       ("npu_ctrl/npu_all0_0.bin", all0[0]),
                       ("npu_ctrl/npu_spike_0.bin", spike[0]),
                       ("ndma_staddr/ndma_staddr_0.bin", _progs.ndma_start_address(1, True, 0)),
                       ("spdma/spdma_0.bin", _progs.SPDMA_THRESHOLD)):
        (d / name).write_bytes(word.to_bytes(4, "little"))
    return dict(ZK1_CONFIG)


def run_chip(chip, dl, ul, steps=STEPS):
    """A stand-in run of `chip` from `dl` into `ul`: True when every tool phase ended 0."""
    if chip == "zk1":
        return zk1_launch(str(dl), str(ul)).run_from_driver(steps, commands=ZK1_TOOLS) == [0, 0]
    return zk2_launch(str(dl), str(ul)).run_from_driver(steps, command_name=STANDIN) == 0


@pytest.fixture(params=["zk1", "zk2"])
def chip_run(request, tmp_path, capsys, monkeypatch):
    """(chip, image directory, result directory) of a finished stand-in run whose dumps
    hold the reference saved beside the images."""
    chip = request.param
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    rng = np.random.default_rng(5)
    if chip == "zk1":
        n = zk1_image_dir(dl)["nNeuron"]
        v = rng.standard_normal((STEPS + 1, n)).astype(np.float32)
        save_reference(dl, spike=(rng.random((STEPS + 1, n)) < 0.2) * 1.0, V=v, u=v)
    else:
        n = image_dir(dl)["nNeuron"]
        v = rng.standard_normal((STEPS + 1, n)).astype(np.float32)
        save_reference(dl, spike=(rng.random((STEPS + 1, n)) < 0.1) * 1, V=v, wacc1=v, wacc2=v)
    assert run_chip(chip, dl, ul)
    capsys.readouterr()
    return chip, dl, ul


def checker(chip, dl, ul, steps=STEPS):
    return (zk1_verdict if chip == "zk1" else zk2_verdict)(str(dl), str(ul), steps)


def verdict(chip, dl, ul, **options):
    """Decodes the run and compares it: True when any step failed."""
    check = checker(chip, dl, ul)
    check.bin2npy(print_log=False)
    if chip == "zk2":
        options.setdefault("w_dump", False)
    return check.npyVSnpy(print_log=False, **options)


# ---- run descriptions -----------------------------------------------------------------------

# Each reader of config.json, with a description it takes and what it is started with.
READERS = {
    "zk2_verdict": (dict(BASE_CONFIG), lambda d: zk2_verdict(d, d + "/../ul", 3)),
    "zk1_verdict": (ZK1_CONFIG, lambda d: zk1_verdict(d, d + "/../ul", 3)),
    "zk2_launch": (dict(BASE_CONFIG), lambda d: zk2_launch(d, d + "/../ul")),
    "zk1_launch": (ZK1_CONFIG, lambda d: zk1_launch(d, d + "/../ul")),
    "stand-in": (dict(BASE_CONFIG), load_config),
}
ALIAS_BOMB = "".join(f"{a}: &{a} [{', '.join([f'*{p}' if p else '0'] * 9)}]\n"
                     for p, a in zip([""] + list("abcdefgh"), "abcdefghi"))


def yaml_text(config, **values):
    """`config` as YAML lines, with some values as written texts."""
    return "".join(f"{k}: {values.get(k, json.dumps(v))}\n" for k, v in config.items())


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("make, error, says", [
    # nine lines whose last value would stand for 387 million: refused as it is read
    (lambda c: ALIAS_BOMB + yaml_text(c, nNeuron="*i"), ValueError,
     ": 'b'[0] holds an alias (*a) of another value"),
    (lambda c: yaml_text(c, nRow="&n 1", nCol="*n"), ValueError,
     ": 'nCol' holds an alias (*n)"),
    (lambda c: yaml_text(c, nCol="[" * 100000 + "]" * 100000), ValueError,
     ": 'nCol'" + "[0]" * 32 + " is nested deeper than 32 levels"),
    (lambda c: json.dumps({**c, "nCol": "X"}, indent="\t").replace('"X"', "[" * 100 + "]" * 100),
     ValueError, " is nested deeper than 32 levels"),  # read as JSON: tabs are no YAML
    (lambda c: yaml_text(c, nCol="9" * 5000), ValueError,
     ": 'nCol' is an integer of 5000 characters; a run description holds integers of at "
     "most 64"),
    (lambda c: yaml_text(c, nCol="!!int 1e5"), ValueError,
     ": '1e5' at line "),  # a value its tag cannot make: the constructor's own error was bare
    (lambda c: yaml_text(c) + "#" * (1 << 20), ValueError,
     " holds more than 1048576 bytes: too long for a run description"),
    (lambda c: "", ValueError, " is empty: no run description"),
    (lambda c: None, OSError, " is a FIFO (named pipe), not a regular file"),
])
def test_a_run_description_past_its_bounds_is_refused_naming_the_file_and_place(
        tmp_path, reader, make, error, says):
    config, read = READERS[reader]
    d = tmp_path / "dl"
    d.mkdir()
    text = make(config)
    if text is None:
        os.mkfifo(d / "config.json")
    else:
        (d / "config.json").write_text(text)
    started = time.monotonic()
    with pytest.raises(StandinError if reader == "stand-in" else error) as raised:
        read(str(d))
    assert time.monotonic() - started < 10
    message = str(raised.value).strip('"')
    assert f"{d / 'config.json'}" in message and says in message, message


@pytest.mark.parametrize("form", ["YAML", "JSON the YAML reader refuses"])
def test_a_run_description_is_read_nested_to_its_depth_bound_and_no_deeper(tmp_path, form):
    path = tmp_path / "config.json"
    for lists in (DESCRIPTION_DEPTH, DESCRIPTION_DEPTH + 1):  # below the top mapping
        nested = "[" * lists + "]" * lists
        path.write_text(f"nCol: {nested}\n" if form == "YAML" else
                        json.dumps({"nRow": 1, "nCol": "X"}, indent="\t").replace('"X"', nested))
        if lists == DESCRIPTION_DEPTH:
            assert read_description(str(path))["nCol"] == json.loads(nested)
        else:
            with pytest.raises(DescriptionError, match=f" is nested deeper than "
                                                       f"{DESCRIPTION_DEPTH} levels"):
                read_description(str(path))


@pytest.mark.parametrize("reader", [r for r in READERS if r != "stand-in"])
def test_every_reader_takes_a_yaml_description_and_refuses_a_bad_value_naming_its_key(
        tmp_path, reader):
    config, read = dict(READERS[reader][0]), READERS[reader][1]
    d = tmp_path / "dl"
    d.mkdir()
    (d / "config.json").write_text(yaml_text(config))
    read(str(d))
    key, takes = ("nRow", "from 1 to 2147483647") if reader.endswith("launch") else \
        ("nNeuron", "0 or more")
    integer = f"an integer {'of ' if takes.endswith('more') else ''}{takes}"
    for value, error, says in (("'4'", TypeError, f"{integer}, not '4'"),
                               ("-2", ValueError, f"{takes}, not -2"),
                               ("[" + "0, " * 1000 + "0]", TypeError,
                                f"{integer}, not a list of 1001 items")):
        (d / "config.json").write_text(yaml_text(config, **{key: value}))
        with pytest.raises(error) as raised:
            read(str(d))
        assert str(raised.value) == f"{d / 'config.json'}: {key!r} must be {says}"
    if reader != "zk1_launch":  # which reads no Dtype before its run
        # A key with no lower bound still says what it must be past 64 bits.
        (d / "config.json").write_text(yaml_text(config, Dtype=str(2**63)))
        with pytest.raises((ValueError, KeyError)) as raised:
            read(str(d))
        assert "must be ," not in str(raised.value) and str(2**63) in str(raised.value)
    del config[key]
    (d / "config.json").write_text(yaml_text(config))
    with pytest.raises(KeyError, match=f"config.json has no {key!r}"):
        read(str(d))


# ---- dumps and references -------------------------------------------------------------------

def first_dump(chip, ul, step=1):
    return ul / (f"step{step}/spike_check/spike_check_0.bin" if chip == "zk1" else
                 f"step{step}/spike_check/tile0_npu0.bin")


def test_dumps_are_read_for_their_layout_from_regular_files_only(chip_run):
    chip, dl, ul = chip_run
    dump = first_dump(chip, ul)
    whole = dump.read_bytes()
    # A dump far longer than its layout (1 TiB, sparse) is read for its layout's bytes.
    with open(dump, "ab") as f:
        f.truncate(1 << 40)
    assert verdict(chip, dl, ul) is False
    for make, kind in ((lambda: os.mkfifo(dump), "a FIFO (named pipe)"),
                       (lambda: dump.symlink_to("/dev/zero"), "a character device")):
        dump.unlink()
        make()
        with pytest.raises(OSError) as raised:
            checker(chip, dl, ul).bin2npy(print_log=False)
        assert str(raised.value) == f"{str(dump)!r} is {kind}, not a regular file: only a " \
                                    "file's own bytes are read"
    dump.unlink()
    if chip == "zk1":
        # A count past the tile's neurons is refused with nothing past the count word read.
        dump.write_bytes((16385).to_bytes(4, "little"))
        with pytest.raises(ValueError, match="announces 16385 spikes, more than the 16384 "
                                             "neurons of a tile"):
            checker(chip, dl, ul).bin2npy(print_log=False)
    dump.write_bytes(whole)
    assert verdict(chip, dl, ul) is False


def header(shape, descr="<f8", fortran=False):
    import io

    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        out, {"descr": descr, "fortran_order": fortran, "shape": shape})
    return out.getvalue()


def test_a_reference_is_one_array_of_numbers_of_the_bytes_its_header_gives(chip_run):
    chip, dl, ul = chip_run
    reference = dl / "soft_data/N_V.npy"
    v = np.load(reference)
    saved = reference.read_bytes()
    cases = [
        (np.zeros(v.shape, dtype=[("a", "<f4"), ("b", "<i4")]), "holds values of type "
                                                                "[('a', '<f4'), ('b', '<i4')], "
                                                                "not numbers"),
        (np.zeros(v.shape, dtype="S3"), "holds values of type |S3, not numbers"),
        (header((10**12, 40)) + bytes(320), "holds 320 bytes of data where its header's shape "
                                            "(1000000000000, 40) of float64 needs "
                                            "320000000000000"),
        (b"no array at all", "is no saved array"),
        # Negative dimensions whose product is the data's count (NumPy's own words named no
        # file), and one negative dimension.
        *[(header(shape) + bytes(8 * count), f"has a header whose shape {shape} holds a "
                                             "negative dimension, which no array has")
          for shape, count in (((-2, -3), 6), ((4, -1), 0))],
        *[(data, f"holds {v.nbytes + extra} bytes of data where its header's shape {v.shape} "
                 f"of {v.dtype} needs {v.nbytes}")
          for data, extra in ((saved + bytes(1), 1), (saved[:-1], -1))],
    ]
    for content, says in cases:
        if isinstance(content, np.ndarray):
            np.save(reference, content)
        else:
            reference.write_bytes(content)
        with pytest.raises(ValueError) as raised:
            verdict(chip, dl, ul)
        assert str(raised.value).startswith(f"software reference {reference} {says}"), \
            raised.value
    # A reference saved in column order reads as the same array.
    np.save(reference, np.asfortranarray(v))
    assert verdict(chip, dl, ul) is False
    reference.unlink()
    os.mkfifo(reference)
    with pytest.raises(OSError, match="is a FIFO"):
        verdict(chip, dl, ul)


def test_a_spike_array_holding_a_nan_or_infinity_is_refused_naming_the_file(chip_run, capsys):
    chip, dl, ul = chip_run
    check = checker(chip, dl, ul)
    check.bin2npy(print_log=False)
    spikes_only = dict(v_dump=False) if chip == "zk1" else dict(v_dump=False, w_dump=False)
    decoded, reference = ul / "hw_s.npy", dl / "soft_data/N_spike.npy"
    whole = {path: np.load(path).astype(np.float64) for path in (decoded, reference)}
    # The same cell of both (converted to integers they were one spike and passed), and
    # the reference's alone (a mismatch where the value was no number): the first named.
    for bad, holders in ((np.nan, (decoded, reference)), (-np.inf, (decoded, reference)),
                         (np.nan, (reference,)), (np.inf, (reference,))):
        for path, spikes in whole.items():
            spikes = spikes.copy()
            if path in holders:
                spikes[2, 7] = bad
            np.save(path, spikes)
        with pytest.raises(ValueError) as raised:
            check.npyVSnpy(print_log=False, **spikes_only)
        what = "decoded result" if holders[0] == decoded else "software reference"
        assert str(raised.value) == (f"{what} {holders[0]} holds {bad} at row 2, column 7: a "
                                     "spike array holds finite numbers (nonzero: a spike)")
    # Refused before a line is printed, though the steps before it compare.
    capsys.readouterr()
    with pytest.raises(ValueError, match="at row 2, column 7"):
        check.npyVSnpy(print_log=True, **spikes_only)
    assert capsys.readouterr().out == ""


# ---- values a caller passes -----------------------------------------------------------------

def test_no_tolerance_turns_the_v_comparison_off(chip_run):
    chip, dl, ul = chip_run
    reference = dl / "soft_data/N_V.npy"
    np.save(reference, np.load(reference) + 5)  # every V 5 mV off
    for bad, error in ((float("nan"), ValueError), (float("inf"), ValueError),
                       (-1e-3, ValueError), (10**400, ValueError), (True, TypeError),
                       ("0.1", TypeError)):
        with pytest.raises(error, match="max_diff must be a "):
            verdict(chip, dl, ul, max_diff=bad)
    assert verdict(chip, dl, ul, max_diff=1e300) is False
    assert verdict(chip, dl, ul, max_diff=0) is True


@pytest.mark.parametrize("chip", ["zk1", "zk2"])
def test_step_counts_are_checked_where_they_enter(tmp_path, chip, capsys):
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    (zk1_image_dir if chip == "zk1" else image_dir)(dl)
    for bad, error, says in (("10", TypeError, "nStep must be an integer, not '10'"),
                             (None, TypeError, "nStep must be an integer, not None"),
                             (float("nan"), TypeError, "nStep must be an integer, not nan"),
                             (True, TypeError, "nStep must be an integer, not True"),
                             (-5, ValueError, "nStep must be an integer from 0 to "),
                             (10**20, ValueError, "nStep must be an integer from 0 to ")):
        with pytest.raises(error, match=f"^{says}"):
            checker(chip, dl, ul, bad)
        with pytest.raises(error, match=f"^{says}"):
            run_chip(chip, dl, ul, bad)
    # A count the tools take but the disk cannot hold is refused before a directory is made.
    with pytest.raises(ValueError, match=r"^nStep 1000000000000: a (run|result tree).* more "
                                         r"than its file system has"):
        run_chip(chip, dl, ul, 10**12)
    assert not ul.exists()
    if chip == "zk1":
        with pytest.raises(ValueError, match="more than its file system has room for"):
            zk1_launch(str(dl), str(ul)).createfolder(str(ul), 10**12)
        assert not ul.exists()


def test_odd_directory_names_reach_the_tool_as_paths(chip_run, monkeypatch, capsys):
    """An image directory named like a stand-in option and a result directory that starts
    with "-" and is no UTF-8: the run and its check go through as they do for a build (the
    name was read as an option; the bindings refused the path in their own words)."""
    chip, dl, _ = chip_run
    monkeypatch.chdir(dl.parent)
    odd_dl, odd_ul = "--corrupt=5", os.fsdecode(b"-r\xffsults")
    dl.rename(odd_dl)
    assert run_chip(chip, odd_dl, odd_ul) and verdict(chip, odd_dl, odd_ul) is False
    shown = capsys.readouterr().out
    assert " ./--corrupt=5 " in shown and " ./-r\ufffdsults" in shown


def spike_files(dl):
    return sorted(p.relative_to(dl) for p in (dl / "spike_injected").rglob("*.bin"))


@pytest.mark.parametrize("bad, error, says", [
    ("nan", ValueError, r"^inpS holds nan at row 2, column 5: an input spike matrix holds "
                        r"finite numbers"),
    ("inf", ValueError, r"^inpS holds inf at row 2, column 5"),
    (np.ones(5), ValueError, r"^inpS must be a two-dimensional \[step x neuron\] matrix, "
                             r"not of shape \(5,\)$"),
    (3.0, ValueError, r"not of shape \(\)$"),
    (None, TypeError, r"^inpS must be a \[step x neuron\] matrix of numbers, not None$"),
    ([["a"]], TypeError, r"matrix of numbers, not <U1$"),
])
def test_a_spike_input_refused_keeps_the_earlier_spike_files(tmp_path, bad, error, says):
    dl = tmp_path / "dl"
    image_dir(dl)
    launch = zk2_launch(str(dl), str(tmp_path / "ul"))
    spikes = np.zeros((5, 100))
    spikes[:, 3] = 1
    launch.gen_ext_spike(spikes)
    earlier = spike_files(dl)
    if isinstance(bad, str) and bad in ("nan", "inf"):
        spikes[2, 5] = {"nan": np.nan, "inf": np.inf}[bad]
        bad = spikes
    with pytest.raises(error, match=says):
        launch.gen_ext_spike(bad)
    assert spike_files(dl) == earlier and len(earlier) == 20


def written_spikes(chip, dl):
    """(step, neuron) of every input spike that the spike files under `dl` hold."""
    if chip == "zk2":
        return sorted((int(path.parent.name[4:]), int(n))
                      for path in (dl / "spike_injected").rglob("*.bin")
                      for n in np.frombuffer(path.read_bytes(), "<i8"))
    files = sorted((dl / "spike_in").glob("spike_in_*.bin"), key=lambda p: int(p.stem[9:]))
    words = np.concatenate([np.frombuffer(p.read_bytes(), "<u4") for p in files] + [[]])
    spikes, at = [], 0
    while at < len(words):   # step, count, the count's neurons
        step, count = int(words[at]), int(words[at + 1])
        spikes += [(step, int(n)) for n in words[at + 2:at + 2 + count]]
        at += 2 + count
    return sorted(spikes)


EARLIER = [[0, 0, 1]]
# (input spike matrix, the (step, neuron) spikes written, or the refusal's text). Any
# nonzero entry is a spike; a NaN or infinity is refused naming its place, the spike files
# of the earlier call kept.
SPIKE_MATRICES = [
    ([[2, -1]], [(1, 0), (1, 1)]),
    ([[1, -1], [0, 0], [2, -2]], [(1, 0), (1, 1), (3, 0), (3, 1)]),   # entries sum to 0
    (np.array([[0, -128, 0]], np.int8), [(1, 1)]),
    ([[-0.25, 0.0]], [(1, 0)]),
    ([[0, 0], [0, 0]], []),
    ([[0, 1], [np.nan, 1]], r"^inpS holds nan at row 1, column 0: an input spike matrix holds "
                            r"finite numbers"),
    ([[-np.inf, 1]], r"^inpS holds -inf at row 0, column 0"),
]


@pytest.mark.parametrize("chip", ["zk1", "zk2"])
@pytest.mark.parametrize("inpS, written", SPIKE_MATRICES,
                         ids=["2,-1", "sum-0", "int8", "fraction", "none", "nan", "inf"])
def test_every_nonzero_entry_of_a_spike_input_is_a_spike(tmp_path, chip, inpS, written):
    dl = tmp_path / "dl"
    (zk1_image_dir if chip == "zk1" else image_dir)(dl)
    launch = (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(tmp_path / "ul"))
    launch.gen_ext_spike(EARLIER)
    if isinstance(written, str):
        with pytest.raises(ValueError, match=written):
            launch.gen_ext_spike(inpS)
        written = [(1, 2)]
    else:
        launch.gen_ext_spike(inpS)
    assert written_spikes(chip, dl) == written and launch.ext_spike == 1


# (chip, Dtype, Base, the neurons tile 0 holds): an input spike matrix takes them all.
TILE_0 = [("zk2", 0, 0, 16384), ("zk2", 3, 0, 65536), ("zk2", 3, 1, 131072),
          ("zk1", 0, None, 16384), ("zk1", 3, None, 131072)]


@pytest.mark.parametrize("chip, dtype, base, width", TILE_0)
def test_a_spike_input_takes_every_column_tile_0_holds_in_its_format(tmp_path, chip, dtype,
                                                                      base, width):
    dl = tmp_path / "dl"
    if chip == "zk2":
        write_config(dl, Dtype=dtype, Base=base)
        held = rf"in {('fp32', '', '', 'int8')[dtype]} at Base {base + 1} \(config.json " \
               rf"'Dtype' {dtype}, 'Base' {base}\)"
    else:
        dl.mkdir()
        (dl / "config.json").write_text(json.dumps(dict(ZK1_CONFIG, Dtype=dtype)))
        held = rf"in {('fp32', '', '', 'int8')[dtype]} \(config.json 'Dtype' {dtype}\)"
    launch = (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(tmp_path / "ul"))
    spikes = np.zeros((2, width), np.int8)
    spikes[0, [3, min(16384, width - 2)]] = 1      # past the fp32 tile where the tile is wider
    spikes[1, width - 1] = 1
    launch.gen_ext_spike(spikes)
    written = [(1, 3), (1, min(16384, width - 2)), (2, width - 1)]
    assert written_spikes(chip, dl) == written
    with pytest.raises(ValueError, match=rf"^inpS shape error, the shape is \(1, {width + 1}\): "
                                         rf"{width + 1} columns, more than the "
                                         rf"{width} neurons tile 0 holds {held}: column c of "
                                         rf"an input spike matrix is neuron c of tile 0$") as e:
        launch.gen_ext_spike(np.ones((1, width + 1)))
    assert isinstance(e.value, AssertionError)     # as the zk2 wrapper raised it
    assert written_spikes(chip, dl) == written


# ---- at once --------------------------------------------------------------------------------

# How long a child waits at the barrier for the others, far longer than a round takes: a
# child that dies breaks the barrier by this time limit, and one that fails at once.
TOGETHER_S = 120


def _rounds(kind, chip, dl, ul, rounds, together, out):
    """A child's part in `rounds` rounds that start `together`: a check of the run, or a
    run into its result directory and then a check of what the runs left."""
    for _ in range(rounds):
        try:
            together.wait(TOGETHER_S)
            if kind == "checks":
                result = verdict(chip, dl, ul) is False
            else:
                result = run_chip(chip, dl, ul)
                together.wait(TOGETHER_S)
                result = result and verdict(chip, dl, ul) is False
        except BaseException as e:  # noqa: BLE001 -- reported to the parent, which fails
            result = f"{type(e).__name__}: {e}"
            together.abort()  # the others stop waiting for this one
        out.put(result)


def at_once(kind, chip, dl, ul, processes, rounds=3):
    """What each of `processes` fresh processes gave in each round (True: whole)."""
    context = multiprocessing.get_context("spawn")  # no threads of the test process forked
    together, out = context.Barrier(processes), context.Queue()
    children = [context.Process(target=_rounds, args=(kind, chip, dl, ul, rounds, together, out))
                for _ in range(processes)]
    for child in children:
        child.start()
    try:
        return [out.get(timeout=TOGETHER_S) for _ in range(processes * rounds)]
    finally:
        for child in children:
            child.join(TOGETHER_S)
            if child.is_alive():
                child.kill()
                child.join()


def test_checks_and_runs_of_one_result_directory_at_once_end_whole(chip_run):
    chip, dl, ul = chip_run
    # Four checks of one result directory at once, each saving the decoded arrays the
    # others load: each reads whole files.
    assert at_once("checks", chip, dl, ul, 4) == [True] * 12
    # Two runs into one result directory at once: each runs whole, one after the other,
    # and the dumps left are a whole run's.
    assert at_once("runs", chip, dl, ul, 2) == [True] * 6


def test_a_check_or_removal_waits_for_the_run_that_holds_the_result_directory(chip_run,
                                                                              caplog):
    chip, dl, ul = chip_run
    launcher = zk1_launch if chip == "zk1" else zk2_launch
    linked = ul.parent / "linked-results"  # the same results, reached through a link
    linked.symlink_to(ul)
    for work, waits in ((lambda: checker(chip, dl, ul).bin2npy(print_log=False), "check"),
                        (lambda: checker(chip, dl, linked).bin2npy(print_log=False), "check"),
                        (lambda: launcher(str(dl), str(ul)), "removal")):
        done = []
        with warnings.catch_warnings(record=True) as caught, result_lock(str(ul)):
            warnings.simplefilter("always")   # a run in progress
            # A daemon: a wait that never ends fails the test at join's time limit, and
            # leaves the test process free to end.
            waiting = threading.Thread(target=lambda: done.append(work()), daemon=True)
            waiting.start()
            time.sleep(0.5)
            assert waiting.is_alive() and first_dump(chip, ul).exists()
        waiting.join(60)
        assert len(done) == 1
        # Said as the kit's warnings are: a Python warning and a record of its logger.
        said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
        assert any("is in use by process" in m and f"this {waits} waits" in m
                   for m in said), said
        assert any(m in caplog.messages for m in said), caplog.messages
    assert not ul.exists()  # the wrapper's removal, once the run had ended
    # The lock file goes with its last holder.
    assert [p.name for p in ul.parent.iterdir() if p.name.startswith(".")] == []


NO_ROOM = """import os, resource, sys
from vexakit import tooling
from vexakit._result_dir import result_lock
os.makedirs(os.path.join(sys.argv[1], "step0", "spike_check"))
_, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, hard))  # no file may grow, as on a full disk
for shared in (False, True, False):
    with result_lock(sys.argv[1], shared=shared):
        pass
with result_lock(sys.argv[1]) as lock:
    tooling.remove_directory(sys.argv[1], "result", lock=lock)
print("released")
"""


def test_the_result_directory_lock_holds_and_goes_where_no_file_may_grow(tmp_path):
    """Where the holder's number cannot be written (a full disk, which removing the results
    may be meant to free), the locks are taken all the same and released with their files,
    and the results go: the run lock was refused with a bare OSError, its file left and its
    lock kept by the process; the removal was refused at the build lock's file."""
    run = subprocess.run([sys.executable, "-c", NO_ROOM, str(tmp_path / "ul")],
                         env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
                         capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == "released", run.stderr
    assert os.listdir(tmp_path) == []


def test_a_verdict_on_copied_dumps_says_so_and_warns(chip_run, capsys):
    chip, dl, ul = chip_run
    told = "dumps: copied from the reference in soft_data (asked (--from-reference))"
    assert told + "\n" in (ul / ".vexakit-run").read_text()
    check = checker(chip, dl, ul)
    with pytest.warns(VexakitWarning, match="were not computed: copied from the reference") \
            as said:
        check.bin2npy()
        answer = check.npyVSnpy(**({"w_dump": False} if chip == "zk2" else {}))
    assert answer is False and len(said) == 2
    assert capsys.readouterr().out.count(told + "\n") == 2
