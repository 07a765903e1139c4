"""The zk1 run wrapper (`zk1_launch`): reads a built download directory's config.json,
hands input spikes to the spike writer and starts the zk1 chip tools.

The tools start from an argument vector, never through a shell: a path holding a blank or
a shell character reaches the tool as one word. The line printed for the user is the
words joined by single blanks. Each phase echoes the tool's merged output line by line
through sys.stdout and prints its status line; both run operations return the exit
status of every phase started (`check=True` raises subprocess.CalledProcessError at the
first failure, after its status line, and starts no later phase).

A build for the FPGA target (`hw_config["IsAsic"]` false) has no run here: the wrapper
refuses its directory with NotImplementedError, before anything is touched.

config.json is read as the result checkers read it (`_run_description`: YAML or JSON,
bounded); the six values a build writes there ("nNeuron", "nRow", "nCol", "nTile",
"Is_Y_First", "Dtype": each an integer of the values a build writes, as the stand-in chip
tool checks them) and "FileType" ("bin" or "hex", when given) are checked before the
result directory is touched, each refused naming the file, the key and the values it
takes. Step counts are checked where they are passed, and a result tree or run the
file system cannot take is refused before a directory is made.

The result directory is removed only under the kit's rule (scope "result" of
`vexakit.tooling.remove_directory`): when it is empty, carries the kit's marker or holds
nothing but a result layout; anything else is refused with ValueError before anything
changes. Removing it, making the result tree and each run hold the directory's lock
(`vexakit._result_dir.result_lock`), which each tool holds as well: two runs into one
result directory follow one another, and neither removes the other's dumps while its tools
write them, even once the other's wrapper was killed. The tree is made by descriptor in
the result directory's held parent, never through a link, and is the user's own, with the
mode and group the one removed had; a run
marks its start in it before it makes its tree, and its end (or its stop by Ctrl-C), so
that a check refuses the dumps of a run that did not end. A run holds the download directory's lock as well (shared, where one can be made):
input spikes are never replaced while its tools read them. A relative directory that
starts with "-" reaches the tools as "./-...", never as an option.
"""

from __future__ import annotations

import operator
import os
import subprocess

from vexakit._core import chip_sheet as _sheet
from vexakit._result_dir import check_zk1_room, remove_results, result_lock
from vexakit._run_description import (INT64_MAX, ZK1_RUN_VALUES, format_code,
                                      read_run_description, run_values, step_count)
from vexakit.BrainpyLib.Common import pulse_feeder, refuse_wide_input, spike_matrix
from vexakit.tooling import (directory_lock, path_text, printable, run_tool_told, tool_path,
                             tool_words)

__all__ = ["zk1_launch"]

# The maker's tools, by the role they play; `commands` of run_from_driver maps these
# names to what is started in their place.
FILE_TOOL = "vexarun_file_v1_ori"
MODEL_TOOL = "vexarun_v1_ori"
FETCH_TOOL = "vexadata_dump"

# The number formats a zk1 build lays out, by config.json code.
_ZK1_FORMATS = {code: name for code, name in enumerate(_sheet.FORMATS)
                if _sheet.zk1.neurons_per_npu[name] is not None}

_SIM_OK, _SIM_FAIL = "仿真执行成功", "仿真执行失败, 返回码: "
_LOAD_OK, _LOAD_FAIL = "数据下载成功", "数据下载失败, 返回码: "
_FETCH_OK, _FETCH_FAIL = "数据取回成功", "数据取回失败, 返回码: "


_ZK1_MEMORY_LINES = _sheet.zk1.memory_lines


def _integer(value, what):
    if isinstance(value, bool):
        return int(value)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {value!r}") from None


def refuse_fpga_build(download_dir, what: str) -> None:
    """NotImplementedError when `download_dir` holds a build for the FPGA target (its
    program in uop_32bit, no zk1 uop_96bit): the kit builds that target's images and has
    no run tool or result check for it."""
    images = path_text(download_dir, "download_dir")
    if os.path.isdir(os.path.join(images, "uop_32bit")) and \
            not os.path.isdir(os.path.join(images, "uop_96bit")):
        raise NotImplementedError(
            f"{images} holds a build for the FPGA target (uop_32bit, property and remote4 "
            f"files, no uop_96bit): vexakit builds the FPGA target's images only, with no "
            f"run tool or result check for it; {what} zk1 builds "
            f"(hw_config['IsAsic'] left true)")


def _command(commands, tool):
    """The words that start `tool`: its entry in `commands` (a text, a path, or a list of
    words such as [python, -m, vexakit.standin]), else the tool's own name."""
    return tool_words((commands or {}).get(tool, tool), f"the command of {tool}")


class zk1_launch:  # noqa: N801
    """Runs a built zk1 download directory `download_dir`; results go to `upload_dir`."""

    def __init__(self, download_dir, upload_dir):
        self.download_dir = download_dir
        self.upload_dir = upload_dir
        images_text = path_text(download_dir, "download_dir")
        refuse_fpga_build(images_text, "zk1_launch runs")
        path, self.config = read_run_description(images_text)
        self._config_path = path
        # Checked before the result directory is touched, so a bad description loses
        # nothing.
        values = run_values(self.config, path, ZK1_RUN_VALUES)
        row, col = values["nRow"], values["nCol"]
        if self.config.get("FileType", "bin") not in ("bin", "hex"):
            raise ValueError(f"{path}: 'FileType' must be 'bin' or 'hex', not "
                             f"{self.config['FileType']!r}")
        images = os.path.realpath(download_dir)
        results = os.path.realpath(path_text(upload_dir, "upload_dir"))
        if os.path.commonpath([images, results]) == results:
            raise ValueError(f"the result directory {upload_dir!r} holds the download "
                             f"directory {download_dir!r}; removing it would lose the images")
        # What the result directory was (its mode and group), for the one each run makes.
        self._kept = remove_results(path_text(upload_dir, "upload_dir"))
        self.row = row
        self.col = col
        self.tile_num = row * col
        self.config["IsAsic"] = True
        self.pall_num = 6
        self.start_tile_num = 0
        self.ext_spike = 0
        self.hw_type = 0
        self.reset = 1
        # The run lines' "neurons per chip" word: a tile's memory lines, which hold its
        # neurons' rows (a neuron's in fp32, a row of lanes in the integer formats).
        self.neu_chip = _ZK1_MEMORY_LINES
        self.start_step = 1
        self.model_name = "tmp"

    def gen_ext_spike(self, inpS, binary=True):
        """Write the run's input spike files under `download_dir` (see
        `Common.pulse_feeder`: finite numbers, any nonzero entry a spike, a negative one
        too); row r is the input of step r + 1 as BrainPy's run counts its steps, as on
        zk2 (the dump of step r + 2 shows it). From this call on, refused or not, the
        simulation lines carry the input-spike flag. A description without "FileType" (the
        zk1 build writes none) means "bin". The columns are tile 0's neurons, as many as it
        holds in config.json's Dtype; a wider matrix is refused with
        `Common.SpikeWidthError`, nothing written."""
        self.ext_spike = 1
        filetype = self.config.get("FileType", "bin")
        matrix = spike_matrix(inpS)
        dtype = format_code(self.config, self._config_path, _ZK1_FORMATS)
        name = _ZK1_FORMATS[dtype]
        refuse_wide_input(matrix, _sheet.zk1.neurons_per_npu[name] * _sheet.zk1.tile_npus,
                          f"in {name} (config.json 'Dtype' {dtype})")
        pulse_feeder.spike_data_to_bin(matrix, 1, self.download_dir, filetype=filetype,
                                       max_bin_size=4096)

    def createfolder(self, upload_dir, nStep):
        """Make the result tree: `upload_dir` with step0 .. step<nStep>, each holding empty
        spike_check and weight_check directories (none for a negative nStep). An existing
        tree goes first, under the kit's rule; a tree the file system has no room for is
        refused before anything is removed or made."""
        upload_dir = path_text(upload_dir, "upload_dir")
        steps = step_count(nStep, minimum=-INT64_MAX - 1)
        with result_lock(upload_dir) as lock:
            self._make_tree(lock, upload_dir, steps)

    def _make_tree(self, lock, upload_dir, steps, run=False):
        """createfolder's work, with the result directory held (`lock`); with `run`, the
        dumps a run will write into the tree are counted in the room it needs, and the
        run is marked in the directory before its tree is made: a run stopped while it
        makes the tree (10,000 steps take a few seconds) leaves a run a check refuses."""
        images = os.path.realpath(path_text(self.download_dir, "download_dir"))
        if os.path.commonpath([images, os.path.realpath(upload_dir)]) == os.path.realpath(
                upload_dir):
            raise ValueError(f"the result directory {upload_dir!r} holds the download "
                             f"directory; removing it would lose the images")
        rounds = max(steps + 1, 0)
        check_zk1_room(upload_dir, steps, self._tiles(), tree=True, dumps=run)
        kept = self._kept if upload_dir == path_text(self.upload_dir, "upload_dir") else None
        if run:
            lock.begin_run(steps, fresh=True, kept=kept)
        else:
            kept = lock.clear(kept)
        fd = lock.results_fd(make=True, kept=kept)
        made = "step0"
        try:
            for i in range(rounds):
                made = f"step{i}"
                os.mkdir(made, dir_fd=fd)
                step = os.open(made, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                try:
                    for leaf in ("spike_check", "weight_check"):
                        made = f"step{i}/{leaf}"
                        os.mkdir(leaf, dir_fd=step)
                finally:
                    os.close(step)
        except OSError as e:
            raise OSError(e.errno, f"cannot make {os.path.join(upload_dir, made)!r} of the "
                          f"result tree: {e.strerror or e}") from None
        finally:
            os.close(fd)

    # ---- runs ---------------------------------------------------------------------------

    def _words(self, nStep, device_id):
        return (step_count(nStep), _integer(device_id, "device_id"),
                tool_path(path_text(self.download_dir, "download_dir")),
                tool_path(path_text(self.upload_dir, "upload_dir")))

    def _common(self, head, download, word6):
        return head + [str(_integer(self.pall_num, "pall_num")),
                       str(_integer(self.tile_num, "tile_num")),
                       str(_integer(self.start_tile_num, "start_tile_num")),
                       download, word6, str(_integer(self.row, "row")),
                       str(_integer(self.col, "col"))]

    @staticmethod
    def _print(phases):
        """Print every line of `phases`, starting none."""
        for argv, _, _ in phases:
            print(printable(" ".join(argv)))

    def _phases(self, phases, check, lock):
        """Start the phases in turn, each tool holding `lock` (the result directory's, held,
        the run's start marked) and the download directory's too; the run's end marked in
        the result directory. The statuses."""
        with directory_lock(path_text(self.download_dir, "download_dir"), shared=True,
                            work="run", optional=True) as images:
            fds = [lock.fileno()] + ([images.fileno()] if images.held else [])
            statuses, said = [], ""
            for argv, ok, fail in phases:
                line = printable(" ".join(argv))
                print(line)
                status, last = run_tool_told(argv, pass_fds=fds)
                print(line)
                print(ok if status == 0 else fail + str(status))
                if status != 0 and not any(statuses):
                    said = last  # what the first phase that failed said
                statuses.append(status)
                if check and status != 0:
                    lock.end_run(status, said)
                    raise subprocess.CalledProcessError(status, argv)
            lock.end_run(next((s for s in statuses if s != 0), 0), said)
        return statuses

    def run_from_driver(self, nStep, device_id=0, pemi=False, run=True, check=False,
                        commands=None):
        """Deploy and simulate with the driver tools (file mode; with `pemi`, model mode
        and a fetch phase). `commands` maps vexarun_file_v1_ori, vexarun_v1_ori and
        vexadata_dump to what is started in their place (a text or a list of words).
        Returns the list of exit statuses of the phases started, or None when `run` is
        false (the lines are only printed). With `run`, the result tree is made first
        unless it exists."""
        steps, device, download, upload = self._words(nStep, device_id)
        model_mode = not (pemi == False)  # noqa: E712  (0 counts as false, as the tools did)
        tool = _command(commands, MODEL_TOOL if model_mode else FILE_TOOL)
        word6 = path_text(self.model_name, "model_name") if model_mode else upload
        deploy = self._common(list(tool), download, word6) + [
            "0", "0", str(_integer(self.hw_type, "hw_type")), "0",
            str(_integer(self.reset, "reset")), "0", "0", str(device)]
        sim = self._common(list(tool), download, word6) + [
            str(_integer(self.ext_spike, "ext_spike")), "1",
            str(_integer(self.hw_type, "hw_type")), "0", str(_integer(self.reset, "reset")),
            str(steps), str(_integer(self.neu_chip, "neu_chip")), str(device)]
        if model_mode:
            fetch = _command(commands, FETCH_TOOL) + [
                "--model", path_text(self.model_name, "model_name"), "--output", upload]
            phases = [(deploy, _LOAD_OK, _LOAD_FAIL), (sim, _SIM_OK, _SIM_FAIL),
                      (fetch, _FETCH_OK, _FETCH_FAIL)]
        else:
            phases = [(deploy, _SIM_OK, _SIM_FAIL), (sim, _SIM_OK, _SIM_FAIL)]
        if not run:
            return self._print(phases)
        # One run into a result directory at a time; checks of it wait for the run. The
        # tools hold the lock too: were this process killed, the next run would wait for
        # the tool still writing.
        with result_lock(upload) as lock:
            fd = lock.results_fd()
            if fd < 0:
                self._make_tree(lock, upload, steps, run=True)
            else:
                os.close(fd)
                check_zk1_room(upload, steps, self._tiles(), tree=False, dumps=True)
                lock.begin_run(steps, fresh=False)
            return self._phases(phases, check, lock)

    def _tiles(self):
        """The tiles whose dumps a run writes: config.json's nTile (1 where it gives none)."""
        tiles = self.config.get("nTile")
        return tiles if isinstance(tiles, int) and not isinstance(tiles, bool) and \
            tiles >= 1 else 1

    def run_from_host(self, nStep, sender_path, device_id=0, run=False, check=False):
        """Recreate the result tree, then deploy and simulate with the host sender program
        `sender_path` (a text, or a list of words). Returns the list of exit statuses, or
        None when `run` is false (the lines are only printed)."""
        steps, device, download, upload = self._words(nStep, device_id)
        sender = tool_words(sender_path, "sender_path")
        with result_lock(upload) as lock:
            self._make_tree(lock, upload, steps, run=run)
            return self._host_phases(sender, steps, device, download, upload, run, check, lock)

    def _host_phases(self, sender, steps, device, download, upload, run, check, lock):
        deploy = self._common(list(sender), download, upload) + [
            "0", "0", "0", "0", "1", "0", "0", "0", "2", str(device)]
        sim = self._common(list(sender), download, upload) + [
            str(_integer(self.ext_spike, "ext_spike")), "1",
            str(_integer(self.hw_type, "hw_type")), "1", "0", "1", str(steps),
            str(_integer(self.neu_chip, "neu_chip")), "2", str(device)]
        phases = [(deploy, _SIM_OK, _SIM_FAIL), (sim, _SIM_OK, _SIM_FAIL)]
        return self._phases(phases, check, lock) if run else self._print(phases)
