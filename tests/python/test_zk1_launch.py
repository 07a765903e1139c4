"""zk1 run wrapper: set-up, result tree, input spike files, command lines and tool runs."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from vexakit.BrainpyLib.Common import pulse_feeder
from vexakit.BrainpyLib.zk1_launch import zk1_launch


def image(tmp_path, **changes):
    d = tmp_path / "img"
    d.mkdir(parents=True, exist_ok=True)
    config = dict(dict(nNeuron=100, nRow=6, nCol=6, nTile=1, Is_Y_First=1, Dtype=0), **changes)
    (d / "config.json").write_text(json.dumps(config, indent=4))
    return str(d)


FILE_LINES = ["vexarun_file_v1_ori 6 36 0 D U 6 6 0 0 0 0 1 0 0 0",
              "vexarun_file_v1_ori 6 36 0 D U 6 6 0 1 0 0 1 100 16384 0"]
HOST_LINES = ["S 6 36 0 D U 6 6 0 0 0 0 1 0 0 0 2 0",
              "S 6 36 0 D U 6 6 0 1 0 1 0 1 100 16384 2 0"]


def lines(capsys, d, u):
    return capsys.readouterr().out.replace(d, "D").replace(u, "U").splitlines()


def test_command_lines_printed_without_running(tmp_path, capsys):
    d, u = image(tmp_path), str(tmp_path / "res")
    launch = zk1_launch(d, u)
    assert launch.run_from_driver(100, run=False) is None
    assert lines(capsys, d, u) == FILE_LINES and not os.path.exists(u)
    launch.run_from_driver(100, pemi=1, run=False)
    assert lines(capsys, d, u) == [line.replace("_file", "").replace(" U ", " tmp ")
                                   for line in FILE_LINES] + [f"vexadata_dump --model tmp --output U"]
    launch.model_name = "m2"
    launch.run_from_driver(100, pemi=True, run=False)
    assert lines(capsys, d, u)[2] == "vexadata_dump --model m2 --output U"
    launch.run_from_driver(100, pemi=0, run=False)
    assert lines(capsys, d, u) == FILE_LINES
    assert launch.run_from_host(100, "S") is None
    assert lines(capsys, d, u) == HOST_LINES
    assert sorted(os.listdir(u)) == sorted(f"step{i}" for i in range(101))


def test_set_up_checks_before_the_result_directory_goes(tmp_path):
    res = tmp_path / "res"
    (res / "step1").mkdir(parents=True)
    d = image(tmp_path, nRow=2, nCol=3, nTile=5, IsAsic=False)
    launch = zk1_launch(d + "/", str(res))
    assert (launch.row, launch.col, launch.tile_num) == (2, 3, 6)
    assert launch.config["IsAsic"] is True and not res.exists()
    assert json.loads(open(d + "/config.json").read())["IsAsic"] is False
    res.mkdir()
    (res / "notes.txt").write_text("mine")
    with pytest.raises(ValueError):
        zk1_launch(d, str(res))
    config = json.loads(open(d + "/config.json").read())
    del config["nRow"]
    open(d + "/config.json", "w").write(json.dumps(config))
    (res / "notes.txt").unlink()
    (res / "step0").mkdir()
    with pytest.raises(KeyError, match="nRow"):
        zk1_launch(d, str(res))
    assert (res / "step0").is_dir()


def test_result_directory_never_holds_the_images(tmp_path):
    with pytest.raises(ValueError, match="holds the download"):
        zk1_launch(image(tmp_path), str(tmp_path))


@pytest.mark.parametrize("steps,dirs", [(0, 1), (12, 13), (-1, 0)])
def test_createfolder(tmp_path, steps, dirs):
    launch = zk1_launch(image(tmp_path), str(tmp_path / "res"))
    other = tmp_path / "other"
    launch.createfolder(str(other), steps)
    assert sorted(os.listdir(other)) == sorted(f"step{i}" for i in range(dirs))
    for i in range(dirs):
        assert sorted(os.listdir(other / f"step{i}")) == ["spike_check", "weight_check"]
    assert not (tmp_path / "res").exists() and launch.upload_dir == str(tmp_path / "res")


def read_stream(folder):
    words = []
    names = sorted((n for n in os.listdir(folder) if n.startswith("spike_in_")), key=lambda n: int(n.split("_")[2].split(".")[0]))
    for name in names:
        data = open(os.path.join(folder, name), "rb").read()
        if name.endswith(".bin"):
            words += np.frombuffer(data, "<u4").tolist()
        else:
            words += [int(x, 16) for x in data.decode().split()]
    return names, words


@pytest.mark.parametrize("filetype", ["bin", "hex"])
def test_spike_files(tmp_path, filetype):
    spikes = np.zeros((4, 10))
    spikes[0, [7, 2]] = 1
    spikes[2, [0, 1, 2, 9]] = 1
    pulse_feeder.spike_data_to_bin(spikes, 1, tmp_path, filetype=filetype, max_bin_size=4)
    names, words = read_stream(tmp_path / "spike_in")
    assert words == [1, 2, 2, 7, 3, 4, 0, 1, 2, 9]
    assert names == [f"spike_in_{k}.{filetype}" for k in range(3)]
    if filetype == "hex":
        assert (tmp_path / "spike_in" / "spike_in_0.hex").read_text() == (
            "00000001\n00000002\n00000002\n00000007\n")
    pulse_feeder.spike_data_to_bin(np.zeros((2, 3)), 1, tmp_path)  # replaces the tree
    assert read_stream(tmp_path / "spike_in") == ([], [])


@pytest.mark.parametrize("bad, error", [(np.zeros(5), ValueError),
                                        (np.zeros((2, 2, 2)), ValueError),
                                        ([[0, np.nan]], ValueError), ([["a", "b"]], TypeError)])
def test_malformed_spike_matrices(tmp_path, bad, error):
    with pytest.raises(error):
        pulse_feeder.spike_data_to_bin(bad, 1, tmp_path)
    assert os.listdir(tmp_path) == []


def test_gen_ext_spike_sets_the_flag_at_every_call(tmp_path, capsys):
    d = image(tmp_path)
    launch = zk1_launch(d, str(tmp_path / "res"))
    with pytest.raises(ValueError):
        launch.gen_ext_spike(np.zeros(3))
    assert launch.ext_spike == 1 and not os.path.exists(d + "/spike_in")
    launch.gen_ext_spike(np.eye(3), binary=False)  # no FileType in config.json: bin
    assert launch.ext_spike == 1 and read_stream(d + "/spike_in")[0] == ["spike_in_0.bin"]
    launch.run_from_driver(5, run=False)
    assert capsys.readouterr().out.splitlines()[1].split()[8] == "1"


TOOL = """import sys
print("argv", sys.argv[1:6])
print("no line end", end="")
sys.exit(int(sys.argv[-1]) if sys.argv[9] == "0" else 0)  # word 10: 0 deploys
"""


def test_tools_start_without_a_shell_and_report_statuses(tmp_path, capsys):
    d = image(tmp_path / "a b")
    u = str(tmp_path / "res; rm -rf x")
    launch = zk1_launch(d, u)
    tool = tmp_path / "tool.py"
    tool.write_text(TOOL)
    cmd = [sys.executable, str(tool)]
    # The deploy fails with its device id (3), the simulation still runs.
    statuses = launch.run_from_driver(4, device_id=3, commands={"vexarun_file_v1_ori": cmd})
    assert statuses == [3, 0] and os.path.isdir(os.path.join(u, "step4", "weight_check"))
    out = capsys.readouterr().out.splitlines()
    line = " ".join(cmd) + f" 6 36 0 {d} {u} 6 6 0 0 0 0 1 0 0 3"
    assert out[0] == line and repr(d) in out[1]
    assert out[2] == "no line end" + line and out[3] == "仿真执行失败, 返回码: 3"
    assert out[-1] == "仿真执行成功"
    with pytest.raises(subprocess.CalledProcessError):
        launch.run_from_driver(4, device_id=3, pemi=True, check=True,
                               commands={"vexarun_v1_ori": cmd, "vexadata_dump": "false"})
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "数据下载失败, 返回码: 3" and len(out) == 4
    assert launch.run_from_host(2, cmd, device_id=1, run=True) == [1, 0]
