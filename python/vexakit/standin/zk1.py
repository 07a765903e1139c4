"""The zk1 chip tools' contracts: the driver lines of vexarun_file_v1_ori and
vexarun_v1_ori (15 arguments after the command), the host sender's lines (17) and the
fetch line of vexadata_dump.

    PALL TILES START DOWNLOAD_DIR UPLOAD_DIR|MODEL ROW COL w9 .. w15 DEVICE      (driver)
    PALL TILES START DOWNLOAD_DIR UPLOAD_DIR ROW COL w9 .. w16 2 DEVICE         (host)
    --model MODEL --output UPLOAD_DIR                                          (fetch)

Word 10 tells the phase: 0 deploys, 1 simulates. Every phase checks the words against
DOWNLOAD_DIR/config.json (ROW and COL equal nRow and nCol, TILES = ROW x COL), whose values
are first checked to be those a build writes (as the run wrapper checks them, and nTile the
tiles a build of nNeuron neurons takes), and the
image directory, which must hold every file a build of config.json's network writes, each
of the size its writer gives it: weight/weight_<t>.bin per tile;
npu_ctrl/npu_{after,all0,spike,on}_<c>, uop_96bit/uop_<c> (zk1.program_slot_bytes per NPU slot),
ndma_staddr/, tile_id/ and spdma/ files per chip; route_info/route_info_<c>.bin per chip of
the mesh; no per-tile or per-chip image that such a build does not write; and, when word 9
(input spikes) is 1, the spike_in stream. A chip's one-word files hold the words such a
build writes: the four NPU control words (their NPU enable mask alike, which a computed
run follows), the NDMA start address, the tile id and the spike-DMA threshold
(docs/internals.md lists every word and how it is read). The image directory is only
read.

The simulation writes step1 .. step<nStep> of spike_check_<t> and weight_check_<t> dumps
into the result tree, which must exist. For fp32 builds the kit's interpreter
(`vexakit.interp.zk1`) computes them: step<k> holds the chip's memory after its k-th
update (row 0 of the result arrays is never written). A record of the spike_in stream
names the step whose input it is as BrainPy's run counts its steps (from 0, as zk2's
spike_injected/step<k>): the spikes of step k join those of the chip's update k + 1,
which step<k + 1> holds, and send their weights in the update after. Otherwise, or with --from-reference, they are filled from
DOWNLOAD_DIR/soft_data (N_spike.npy, N_V.npy, N_u.npy; row k is step k) where present and
zeros elsewhere.

A model-mode simulation (word 6 a model name, not a directory) keeps its dumps for the
fetch phase in a directory of its own, made fresh under its lock (the kit's one lock,
`vexakit.tooling.directory_lock`), by descriptor and with a name no one can guess
(`vexakit-standin-<uid>-model-*` in the temporary directory, mode 700), marked as the
kit's first and with the model's name once whole. The run then removes the user's older
runs of the model and what killed runs left, each by the kit's rule under its lock (the
mark last, so that a removal stopped part-way is finished by the next run), passing over
those a running process holds; one the rule refuses is named and left. The fetch holds
the newest marked run of the model (shared) while it copies it. Only directories the
user owns, that no one else may enter and that are no links are read or removed. All
dumps (the result tree's, the model run's, the fetched ones) are written by the kit's
tree writer (`vexakit.tooling.tree_writer`): by descriptor in the directory, never
through a link nor into another user's directory, each file whole and renamed into
place. A run whose directories and dumps the file system cannot take (the result
tree's, or the model run's) is refused before a directory is made.
"""

from __future__ import annotations

import os
import re
import secrets
import stat
import tempfile

import numpy as np

from vexakit._core import zk1_progs as _progs
from vexakit._core.chip_sheet import FORMATS as _FORMATS
from vexakit._core.chip_sheet import zk1 as _sheet
from vexakit._build_files import ZK1_IMAGE_DIRS, ZK1_IMAGE_NAME, zk1_build_files
from vexakit._image_state import zk1_state_lines
from vexakit._result_dir import check_zk1_room, read_mark_file
from vexakit._run_description import ZK1_RUN_VALUES, open_regular
from vexakit.hw_settings import DTYPE_CODES, ZK1_NEURONS_PER_NPU
from vexakit.interp import read_exact
from vexakit.interp import zk1 as interp
from vexakit.kit_warnings import warn
from vexakit.standin import settings
from vexakit.standin.contract import (
    DUMPS_NOTE, Contract, Options, Progress, StandinError, check_build_files, check_grid,
    dumps_note,
    checked_config, computing_error, corrupt_columns, hex_words, load_reference, read_input,
    refuse_results_in_images, say, source_line, step_writer)
from vexakit.tooling import KIT_MARKER, directory_lock, one_line, remove_directory, tree_writer

# Neurons per NPU by number-format code, as the zk1 build lays them out.
_NEURONS_PER_NPU = {DTYPE_CODES[name]: n for name, n in ZK1_NEURONS_PER_NPU.items()
                    if n is not None}
_NPUS = _sheet.tile_npus
_LINES, _LINE_WORDS = _sheet.memory_lines, _sheet.line_words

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
                               f"{config['nRow']} x {config['nCol']} in "
                               f"{download_dir}/config.json")
        if tiles != row * col:
            raise StandinError(f"word 3 (tiles) must be rows x cols = {row * col}, not {tiles}")
        _check_images(download_dir, config)
        if phase == 0:
            print(f"vexakit-chip-standin: zk1 deploy of {one_line(download_dir)} "
                  f"({config['nTile']} tile(s)) checked")
            return 0
        ext_spike = w[9]
        steps = w[15] if self.host else w[14]
        if ext_spike not in (0, 1):
            raise StandinError(f"word 9 (input spikes) must be 0 or 1, not {ext_spike}")
        if steps < 0:
            raise StandinError(f"nStep must be 0 or more, not {steps}")
        neu_chip = w[16] if self.host else w[15]
        if neu_chip != _LINES:
            raise StandinError(f"neurons per chip must be {_LINES} (a tile's memory lines), "
                               f"not {neu_chip}")
        bad = corrupt_columns(options.corrupt, _columns(config),
                              f"this run of {config['nTile']} tile(s)")
        model = target if not self.host and not _looks_like_result_tree(target) else None
        if model is None:
            refuse_results_in_images(download_dir, target, "the result tree")
        # Refused before a directory is made, as the run wrappers refuse it: a step count
        # past the disk made step directories without end.
        try:
            check_zk1_room(tempfile.gettempdir() if model is not None else target, steps,
                           config["nTile"], tree=model is not None, dumps=True)
        except ValueError as e:
            raise StandinError(str(e)) from None
        # Read once the run is known to fit: a stream sized for a run the disk cannot take
        # is never read.
        inputs = _check_input_spikes(download_dir, config, steps) if ext_spike else {}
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
            note = dumps_note(why, found)
        else:
            say(source_line(run, None, True) + corrupted)
            note = dumps_note(None, True)
        if model is None:
            _check_tree(target, steps)
        with (_ModelRun(model, steps) if model is not None else _FileRun(target)) as into:
            if chip is None:
                _write_dumps(download_dir, into.tree, config, steps, bad)
            else:
                _computed(chip, into.tree, steps, inputs, bad)
            into.tree.write(DUMPS_NOTE, note)
            into.keep()
        print(f"results in {one_line(into.path)}")
        return 0


def _computed(chip, tree, steps, inputs, bad):
    """The interpreter's run of `steps` steps, each step's dumps written into `tree`."""
    progress = Progress(steps)

    # The dumps of a step are written while the next is computed.
    with step_writer(tree) as dumps:
        def after(step, lines, fired):
            dumps.zk1(step + 1, interp.TILE_NEURONS, interp.TILE_LINES,
                      *chip.dump_parts(lines, fired, bad))
            progress(step + 1)

        try:
            # Update `step` + 1 is BrainPy's step `step`, whose input the records of `step`
            # give.
            # The dumps take what they need of a step before the next one begins.
            chip.run(steps, after, inputs=inputs.get, copied=False)
        except (ValueError, NotImplementedError) as e:
            raise computing_error(e) from None


# ---- model runs -------------------------------------------------------------------------

_MARK = "model"  # the file that names a model run's model, written once the run is whole


def _model_prefix():
    return f"vexakit-standin-{os.getuid()}-model-"


class _FileRun:
    """A file-mode simulation's result tree, written as it stands."""

    def __init__(self, target: str):
        self.path = target
        self.tree = tree_writer(target)

    def keep(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.tree.close()
        return False


class _ModelRun:
    """A model-mode simulation's own directory, made fresh under its lock and held while
    the run writes; `keep` marks it with the model's name and removes the user's older
    runs of the model and what killed runs left. Not kept, it goes when the run ends."""

    def __init__(self, model: str, steps: int):
        self.model = os.fsencode(model)
        self.kept = False
        self._lock, self.path = _fresh_run_directory()
        try:
            self.tree = tree_writer(lock=self._lock)
            self.tree.mark_as_kit_made()  # first: a run killed from here on is the kit's
            for k in range(steps + 1):
                for leaf in ("spike_check", "weight_check"):
                    self.tree.make_directories(f"step{k}/{leaf}")
        except BaseException:
            self.__exit__()
            raise

    def keep(self) -> None:
        self.tree.write(_MARK, self.model)
        self.kept = True
        mine = _newness(self.path)
        for path, model in _model_runs():
            if path != self.path and (model is None or (model == self.model
                                                        and _newness(path) < mine)):
                _remove_unheld(path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            if getattr(self, "tree", None) is not None:
                self.tree.close()
            if not self.kept:  # a refused or failed run leaves nothing
                try:
                    remove_directory(self.path, "kit", lock=self._lock)
                except (OSError, ValueError) as e:  # the next run takes it
                    warn("the model run %s is left where it is: %s", self.path, e)
        finally:
            self._lock.__exit__(None, None, None)
        return False


def _fresh_run_directory():
    """(its lock, held; its path): a model run's directory, made fresh in the temporary
    directory by descriptor under its lock, with a name no one can guess, mode 700."""
    root = tempfile.gettempdir()
    for _ in range(100):
        path = os.path.join(root, _model_prefix() + secrets.token_hex(8))
        lock = directory_lock(path, work="model run").__enter__()
        try:
            os.mkdir(lock.name, 0o700, dir_fd=lock.parent_fd)
        except FileExistsError:
            lock.__exit__(None, None, None)
            continue
        except BaseException:
            lock.__exit__(None, None, None)
            raise
        return lock, path
    raise StandinError(f"no fresh model run directory could be made in {root}")


def _own_directory(path: str) -> bool:
    """Whether `path` is a directory (not a link) of this user that no one else may
    enter or change."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid()
            and not info.st_mode & 0o077)


def _own_file(path: str) -> bool:
    """Whether `path` is a file (not a link) of this user's: what another user put at a
    name of this user's is none of its runs' leftovers."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid()


def _read_mark(run_fd: int):
    """The model a run (open at `run_fd`) is marked with, as bytes; None where unmarked."""
    return read_mark_file(run_fd, _MARK)


def _model_runs():
    """(path, model name as bytes or None when unmarked) of this user's model runs. Lock
    files of runs whose directories are gone (a run or removal killed at its very start
    or end) are cleared on the way: the lock's next holder removes its file."""
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return []
    runs = []
    lock_stem, lock_tag = "." + _model_prefix(), ".vexakit-lock"
    for name in sorted(names):
        if name.startswith(lock_stem) and name.endswith(lock_tag):
            path = os.path.join(root, name[1:-len(lock_tag)])
            if _own_file(os.path.join(root, name)) and not os.path.lexists(path):
                _remove_unheld(path)
            continue
        path = os.path.join(root, name)
        if not name.startswith(_model_prefix()) or not _own_directory(path):
            continue
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            runs.append((path, _read_mark(fd)))
        finally:
            os.close(fd)
    return runs


def _newness(path: str):
    """What orders a model's runs, the newest last: when its mark was written."""
    try:
        return (os.stat(os.path.join(path, _MARK), follow_symlinks=False).st_mtime_ns, path)
    except OSError:
        return (0, path)


def _remove_unheld(path: str) -> None:
    """Removes the model run at `path` by the kit's rule, holding its lock; one a running
    process holds is passed over, and one the rule refuses is named and left."""
    try:
        with directory_lock(path, work="removal", wait=False) as lock:
            if lock.held:
                remove_directory(path, "kit", lock=lock)
    except (OSError, ValueError) as e:
        warn("the model run %s is left where it is: %s", path, e)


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
        for _ in range(100):  # a run removed between the look and the lock: look again
            runs = [path for path, name in _model_runs() if name == model]
            if not runs:
                raise StandinError(f"no run of model {args[1]!r} to fetch")
            with directory_lock(max(runs, key=_newness), shared=True, work="fetch") as lock:
                try:
                    source = os.open(lock.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW |
                                     os.O_CLOEXEC, dir_fd=lock.parent_fd)
                except FileNotFoundError:
                    continue
                try:
                    if _read_mark(source) != model:
                        continue
                    with tree_writer(output, make=True) as tree:
                        _copy_run(source, tree, "")
                finally:
                    os.close(source)
            print(f"vexakit-chip-standin: model {one_line(args[1])} fetched into "
                  f"{one_line(output)}")
            return 0
        raise StandinError(f"the runs of model {args[1]!r} changed at every look")


def _copy_run(fd: int, tree, below: str) -> None:
    """The directories and files below the directory open at `fd`, read there by
    descriptor and never through a link, written into `tree` under `below`; at the top,
    only the step directories and the word on where the dumps came from (not the marks,
    nor a writer's scratch)."""
    for name in sorted(os.listdir(fd)):
        if not below and not (name.startswith("step") or name == DUMPS_NOTE):
            continue
        info = os.stat(name, dir_fd=fd, follow_symlinks=False)
        if stat.S_ISDIR(info.st_mode):
            tree.make_directories(below + name)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                            dir_fd=fd)
            try:
                _copy_run(inner, tree, below + name + "/")
            finally:
                os.close(inner)
        elif stat.S_ISREG(info.st_mode):
            f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                        dir_fd=fd)
            with os.fdopen(f, "rb") as source:
                tree.write(below + name, source.read())


# ---- checks -----------------------------------------------------------------------------

def _looks_like_result_tree(target):
    return os.path.isdir(target) or os.sep in target or "/" in target


def _read_config(download_dir):
    path, config = checked_config(download_dir, ZK1_RUN_VALUES)
    if config["Dtype"] not in _NEURONS_PER_NPU:
        codes = ", ".join(map(str, sorted(_NEURONS_PER_NPU)))
        raise StandinError(f"{path}: Dtype {config['Dtype']} has no zk1 layout (a zk1 build "
                           f"writes {codes})")
    return config


def _check_tiles(d, config):
    """Refuses a config.json whose nTile or nNeuron is not the tiles the weight files are
    of (a build writes one a tile, numbered from 0, and lays its neurons out on as few
    tiles as hold them), naming the key that the files and the other key agree against;
    and one whose nTile is not the tiles of its nNeuron."""
    path = f"{d}/config.json"
    n, n_tile = config["nNeuron"], config["nTile"]
    tiles = -(-n // (_NEURONS_PER_NPU[config["Dtype"]] * _NPUS))
    files = settings.numbered_files(os.path.join(d, "weight"), "weight_{}.bin")
    held = (f"{d}/weight holds the weight files of {files} tile(s), "
            f"{settings.numbered_span('weight_{}.bin', files)} (a build writes one a tile)")
    if files and files == n_tile != tiles:
        raise StandinError(f"{path}: nNeuron {n}, which a build of Dtype {config['Dtype']} lays "
                           f"out on {tiles} tile(s), where {held} and nTile is {n_tile}")
    if files and files == tiles != n_tile:
        raise StandinError(f"{path}: nTile {n_tile}, where {held}: a build of nNeuron {n} "
                           f"writes nTile {tiles}")
    if n_tile != tiles:
        raise StandinError(f"{path}: nTile {n_tile} of {n} neurons, where a build of Dtype "
                           f"{config['Dtype']} lays them out on {tiles} tile(s)")


def _check_images(d, config):
    build = (f"nNeuron {config['nNeuron']}, Dtype {config['Dtype']}, nTile {config['nTile']}, "
             f"nRow {config['nRow']}, nCol {config['nCol']}")
    per_npu = _NEURONS_PER_NPU[config["Dtype"]]
    npus = -(-max(config["nNeuron"], 0) // per_npu)
    settings.check_mesh(d, config, "zk1", config["nRow"] * config["nCol"])
    _check_tiles(d, config)
    check_grid(config["nRow"] * config["nCol"], -(-npus // _NPUS), build,
               _sheet.route_table_words, os.path.join(d, "config.json"),
               f"those of nNeuron {config['nNeuron']}")
    files = zk1_build_files(config["nNeuron"], config["Dtype"],
                            _NEURONS_PER_NPU[config["Dtype"]], config["nRow"] * config["nCol"])
    # The format first: the sizes of a build's files follow from it, and a Dtype edit
    # would otherwise be refused as a file of another size.
    _check_chip_words(d, config, build, formats_only=True)
    check_build_files(d, files, ZK1_IMAGE_DIRS, ZK1_IMAGE_NAME, build)
    if config["Dtype"] == 0:
        settings.check_counts(zk1_state_lines(d, config["nTile"]), f"{d}/config.json", config,
                              True)
    _check_chip_words(d, config, build)
    deliveries = settings.zk1_deliveries(d, config)
    if deliveries is not None:
        deliveries.check(config, _sheet.router_group_neurons)


def _word(d, directory, stem, chip):
    path = os.path.join(d, directory, f"{stem}_{chip}.bin")
    try:
        return path, int(read_exact(path, "<u4", 1)[0])
    except (OSError, ValueError) as e:
        raise StandinError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None


def _check_chip_words(d, config, build, formats_only=False):
    """Checks every chip's one-word files against the words a build of config.json
    writes: the four NPU control words but their NPU enable mask (which the run follows,
    and which the four words of a chip carry alike), the NDMA start address, the tile id
    and the spike-DMA threshold. The chip tools read them; what the chip would do with
    other values is not the interpreter's to guess. StandinError naming the file, the
    word, the field and what a build writes. With `formats_only`, only the number-format
    code of the first chip's control words, which every build writes."""
    per_npu = _NEURONS_PER_NPU[config["Dtype"]]
    npus = -(-config["nNeuron"] // per_npu)
    chips = -(-npus // _NPUS)
    built = dict(zip(("npu_on", "npu_after", "npu_all0", "npu_spike"),
                     _progs.control_words(npus, chips, config["Dtype"])))
    mask_bit, format_bit = _sheet.control_mask_bit, _sheet.control_format_bit
    fields = (1 << mask_bit) - 1
    code_bits = 3 << format_bit
    build = f"a build of config.json ({build})"

    def control_word(stem, chip):
        try:
            return _word(d, "npu_ctrl", stem, chip)
        except StandinError:
            if formats_only:   # a file missing or of another size: the size check names it
                return None, None
            raise

    for chip in range(min(chips, 1) if formats_only else chips):
        on_path, on = control_word("npu_on", chip)
        for stem in ("npu_on", "npu_after", "npu_all0", "npu_spike"):
            path, word = (on_path, on) if stem == "npu_on" else control_word(stem, chip)
            if word is None:
                continue
            want = built[stem][chip]
            code = (word & code_bits) >> format_bit
            if code != config["Dtype"]:
                raise StandinError(
                    f"{path}: the word {word:#010x} gives number-format code {code} "
                    f"({_FORMATS[code]}) in bits {format_bit}-{format_bit + 1}, where "
                    f"{os.path.join(d, 'config.json')}'s Dtype is {config['Dtype']} "
                    f"({_FORMATS[config['Dtype']]}): "
                    f"{build} writes {want:#010x}")
            if formats_only:
                continue
            if word & fields != want & fields:
                raise StandinError(
                    f"{path}: the word {word:#010x} holds {word & fields:#06x} in its control "
                    f"fields (bits 0-{mask_bit - 1}), where {build} writes "
                    f"{want & fields:#06x} ({want:#010x})")
            if word >> mask_bit != on >> mask_bit:
                raise StandinError(
                    f"{path}: the word {word:#010x} carries NPU enable mask "
                    f"{word >> mask_bit:#06x} (bits {mask_bit}-31), where {on_path}, whose "
                    f"mask the run follows, carries {on >> mask_bit:#06x}: the four control "
                    "words of a chip carry one mask")
        if formats_only:
            continue
        for directory, want, what in (
                ("ndma_staddr", _progs.ndma_start_address(chips, True, config["Dtype"]),
                 "NDMA start address"),
                ("tile_id", chip, "tile id, the chip's number"),
                ("spdma", _progs.SPDMA_THRESHOLD, "spike-DMA threshold")):
            path, word = _word(d, directory, directory, chip)
            if word != want:
                raise StandinError(f"{path}: the word holds {word:#010x}, where {build} writes "
                                   f"{want:#010x} (the {what})")


# Words of a binary input spike file read at a time (1 MiB): the stream is read once, in
# pieces, so that what it holds in memory is what the run's steps and neurons name.
_PIECE_WORDS = 1 << 18


def _binary_words(path, limit):
    """The 32-bit words of the input spike file `path`, a piece at a time: a regular file
    of at most `limit` words, sized before anything is read; StandinError otherwise."""
    try:
        f = open_regular(path)
    except OSError as e:
        raise StandinError(f"cannot read {path}: {e.strerror or e}") from None
    with f:
        size = os.fstat(f.fileno()).st_size
        if size % 4:
            raise StandinError(f"input spike file {path} is no list of 32-bit words")
        if size > 4 * limit:
            raise StandinError(f"input file {path} holds more than the {4 * limit} bytes the "
                               "run's neurons and steps can name")
        try:
            for left in range(size, 0, -4 * _PIECE_WORDS):
                piece = f.read(min(left, 4 * _PIECE_WORDS))
                if len(piece) % 4:
                    piece += f.read(4 - len(piece) % 4)
                if not piece:
                    raise OSError(f"{path!r} shrank while it was read")
                yield np.frombuffer(piece, dtype="<u4")
            if f.read(1):
                raise OSError(f"{path!r} grew while it was read")
        except OSError as e:
            raise StandinError(f"cannot read {path}: {e.strerror or e}") from None


class _Words:
    """The input spike stream taken a record at a time from its pieces (`pieces`, arrays
    of words); `at` counts the words taken."""

    def __init__(self, pieces):
        self._pieces = pieces
        self._have = np.zeros(0, np.uint32)
        self.at = 0

    def more(self) -> bool:
        while not self._have.size:
            self._have = next(self._pieces, None)
            if self._have is None:
                self._have = np.zeros(0, np.uint32)
                return False
        return True

    def take(self, n: int):
        """The next `n` words, fewer where the stream ends before them."""
        parts = []
        while n and self.more():
            parts.append(self._have[:n])
            self._have, n = self._have[parts[-1].size:], n - parts[-1].size
            self.at += parts[-1].size
        return parts[0] if len(parts) == 1 else np.concatenate(parts or [self._have[:0]])


_SPIKE_FILE = re.compile(r"spike_in_(0|[1-9][0-9]*)\.(bin|hex)", re.ASCII)


def _check_input_spikes(d, config, steps):
    """The run's input spikes, checked: {step: the neurons named}. A record of a step past
    the run's steps 0 to `steps` is refused naming its file and word, as zk2 refuses the
    folder of such a step."""
    folder = os.path.join(d, "spike_in")
    if not os.path.isdir(folder):
        raise StandinError(f"word 9 says input spikes, but {d} has no spike_in/")
    names = []
    for name in sorted(os.listdir(folder)):
        if name == KIT_MARKER and os.path.isfile(os.path.join(folder, name)):
            continue   # the kit's mark of a folder it made
        if not _SPIKE_FILE.fullmatch(name):
            raise StandinError(f"unexpected entry {os.path.join(folder, name)} in the input "
                               "spike folder: it holds spike_in_<k>.bin or spike_in_<k>.hex "
                               f"files, k from 0 (and the kit's mark, {KIT_MARKER})")
        names.append(name)
    # The whole stream holds at most a step number, a count and every neuron for each of
    # steps 0 .. nStep, as words of 4 bytes or lines of 9; each file is sized against what
    # is left of that before it is read.
    left = (steps + 1) * (2 + config["nNeuron"])
    starts = []   # (where each file's first word lies in the stream, its path)
    total = [0]   # the words of the files begun

    def pieces():
        nonlocal left
        for k in range(len(names)):
            path = os.path.join(folder, f"spike_in_{k}.bin")
            starts.append((total[0], path))
            if os.path.lexists(path):
                for piece in _binary_words(path, left):
                    total[0] += piece.size
                    yield piece
                left -= total[0] - starts[-1][0]
                continue
            path = path[:-3] + "hex"
            starts[-1] = (starts[-1][0], path)
            if not os.path.lexists(path):
                # Name what stands in the gap's place: the files past it.
                past = sorted(n for n in names if n not in (f"spike_in_{j}.{x}"
                              for j in range(len(names)) for x in ("bin", "hex")))
                raise StandinError(
                    f"input spike files of {folder} are not numbered 0 .. {len(names) - 1}: "
                    f"spike_in_{k}.bin and spike_in_{k}.hex are missing"
                    + (f", where it holds {', '.join(os.path.join(folder, n) for n in past)}"
                       if past else ""))
            words = hex_words(read_input(path, 9 * left), path)
            left -= words.size
            total[0] += words.size
            yield words

    def where(i):
        """The file, and the word (line) in it, of word `i` of the stream."""
        k = max(j for j, (first, _) in enumerate(starts) if first <= min(i, total[0] - 1))
        first, path = starts[k]
        return f"{path}, {'line' if path.endswith('.hex') else 'word'} {i - first}"

    words = _Words(pieces())
    inputs = {}
    last_step = -1
    while words.more():
        i = words.at
        head = words.take(2)
        if head.size < 2:
            raise StandinError(f"{where(i)}: the input spike stream ends inside a step "
                               "header")
        step, count = int(head[0]), int(head[1])
        if last_step < step and step > steps:
            raise StandinError(f"{where(i)}: the input spike record of step {step} ({count} "
                               f"spikes) is past this run's steps 0 to {steps}: run {step} "
                               f"steps (nStep {step}) to take it, or write the input without "
                               "it")
        if step <= last_step or step > steps or count == 0:
            raise StandinError(f"{where(i)}: input spike record of step {step} ({count} "
                               f"spikes) is not a step of 0 .. {steps} in order with its "
                               "spikes")
        ids = words.take(min(count, config["nNeuron"] + 1))
        if ids.size > config["nNeuron"]:
            raise StandinError(f"{where(i)}: input spikes of step {step} must name neurons "
                               f"below {config['nNeuron']} in ascending order")
        if ids.size != count:
            raise StandinError(f"{where(i)}: input spike record of step {step} ({count} "
                               f"spikes) is not a step of 0 .. {steps} in order with its "
                               "spikes")
        if ids.max() >= config["nNeuron"] or np.any(np.diff(ids.astype(np.int64)) <= 0):
            raise StandinError(f"{where(i)}: input spikes of step {step} must name neurons "
                               f"below {config['nNeuron']} in ascending order")
        inputs[step] = ids.astype(np.int64)
        last_step = step
    return inputs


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


def _write_dumps(d, tree, config, steps, bad):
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
            tree.write(f"step{k}/spike_check/spike_check_{t}.bin", spike)
            # The tile's memory lines: its neurons' rows first (a neuron's in fp32, int8's
            # a row of lanes each), the rest zero.
            lines = np.zeros((_LINES, _LINE_WORDS), dtype="<u4")
            if dtype == 0:
                lines[:per_tile, 0] = v[offset:offset + per_tile].astype("<f4").view("<u4")
                lines[:per_tile, 5] = u[offset:offset + per_tile].astype("<f4").view("<u4")
            elif dtype == 3:
                b = np.clip(np.rint(v[offset:offset + per_tile]), -128, 127).astype(np.int8)
                raw = lines.view(np.int8).reshape(_LINES, _sheet.line_bytes)
                lanes = _sheet.row_neurons["int8"]
                b = b.reshape(-1, lanes)
                raw[:len(b), 4:8] = b[:, :lanes // 2]
                raw[:len(b), 20:24] = b[:, lanes // 2:]
            tree.write(f"step{k}/weight_check/weight_check_{t}.bin", lines.reshape(-1))
    return bad.size
