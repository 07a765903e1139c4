"""The zk2 run wrapper, the input spike files and the kit's host services from Python."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vexakit import tooling
from vexakit.BrainpyLib.pulse_feeder import zk2_pulse_feeder
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from zk2_run_helpers import (PYTHON_DIR, built_image_dir, image_dir, standin_command,
                             write_config)

DRIVER_LINE = "vexarun_file_multi_stream ./dl ./ul 3 0 1 2 2 1 0 0 0 100 200 300 50 1 1 0"


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- command lines ------------------------------------------------------------------------

def test_command_lines(in_tmp, capsys):
    write_config("dl")
    launch = zk2_launch("./dl", "./ul")
    assert launch.run_from_driver(50, run=False) is None
    assert lines(capsys) == [DRIVER_LINE]

    launch.run_from_driver(50, save_ncu=False, run=False, command_name="mytool")
    assert lines(capsys) == ["mytool" + DRIVER_LINE[25:-4] + " 0 0"]

    launch.run_from_host(50, "./sender", run=False)
    real = os.path.realpath(in_tmp)
    assert lines(capsys) == [f'"args": ["{real}/dl","{real}/ul",3,0,1,2,2,1,0,0,0,100,200,300,'
                             '50,1,1,0,0]']


def test_run_values_are_checked_before_anything_is_printed(in_tmp, capsys):
    config = write_config("dl")
    del config["Split"]
    Path("dl/config.json").write_text(str(config).replace("'", '"'))
    with pytest.raises(KeyError, match="Split"):
        zk2_launch("dl", "ul").run_from_driver(5, run=False)
    write_config("dl", nTile="2; rm -rf /")
    for call in (lambda l: l.run_from_driver(5, run=False),
                 lambda l: l.run_from_host(5, "./s", run=False)):
        with pytest.raises(TypeError, match="nTile"):
            call(zk2_launch("dl", "ul"))
    write_config("dl")
    with pytest.raises(TypeError, match="nStep"):
        zk2_launch("dl", "ul").run_from_driver("5", run=False)
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError, match="download_dir must be a text or a path, not int"):
        zk2_launch(5, "ul")
    for bad, error, message in (([], ValueError, "command_name is empty"),
                                (7, TypeError, "command_name must be a text, a path or a list"),
                                (["python", 3], TypeError, "each word of command_name")):
        with pytest.raises(error, match=message):
            zk2_launch("dl", "ul").run_from_driver(5, run=False, command_name=bad)


# ---- runs ---------------------------------------------------------------------------------

def test_driver_run_with_the_standin(in_tmp, capsys):
    image_dir("dl")
    tool = standin_command(in_tmp, from_reference=True)
    launch = zk2_launch("dl", "ul")
    assert launch.run_from_driver(2, command_name=tool) == 0
    out = lines(capsys)
    line = f"{tool} dl ul 3 0 1 2 2 1 0 0 0 100 200 300 2 1 1 0"
    assert out[0] == line and out[-2:] == [line, "仿真执行成功"]
    assert any(text.startswith("vexakit-chip-standin: zk2 run of 2 tile(s)") for text in out)
    assert sorted(p.name for p in Path("ul").iterdir()) == [".vexakit-run", "step0", "step1",
                                                            "step2"]
    assert len(list(Path("ul/step2/ncu_check").iterdir())) == 8

    # The host variant prints no line before the tool's output.
    assert launch.run_from_host(1, tool) == 0
    out = lines(capsys)
    assert out[0].startswith("vexakit-chip-standin") and out[-1] == "仿真执行成功"
    assert out[-2] == f"{tool} dl ul 3 0 1 2 2 1 0 0 0 100 200 300 1 1 1 0 0"


def test_standin_as_an_argument_vector_with_path_directories(in_tmp, capsys, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))  # the package, seen from in_tmp
    dl, ul = in_tmp / "dl", in_tmp / "ul"
    config = built_image_dir(dl)
    capsys.readouterr()
    standin = [sys.executable, "-m", "vexakit.standin"]
    launch = zk2_launch(dl, ul)
    assert launch.run_from_driver(2, command_name=standin) == 0
    out = lines(capsys)
    fields = (f"{dl} {ul} 3 0 {config['nRow']} {config['nCol']} {config['nTile']} "
              f"{config['Is_Y_First']} {config['Dtype']} {config['Base']} {config['Split']} "
              f"{config['syn_calcu_tw']} {config['neu_calcu_len']} {config['syn_calcu_len']}")
    line = " ".join(standin) + f" {fields} 2 1 1 {config['mode']}"
    assert out[0] == line and out[-2:] == [line, "仿真执行成功"]
    assert sorted(p.name for p in ul.iterdir()) == [".vexakit-run", "step0", "step1", "step2"]
    assert launch.run_from_host(1, standin) == 0
    assert lines(capsys)[-2:] == [
        " ".join(standin) + f" {fields} 1 1 1 {config['mode']} 0", "仿真执行成功"]


@pytest.mark.parametrize("script, status", [("exit 2", 2), ("printf 'no end'; exit 0", 0)])
def test_failing_and_unterminated_tools(in_tmp, capsys, script, status):
    write_config("d l")
    tool = in_tmp / "tool"
    tool.write_text(f"#!/bin/sh\n[ \"$1\" = 'd l' ] || echo split\n{script}\n")
    tool.chmod(0o755)
    launch = zk2_launch("d l", "u $(x)")
    assert launch.run_from_driver(1, command_name=tool) == status
    out = capsys.readouterr().out
    line = f"{tool} d l u $(x) 3 0 1 2 2 1 0 0 0 100 200 300 1 1 1 0"
    if status:
        assert out == f"{line}\n{line}\n仿真执行失败, 返回码: 2\n"
        with pytest.raises(subprocess.CalledProcessError) as e:
            launch.run_from_driver(1, command_name=tool, check=True)
        assert e.value.returncode == 2
    else:
        # A last line without its line end is printed as it is.
        assert out == f"{line}\nno end{line}\n仿真执行成功\n"


def test_a_missing_tool_reports_127(in_tmp, capsys):
    write_config("dl")
    assert zk2_launch("dl", "ul").run_from_driver(1) == 127
    out = lines(capsys)
    assert out[1] == "vexarun_file_multi_stream: not found"
    assert out[-1] == "仿真执行失败, 返回码: 127"


# ---- the result directory -----------------------------------------------------------------

def test_result_directory_removal(in_tmp):
    write_config("dl")
    for layout in (["step0/spike_check/tile0_npu0.bin", "hw_s.npy", "spike_plot.png"], []):
        for name in layout:
            Path("ul", name).parent.mkdir(parents=True, exist_ok=True)
            Path("ul", name).write_bytes(b"x")
        Path("ul").mkdir(exist_ok=True)
        zk2_launch("dl", "ul")
        assert not Path("ul").exists()

    Path("ul/step0").mkdir(parents=True)
    Path("ul/thesis.tex").write_text("keep")
    with pytest.raises(ValueError, match="refusing to remove"):
        zk2_launch("dl", "ul")
    assert Path("ul/thesis.tex").read_text() == "keep"
    # Never the working directory or an ancestor, whatever it holds.
    Path("work/inner").mkdir(parents=True)
    os.chdir("work/inner")
    for place in (".", ".."):
        with pytest.raises(ValueError, match="ancestors"):
            zk2_launch("../../dl", place)
    os.chdir(in_tmp)
    # Nor the image directory, even when the kit made it.
    Path("dl", ".vexakit-made").write_text("")
    with pytest.raises(ValueError, match="holds the image directory"):
        zk2_launch("dl", "dl/")
    assert Path("dl/config.json").exists()
    # A missing config.json fails before the result directory is touched.
    Path("ul/thesis.tex").unlink()
    with pytest.raises(FileNotFoundError):
        zk2_launch("nothing", "ul")
    assert Path("ul/step0").is_dir()


def test_tooling_face(tmp_path, capsys):
    made = tmp_path / "made"
    (made / "deep").mkdir(parents=True)
    tooling.mark_directory(made)
    assert (made / tooling.KIT_MARKER).is_file()
    assert tooling.remove_directory(made) and not made.exists()
    assert tooling.remove_directory(made) is False
    with pytest.raises(ValueError, match="scope"):
        tooling.remove_directory(tmp_path, "everything")
    assert tooling.run_tool(["/bin/sh", "-c", "echo out; echo err >&2; exit 4"]) == 4
    assert capsys.readouterr().out == "out\nerr\n"
    # Output that is no UTF-8 is echoed with replacement characters.
    assert tooling.run_tool(["/bin/sh", "-c", "printf 'a\\377b\\n'"]) == 0
    assert capsys.readouterr().out == "a\ufffdb\n"
    for bad, says in (("echo hi", "run_tool needs an argument vector (a list of texts), not one "
                                  "text"),
                      (None, "run_tool needs an argument vector (a list of texts), not NoneType"),
                      (["echo", 5], "each tool argument must be a text or a path, not int")):
        with pytest.raises(TypeError) as raised:
            tooling.run_tool(bad)
        assert str(raised.value) == says


# ---- input spikes -------------------------------------------------------------------------

def spike_files(directory):
    root = Path(directory, "spike_injected")
    return {str(p.relative_to(root)): p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file() and p.name != tooling.KIT_MARKER}


def test_spike_files_of_the_example(in_tmp):
    config = write_config("dl", Dtype=0, Base=0)
    inp = np.zeros((2, 5000))
    inp[0, 4106] = 1
    zk2_pulse_feeder(inp, config).write_to_bin("dl", True)
    files = spike_files("dl")
    assert files["step1/tile0_npu1.bin"] == (4106).to_bytes(8, "little")
    assert all(files[f"step{s}/tile0_npu{k}.bin"] == b""
               for s, k in [(1, 0), (1, 2), (1, 3), (2, 0), (2, 1), (2, 2), (2, 3)])
    assert Path("dl/inpS_log.txt").read_text().splitlines()[0] == "[[0. 1. 0. 0.]"

    zk2_pulse_feeder(inp[:1], config).write_to_bin("dl", False)
    assert spike_files("dl") == {"step1/tile0_npu0.hex": b"", "step1/tile0_npu1.hex": b"0000100a\n",
                                 "step1/tile0_npu2.hex": b"", "step1/tile0_npu3.hex": b""}


def test_spike_entries_and_widths(in_tmp, capsys):
    config = write_config("dl", Dtype=2, Base=0)
    feeder = zk2_pulse_feeder(np.zeros((1, 4 * 8192)), config)
    assert feeder.inpS.shape == (1, 32768) and feeder.nNeuron_per_Ncu == 1024
    with pytest.raises(ValueError, match="32769 columns"):
        zk2_pulse_feeder(np.zeros((1, 32769)), config)
    inp = np.zeros((1, 20000))
    inp[0, [3, 9000, 9001, 19999]] = [2.0, -0.5, np.nan, 1.0]
    zk2_pulse_feeder(inp, config).write_to_bin("dl", True, print_log=True)
    files = spike_files("dl")
    numbers = [np.frombuffer(files[f"step1/tile0_npu{k}.bin"], "<i8").tolist() for k in range(4)]
    assert numbers == [[3], [9000, 9001], [19999], []]
    assert capsys.readouterr().out == str(np.array([[2.0, np.nan, 1.0, 0.0]])) + "\n"
    with pytest.raises(KeyError):
        zk2_pulse_feeder(inp, dict(config, Dtype=5))


def test_spike_tree_is_replaced_whole(in_tmp):
    config = write_config("dl")
    launch = zk2_launch("dl", "ul")
    inp = np.zeros((3, 100))
    inp[2, 7] = 1
    launch.gen_ext_spike(inp, binary=False)
    launch.gen_ext_spike(inp[:2] + np.eye(2, 100))
    assert sorted(spike_files("dl")) == [f"step{s}/tile0_npu{k}.bin" for s in (1, 2)
                                         for k in range(4)]
    launch.gen_ext_spike(np.zeros((2, 100)))
    assert launch.ext_spike == 1
    assert not Path("dl/spike_injected").exists() and not Path("dl/inpS_log.txt").exists()

    # A tree the kit did not make stays as it is, and nothing new is written.
    Path("dl/spike_injected/step1").mkdir(parents=True)
    Path("dl/spike_injected/step1/mine.bin").write_bytes(b"keep")
    with pytest.raises(ValueError, match="refusing"):
        launch.gen_ext_spike(inp)
    assert Path("dl/spike_injected/step1/mine.bin").read_bytes() == b"keep"
    assert [p.name for p in Path("dl").iterdir() if p.name.startswith(".")] == []
    with pytest.raises(FileNotFoundError):
        zk2_pulse_feeder(inp, config).write_to_bin("missing", True)
    assert not Path("missing").exists()


def test_input_shape_checks(in_tmp):
    write_config("dl")
    launch = zk2_launch("dl", "ul")
    with pytest.raises(ValueError, match=r"^inpS must be a two-dimensional \[step x neuron\] "
                                         r"matrix, not of shape \(5,\)$"):
        launch.gen_ext_spike(np.ones(5))
