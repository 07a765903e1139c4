"""zk1 result checker: dump decoding, comparison report, and the whole road through the
stand-in chip tool."""

import json
import os

import brainpy as bp
import numpy as np
import pytest
from chip_facts import FORMATS, ZK1

from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.standin import zk1 as standin_zk1
from vexakit.tooling import tree_writer

from zk1_road_helpers import STANDIN, driver, ei_network, scan_of, simulate, use_compiler

PER_TILE = {code: ZK1.tile_npus * ZK1.neurons_per_npu[FORMATS[code]] for code in (0, 2, 3)}


def setup(tmp_path, n, dtype, steps):
    d, u = tmp_path / "img", tmp_path / "res"
    d.mkdir()
    tiles = -(-n // PER_TILE[dtype])
    (d / "config.json").write_text(json.dumps(dict(nNeuron=n, nRow=1, nCol=max(tiles, 1),
                                                   nTile=tiles, Is_Y_First=1, Dtype=dtype)))
    for k in range(steps + 1):
        for leaf in ("spike_check", "weight_check"):
            (u / f"step{k}" / leaf).mkdir(parents=True)
    return str(d), str(u), json.loads((d / "config.json").read_text())


def write_dumps(d, u, config, steps):
    """The stand-in's dumps of the reference saved in `d`, written into the tree `u`."""
    with tree_writer(u) as tree:
        standin_zk1._write_dumps(d, tree, config, steps, ())


@pytest.mark.parametrize("dtype,n", [(0, 1000), (0, 2 * 16384 + 5), (3, 1000),
                                     (3, 2 * 131072 + 9)])
def test_dumps_decode_back_to_the_arrays(tmp_path, dtype, n):
    steps = 2
    d, u, config = setup(tmp_path, n, dtype, steps)
    rng = np.random.default_rng(dtype + n)
    s = (rng.random((steps + 1, n)) < 0.2).astype(float)
    v = rng.integers(-128, 128, (steps + 1, n)).astype(float)
    if dtype == 0:
        v = rng.normal(-55, 5, (steps + 1, n)).astype(np.float32).astype(float)
    uu = rng.normal(0, 1, (steps + 1, n)).astype(np.float32).astype(float) if dtype == 0 else 0 * v
    s[0] = v[0] = uu[0] = 0
    s[1, PER_TILE[dtype]:2 * PER_TILE[dtype]] = 0  # a silent tile past the first
    os.makedirs(d + "/soft_data")
    for name, a in (("N_spike", s), ("N_V", v), ("N_u", uu)):
        np.save(f"{d}/soft_data/{name}.npy", a)
    write_dumps(d, u, config, steps)
    check = zk1_verdict(d, u, steps)
    hw_s, hw_v = check.bin2npy(print_log=False)
    # Returned as saved: the network's neurons, mapped from the files.
    assert np.array_equal(hw_s, s) and np.array_equal(hw_v, v)
    for name, want in (("hw_s", s), ("hw_v", v), ("hw_u", uu)):
        assert np.array_equal(np.load(f"{u}/{name}.npy"), want), name


def test_int16_spikes_decode_on_the_build_layout_and_v_is_refused(tmp_path, capsys):
    n = 65504 + 10  # the second int16 tile starts at 65504, not 65536
    d, u, config = setup(tmp_path, n, 2, 1)
    s = np.zeros((2, n))
    s[1, [3, 65504, 65513]] = 1
    os.makedirs(d + "/soft_data")
    np.save(d + "/soft_data/N_spike.npy", s)
    write_dumps(d, u, config, 1)
    check = zk1_verdict(d, u, 1)
    with pytest.raises(NotImplementedError, match="int16"):
        check.bin2npy()
    assert capsys.readouterr().out == ""
    check.bin2npy(v_dump=False, print_log=False)
    assert np.array_equal(np.load(u + "/hw_s.npy"), s)


def test_short_dumps_and_fp16_are_refused(tmp_path):
    d, u, config = setup(tmp_path, 100, 0, 1)
    write_dumps(d, u, config, 1)
    path = f"{u}/step1/weight_check/weight_check_0.bin"
    open(path, "r+b").truncate(1000)
    with pytest.raises(ValueError, match="weight_check_0.bin of step 1"):
        zk1_verdict(d, u, 1).bin2npy()
    open(f"{u}/step1/spike_check/spike_check_0.bin", "wb").write(
        np.array([2, 5], "<u4").tobytes())
    with pytest.raises(ValueError, match="spike_check_0.bin of step 1 announces 2"):
        zk1_verdict(d, u, 1).bin2npy(v_dump=False)
    assert not os.path.exists(u + "/hw_s.npy")
    config["Dtype"] = 1
    open(d + "/config.json", "w").write(json.dumps(config))
    with pytest.raises(ValueError, match="fp16"):
        zk1_verdict(d, u, 1)


@pytest.mark.parametrize("past", [-1, 0, 1])
def test_a_spike_dump_names_no_neuron_past_its_tiles(tmp_path, past):
    # One tile of 100 neurons: its dump may name any of the tile's columns (one past the
    # network's is not saved), none past them.
    d, u, config = setup(tmp_path, 100, 0, 1)
    write_dumps(d, u, config, 1)
    neuron = PER_TILE[0] + past
    open(f"{u}/step1/spike_check/spike_check_0.bin", "wb").write(
        np.array([1, neuron], "<u4").tobytes())
    check = zk1_verdict(d, u, 1)
    if past >= 0:
        with pytest.raises(IndexError, match=rf"spike_check_0.bin of step 1 names neuron "
                                             rf"{neuron}, beyond the {PER_TILE[0]} neurons "
                                             r"of 1 tile\(s\)$"):
            check.bin2npy(v_dump=False, print_log=False)
        return
    check.bin2npy(v_dump=False, print_log=False)
    assert not np.load(u + "/hw_s.npy").any()


def test_bytes_and_helpers():
    assert zk1_verdict.bytes2float([0, 0, 0x80, 0x3F]) == 1.0
    assert np.isnan(zk1_verdict.bytes2float([0, 0, 0xC0, 0x7F]))
    assert zk1_verdict.receive_spike([0, 1, 1, 2, 0, 3]) == [1, 3, 5]
    assert zk1_verdict.receive_spike([4]) == []
    assert zk1_verdict.removeCommon([1, 2, 2, 3], np.array([2, 4])) == ([1, 3], [4])
    assert zk1_verdict.returnMaxMin(np.array([[1, -2], [3, 0]])) == (3, -2)


def compared(tmp_path, hw, sw, steps, n=8, **options):
    """npyVSnpy on arrays given directly: hw and sw map s, v (and u) to arrays."""
    d, u = tmp_path / "img", tmp_path / "res"
    (d / "soft_data").mkdir(parents=True, exist_ok=True)
    u.mkdir(exist_ok=True)
    (d / "config.json").write_text(json.dumps(dict(nNeuron=n, Dtype=0)))
    for key, name in (("s", "spike"), ("v", "V"), ("u", "u")):
        if key in hw:
            np.save(u / f"hw_{key}.npy", hw[key])
            np.save(d / "soft_data" / f"N_{name}.npy", sw[key])
    check = zk1_verdict(str(d), str(u), steps)
    check.nNeuron_per_tile = options.pop("per_tile", check.nNeuron_per_tile)
    return check.npyVSnpy(**options)


RED, RESET = "\x1b[31m", "\x1b[0m"
SPIKE_BANNER = RED + "-" * 34 + "SPIKE ERROR" + "-" * 53 + RESET
V_BANNER = RED + "-" * 34 + "V ERROR" + "-" * 53 + RESET


def test_identical_arrays(tmp_path, capsys):
    z = np.zeros((3, 8))
    assert compared(tmp_path, {"s": z, "v": z}, {"s": z, "v": z}, 2) is False
    assert capsys.readouterr().out.splitlines() == [
        line for i in range(3) for line in (
            f"iStep = {i}, s_comp = True, hw_count = 0, sw_count = 0",
            f"iStep = {i}, v_comp_max = 0.0, ii=0")]


def test_comparison_edge_cases(tmp_path, capsys):
    z = np.zeros((6, 8))
    hv, sv = z.copy(), z.copy()
    hv[1, 2], sv[1, 2] = 1.5, 1.0          # equal to the tolerance: passes
    hv[2, 4] = np.nan                      # NaN: fails, not counted
    hv[3, 6] = 0.1                         # earlier step than the last, which matches
    hs, ss = z.copy(), z.copy()
    ss[3, 5] = 2
    hs[3, 5] = 1                           # same neurons, other count: fails
    assert compared(tmp_path, {"s": hs, "v": hv}, {"s": ss, "v": sv}, 5, max_diff=0.5) is True
    out = capsys.readouterr().out.splitlines()
    assert out[3] == "iStep = 1, v_comp_max = 0.5, ii=2" and out[4].startswith("iStep = 2, s")
    assert out[5:8] == ["iStep = 2, v_comp_max = nan, ii=4", V_BANNER,
                        RED + " iNeoron_vDiff_len = (0,),npu_check_v = {}" + RESET]
    assert out[8:12] == ["iStep = 3, s_comp = True, hw_count = 1, sw_count = 2",
                         "iStep = 3, v_comp_max = 0.10000000149011612, ii=6", SPIKE_BANNER,
                         RED + " iNeoron_sDiff_len = (1,),npu_check_s = {'iTile0': 1}" + RESET]
    assert len(out) == 16  # steps 4 and 5 pass
    assert compared(tmp_path, {"s": hs, "v": hv}, {"s": ss, "v": sv}, 5, max_diff=0.5,
                    print_log=False) is True
    assert capsys.readouterr().out == ""
    assert compared(tmp_path, {"s": hs, "v": hv}, {"s": ss, "v": sv}, 5, s_dump=False,
                    v_dump=False) is False


def test_tile_map_and_u_loaded_never_compared(tmp_path, capsys):
    n = 40001
    z = np.zeros((2, n))
    hs = z.copy()
    hs[1, [5, 16383, 16384, 40000]] = 1
    hu = z.copy()
    hu[1, 9] = 2.0
    assert compared(tmp_path, {"s": hs, "v": z, "u": hu}, {"s": z, "v": z, "u": z}, 1, n=n,
                    u_dump=True) is True
    out = capsys.readouterr().out.splitlines()
    assert out[-4:] == [
        "iStep = 1, s_comp = False, hw_count = 4, sw_count = 0",
        "iStep = 1, v_comp_max = 0.0, ii=0", SPIKE_BANNER,
        RED + " iNeoron_sDiff_len = (4,),npu_check_s = {'iTile0': 2, 'iTile1': 1, 'iTile2': 1}"
        + RESET]
    # u is loaded with u_dump, whatever its shape, and takes no part in the verdict; a u
    # file that is missing or no array fails the call.
    assert compared(tmp_path, {"s": z, "v": z, "u": hu}, {"s": z, "v": z, "u": np.zeros((1, 1))},
                    1, n=n, u_dump=True, print_log=False) is False
    (tmp_path / "img/soft_data/N_u.npy").write_text("not an array")
    with pytest.raises(ValueError, match=r"software reference .*/N_u\.npy is no saved array"):
        zk1_verdict(str(tmp_path / "img"), str(tmp_path / "res"), 1).npyVSnpy(u_dump=True)
    (tmp_path / "res/hw_u.npy").unlink()
    with pytest.raises(FileNotFoundError, match=r"no decoded result .*/hw_u\.npy"):
        zk1_verdict(str(tmp_path / "img"), str(tmp_path / "res"), 1).npyVSnpy(u_dump=True)


@pytest.fixture(scope="module")
def scan():
    return scan_of(ei_network())


def run_road(scan, tmp_path, monkeypatch, corrupt=None, steps=30):
    use_compiler(monkeypatch)
    d, u = str(tmp_path / "img"), str(tmp_path / "res")
    driver(scan).gen_bin_data(d)
    s, v = simulate(scan, steps)
    assert s.sum() > 0
    os.makedirs(d + "/soft_data")
    np.save(d + "/soft_data/N_spike.npy", s)
    np.save(d + "/soft_data/N_V.npy", v)
    if corrupt is not None:
        monkeypatch.setenv("VEXAKIT_STANDIN_CORRUPT", str(corrupt))
    launch = zk1_launch(d, u)
    launch.gen_ext_spike(s[1:] * 0 + (np.arange(s.shape[1]) == 3))
    # The reference is a sketch of the network, not its run: the dumps come from it.
    statuses = launch.run_from_host(steps, STANDIN + ["--from-reference"], run=True)
    check = zk1_verdict(d, u, steps)
    check.bin2npy(print_log=False)
    return statuses, check, launch


def test_road_without_mismatch(scan, tmp_path, monkeypatch, capsys):
    statuses, check, _ = run_road(scan, tmp_path, monkeypatch)
    assert statuses == [0, 0]
    assert check.npyVSnpy() is False
    assert "ERROR" not in capsys.readouterr().out


def test_road_with_one_corrupted_neuron(scan, tmp_path, monkeypatch, capsys):
    statuses, check, launch = run_road(scan, tmp_path, monkeypatch, corrupt=7, steps=4)
    assert statuses == [0, 0]
    capsys.readouterr()
    assert check.npyVSnpy() is True
    out = capsys.readouterr().out.splitlines()
    step1 = out[2:8]
    assert step1[2:] == [SPIKE_BANNER,
                         RED + " iNeoron_sDiff_len = (1,),npu_check_s = {'iTile0': 1}" + RESET,
                         V_BANNER,
                         RED + " iNeoron_vDiff_len = (1,),npu_check_v = {'iTile0': 1}" + RESET]
    assert step1[1] == "iStep = 1, v_comp_max = 1.0, ii=7"
    # A column past the run's would leave it uncorrupted and its check passing.
    monkeypatch.setenv("VEXAKIT_STANDIN_CORRUPT", "999999")
    assert launch.run_from_host(4, STANDIN, run=True) == [0, 2]
    assert "--corrupt: neuron 999999 lies past the " in capsys.readouterr().out
    # A stand-in that refuses the image directory: its status in the line and the result.
    os.remove(launch.download_dir + "/route_info/route_info_0.bin")
    assert launch.run_from_host(4, STANDIN, run=True) == [2, 2]
    assert capsys.readouterr().out.splitlines()[-1] == "仿真执行失败, 返回码: 2"


def dsrunner_reference(net, steps):
    """What a user records for zk1: a BrainPy DSRunner run of the scanned network `net`
    for `steps` steps, E then I, numbered as zk1 numbers its dumps (step k the state after
    k updates): row k is the monitors' row k - 1, row 0 the state the network starts from
    (no spikes), which has no chip dump."""
    start = np.concatenate([np.asarray(net.E.V), np.asarray(net.I.V)])
    runner = bp.DSRunner(net, monitors={"E.spike": net.E.spike, "I.spike": net.I.spike,
                                        "E.V": net.E.V, "I.V": net.I.V}, progress_bar=False)
    runner.run(steps * bp.math.get_dt())
    mon = runner.mon
    spikes = np.concatenate([mon["E.spike"], mon["I.spike"]], axis=1)
    return (np.concatenate([np.zeros((1, spikes.shape[1]), bool), spikes]),
            np.concatenate([start[None], np.concatenate([mon["E.V"], mon["I.V"]], axis=1)]))


@pytest.mark.parametrize("corrupt", [None, 5])
def test_dsrunner_reference_run(tmp_path, monkeypatch, capsys, corrupt):
    # The chip's run, computed by the stand-in from the images, against the user's record.
    use_compiler(monkeypatch)
    steps = 5
    d, u = tmp_path / "img", tmp_path / "res"  # path objects, as a script holds them
    net = ei_network()
    driver(scan_of(net)).gen_bin_data(d)
    s, v = dsrunner_reference(net, steps)
    assert v.shape == (steps + 1, 80) and np.all(v[0] != 0)
    (d / "soft_data").mkdir()
    np.save(d / "soft_data" / "N_spike.npy", s)
    np.save(d / "soft_data" / "N_V.npy", v)
    if corrupt is not None:
        monkeypatch.setenv("VEXAKIT_STANDIN_CORRUPT", str(corrupt))
    launch = zk1_launch(d, u)
    if corrupt is None:
        assert launch.run_from_driver(steps, commands={"vexarun_file_v1_ori": STANDIN}) == [0, 0]
    else:
        assert launch.run_from_host(steps, STANDIN, run=True) == [0, 0]
    check = zk1_verdict(d, u, steps)
    check.bin2npy(print_log=False)
    capsys.readouterr()
    assert check.npyVSnpy() is (corrupt is not None)
    out = capsys.readouterr().out.splitlines()
    # Step 0 is printed (the chip's row 0 is zeros against the first recorded state) but
    # not judged: no red report until a dumped step differs.
    assert out[0].startswith("iStep = 0, s_comp = ") and out[1].startswith("iStep = 0, v_comp")
    assert float(out[1].split("= ")[2].split(",")[0]) > 40
    assert out[2].startswith("iStep = 1, s_comp = ")
    reds = [line for line in out if "ERROR" in line]
    if corrupt is None:
        assert reds == []
    else:
        assert out[4] == SPIKE_BANNER or out[4] == V_BANNER
