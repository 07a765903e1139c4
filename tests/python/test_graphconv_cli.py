"""The command-line graph-convolution build in a scratch working directory, and the
shipped karate sample read back from its image."""

import json
import os
import runpy
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
import torch

from graph_image import check_image
from vexakit.GraphLib import zk2_graphconv_cli
from vexakit.GraphLib.clubgraph_sample import (SAMPLE_DATA_PATH, SAMPLE_MODEL_PATH,
                                               GCN_Karate)
from vexakit.GraphLib.zk2_graphconv_cli import ChipConfigError, main
from vexakit.stage_timer import Debug

IMAGE = "bin/weight/weight_0.bin"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "config28nm.json").write_text(
        json.dumps({"NPU0_start": "0x0", "NPU0_end": "0x8000"}))
    return tmp_path


def test_without_options_the_shipped_sample_is_written(workdir, capsys):
    # A key the image does not read is left in the configuration, unread.
    config = {"NPU0_start": "0x0", "NPU0_end": "0x8000", "board": "b1"}
    (workdir / "config" / "config28nm.json").write_text(json.dumps(config))
    build = main([])
    assert zk2_graphconv_cli.vexaset is build and isinstance(build.debug, Debug)
    assert build.config_28nm == config
    sample = GCN_Karate(SAMPLE_MODEL_PATH, SAMPLE_DATA_PATH)
    assert sample.node_features.shape == (34, 34) and sample.adj_matrix.sum() == 2 * 78
    assert (sample.adj_matrix == sample.adj_matrix.T).all() and not sample.adj_matrix.trace()
    layers = [(p["W"], p["bias"]) for p in sample.Conv_weights]
    assert [tuple(w.shape) for w, _ in layers] == [(34, 16), (16, 2)]
    check_image((workdir / IMAGE).read_bytes(), sample.adj_matrix, sample.node_features, layers)
    assert capsys.readouterr().out.splitlines()[-1] == "./" + IMAGE


def test_karate_script_entry_prints_both_matrices(capsys, monkeypatch):
    monkeypatch.delitem(sys.modules, "vexakit.GraphLib.clubgraph_sample", raising=False)
    runpy.run_module("vexakit.GraphLib.clubgraph_sample", run_name="__main__")
    out = capsys.readouterr().out
    assert out.startswith("node_features:\n [[1. 0. 0.")
    assert "\nshape: (34, 34)\n" in out and "adj_matrix:\n [[0 1 1" in out


@pytest.fixture
def cora_sample(tmp_path):
    d = tmp_path / "cora"
    d.mkdir()
    (d / "cora.content").write_text("5\t1\t0\t0\tA\n9\t0\t1\t1\tB\n3\t1\t1\t0\tA\n")
    (d / "cora.cites").write_text("5\t9\n3\t9\n")
    model = tmp_path / "cora_model"
    model.mkdir()
    torch.save({"layer1.W": torch.ones(3, 2), "layer1.bias": torch.zeros(2),
                "layer2.W": torch.ones(2, 2), "layer2.bias": torch.ones(2)}, model / "model.pt")
    return d, model


@pytest.mark.parametrize("demo_type", ["karate", "cora"])
@pytest.mark.parametrize("as_file", [False, True])
def test_both_demo_types_with_a_directory_or_a_file(workdir, cora_sample, capsys, demo_type,
                                                    as_file):
    data, model = (cora_sample if demo_type == "cora"
                   else (SAMPLE_DATA_PATH, SAMPLE_MODEL_PATH))
    model_path = f"{model}/model.pt" if as_file else str(model)
    main(["--demo_type", demo_type, "--gcn_model_path", model_path,
          "--graph_data_path", str(data)])
    words = np.frombuffer((workdir / IMAGE).read_bytes(), dtype="<u4")
    assert words[:5].tolist() == ([3, 3, 2, 2, 3] if demo_type == "cora" else [3, 34, 16, 2, 34])
    capsys.readouterr()


@pytest.mark.parametrize("argv,kind,message", [
    (["--demo_type", "Cora"], ValueError, "^Invalid demo type$"),
    (["--demo_type", ""], ValueError, "^Invalid demo type$"),
    (["--VEXA_config", "missing.json"], FileNotFoundError, "missing.json"),
])
def test_refusals_write_nothing(workdir, argv, kind, message):
    with pytest.raises(kind, match=message):
        main(argv)
    assert not (workdir / "bin").exists()


NEEDS = ('the graph-convolution build reads a JSON object with the keys "NPU0_start" and '
         '"NPU0_end", the start and end address of NPU 0\'s memory window as hexadecimal text')


@pytest.mark.parametrize("text, why", [
    (None, "does not exist"),
    ('{"NPU0_start": "0x0"}', "lacks NPU0_end"),
    ("{}", "lacks NPU0_start and NPU0_end"),
    ('["0x0", "0x8000"]', "holds an array, not a JSON object"),
    ("NPU0_start = 0x0", "is not JSON (Expecting value: line 1 column 1 (char 0))"),
])
def test_a_missing_or_incomplete_chip_configuration_is_refused_by_name(workdir, text, why):
    path = workdir / "config" / "config28nm.json"
    if text is None:
        path.unlink()
    else:
        path.write_text(text)
    with pytest.raises(ChipConfigError) as refused:
        main([])
    assert str(refused.value).startswith(
        f"the chip configuration ./config/config28nm.json {why}: {NEEDS}")
    assert isinstance(refused.value, FileNotFoundError) == (text is None)
    assert isinstance(refused.value, KeyError) == why.startswith("lacks")
    assert not (workdir / "bin").exists()


PROGRAM = "python -m vexakit.GraphLib.zk2_graphconv_cli: error: "


@pytest.mark.parametrize("argv, config, said", [
    ([], None, "--VEXA_config: the chip configuration ./config/config28nm.json does not exist: "),
    ([], '{"NPU0_start": "0x0", "NPU0_ned": "0x8000"}', "--VEXA_config: the chip "
     "configuration ./config/config28nm.json lacks NPU0_end: the graph-convolution build "
     "reads"),
    ([], '{"NPU0_start": "0x0", "NPU0_end": 5}', "--VEXA_config ./config/config28nm.json: "
     "int() can't convert non-string with explicit base (NPU0_end takes an address as "
     "hexadecimal text, such as '0x8000', not 5)\n"),
    (["--demo_type", "Cora"], "", "--demo_type 'Cora' (it takes 'cora' or 'karate'): Invalid "
     "demo type\n"),
    (["--gcn_model_path", "absent"], "", "--gcn_model_path absent: absent: No such file or "
     "directory\n"),
    (["--gcn_model_path", "config"], "", "--gcn_model_path config: config/model.pt: No such file "
     "or directory\n"),
    (["--gcn_model_path", "config/config28nm.json"], "", "--gcn_model_path "
     "config/config28nm.json: cannot be read ("),
    (["--graph_data_path", "config"], "", "--graph_data_path config: config/attributes.csv: No "
     "such file or directory\n"),
])
def test_the_command_answers_bad_input_in_one_line_naming_the_option(workdir, capsys, argv,
                                                                     config, said):
    path = workdir / "config" / "config28nm.json"
    if config is None:
        path.unlink()
    elif config:
        path.write_text(config)
    assert zk2_graphconv_cli._command(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith(PROGRAM + said) and err.count("\n") == 1
    assert not (workdir / "bin").exists()


@pytest.mark.parametrize("option", ["--gcn_model_path", "--VEXA_config"])
def test_a_file_given_that_is_no_regular_file_is_refused_not_waited_on(workdir, capsys, option):
    os.mkfifo(workdir / "pipe")
    done = []
    reader = threading.Thread(target=lambda: done.append(zk2_graphconv_cli._command(
        [option, "pipe"])), daemon=True)
    reader.start()
    reader.join(60)  # a reader that waits for a writer never ends: the test fails instead
    assert done == [1]
    where = f"{option} pipe" if option == "--gcn_model_path" else option
    assert capsys.readouterr().err == (f"{PROGRAM}{where}: 'pipe' is a FIFO (named pipe), not "
                                       "a regular file: only a file's own bytes are read\n")


def test_the_command_shows_no_traceback(tmp_path):
    # The child finds the package where this process does, however PYTHONPATH was given.
    package = str(Path(zk2_graphconv_cli.__file__).resolve().parents[2])
    ran = subprocess.run([sys.executable, "-m", "vexakit.GraphLib.zk2_graphconv_cli"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=600,
                         env={**os.environ, "PYTHONPATH": package})
    assert ran.returncode == 1 and ran.stdout == ""
    assert ran.stderr.startswith(PROGRAM + "--VEXA_config: the chip configuration")
    assert "Traceback" not in ran.stderr and ran.stderr.count("\n") == 1


class _Held:
    """An object a model file may hold that a weights-only load does not make."""


def test_a_model_file_holding_another_object_is_refused_without_loading_advice(workdir,
                                                                              capsys):
    import torch

    torch.save({"layer1.W": torch.zeros(2, 2), "held": _Held()}, workdir / "held.pt")
    assert zk2_graphconv_cli._command(["--gcn_model_path", "held.pt"]) == 1
    err = capsys.readouterr().err
    assert err == (PROGRAM + "--gcn_model_path held.pt: held.pt holds an object the kit does "
                   "not load (Unsupported global: GLOBAL test_graphconv_cli._Held was not an "
                   "allowed global by default): the kit reads a model file's tensors and the "
                   "model classes it knows, and runs no code a file holds\n")
