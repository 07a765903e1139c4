"""Decoding of zk2 dumps into result arrays: hand-made dumps for the format's cases,
round trips through the stand-in chip tool, the identity test and the inspection
utilities."""

import io
import struct
from pathlib import Path

import numpy as np
import pytest
from chip_facts import FORMATS, ZK2

from vexakit import standin
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from zk2_run_helpers import image_dir, save_reference, write_config


def checker(tmp_path, nStep=0, single_neuron=False, **config):
    write_config(tmp_path / "dl", **config)
    return zk2_verdict(str(tmp_path / "dl"), str(tmp_path / "ul"), nStep, single_neuron)


def put(path, data):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def fill_dumps(ul, steps, tiles, n, kinds=("spike_check", "ncu_check"), halves=("",),
               ncu_bytes=ZK2.ncu_page_bytes):
    """Zero dumps for every step, tile and NPU."""
    for step in range(steps + 1):
        for kind in kinds:
            size = n if kind == "spike_check" else ncu_bytes
            for half in halves:
                for tile in range(tiles):
                    for npu in range(4):
                        put(f"{ul}/step{step}/{kind}/{half}tile{tile}_npu{npu}.bin", bytes(size))


def ncu_dump(lines, words_per_line=None):
    """A dump of the NCU page's lines whose lines `lines` (line -> 32 bytes) are set."""
    data = bytearray(ZK2.ncu_page_bytes)
    size = ZK2.ncu_line_bytes
    for line, content in lines.items():
        data[size * line:size * line + len(content)] = content
    return bytes(data)


# In NCU lines (L: the fp32 neurons of an NPU at Base 1) and tiles of them (T).
L, T = ZK2.ncu_lines, ZK2.tile_npus * ZK2.ncu_lines


@pytest.mark.parametrize("dtype, base, mode, nNeuron, single, geometry", [
    (0, 0, 0, 5 * L - 480, False, (L, T, 2, 5)),
    (0, 0, 2, 5 * L - 480, False, (L, T, 1, 3)),
    (0, 0, 0, T, False, (L, T, 1, 4)),
    (0, 0, 1, T + 1, False, (L, T, 2, 5)),
    (3, 1, 3, 25 * L - 2400, False, (8 * L, 8 * T, 1, 4)),
    (1, 0, 0, 5 * L - 480, False, (2 * L, 2 * T, 1, 3)),
    (2, 0, 0, 5 * L - 480, False, (2 * L, 2 * T, 1, 3)),
    (0, 0, 0, 0, False, (L, T, 0, 0)),
    (9, 0, 2, None, True, (1, 4, 1, 1)),
])
def test_geometry(tmp_path, dtype, base, mode, nNeuron, single, geometry):
    config = dict(Dtype=dtype, Base=base, mode=mode, nNeuron=nNeuron)
    if nNeuron is None:
        config.pop("nNeuron")
    write_config(tmp_path / "dl")
    (tmp_path / "dl/config.json").write_text(str(config).replace("'", '"'))
    c = zk2_verdict(str(tmp_path / "dl") + "/", "ul", 3, single)
    assert (c.nNeuron_per_npu, c.nNeuron_per_tile, c.nTile, c.nNpu) == geometry
    assert c.nNeuron == (1 if single else nNeuron)


def test_geometry_failures(tmp_path):
    with pytest.raises(ValueError) as e:
        checker(tmp_path, mode=5)
    assert str(e.value) == f"{tmp_path / 'dl' / 'config.json'}: 'mode' must be from 0 to 3, not 5"
    c = checker(tmp_path)
    c.mode = 5  # set after the run description was read: refused where it is used
    with pytest.raises(ValueError) as e:
        c.bin2npy()
    assert str(e.value) == (f"{tmp_path / 'dl' / 'config.json'}: 'mode' 5 is no zk2 build "
                            "mode: the dumps are laid out for modes 0, 1, 2 and 3")
    with pytest.raises(ValueError) as e:
        checker(tmp_path, Base=-1)
    assert str(e.value) == f"{tmp_path / 'dl' / 'config.json'}: 'Base' must be from 0 to 1, not -1"
    with pytest.raises(KeyError):
        checker(tmp_path, Dtype=4)
    with pytest.raises(FileNotFoundError):
        zk2_verdict(str(tmp_path / "none"), "ul", 1)


def test_spike_byte_order_and_columns(tmp_path):
    c = checker(tmp_path, nNeuron=32768)  # fp32, two tiles of 4 NPUs of 4096
    ul = tmp_path / "ul"
    fill_dumps(ul, 0, 2, 4096, kinds=("spike_check",))
    dump = bytearray(4096)
    dump[1], dump[8], dump[4095] = 1, 255, 128  # neurons 512, 1 and 4095
    put(ul / "step0/spike_check/tile0_npu0.bin", bytes(dump) + b"\x01" * 100)
    put(ul / "step0/spike_check/tile1_npu2.bin", bytes([1]) + bytes(4095))
    (hw_s,) = c.bin2npy(v_dump=False, print_log=False)
    assert hw_s.shape == (1, 32768)
    assert np.flatnonzero(hw_s[0]).tolist() == [1, 512, 4095, 24576]
    assert not (ul / "hw_v.npy").exists()


def test_ncu_layouts(tmp_path):
    # Words W0..W5 of line 3 hold 1.0, 2.0, ..., 6.0 (fp32), or four signed bytes each
    # (int8: W1 holds 0x7F, 0x80, 0xFF, 0x01).
    fp32 = struct.pack("<6f", 1, 2, 3, 4, 5, 6) + bytes(8)
    int8 = bytes(range(0, 4)) + bytes([0x7F, 0x80, 0xFF, 1]) + bytes([2, 3, 4, 5]) + bytes(4) \
        + bytes([6, 7, 8, 9]) + bytes([0xF0, 0xF1, 0xF2, 0xF3]) + bytes(8)
    f = np.arange(4)
    cases = [  # (Base, Dtype, line bytes, {array: {column: value}})
        (0, 0, fp32, {"wacc2": {3: 3.0}, "u": {3: 4.0}, "wacc1": {3: 5.0}, "v": {3: 6.0}}),
        (0, 3, int8, {"wacc2": dict(zip(12 + f, [2, 3, 4, 5])),
                      "wacc1": dict(zip(12 + f, [6, 7, 8, 9])),
                      "v": dict(zip(12 + f, [-16, -15, -14, -13]))}),
        (1, 0, fp32, {"wacc1": {6: 2.0, 7: 5.0}, "v": {6: 3.0, 7: 6.0}}),
        (1, 3, int8, {"wacc1": dict(zip(24 + np.arange(8), [127, -128, -1, 1, 6, 7, 8, 9])),
                      "v": dict(zip(24 + np.arange(8), [2, 3, 4, 5, -16, -15, -14, -13]))}),
    ]
    for base, dtype, line, expected in cases:
        c = checker(tmp_path, Base=base, Dtype=dtype, nNeuron=100)
        ul = tmp_path / "ul"
        n = c.nNeuron_per_npu
        fill_dumps(ul, 0, 1, n, kinds=("ncu_check",))
        put(ul / "step0/ncu_check/tile0_npu2.bin", ncu_dump({3: line}))
        c.nNeuron = 4 * n
        c.bin2npy(spike_dump=False, print_log=False)
        for name in ("v", "u", "wacc1", "wacc2"):
            got = np.load(ul / f"hw_{name}.npy")[0]
            want = np.zeros(4 * n)
            for column, value in expected.get(name, {}).items():
                want[2 * n + column] = value
            assert np.array_equal(got, want), (base, dtype, name)


def test_two_half_columns(tmp_path):
    # fp32, Base 0, three tile pairs: first halves fill columns 0..49151, second halves
    # 49152 on.
    c = checker(tmp_path, mode=2, nNeuron=98304)
    ul = tmp_path / "ul"
    fill_dumps(ul, 0, 3, 4096, halves=("0", "1"))
    put(ul / "step0/spike_check/0tile1_npu2.bin", b"\x01" + bytes(4095))
    put(ul / "step0/spike_check/1tile1_npu2.bin", b"\x01" + bytes(4095))
    second = struct.pack("<6f", 0, 0, 7.5, 99.0, 1.0, -2.0)
    put(ul / "step0/ncu_check/1tile1_npu0.bin", ncu_dump({0: second}))
    hw_s, hw_v = c.bin2npy(print_log=False)
    assert np.flatnonzero(hw_s[0]).tolist() == [24576, 73728]
    assert hw_v[0, 65536] == -2.0 and np.count_nonzero(hw_v) == 1
    assert np.load(ul / "hw_wacc2.npy")[0, 65536] == 7.5
    assert np.load(ul / "hw_wacc1.npy")[0, 65536] == 1.0
    assert not np.load(ul / "hw_u.npy").any()  # no two-half layout carries u

    # With a chip count each tile owns two adjacent blocks.
    fill_dumps(ul, 0, 36, 4096, halves=("0", "1"))
    put(ul / "step0/spike_check/0tile1_npu2.bin", b"\x01" + bytes(4095))
    put(ul / "step0/spike_check/1tile1_npu2.bin", b"\x01" + bytes(4095))
    put(ul / "step0/ncu_check/1tile1_npu0.bin", ncu_dump({0: second}))
    hw_s, hw_v = c.bin2npy(nChip=1, print_log=False)
    assert c.nNeuron == 2 * 36 * 4 * 4096 == hw_s.shape[1]
    assert np.flatnonzero(hw_s[0]).tolist() == [40960, 57344]
    assert np.flatnonzero(hw_v[0]).tolist() == [2 * 16384 + 16384]


ROUND_TRIPS = [(mode, base, dtype) for mode in (0, 1, 3)
               for base, dtype in ((0, 0), (0, 3), (1, 0), (1, 3))] + [(2, 0, 0), (2, 1, 3)]
NO_LAYOUT = [(0, 0, 1), (1, 0, 2), (3, 1, 1), (2, 0, 3), (2, 1, 0), (2, 0, 2)]


def run_standin(tmp_path, config, nStep, extra=()):
    """The stand-in's run of a hand-made image directory, its dumps from the reference."""
    args = [str(tmp_path / "dl"), str(tmp_path / "ul"), "3", "0"] + [
        str(config[k]) for k in ("nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base",
                                 "Split", "syn_calcu_tw", "neu_calcu_len", "syn_calcu_len")
    ] + [str(nStep), "1", "1", str(config["mode"])]
    return standin.main(["--from-reference", *extra] + args)


@pytest.mark.parametrize("mode, base, dtype", ROUND_TRIPS + NO_LAYOUT)
def test_round_trip_through_the_standin(tmp_path, capsys, mode, base, dtype):
    nNeuron, nStep = 20000, 2
    per_tile = ZK2.tile_npus * ZK2.neurons_per_npu[FORMATS[dtype]] * (base + 1)
    tiles = -(-nNeuron // (per_tile * (2 if mode == 2 else 1)))
    config = image_dir(tmp_path / "dl", mode=mode, Base=base, Dtype=dtype, nNeuron=nNeuron,
                       nTile=tiles)
    rng = np.random.default_rng(mode * 100 + base * 10 + dtype)
    shape = (nStep + 1, nNeuron)
    if dtype == 3:
        values = [rng.integers(-128, 128, shape).astype(np.float32) for _ in range(3)]
    else:
        values = [rng.standard_normal(shape).astype(np.float32) for _ in range(3)]
    spikes = (rng.random(shape) < 0.2).astype(np.int32)
    save_reference(tmp_path / "dl", spike=spikes, V=values[0], wacc1=values[1], wacc2=values[2])
    assert run_standin(tmp_path, config, nStep) == 0
    c = zk2_verdict(str(tmp_path / "dl"), str(tmp_path / "ul"), nStep)
    if (mode, base, dtype) in NO_LAYOUT:
        # The Base as the user set it; config.json keeps it less one.
        name = ["fp32", "fp16", "int16", "int8"][dtype]
        where = " in the two-half placement of mode 2" if mode == 2 else ""
        with pytest.raises(NotImplementedError) as e:
            c.bin2npy(print_log=False)
        # The way on: fp32 (the run's own Base where that decodes) and the spikes alone.
        # int8 decodes too, but only a network it holds as written checks against BrainPy.
        decoded = "Dtype fp32 at Base 1" if mode == 2 else (
            "Dtype fp32 (or int8, for a network whose weights and initial states are all whole "
            f"numbers from -128 to 127) at Base {base + 1}")
        assert str(e.value) == (
            f"no NCU dump layout for Base {base + 1} and Dtype {name}{where} (config.json codes "
            f"Base {base}, Dtype {dtype}): the membrane and synaptic states of such a run cannot "
            f"be checked here; to check a run, build the network with {decoded}, and decode this "
            f"run's spikes alone with bin2npy(v_dump=False)")
        (hw_s,) = c.bin2npy(v_dump=False, print_log=False)
        assert np.array_equal(hw_s, spikes)
        return
    hw_s, hw_v = c.bin2npy(print_log=False)
    assert np.array_equal(hw_s, spikes) and np.array_equal(hw_v, values[0])
    ul = tmp_path / "ul"
    assert np.array_equal(np.load(ul / "hw_wacc1.npy"), values[1])
    carries_wacc2 = base == 0
    assert np.array_equal(np.load(ul / "hw_wacc2.npy"), values[2] if carries_wacc2 else 0 * values[2])
    assert not np.load(ul / "hw_u.npy").any()


def test_standin_corrupts_chosen_neurons(tmp_path, capsys, monkeypatch):
    config = image_dir(tmp_path / "dl", nNeuron=20000)
    assert run_standin(tmp_path, config, 1, ["--corrupt", "5,17000"]) == 0
    c = zk2_verdict(str(tmp_path / "dl"), str(tmp_path / "ul"), 1)
    hw_s, hw_v = c.bin2npy(print_log=False)
    assert np.flatnonzero(hw_s[1]).tolist() == [5, 17000]
    assert np.flatnonzero(hw_v[0] - 1.0 == 0).tolist() == [5, 17000]


def test_short_dumps_and_refusals_save_nothing(tmp_path):
    c = checker(tmp_path, nNeuron=100)
    ul = tmp_path / "ul"
    fill_dumps(ul, 0, 1, L)
    put(ul / "step0/spike_check/tile0_npu3.bin", bytes(L - 1))
    with pytest.raises(ValueError, match=f"{L - 1} bytes, fewer than the {L}"):
        c.bin2npy(print_log=False)
    put(ul / "step0/spike_check/tile0_npu3.bin", bytes(L))
    put(ul / "step0/ncu_check/tile0_npu3.bin", bytes(ZK2.ncu_page_bytes - 1))
    with pytest.raises(ValueError, match=f"fewer than the {ZK2.ncu_page_bytes}"):
        c.bin2npy(print_log=False)
    assert not list(ul.glob("*.npy"))

    int8 = checker(tmp_path, nNeuron=100, Dtype=3)
    with pytest.raises(ValueError, match="fewer than the 131072"):
        int8.bin2npy(spike_dump=False, print_log=False)
    packed = checker(tmp_path, single_neuron=True, Base=1, Dtype=3)
    with pytest.raises(ValueError, match="8 neurons a line; 1 neurons per NPU"):
        packed.bin2npy(spike_dump=False)
    with pytest.raises(ValueError, match="records of 8 neurons"):
        packed.bin2npy(v_dump=False)
    with pytest.raises(ValueError, match="nStep"):
        c.bin2npy(nStep=-1)


def test_a_decoding_refused_at_a_later_step_leaves_the_earlier_arrays(tmp_path):
    # hw_u and the waccs are written a step at a time as the dumps are read: a dump refused
    # at step 2 leaves every array of the earlier decoding as it was, and no part of one.
    c = checker(tmp_path, nStep=2, nNeuron=100)
    ul = tmp_path / "ul"
    fill_dumps(ul, 2, 1, 4096)
    put(ul / "step1/ncu_check/tile0_npu0.bin", ncu_dump({0: np.arange(1, 9, dtype="<f4").tobytes()}))
    c.bin2npy(print_log=False)
    earlier = {p.name: p.read_bytes() for p in ul.glob("*.npy")}
    assert sorted(earlier) == ["hw_s.npy", "hw_u.npy", "hw_v.npy", "hw_wacc1.npy",
                               "hw_wacc2.npy"]
    assert all(np.load(ul / name)[1].any() for name in ("hw_u.npy", "hw_wacc1.npy", "hw_wacc2.npy"))
    put(ul / "step1/ncu_check/tile0_npu0.bin", bytes(4096 * 32))
    put(ul / "step2/ncu_check/tile0_npu3.bin", bytes(4096 * 32 - 1))
    with pytest.raises(ValueError, match="fewer than the 131072"):
        c.bin2npy(print_log=False)
    assert {p.name: p.read_bytes() for p in ul.glob("*.npy")} == earlier
    assert sorted(p.name for p in ul.iterdir()) == sorted(earlier) + ["step0", "step1", "step2"]


@pytest.mark.parametrize("short, named", [
    # (dumps cut short, the one a decoding names: the first in step, tile, NPU order, a
    # spike dump before its NPU's NCU dump)
    (("step22/spike_check/tile0_npu0.bin", "step21/ncu_check/tile0_npu2.bin"),
     "step21/ncu_check/tile0_npu2.bin"),
    (("step21/spike_check/tile0_npu1.bin", "step21/ncu_check/tile0_npu0.bin"),
     "step21/ncu_check/tile0_npu0.bin"),
    (("step21/ncu_check/tile0_npu1.bin", "step21/spike_check/tile0_npu1.bin"),
     "step21/spike_check/tile0_npu1.bin"),
    (("step22/ncu_check/tile0_npu3.bin", "step19/ncu_check/tile0_npu3.bin"),
     "step19/ncu_check/tile0_npu3.bin"),
])
def test_the_first_refused_dump_is_named_after_the_lines_before_it(tmp_path, capsys, short,
                                                                  named):
    c = checker(tmp_path, nStep=22, nNeuron=100)
    ul = tmp_path / "ul"
    fill_dumps(ul, 22, 1, 4096)
    for path in short:
        put(ul / path, bytes(7))
    with pytest.raises(ValueError, match=f"^dump {ul}/{named} holds 7 bytes"):
        c.bin2npy()
    lines = "".join(f"step {s}: Conversion done.\n" for s in (0, 20) if s <= int(named[4:6]))
    assert capsys.readouterr().out == lines
    assert not list(ul.glob("*.npy"))


def test_potentials_decoded_without_the_spikes(tmp_path):
    # Every NPU's values, the first one's too, whichever arrays are asked for.
    c = checker(tmp_path, nStep=1, nNeuron=3 * L)
    ul = tmp_path / "ul"
    fill_dumps(ul, 1, 1, L)
    line = struct.pack("<6f", 1, 2, 3, 4, 5, 6) + bytes(8)
    for npu in range(3):
        put(ul / f"step0/ncu_check/tile0_npu{npu}.bin", ncu_dump({npu: line}))
    _, with_spikes = c.bin2npy(print_log=False)
    arrays = {k: np.load(ul / f"hw_{k}.npy") for k in ("u", "wacc1", "wacc2")}
    (alone,) = c.bin2npy(spike_dump=False, print_log=False)
    assert np.array_equal(alone, with_spikes)
    assert np.flatnonzero(alone[0]).tolist() == [0, L + 1, 2 * L + 2]
    for k, a in arrays.items():
        assert np.array_equal(np.load(ul / f"hw_{k}.npy"), a), k


def test_driver_output_and_saved_files(tmp_path, capsys):
    c = checker(tmp_path, nStep=45, nNeuron=100)
    assert c.bin2npy(spike_dump=False, v_dump=2) == []
    assert capsys.readouterr().out == ("step 0: Conversion done.\nstep 20: Conversion done.\n"
                                       "step 40: Conversion done.\n")

    ul = tmp_path / "ul"
    fill_dumps(ul, 1, 1, 4096, kinds=("spike_check",))
    fill_dumps(ul, 1, 1, 4096, kinds=("ncu_check",), halves=("run7_",))
    hw_s, hw_v = c.bin2npy(nStep=1, prefix="run7_", spike_dump=1)
    assert capsys.readouterr().out == ("step 0: Conversion done.\nhw_s.npy files saved in "
                                       f"{ul}\nhw_v.npy files saved in {ul}\n")
    assert hw_s.shape == hw_v.shape == (2, 100)
    expected = io.BytesIO()
    np.save(expected, np.zeros((2, 100)))
    assert (ul / "hw_wacc2.npy").read_bytes() == expected.getvalue()

    hw_s, hw_v = c.bin2npy(nChip=0, nStep=1, print_log=False)
    assert hw_s.shape == (2, 0) and np.load(ul / "hw_u.npy").shape == (2, 0)


def test_check_identity(tmp_path, capsys):
    c = checker(tmp_path, nStep=1)
    ul = tmp_path / "ul"
    for step in range(2):
        for kind in ("spike_check", "ncu_check"):
            for half in "01":
                for tile in range(72):
                    for npu in range(4):
                        put(ul / f"step{step}/{kind}/{half}tile{tile}_npu{npu}.bin", b"same")
    assert c.checkIdentity(str(ul), 2) is True
    assert capsys.readouterr().out == "step:0\nstep:1\nIdentity test passed\n"
    # The last step is tested too.
    put(ul / "step1/ncu_check/1tile40_npu3.bin", b"same!")
    put(ul / "step1/spike_check/0tile5_npu1.bin", b"diff")
    assert c.checkIdentity(str(ul), 2) is False
    banner = "-" * 34 + "ERROR" + "-" * 53
    assert capsys.readouterr().out.splitlines()[2:] == [
        banner, "Identity test failed at tile 5 npu 1,0",
        banner, "Identity test failed at tile 40 npu 3,1"]
    with pytest.raises(ValueError, match="nChip must be 1 or more"):
        c.checkIdentity(str(ul), 0)


def test_inspection_utilities(tmp_path, capsys):
    c = checker(tmp_path)
    cases = [([0x00, 0x00, 0x80, 0x3F], "1.0"), ([0x00, 0x00, 0x82, 0xC2], "-65.0"),
             ([0xCD, 0xCC, 0xCC, 0x3D], "0.10000000149011612"), ([0, 0, 0xC0, 0x7F], "nan"),
             ([0, 0, 0, 0x80], "-0.0"), ([0, 0, 0x80, 0x3F, 0x12, 0x34], "1.0")]
    for data, text in cases:
        assert repr(c.bytes2float(data)) == text
        assert repr(c.bytes2float(bytes(data))) == text
    for bad, error, says in (([1, 2, 3], IndexError, "v holds 3 item(s): bytes2float reads "
                                                      "four dump bytes, v[0] to v[3]"),
                             ([1, 2, 3, 256], ValueError, "v[3] = 256: ubyte format requires"),
                             ([1.0, 2, 3, 4], TypeError, "v[0] must be an integer, not float"),
                             (5, TypeError, "v must be a sequence of four dump bytes, not int")):
        for checker_class in (zk2_verdict, zk1_verdict):  # one answer on both chips
            with pytest.raises(error) as raised:
                checker_class.bytes2float(bad)
            assert str(raised.value).startswith(says)

    ul = tmp_path / "ul"
    put(ul / "step3/ncu_check/tile0_npu0.bin", struct.pack("<6f", 0, 0, 1.5, -2, 0.25, -65) + bytes(8))
    c.ref_v(3)
    assert capsys.readouterr().out == "R7: 0.0\nR6: 0.0\nR5: 1.5\nR4: -2.0\nR3: 0.25\nR2: -65.0\n"
    put(ul / "step4/ncu_check/tile0_npu0.bin", bytes(10))
    with pytest.raises(IndexError):
        c.ref_v(4)
    assert capsys.readouterr().out == "R7: 0.0\nR6: 0.0\n"
    with pytest.raises(FileNotFoundError):
        c.ref_v(5)

    assert c.receive_spike([0, 1, 1, 2, 0, 3]) == [1, 3, 5]
    assert c.receive_spike([5, 4, 3]) == c.receive_spike([7]) == c.receive_spike([]) == []
