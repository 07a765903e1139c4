"""The zk2 run wrapper (`zk2_launch`): input spikes, then the chip run tool or a host
sender started on an image directory with the run parameters of its config.json.

The tool starts from an argument vector, never through a shell: paths holding blanks or
shell characters reach it as they are, while the command line printed for the user is the
fields joined by single blanks. Its merged output is echoed line by line through
sys.stdout; the run is judged by its exit status, which both run operations return
(`check=True` raises subprocess.CalledProcessError for a non-zero status, after the status
line).

The result directory is removed at construction only under the kit's rule (see
`vexakit.tooling.remove_directory` with scope "result"): when it is empty, carries the
kit's marker, or holds nothing but a result layout.
"""

from __future__ import annotations

import json
import operator
import os
import subprocess

import numpy as np

from vexakit._core import zk2_run as _run
from vexakit.BrainpyLib.pulse_feeder import zk2_pulse_feeder
from vexakit.tooling import path_text, remove_directory, tool_words

__all__ = ["zk2_launch"]

DEFAULT_COMMAND = "vexarun_file_multi_stream"
_INPUT_COLUMNS = 16384
# config.json keys of a run, in the order they are read (a missing one is reported first).
_RUN_KEYS = ("mode", "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split",
             "syn_calcu_tw", "neu_calcu_len", "syn_calcu_len")


def _integer(value, what):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {value!r}") from None


class zk2_launch:
    """Runs a finished zk2 image directory `download_dir`; results go to `upload_dir`."""

    def __init__(self, download_dir, upload_dir):
        # Held as text: the directories go into the tool's command line as they are.
        download_dir = path_text(download_dir, "download_dir")
        upload_dir = path_text(upload_dir, "upload_dir")
        self.download_dir = download_dir
        self.upload_dir = upload_dir
        with open(download_dir + "/config.json", encoding="utf8") as f:
            self.config = json.load(f)
        images = os.path.realpath(download_dir)
        results = os.path.realpath(upload_dir)
        if os.path.commonpath([images, results]) == results:
            raise ValueError(f"the result directory {upload_dir!r} holds the image directory "
                             f"{download_dir!r}; removing it would lose the images")
        remove_directory(upload_dir, "result")
        self.ext_spike = 0

    def gen_ext_spike(self, inpS, print_log=False, binary=True) -> None:
        """Write the input spikes of the run (rows: steps 1.., columns: tile 0's neurons).
        An input without spikes writes nothing and removes the spike files of an earlier
        call, so that they do not reach the next run."""
        self.ext_spike = 1
        shape = np.shape(inpS)
        if shape[1] > _INPUT_COLUMNS:
            raise AssertionError("inpS shape error, the shape is " + str(shape))
        if not np.sum(inpS) > 0:
            _run.remove_spike_tree(self.download_dir)
            try:
                os.remove(os.path.join(self.download_dir, "inpS_log.txt"))
            except FileNotFoundError:
                pass
            return
        zk2_pulse_feeder(inpS, self.config).write_to_bin(self.download_dir, binary, print_log)

    def _run_values(self, nStep, device_id, save_ncu):
        values = {key: self.config[key] for key in _RUN_KEYS}
        config = [_integer(values[key], f"config.json value {key!r}") for key in _RUN_KEYS[1:]]
        config.append(_integer(values["mode"], "config.json value 'mode'"))
        return (config, _integer(device_id, "device_id"), _integer(nStep, "nStep"),
                _integer(save_ncu, "save_ncu"))

    def _finish(self, argv, check):
        status = _run.run_and_report(argv)
        if check and status != 0:
            raise subprocess.CalledProcessError(status, argv)
        return status

    def run_from_driver(self, nStep, device_id=0, save_ncu=True, run=True, command_name=None,
                        check=False):
        """Start the run tool (`command_name`, default vexarun_file_multi_stream: one path,
        or an argument vector such as [sys.executable, "-m", "vexakit.standin"]); its exit
        status, or None when `run` is false (the command line is only printed)."""
        config, device_id, nStep, save_ncu = self._run_values(nStep, device_id, save_ncu)
        command = tool_words(DEFAULT_COMMAND if command_name is None else command_name,
                             "command_name")
        argv = command + _run.driver_argv(command[0], config, self.download_dir,
                                          self.upload_dir, device_id, nStep, save_ncu)[1:]
        print(_run.command_line(argv))
        if not run:
            return None
        return self._finish(argv, check)

    def run_from_host(self, nStep, sender_path, device_id=0, save_ncu=True, run=True,
                      check=False):
        """Start the host sender program (`sender_path`: one path or an argument vector);
        its exit status. With `run` false only the debugger argument line (absolute
        paths) is printed and None returned."""
        config, device_id, nStep, save_ncu = self._run_values(nStep, device_id, save_ncu)
        if not run:
            print(_run.debugger_line(config, os.path.realpath(self.download_dir),
                                     os.path.realpath(self.upload_dir),
                                     device_id, nStep, save_ncu))
            return None
        sender = tool_words(sender_path, "sender_path")
        argv = sender + _run.host_argv(sender[0], config, self.download_dir, self.upload_dir,
                                       device_id, nStep, save_ncu)[1:]
        return self._finish(argv, check)
