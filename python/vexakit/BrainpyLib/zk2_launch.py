"""The zk2 run wrapper (`zk2_launch`): input spikes, then the chip run tool or a host
sender started on an image directory with the run parameters of its config.json.

The tool starts from an argument vector, never through a shell: paths holding blanks or
shell characters reach it as they are, while the command line printed for the user is the
fields joined by single blanks. Its merged output is echoed line by line through
sys.stdout; the run is judged by its exit status, which both run operations return
(`check=True` raises subprocess.CalledProcessError for a non-zero status, after the status
line).

config.json is read as the result checkers read it (`_run_description`: YAML or JSON,
bounded), and the eleven values a run passes on are checked at construction, before the
result directory is touched: each an integer of the codes a build writes, refused naming
config.json, the key and the values it takes. Step counts, device ids and input spike
matrices (finite numbers) are checked where they are passed, and a run whose
dumps the result directory's file system cannot take is refused before the tool starts.

The result directory is removed at construction only under the kit's rule (see
`vexakit.tooling.remove_directory` with scope "result"): when it is empty, carries the
kit's marker, or holds nothing but a result layout. The removal and each run hold the
directory's lock (`vexakit._result_dir.result_lock`), which the tool holds as well: two
runs into one result directory follow one another, and a removal waits for a run or a
check in progress, and for the tool of a run whose wrapper was killed. Each run, holding
the lock, removes what an earlier run left there and makes the directory itself (with its
missing parents), its own, with the mode and group the one removed had, and marks the
run's start and end in it, so that a check refuses the dumps of a run that did not end or
whose tool failed (with the tool's last line). The run holds the image directory's lock as
well (shared, where one can be made): input spikes are never replaced while its tool
reads them. The command line echoed is one line, control characters escaped. A relative directory that starts with "-" reaches the tool as "./-...", never
as an option.
"""

from __future__ import annotations

import os
import subprocess

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import zk2_run as _run
from vexakit._result_dir import check_zk2_room, remove_results, result_lock
from vexakit._run_description import (INT64_MAX, ZK2_RUN_VALUES, read_run_description,
                                      run_values, step_count)
from vexakit.BrainpyLib.Common import refuse_wide_input, spike_matrix
from vexakit.BrainpyLib import pulse_feeder
from vexakit.BrainpyLib.pulse_feeder import zk2_pulse_feeder
from vexakit.tooling import (directory_lock, path_text, printable, remove_kit_file, tool_path,
                             tool_words)

__all__ = ["zk2_launch"]

DEFAULT_COMMAND = "vexarun_file_multi_stream"
_RUN_KEYS = [key for key, _, _ in ZK2_RUN_VALUES]


def _run_config(config, path):
    """The eleven run values of `config` (read from `path`), mode first; each refused
    naming the file, the key and the values it takes."""
    return run_values(config, path, ZK2_RUN_VALUES)


def _int64(value, what):
    """`value` as an integer a command line field holds (a truth value counts 1 or 0)."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    return step_count(value, what, minimum=-INT64_MAX - 1)


class zk2_launch:
    """Runs a finished zk2 image directory `download_dir`; results go to `upload_dir`."""

    def __init__(self, download_dir, upload_dir):
        # Held as text: the directories go into the tool's command line as they are.
        download_dir = path_text(download_dir, "download_dir")
        upload_dir = path_text(upload_dir, "upload_dir")
        self.download_dir = download_dir
        self.upload_dir = upload_dir
        self._config_path, self.config = read_run_description(download_dir)
        _run_config(self.config, self._config_path)
        images = os.path.realpath(download_dir)
        results = os.path.realpath(upload_dir)
        if os.path.commonpath([images, results]) == results:
            raise ValueError(f"the result directory {upload_dir!r} holds the image directory "
                             f"{download_dir!r}; removing it would lose the images")
        # What the result directory was (its mode and group), for the one each run makes.
        self._kept = remove_results(upload_dir)
        self.ext_spike = 0

    def gen_ext_spike(self, inpS, print_log=False, binary=True) -> None:
        """Write the input spikes of the run (rows: steps 1.., columns: tile 0's neurons,
        as many as it holds in the build's Dtype and Base; finite numbers, any nonzero
        entry a spike, a negative one too). An input without spikes writes nothing and
        removes the spike files of an earlier call, so that they do not reach the next
        run; an input refused (a wider one with `Common.SpikeWidthError`) leaves them as
        they are."""
        self.ext_spike = 1
        matrix = spike_matrix(inpS)
        values = _run_config(self.config, self._config_path)
        dtype, base = values["Dtype"], values["Base"]
        refuse_wide_input(matrix, _run.neurons_per_npu(dtype, base) * _sheet.zk2.tile_npus,
                          f"in {_sheet.FORMATS[dtype]} at Base {base + 1} (config.json "
                          f"'Dtype' {dtype}, 'Base' {base})")
        if not matrix.any():
            _run.remove_spike_tree(self.download_dir)
            remove_kit_file(self.download_dir, pulse_feeder.LOG, "spike writer")
            return
        zk2_pulse_feeder(matrix, self.config).write_to_bin(self.download_dir, binary, print_log)

    def _run_values(self, nStep, device_id, save_ncu):
        values = _run_config(self.config, self._config_path)
        config = [values[key] for key in _RUN_KEYS[1:]] + [values["mode"]]
        return (config, _int64(device_id, "device_id"), step_count(nStep),
                _int64(save_ncu, "save_ncu"))

    def _check_room(self, config, steps, save_ncu):
        """Refuses, before the tool starts, a run whose dumps the result directory's file
        system cannot take: every step's directories and every tile's dumps."""
        values = dict(zip(_RUN_KEYS[1:] + ["mode"], config))
        check_zk2_room(self.upload_dir, steps, values["nTile"], values["mode"],
                       _run.neurons_per_npu(values["Dtype"], values["Base"]), save_ncu != 0)

    def _finish(self, argv, steps, check):
        # One run into a result directory at a time; checks of it wait for the run. The
        # tool holds the locks too: were this process killed, the next run would wait for
        # the tool still writing, and no spike writer would change its input.
        images = directory_lock(self.download_dir, shared=True, work="run", optional=True)
        with result_lock(self.upload_dir) as lock, images:
            lock.begin_run(steps, fresh=True, kept=self._kept)
            fds = [lock.fileno()] + ([images.fileno()] if images.held else [])
            status, said = _run.run_and_report(argv, pass_fds=fds)
            lock.end_run(status, said)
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
        argv = command + _run.driver_argv(command[0], config, tool_path(self.download_dir),
                                          tool_path(self.upload_dir), device_id, nStep,
                                          save_ncu)[1:]
        if run:
            self._check_room(config, nStep, save_ncu)
        print(printable(_run.command_line(argv)))
        if not run:
            return None
        return self._finish(argv, nStep, check)

    def run_from_host(self, nStep, sender_path, device_id=0, save_ncu=True, run=True,
                      check=False):
        """Start the host sender program (`sender_path`: one path or an argument vector);
        its exit status. With `run` false only the debugger argument line (absolute
        paths) is printed and None returned."""
        config, device_id, nStep, save_ncu = self._run_values(nStep, device_id, save_ncu)
        if not run:
            print(printable(_run.debugger_line(config, os.path.realpath(self.download_dir),
                                               os.path.realpath(self.upload_dir),
                                               device_id, nStep, save_ncu)))
            return None
        sender = tool_words(sender_path, "sender_path")
        self._check_room(config, nStep, save_ncu)
        argv = sender + _run.host_argv(sender[0], config, tool_path(self.download_dir),
                                       tool_path(self.upload_dir), device_id, nStep,
                                       save_ncu)[1:]
        return self._finish(argv, nStep, check)
