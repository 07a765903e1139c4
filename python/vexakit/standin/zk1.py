"""The zk1 chip tools' contracts: the driver lines of vexarun_file_v1_ori and
vexarun_v1_ori (15 arguments after the command), the host sender's lines (17) and the
fetch line of vexadata_dump.

    PALL TILES START DOWNLOAD_DIR UPLOAD_DIR|MODEL ROW COL w9 .. w15 DEVICE      (driver)
    PALL TILES START DOWNLOAD_DIR UPLOAD_DIR ROW COL w9 .. w16 2 DEVICE         (host)
    --model MODEL --output UPLOAD_DIR                                          (fetch)

Word 10 tells the phase: 0 deploys, 1 simulates. Every phase checks the words against
DOWNLOAD_DIR/config.json (ROW and COL equal nRow and nCol, TILES = ROW x COL) and the
image directory, which must hold every file a build of config.json's network writes, each
of the size its writer gives it: weight/weight_<t>.bin per tile;
npu_ctrl/npu_{after,all0,spike,on}_<c>, uop_96bit/uop_<c> (4096 bytes per NPU slot),
ndma_staddr/, tile_id/ and spdma/ files per chip; route_info/route_info_<c>.bin per chip of
the mesh; no per-tile or per-chip image that such a build does not write; and, when word 9
(input spikes) is 1, the spike_in stream. The image directory is only read.

The simulation writes step1 .. step<nStep> of spike_check_<t> and weight_check_<t> dumps
into the result tree, which must exist. For fp32 builds the kit's interpreter
(`vexakit.interp.zk1`) computes them: step<k> holds the chip's memory after its k-th
update (row 0 of the result arrays is never written), the input spikes of step k joining
that step's spikes. Otherwise, or with --from-reference, they are filled from
DOWNLOAD_DIR/soft_data (N_spike.npy, N_V.npy, N_u.npy; row k is step k) where present and
zeros elsewhere.

A model-mode simulation (word 6 a model name, not a directory) keeps its dumps for the
fetch phase in a directory of its own, made fresh (`vexakit-standin-<uid>-model-*` in the
temporary directory, mode 700) and marked with the model's name once whole; the fetch
copies the newest marked run of the model, each file written whole beside its place and
renamed in. Only directories the user owns, that no one else may enter and that are no
links are read or removed. A run whose directories and dumps the file system cannot take
(the result tree's, or the model run's) is refused before a directory is made.
"""

from __future__ import annotations

import fcntl
import os
import shutil
import stat
import tempfile

import numpy as np

from vexakit._build_files import ZK1_IMAGE_DIRS, ZK1_IMAGE_NAME, zk1_build_files
from vexakit._result_dir import check_zk1_room
from vexakit.hw_settings import DTYPE_CODES, ZK1_NEURONS_PER_NPU
from vexakit.interp import zk1 as interp
from vexakit.standin.contract import (
    Contract, Options, Progress, StandinError, check_build_files, computing_error,
    corrupt_columns, load_config, load_reference, read_input, say, source_line, write_dump)

# Neurons per NPU by number-format code, as the zk1 build lays them out.
_NEURONS_PER_NPU = {DTYPE_CODES[name]: n for name, n in ZK1_NEURONS_PER_NPU.items()
                    if n is not None}
_NPUS = 16
_LINES = 16384

# Fixed words of each line kind (1-based word number -> value); None: checked elsewhere.
_DRIVER_FIXED = {0: {9: 0, 10: 0, 12: 0, 14: 0, 15: 0}, 1: {10: 1, 12: 0}}
_HOST_FIXED = {0: {9: 0, 10: 0, 11: 0, 12: 0, 13: 1, 14: 0, 15: 0, 16: 0, 17: 2},
               1: {10: 1, 12: 1, 13: 0, 14: 1, 17: 2}}


def _integer(words, n):
    text = words[n - 2]  # word 1 is the command
    try:
        return int(text, 10)
    except ValueError:
        raise StandinError(f"word {n} must be an integer, not {text!r}") from None


class Zk1Tool(Contract):
    """Deploy and simulation lines, driver (16 words) or host (18 words)."""

    def __init__(self, host):
        self.host = host
        self.name = "zk1-host" if host else "zk1"
        self.usage = ("PALL TILES START DOWNLOAD_DIR UPLOAD_DIR ROW COL w9..w16 2 DEVICE" if host
                      else "PALL TILES START DOWNLOAD_DIR UPLOAD_DIR|MODEL ROW COL w9..w15 DEVICE")

    def recognises(self, args):
        if self.host:  # word 17 of a host line is the fixed 2
            return len(args) == 17 and args[15] == "2"
        return len(args) == 15

    def run(self, args: list[str], options: Options) -> int:
        if not self.recognises(args):
            raise StandinError(f"the zk1 {'host sender' if self.host else 'driver tool'} takes "
                               f"{17 if self.host else 15} arguments, not {len(args)}")
        w = {n: _integer(args, n) for n in range(2, len(args) + 2) if n not in (5, 6)}
        phase = w[10]
        if phase not in (0, 1):
            raise StandinError(f"word 10 must be 0 (deploy) or 1 (simulate), not {phase}")
        fixed = (_HOST_FIXED if self.host else _DRIVER_FIXED)[phase]
        for n, value in fixed.items():
            if w[n] != value:
                line = (f"the {'host sender' if self.host else 'driver tool'}'s "
                        f"{'simulation' if phase else 'deploy'} line")
                raise StandinError(f"word {n} of {line}, a fixed word, must be {value}, "
                                   f"not {w[n]} (word 1 is the command; {self.usage})")
        last = len(args) + 1
        if w[last] < 0:
            raise StandinError(f"device id must be 0 or more, not {w[last]}")
        download_dir, target = args[3], args[4]
        config = _read_config(download_dir)
        row, col, tiles = w[7], w[8], w[3]
        if (row, col) != (config["nRow"], config["nCol"]):
            raise StandinError(f"rows x cols {row} x {col} on the command line, but "
                               f"{config['nRow']} x {config['nCol']}")
        if tiles != row * col:
            raise StandinError(f"word 3 (tiles) must be rows x cols = {row * col}, not {tiles}")
        _check_images(download_dir, config)
        if phase == 0:
            print(f"vexakit-chip-standin: zk1 deploy of {download_dir} "
                  f"({config['nTile']} tile(s)) checked")
            return 0
        ext_spike = w[9]
        steps = w[15] if self.host else w[14]
        if ext_spike not in (0, 1):
            raise StandinError(f"word 9 (input spikes) must be 0 or 1, not {ext_spike}")
        if steps < 0:
            raise StandinError(f"nStep must be 0 or more, not {steps}")
        neu_chip = w[16] if self.host else w[15]
        if neu_chip != 16384:
            raise StandinError(f"neurons per chip must be 16384, not {neu_chip}")
        inputs = _check_input_spikes(download_dir, config, steps) if ext_spike else {}
        bad = corrupt_columns(options.corrupt, _columns(config),
                              f"this run of {config['nTile']} tile(s)")
        model = target if not self.host and not _looks_like_result_tree(target) else None
        # Refused before a directory is made, as the run wrappers refuse it: a step count
        # past the disk made step directories without end.
        try:
            check_zk1_room(tempfile.gettempdir() if model is not None else target, steps,
                           config["nTile"], tree=model is not None, dumps=True)
        except ValueError as e:
            raise StandinError(str(e)) from None
        why = "asked (--from-reference)" if options.from_reference else None
        if why is None and interp.unheld(config) is not None:
            why = f"the kit's zk1 interpreter does not run {interp.unheld(config)}"
        chip = None
        if why is None:
            try:
                chip = interp.Zk1Chip(download_dir, config)
            except (ValueError, NotImplementedError) as e:
                raise computing_error(e) from None
        run = f"zk1 run of {config['nTile']} tile(s), steps 1 to {steps}"
        corrupted = f", {bad.size} neuron(s) corrupted" if bad.size else ""
        if chip is None:
            found = any(_reference(download_dir, name) is not None
                        for name in ("N_spike.npy", "N_V.npy", "N_u.npy"))
            say(source_line(run, why, found) + corrupted)
        else:
            say(source_line(run, None, True) + corrupted)
        stage = _ModelRun(model, steps) if model is not None else None
        try:
            root = stage.path if stage is not None else target
            _check_tree(root, steps)
            if chip is None:
                _write_dumps(download_dir, root, config, steps, bad)
            else:
                _computed(chip, root, steps, inputs, bad)
            if stage is not None:
                stage.keep()
        finally:
            if stage is not None:
                stage.close()
        print(f"results in {root}")
        return 0


def _computed(chip, root, steps, inputs, bad):
    """The interpreter's run of `steps` steps, each step's dumps written into `root`."""
    progress = Progress(steps)

    def after(step, lines, fired):
        k = step + 1
        for t, (spike, memory) in enumerate(chip.dumps(lines, fired, bad)):
            write_dump(os.path.join(root, f"step{k}", "spike_check", f"spike_check_{t}.bin"),
                       spike)
            write_dump(os.path.join(root, f"step{k}", "weight_check", f"weight_check_{t}.bin"),
                       memory)
        progress(k)

    try:
        chip.run(steps, after, inputs=lambda step: inputs.get(step + 1))
    except (ValueError, NotImplementedError) as e:
        raise computing_error(e) from None


# ---- model runs -------------------------------------------------------------------------

_MARK = "model"  # the file that names a model run's model, written once the run is whole


def _model_prefix():
    return f"vexakit-standin-{os.getuid()}-model-"


class _ModelRun:
    """A model-mode simulation's own directory, made fresh and held (an exclusive lock on
    it) while the run writes; `keep` marks it with the model's name and removes the
    user's earlier runs of the model and the unmarked leftovers of killed runs."""

    def __init__(self, model: str, steps: int):
        self.model = os.fsencode(model)
        self.path = tempfile.mkdtemp(prefix=_model_prefix())
        self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        _make_tree(self.path, steps)

    def keep(self) -> None:
        write_dump(os.path.join(self.path, _MARK), self.model)
        for path, model in _model_runs():
            if path != self.path and model in (self.model, None):
                _remove_unheld(path)

    def close(self) -> None:
        marked = os.path.lexists(os.path.join(self.path, _MARK))
        if not marked:  # a refused or failed run leaves nothing
            shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.fd)


def _own_directory(path: str) -> bool:
    """Whether `path` is a directory (not a link) of this user that no one else may
    enter or change."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid()
            and not info.st_mode & 0o077)


def _model_runs():
    """(path, model name as bytes or None when unmarked) of this user's model runs."""
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return []
    runs = []
    for name in sorted(names):
        path = os.path.join(root, name)
        if not name.startswith(_model_prefix()) or not _own_directory(path):
            continue
        try:
            fd = os.open(os.path.join(path, _MARK), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            runs.append((path, None))
            continue
        with os.fdopen(fd, "rb") as f:
            runs.append((path, f.read(4096) if stat.S_ISREG(os.fstat(fd).st_mode) else None))
    return runs


def _remove_unheld(path: str) -> None:
    """Removes the model run at `path` unless a run holds it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return
    try:
        shutil.rmtree(path, ignore_errors=True)
    finally:
        os.close(fd)


class Zk1Fetch(Contract):
    """vexadata_dump --model MODEL --output UPLOAD_DIR: copies a model run's dumps."""

    name = "zk1-fetch"
    usage = "--model MODEL --output UPLOAD_DIR"

    def recognises(self, args):
        return len(args) == 4 and args[0] == "--model" and args[2] == "--output"

    def run(self, args, options):
        if not self.recognises(args):
            raise StandinError(f"the fetch line is '{self.usage}'")
        model, output = os.fsencode(args[1]), args[3]
        runs = [path for path, name in _model_runs() if name == model]
        if not runs:
            raise StandinError(f"no run of model {args[1]!r} to fetch")
        source = max(runs, key=lambda p: os.stat(os.path.join(p, _MARK)).st_mtime_ns)
        for folder, subfolders, names in os.walk(source):
            subfolders.sort()
            into = os.path.join(output, os.path.relpath(folder, source))
            os.makedirs(into, exist_ok=True)
            for name in sorted(names):
                if folder == source:
                    continue  # the mark
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW |
                             os.O_CLOEXEC)
                with os.fdopen(fd, "rb") as f:
                    write_dump(os.path.join(into, name), f.read())
        print(f"vexakit-chip-standin: model {args[1]} fetched into {output}")
        return 0


# ---- checks -----------------------------------------------------------------------------

def _looks_like_result_tree(target):
    return os.path.isdir(target) or os.sep in target or "/" in target


def _read_config(download_dir):
    path, config = load_config(download_dir)
    for key in ("nNeuron", "nRow", "nCol", "nTile", "Dtype"):
        if not isinstance(config.get(key), int) or isinstance(config.get(key), bool):
            raise StandinError(f"{path} needs an integer {key!r}, has {config.get(key)!r}")
    if config["Dtype"] not in _NEURONS_PER_NPU:
        raise StandinError(f"Dtype {config['Dtype']} has no zk1 layout")
    return config


def _check_images(d, config):
    build = (f"nNeuron {config['nNeuron']}, Dtype {config['Dtype']}, nTile {config['nTile']}, "
             f"nRow {config['nRow']}, nCol {config['nCol']}")
    files = zk1_build_files(config["nNeuron"], config["Dtype"],
                            _NEURONS_PER_NPU[config["Dtype"]], config["nRow"] * config["nCol"])
    check_build_files(d, files, ZK1_IMAGE_DIRS, ZK1_IMAGE_NAME, build)


def _check_input_spikes(d, config, steps):
    """The run's input spikes, checked: {step: the neurons named}."""
    folder = os.path.join(d, "spike_in")
    if not os.path.isdir(folder):
        raise StandinError(f"word 9 says input spikes, but {d} has no spike_in/")
    names = [n for n in os.listdir(folder) if n.startswith("spike_in_")]
    # The whole stream holds at most a step number, a count and every neuron a step, as
    # words or lines of 9 bytes.
    limit = 9 * steps * (2 + config["nNeuron"])
    chunks = []
    for k in range(len(names)):
        path = os.path.join(folder, f"spike_in_{k}.bin")
        if os.path.lexists(path):
            raw = read_input(path, limit)
            if len(raw) % 4:
                raise StandinError(f"input spike file {path} is no list of 32-bit words")
            chunks.append(np.frombuffer(raw, dtype="<u4"))
            continue
        path = path[:-3] + "hex"
        if not os.path.lexists(path):
            raise StandinError(f"input spike files of {folder} are not numbered 0 .. "
                               f"{len(names) - 1}")
        lines = read_input(path, limit).split(b"\n")
        if lines[-1] != b"" or any(len(x) != 8 for x in lines[:-1]):
            raise StandinError(f"input spike file {path} holds a line that is not 8 "
                               f"hexadecimal digits")
        try:
            chunks.append(np.array([int(x, 16) for x in lines[:-1]], dtype=np.uint32))
        except ValueError:
            raise StandinError(f"input spike file {path} holds a non-hexadecimal line") from None
    words = np.concatenate(chunks) if chunks else np.zeros(0, np.uint32)
    inputs = {}
    i, last_step = 0, 0
    while i < words.size:
        if i + 2 > words.size:
            raise StandinError("input spike stream ends inside a step header")
        step, count = int(words[i]), int(words[i + 1])
        ids = words[i + 2:i + 2 + count]
        if step <= last_step or step > steps or count == 0 or ids.size != count:
            raise StandinError(f"input spike record of step {step} ({count} spikes) is not "
                               f"a step of 1 .. {steps} in order with its spikes")
        if ids.max() >= config["nNeuron"] or np.any(np.diff(ids.astype(np.int64)) <= 0):
            raise StandinError(f"input spikes of step {step} must name neurons below "
                               f"{config['nNeuron']} in ascending order")
        inputs[step] = ids.astype(np.int64)
        last_step, i = step, i + 2 + count
    return inputs


def _make_tree(root, steps):
    for k in range(steps + 1):
        for leaf in ("spike_check", "weight_check"):
            os.makedirs(os.path.join(root, f"step{k}", leaf), exist_ok=True)


def _check_tree(root, steps):
    for k in range(1, steps + 1):
        for leaf in ("spike_check", "weight_check"):
            if not os.path.isdir(os.path.join(root, f"step{k}", leaf)):
                raise StandinError(f"result tree {root} has no step{k}/{leaf}/ (make it "
                                   f"with zk1_launch.createfolder)")


# ---- results ----------------------------------------------------------------------------

def _reference(d, name):
    """The reference array saved as soft_data/`name` (mapped, not read), or None."""
    path = os.path.join(d, "soft_data", name)
    a = load_reference(path)
    if a is not None and a.ndim != 2:
        raise StandinError(f"reference {path} must be two-dimensional")
    return a


def _row(reference, k, columns):
    """Step `k` of a reference (None: none) over `columns` neurons, zeros where it has
    none: a step at a time, so that a long run holds one step in memory."""
    out = np.zeros(columns)
    if reference is not None and k < reference.shape[0]:
        have = reference[k, :columns]
        out[:have.shape[0]] = have
    return out


def _columns(config) -> int:
    """The result columns of a run: every tile's neurons."""
    return config["nTile"] * _NEURONS_PER_NPU[config["Dtype"]] * _NPUS


def _write_dumps(d, root, config, steps, bad):
    per_tile = _NEURONS_PER_NPU[config["Dtype"]] * _NPUS
    tiles, dtype = config["nTile"], config["Dtype"]
    columns = _columns(config)
    references = [_reference(d, name) for name in ("N_spike.npy", "N_V.npy", "N_u.npy")]
    bad = np.asarray(bad, dtype=np.int64)
    for k in range(1, steps + 1):
        s, v, u = (_row(r, k, columns) for r in references)
        if bad.size:
            s[bad] = (s[bad] == 0)
            v[bad] += 1.0
            u[bad] += 1.0
        for t in range(tiles):
            offset = t * per_tile
            fired = np.flatnonzero(s[offset:offset + per_tile]) + offset
            # Tiles past the first count from their offset, which the checker takes off.
            count = fired.size + (offset if t else 0)
            spike = np.concatenate(([count], fired)).astype("<u4")
            write_dump(
                os.path.join(root, f"step{k}", "spike_check", f"spike_check_{t}.bin"), spike)
            lines = np.zeros((_LINES, 8), dtype="<u4")
            if dtype == 0:
                lines[:, 0] = v[offset:offset + per_tile].astype("<f4").view("<u4")
                lines[:, 5] = u[offset:offset + per_tile].astype("<f4").view("<u4")
            elif dtype == 3:
                b = np.clip(np.rint(v[offset:offset + per_tile]), -128, 127).astype(np.int8)
                raw = lines.view(np.int8).reshape(_LINES, 32)
                b = b.reshape(_LINES, 8)
                raw[:, 4:8] = b[:, :4]
                raw[:, 20:24] = b[:, 4:]
            write_dump(
                os.path.join(root, f"step{k}", "weight_check", f"weight_check_{t}.bin"),
                lines.reshape(-1))
    return bad.size
