"""The zk2 verdict against the software reference (exact report texts), the multi-model
comparison, the spike plot and the checker's list operations."""

import struct

import matplotlib
import numpy as np
import pytest
from chip_facts import ZK2

from vexakit import standin
from vexakit.BrainpyLib import zk2_verdict as verdict_module
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from zk2_run_helpers import image_dir, save_reference, standin_command, write_config

RED, RESET = "\x1b[31m", "\x1b[0m"
WIDTH = 40000  # columns: tiles 0 to 2 of 16384 neurons


def banner(label):
    return f"{RED}{'-' * 34}{label}{'-' * 53}{RESET}"


def counts(q, n, tiles):
    return f"{RED} iNeoron_{q}Diff_len = ({n},),npu_check_{q} = {tiles}{RESET}"


def ok_lines(step, v="0.0", ii=0):
    return [f"iStep = {step}, s_comp = True, hw_count = 0, sw_count = 0",
            f"iStep = {step}, v_comp_max = 0.0, ii=0, hw_v=0.0, sw_v=0.0",
            f"iStep = {step}, wacc_comp_max = 0.0, ii=0"]


def run_dirs(tmp_path, nStep, hw=None, sw=None, width=WIDTH, single_neuron=False, **config):
    """A checker over zero arrays of (nStep + 1) x width, with the entries of `hw` and `sw`
    ({name: {(step, neuron): value}}) set."""
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    write_config(dl, **config)
    ul.mkdir()
    hw, sw = hw or {}, sw or {}
    sw_width = sw.pop("width", width)
    arrays = {}
    for name in ("s", "v", "u", "wacc1", "wacc2"):
        a = np.zeros((nStep + 1, width))
        for (step, neuron), value in hw.get(name, {}).items():
            a[step, neuron] = value
        np.save(ul / f"hw_{name}.npy", a)
    for name in ("spike", "V", "wacc1", "wacc2"):
        a = np.zeros((nStep + 1, sw_width))
        for (step, neuron), value in sw.get(name, {}).items():
            a[step, neuron] = value
        arrays[name] = a
    save_reference(dl, **arrays)
    return zk2_verdict(str(dl), str(ul), nStep, single_neuron)


CASES = {
    "all match": dict(
        nStep=1, hw={}, sw={}, kwargs={}, result=False, lines=ok_lines(0) + ok_lines(1)),
    "mismatches over several tiles": dict(
        nStep=0,
        hw={"s": {(0, 0): 1, (0, 5): 1, (0, 16384): 1, (0, 39000): 1},
            "v": {(0, 20000): -65.25}, "wacc1": {(0, 33000): 2.5e20, (0, 1): 0.01}},
        sw={"spike": {(0, 39000): 1}},
        kwargs={}, result=True,
        lines=["iStep = 0, s_comp = False, hw_count = 4, sw_count = 1",
               "iStep = 0, v_comp_max = 65.25, ii=20000, hw_v=-65.25, sw_v=0.0",
               "iStep = 0, wacc_comp_max = 2.5e+20, ii=33000",
               banner("SPIKE ERROR"), counts("s", 3, "{'iTile0': 2, 'iTile1': 1}"),
               banner("V ERROR"), counts("v", 1, "{'iTile1': 1}"),
               banner("W ERROR"), counts("w", 2, "{'iTile0': 1, 'iTile2': 1}")]),
    "earlier step fails, last step matches": dict(
        nStep=2, hw={"s": {(1, 9000): 1}}, sw={"spike": {(1, 7): 1}},
        kwargs={"v_dump": False, "w_dump": False}, result=True,
        lines=["iStep = 0, s_comp = True, hw_count = 0, sw_count = 0",
               "iStep = 1, s_comp = False, hw_count = 1, sw_count = 1",
               banner("SPIKE ERROR"), counts("s", 2, "{'iTile0': 2}"),
               "iStep = 2, s_comp = True, hw_count = 0, sw_count = 0"]),
    "NaN potential": dict(
        nStep=0, hw={"v": {(0, 3): np.nan, (0, 4): 0.5}}, sw={},
        kwargs={"s_dump": False, "w_dump": False, "max_diff": 1.0}, result=True,
        lines=["iStep = 0, v_comp_max = nan, ii=3, hw_v=nan, sw_v=0.0",
               banner("V ERROR"), counts("v", 0, "{}")]),
    "difference equal to the tolerance": dict(
        nStep=0, hw={"v": {(0, 8): 1.5}, "wacc1": {(0, 2): 0.5}}, sw={"V": {(0, 8): 1.0}},
        kwargs={"s_dump": False, "max_diff": 0.5}, result=False,
        lines=["iStep = 0, v_comp_max = 0.5, ii=8, hw_v=1.5, sw_v=1.0",
               "iStep = 0, wacc_comp_max = 0.5, ii=2"]),
    "reference spike of 2": dict(
        nStep=0, hw={"s": {(0, 70000 % WIDTH): 1}}, sw={"spike": {(0, 30000): 2}},
        kwargs={"v_dump": False, "w_dump": False}, result=True,
        lines=["iStep = 0, s_comp = True, hw_count = 1, sw_count = 2",
               banner("SPIKE ERROR"), counts("s", 1, "{'iTile1': 1}")]),
    "switches off": dict(
        nStep=3, hw={"s": {(3, 1): 1}}, sw={},
        kwargs={"s_dump": 0, "v_dump": None, "w_dump": False}, result=False, lines=[]),
    "print_log off": dict(
        nStep=1, hw={"s": {(0, 1): 1}}, sw={}, kwargs={"print_log": False}, result=True,
        lines=[]),
    "single-neuron layout reads column 0": dict(
        nStep=1, width=1, single_neuron=True, config={"Dtype": 9},
        hw={"s": {(1, 0): 1}, "v": {(1, 0): -60.0}},
        sw={"width": 3, "spike": {(1, 0): 1, (0, 1): 1}, "V": {(1, 0): -60.0, (1, 1): 7.0}},
        kwargs={}, result=False,
        lines=["iStep = 0, s_comp = True, hw_count = 0, sw_count = 0",
               "iStep = 0, v_comp_max = 0.0, ii=0, hw_v=0.0, sw_v=0.0",
               "iStep = 0, wacc_comp_max = 0.0, ii=0",
               "iStep = 1, s_comp = True, hw_count = 1, sw_count = 1",
               "iStep = 1, v_comp_max = 0.0, ii=0, hw_v=-60.0, sw_v=-60.0",
               "iStep = 1, wacc_comp_max = 0.0, ii=0"]),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_npyVSnpy_report(tmp_path, capsys, case):
    c = run_dirs(tmp_path, case["nStep"], case["hw"], case["sw"], width=case.get("width", WIDTH),
                 single_neuron=case.get("single_neuron", False), **case.get("config", {}))
    assert c.npyVSnpy(**case["kwargs"]) is case["result"]
    assert capsys.readouterr().out.splitlines() == case["lines"]


def report_of(c, max_diff):
    """The lines npyVSnpy prints for the saved arrays of checker c, worked out with NumPy
    from whole rows."""
    def rows(path, dtype):
        with np.errstate(all="ignore"):
            return np.load(path).astype(dtype)

    ul, soft = c.upload_dir, f"{c.download_dir}/soft_data"
    hw_s, sw_s = rows(f"{ul}/hw_s.npy", np.int32), rows(f"{soft}/N_spike.npy", np.int32)
    hw_v, sw_v = rows(f"{ul}/hw_v.npy", np.float32), rows(f"{soft}/N_V.npy", np.float32)
    hw_w, sw_w = rows(f"{ul}/hw_wacc1.npy", np.float32), rows(f"{soft}/N_wacc1.npy", np.float32)

    def tiles(neurons):
        found = {}
        for n in neurons:
            found[f"iTile{n // c.nNeuron_per_tile}"] = found.get(
                f"iTile{n // c.nNeuron_per_tile}", 0) + 1
        return str(found)

    def largest(h, s):
        d = np.abs(h - s)
        nan = np.flatnonzero(np.isnan(d))
        ii = int(nan[0]) if nan.size else int(np.argmax(d))
        beyond = np.flatnonzero(d.astype(np.float64) > max_diff)
        return d[ii], ii, np.isnan(d[ii]) or d[ii] > max_diff, beyond

    lines, reports = [], []
    for step in range(c.nStep + 1):
        at = f"iStep = {step}, "
        h, s = hw_s[step], sw_s[step]
        same = bool(np.array_equal(h != 0, s != 0))
        lines.append(at + f"s_comp = {same}, hw_count = {h.sum()}, sw_count = {s.sum()}")
        v, ii, v_failed, v_beyond = largest(hw_v[step], sw_v[step])
        lines.append(at + f"v_comp_max = {v}, ii={ii}, hw_v={hw_v[step, ii]}, "
                     f"sw_v={sw_v[step, ii]}")
        w, jj, w_failed, w_beyond = largest(hw_w[step], sw_w[step])
        lines.append(at + f"wacc_comp_max = {w}, ii={jj}")
        differ = np.flatnonzero(h != s)
        for label, q, failed, neurons in (
                ("SPIKE ERROR", "s", not same or h.sum() != s.sum(), differ),
                ("V ERROR", "v", v_failed, v_beyond), ("W ERROR", "w", w_failed, w_beyond)):
            if failed:
                lines += [banner(label), counts(q, len(neurons), tiles(neurons))]
    return lines


WIDE = 3 * 65536 + 1000  # columns enough to be read in pieces, by two threads


def test_npyVSnpy_report_of_a_wide_run(tmp_path, capsys):
    """Where a row is read in pieces, its report is the whole row's: the first place of the
    largest difference across pieces (the first NaN before any), and the mismatches
    counted per tile across the pieces' borders."""
    hw = {"s": {(0, 5): 1, (0, 70000): 1, (0, 196000): 3, (2, 131071): 1},
          "v": {(0, 1000): 2.0, (0, 150000): 2.0, (0, 3): 1.0,
                (1, 10): 5.0, (1, 180000): np.nan, (1, 190000): 9.0,
                (2, WIDE - 1): 4.0, (2, 0): 3.5},
          "wacc1": {(0, 65535): 1.0, (0, 65536): -1.0, (0, 197000): 0.75,
                    (2, 100000): 2.0, (2, 150000): np.nan, (2, 0): 0.25}}
    sw = {"spike": {(0, 70000): 1, (0, 131072): 1, (0, 196000): 1, (2, 131072): 1},
          "V": {(1, 190000): np.nan}}
    c = run_dirs(tmp_path, 2, hw, sw, width=WIDE)
    expected = report_of(c, 0.5)
    assert c.npyVSnpy(max_diff=0.5) is True
    assert capsys.readouterr().out.splitlines() == expected
    assert expected[:2] == ["iStep = 0, s_comp = False, hw_count = 5, sw_count = 3",
                            "iStep = 0, v_comp_max = 2.0, ii=1000, hw_v=2.0, sw_v=0.0"]
    assert counts("s", 3, "{'iTile0': 1, 'iTile8': 1, 'iTile11': 1}") in expected
    assert counts("w", 3, "{'iTile3': 1, 'iTile4': 1, 'iTile12': 1}") in expected
    assert "iStep = 1, v_comp_max = nan, ii=180000, hw_v=nan, sw_v=0.0" in expected

    # A spike that is no number, in a late piece, is refused naming its place.
    s = np.load(tmp_path / "ul/hw_s.npy")
    s[2, 196001] = np.nan
    np.save(tmp_path / "ul/hw_s.npy", s)
    with pytest.raises(ValueError, match="at row 2, column 196001"):
        c.npyVSnpy()
    assert capsys.readouterr().out == ""


def test_npyVSnpy_switches_off_reads_nothing(tmp_path, capsys):
    write_config(tmp_path)
    c = zk2_verdict(str(tmp_path), str(tmp_path / "absent"), 2)
    assert c.npyVSnpy(0.001, False, False, False) is False
    assert capsys.readouterr().out == ""


def test_npyVSnpy_failures(tmp_path, capsys):
    c = run_dirs(tmp_path, 2, {"v": {(0, 1): 5.0}})
    (tmp_path / "ul/hw_u.npy").unlink()
    with pytest.raises(FileNotFoundError):  # never compared, still loaded first
        c.npyVSnpy()
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        c.npyVSnpy(0.1, True, True, True, True, True)
    with pytest.raises(TypeError, match="max_diff must be a real number"):
        c.npyVSnpy("0.1")

    # An array short of the steps compared, or a reference of another neuron count, is
    # refused before any line, naming the file, the shape found and the shape needed.
    c = run_dirs(tmp_path / "short", 1)
    c.nStep = 2
    with pytest.raises(ValueError, match=r"^decoded result .*/ul/hw_s\.npy holds an array of "
                                         r"shape \(2, 40000\); the run needs 3 rows \(steps 0 "
                                         r"to 2\) of one or more columns: shape \(3, N\)$"):
        c.npyVSnpy(v_dump=False, w_dump=False)
    c = run_dirs(tmp_path / "wide", 0, sw={"width": 7})
    with pytest.raises(ValueError, match=r"^software reference .*/dl/soft_data/N_spike\.npy holds "
                                         r"an array of shape \(1, 7\); the run needs 1 rows "
                                         r"\(steps 0 to 0\) of 40000 neurons: shape \(1, 40000\)$"):
        c.npyVSnpy()
    assert capsys.readouterr().out == ""

    c = run_dirs(tmp_path / "neg", 0)
    c.nStep = -1
    with pytest.raises(ValueError, match="nStep must be 0 or more"):
        c.npyVSnpy()
    c.nStep = 2**64
    with pytest.raises(ValueError, match=r"the run needs 18446744073709551617 rows"):
        c.npyVSnpy()

    c = run_dirs(tmp_path / "one", 0, width=1, single_neuron=True, sw={"width": 0})
    with pytest.raises(ValueError, match=r"shape \(1, 0\); the run needs 1 rows \(steps 0 to 0\) "
                                         r"of one or more columns"):
        c.npyVSnpy()


# Arrays saved in any type of numbers: the comparison reads each in place, a row at a time,
# and converts what it reads as NumPy converts a whole array (the form it takes for types
# it does not read: half precision, another byte order), values on every edge of the
# conversions included.
SAVED_TYPES = [("<f8", "|b1", "<f8"), ("<f4", "<i8", "<f4"), ("<i4", "|u1", "<i2"),
               ("<u8", "<f2", "<f2"), ("<i2", ">i4", ">f4"), ("|i1", "<u4", "<u8")]


@pytest.mark.parametrize("hw_type, sw_spike, sw_value", SAVED_TYPES)
def test_npyVSnpy_reads_every_saved_type_as_converted(tmp_path, capsys, hw_type, sw_spike,
                                                      sw_value):
    rng = np.random.default_rng(3)
    spikes = [0, 1, 0.7, -0.2, 1.9, 3e9, -3e9, 2, 255, -1, 1e20]
    values = [0, -60, 1e-3, 3.5e38, -1e39, np.nan, np.inf, 70000, -5, 1 + 2**-30]
    drawn = {"s": rng.choice(spikes, (3, 40)), "spike": rng.choice(spikes, (3, 40))}
    for name in ("v", "wacc1", "V", "N_wacc1"):
        drawn[name] = rng.choice(values, (3, 40))
    drawn["spike"][:, :30] = drawn["s"][:, :30]  # most spikes agree

    def saved(a, dtype):
        dtype = np.dtype(dtype)
        if dtype.kind not in "f":
            a = np.nan_to_num(a, nan=7, posinf=9, neginf=-9)
        elif dtype.itemsize == 2:  # a spike past half precision's range would be refused
            a = a.clip(-6e4, 6e4)
        with np.errstate(all="ignore"):
            return a.astype(dtype)

    def verdict(root, convert):
        hw = {k: saved(drawn.get(k, np.zeros((3, 40))), hw_type)
              for k in ("s", "v", "u", "wacc1", "wacc2")}
        sw = {"spike": saved(drawn["spike"], sw_spike), "V": saved(drawn["V"], sw_value),
              "wacc1": saved(drawn["N_wacc1"], sw_value), "wacc2": np.zeros((3, 40))}
        if convert:  # converted whole, as the comparison takes them in place
            with np.errstate(all="ignore"):
                hw = {k: a.astype(np.int32 if k == "s" else np.float32) for k, a in hw.items()}
                sw = {k: a.astype(np.int32 if k == "spike" else np.float32)
                      for k, a in sw.items()}
        write_config(root / "dl")
        (root / "ul").mkdir(parents=True)
        for k, a in hw.items():
            np.save(root / f"ul/hw_{k}.npy", a)
        save_reference(root / "dl", **sw)
        result = zk2_verdict(str(root / "dl"), str(root / "ul"), 2).npyVSnpy(max_diff=0.5)
        return result, capsys.readouterr().out

    as_saved, converted = verdict(tmp_path / "saved", False), verdict(tmp_path / "conv", True)
    assert as_saved == converted
    assert as_saved[0] is True and "SPIKE ERROR" in as_saved[1]


def test_road_through_the_standin(tmp_path, monkeypatch, capsys):
    """Decoded stand-in results agree with the reference they came from, column for column;
    a corrupted neuron is reported in its tile at every step."""
    monkeypatch.chdir(tmp_path)
    nNeuron = image_dir("dl")["nNeuron"]
    rng = np.random.default_rng(1)
    spikes = (rng.random((3, nNeuron)) < 0.05).astype(np.int32)
    V = rng.standard_normal((3, nNeuron)).astype(np.float32)
    save_reference("dl", spike=spikes, V=V, wacc1=V / 2, wacc2=V * 0)
    tool = standin_command(tmp_path, from_reference=True)
    for corrupt, result in ((None, False), ("4100", True)):
        if corrupt:
            monkeypatch.setenv(standin.CORRUPT_VARIABLE, corrupt)
        assert zk2_launch("dl", "ul").run_from_driver(2, command_name=tool) == 0
        checker = zk2_verdict("dl", "ul", 2)
        checker.bin2npy(print_log=False)
        capsys.readouterr()
        assert checker.npyVSnpy() is result
        out = capsys.readouterr().out
        assert out.count(counts("s", 1, "{'iTile0': 1}")) == (3 if corrupt else 0)
        assert out.count(counts("w", 1, "{'iTile0': 1}")) == (3 if corrupt else 0)
    # A column past the run's would leave it uncorrupted and its check passing.
    monkeypatch.setenv(standin.CORRUPT_VARIABLE, "99999")
    assert zk2_launch("dl", "ul").run_from_driver(2, command_name=tool) != 0
    columns = 2 * ZK2.tile_npus * ZK2.ncu_lines
    assert (f"--corrupt: neuron 99999 lies past the {columns} result columns of this run of 2 "
            f"tile(s) (0 to {columns - 1})") in capsys.readouterr().out


# ---- multi-model ------------------------------------------------------------------------

def replica_dirs(tmp_path, hw_s=None, hw_v=None, sw_v_last=None):
    """A reference of 3 steps x 1000 neurons; hardware rows of 18 x 1000."""
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    write_config(dl)
    ul.mkdir()
    sw_s = np.zeros((3, 1000))
    sw_s[-1, [10, 500]] = 1
    sw_v = np.full((3, 1000), -70.0)
    sw_v[-1] = -60.0 if sw_v_last is None else sw_v_last
    save_reference(dl, spike=sw_s, V=sw_v)
    s = np.tile(sw_s[-1], (2, 18))
    v = np.tile(sw_v[-1], (3, 18))
    for (row, neuron), value in (hw_s or {}).items():
        s[row, neuron] = value
    for (row, neuron), value in (hw_v or {}).items():
        v[row, neuron] = value
    np.save(ul / "hw_s.npy", s)
    np.save(ul / "hw_v.npy", v)
    return zk2_verdict(str(dl), str(ul), 2)


def test_multi_model_report(tmp_path, capsys):
    c = replica_dirs(tmp_path, hw_s={(1, 5): 1, (1, 16390): 1, (1, 16391): 1},
                     hw_v={(2, 17000): -59.0})
    assert c.npyVSnpy_multi_model(0.5, True) is True
    assert capsys.readouterr().out.splitlines() == [
        "s_comp = False, hw_count = 39, sw_count = 36",
        "v_comp_max = 1.0, ii=17000, hw_v=-59.0, sw_v-60.0",
        banner("SPIKE ERROR"), counts("s", 3, "{'iTile0': 1, 'iTile1': 2}"),
        banner("V ERROR"), counts("v", 1, "{'iTile1': 1}")]


def test_multi_model_passes(tmp_path, capsys):
    c = replica_dirs(tmp_path, hw_v={(2, 3): -59.5, (0, 4): 100.0})
    ul = c.upload_dir
    # Defaults: potentials only, row 2 against the last reference row; 0.5 is agreement.
    assert c.npyVSnpy_multi_model(max_diff=0.5) is False
    assert capsys.readouterr().out.splitlines() == [
        "v_comp_max = 0.5, ii=3, hw_v=-59.5, sw_v-60.0", f"Test passed for {ul}"]
    assert c.npyVSnpy_multi_model(0.5, print_log=False) is False
    assert capsys.readouterr().out == f"Test passed for {ul}\n"
    assert c.npyVSnpy_multi_model(0.1, print_log=False) is True
    assert capsys.readouterr().out == ""
    (tmp_path / "ul/hw_v.npy").unlink()
    assert c.npyVSnpy_multi_model(0.1, False, False) is False
    assert capsys.readouterr().out == f"Test passed for {ul}\n"


def test_multi_model_nan_and_failures(tmp_path, capsys):
    sw_last = np.full(1000, -60.0)
    sw_last[2] = np.nan
    c = replica_dirs(tmp_path, sw_v_last=sw_last)
    assert c.npyVSnpy_multi_model() is True
    assert capsys.readouterr().out.splitlines() == [
        "v_comp_max = nan, ii=2, hw_v=nan, sw_vnan", banner("V ERROR"), counts("v", 0, "{}")]
    np.save(tmp_path / "ul/hw_v.npy", np.zeros((3, 17999)))
    with pytest.raises(ValueError, match="broadcast"):
        c.npyVSnpy_multi_model()
    np.save(tmp_path / "ul/hw_v.npy", np.zeros((2, 18000)))
    with pytest.raises(IndexError):
        c.npyVSnpy_multi_model()
    assert capsys.readouterr().out == ""


# ---- plot -------------------------------------------------------------------------------

def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_spike_figure_layout():
    per_tile = ZK2.tile_npus * ZK2.ncu_lines
    hw_s = np.zeros((4, 2 * per_tile * 72))
    hw_s[2, 100] = 1
    hw_s[3, 200] = 1
    hw_s[1, per_tile * 72 + 5] = 1
    fig = verdict_module._spike_figure(hw_s, 3, per_tile)
    try:
        axes = np.array(fig.axes).reshape(3, 3)
        chip = per_tile * 72
        assert fig.get_size_inches().tolist() == [15.0, 9.0]
        for i in range(3):
            zoom, raster, rate = axes[i]
            assert zoom.get_xlim() == ((1.5, 2.5), (2.5, 3.5), (3.5, 4.5))[i]
            assert zoom.get_ylim() == ((0, 200000), (9438000, 9638000), (18875000, 19075000))[i]
            assert all(zoom.spines[s].get_edgecolor() == matplotlib.colors.to_rgba("red")
                       for s in ("top", "right", "bottom", "left"))
            assert zoom.get_title() == ""
            assert raster.get_title() == f"Chip {i} Spike"
            assert rate.get_title() == f"Chip {i} FireRate"
            # Sixteen fixed ticks widen a short run's step axis to 0 .. 15.
            assert raster.get_xlim() == (0, 15) and rate.get_xlim() == (0, 15)
            assert list(raster.get_xticks()) == list(range(16))
            assert raster.get_ylim() == (i * chip, (i + 1) * chip)
        points = axes[0, 1].collections[0].get_offsets()
        assert sorted(map(tuple, points.tolist())) == [(2.0, 100.0), (3.0, 200.0)]
        assert axes[0, 1].collections[0].get_sizes().tolist() == [0.1]
        assert axes[1, 1].collections[0].get_offsets().tolist() == [[1.0, chip + 5.0]]
        assert len(axes[2, 1].collections[0].get_offsets()) == 0
        assert axes[0, 2].lines[0].get_ydata().tolist() == [0, 0, 1 / chip, 1 / chip]
        assert axes[2, 2].lines[0].get_ydata().tolist() == [0, 0, 0, 0]
        lines = fig.artists
        assert [(list(ln.get_xdata()), list(ln.get_ydata())) for ln in lines] == [
            ([0.168, 0.31], [0.945, 0.715]), ([0.168, 0.31], [0.707, 0.707]),
            ([0.168, 0.33], [0.622, 0.388]), ([0.168, 0.33], [0.38, 0.38]),
            ([0.168, 0.35], [0.2972, 0.063]), ([0.168, 0.35], [0.055, 0.055])]
        assert all(ln.get_color() == "red" and ln.get_linewidth() == 1
                   and ln.get_transform() == fig.transFigure for ln in lines)
    finally:
        matplotlib.pyplot.close(fig)

    fig = verdict_module._spike_figure(np.zeros((20, 10)), 19, per_tile)
    try:
        assert fig.axes[1].get_xlim() == (0, 20)
    finally:
        matplotlib.pyplot.close(fig)


def test_npy2plot_writes_png(tmp_path, monkeypatch):
    write_config(tmp_path / "dl")
    (tmp_path / "ul").mkdir()
    np.save(tmp_path / "ul/hw_s.npy", np.eye(4, 50))
    c = zk2_verdict(str(tmp_path / "dl"), str(tmp_path / "ul"), 3)
    shown = []
    monkeypatch.setattr(matplotlib.pyplot, "show", lambda *a, **k: shown.append(1))
    c.npy2plot(False, 5)
    assert shown == [1] and not (tmp_path / "ul/spike_plot.png").exists()
    (tmp_path / "ul/spike_plot.png").write_bytes(b"old")
    c.npy2plot(nChip=1)
    assert png_size(tmp_path / "ul/spike_plot.png") == (4500, 2700)
    assert matplotlib.pyplot.get_fignums() == []
    (tmp_path / "ul/hw_s.npy").unlink()
    with pytest.raises(FileNotFoundError):
        c.npy2plot()


# ---- list operations -----------------------------------------------------------------------

@pytest.mark.parametrize("a, b, kept_a, kept_b", [
    ([], [], [], []),
    ([3, 1], [], [3, 1], []),
    ([5, 1, 3, 1], [3, 7], [5, 1, 1], [7]),
    ([1, 2, 2], [2, 2.0, 1], [], []),
    (np.array([0, 4, 9], np.int64), np.array([4, 10], np.int64), [0, 9], [10]),
])
def test_removeCommon(a, b, kept_a, kept_b):
    ra, rb = zk2_verdict.removeCommon(a, b)
    assert isinstance(ra, np.ndarray) and ra.tolist() == kept_a and rb.tolist() == kept_b
    if isinstance(a, np.ndarray):
        assert ra.dtype == np.int64


def test_list_operation_failures_and_returnMaxMin():
    with pytest.raises(TypeError):
        zk2_verdict.removeCommon(np.zeros((2, 2)), [1])
    assert zk2_verdict.returnMaxMin(np.array([[1, -2], [3, 0]])) == (3, -2)
    assert zk2_verdict.returnMaxMin([7.5]) == (7.5, 7.5)
    assert all(np.isnan(zk2_verdict.returnMaxMin([1.0, np.nan])))
    with pytest.raises(ValueError):
        zk2_verdict.returnMaxMin([])
