"""The zk2 run tool's contract: the driver command line (18 arguments after the command)
and the host sender's (the same and a final 0).

    DOWNLOAD_DIR UPLOAD_DIR 3 DEVICE_ID nRow nCol nTile Is_Y_First Dtype Base Split
    syn_calcu_tw neu_calcu_len syn_calcu_len nStep 1 SAVE_NCU mode [0]

The values from nRow to syn_calcu_len and mode must equal those of
DOWNLOAD_DIR/config.json, each a value a build writes there (checked first, as the run
wrapper checks them); the directory must hold every image file a build of that
configuration writes, each of the size its writer gives it (the NCU, index, weight and
instruction images of every NPU of the grid in the layout of the mode, the route table of
every tile, the spike area, which holds zeros), no per-NPU or per-tile image that such a
build does not write, and input spike files (when present) of the run's steps 0 to
nStep that name neurons of their own NPU in ascending order. The image directory is only read. A run the interpreter computes
also checks syn_calcu_tw against the window a build of the directory's weight images
writes (docs/internals.md lists every word and how it is read). The
result directory gets step0 .. step<nStep>, each with the spike_check dumps and (with
SAVE_NCU 1) the ncu_check dumps of every tile and NPU. In mode 0 with fp32 pages at Base 1
the kit's interpreter (`vexakit.interp.zk2`) computes them: step<i> holds the chip's
memory after its step i + 1, the input spikes of spike_injected/step<i> joining that
step's spikes. Otherwise, or with --from-reference, they are filled from
DOWNLOAD_DIR/soft_data (N_spike.npy, N_V.npy, N_wacc1.npy, N_wacc2.npy; row i is step
i, columns in the result checker's order) where present and zeros elsewhere, in the
two-half naming in mode 2. A run whose directories and dumps the result directory's file
system cannot take is refused before a directory is made.
"""

from __future__ import annotations

import os

import numpy as np

from vexakit._core import zk2_build as _build
from vexakit._core import zk2_run as _run
from vexakit._core import synfold as _synfold
from vexakit._core import zk2_synstore as _store
from vexakit._core.chip_sheet import FORMATS as _sheet_formats
from vexakit._core.chip_sheet import zk2 as _sheet
from vexakit._build_files import (ZK2_IMAGE_DIRS, ZK2_IMAGE_NAME, zk2_image_offset,
                                          zk2_run_files)
from vexakit._image_state import zk2_state_lines
from vexakit._result_dir import check_zk2_room
from vexakit._run_description import ZK2_RUN_VALUES
from vexakit.interp import read_exact
from vexakit.interp import zk2 as interp
from vexakit.standin import settings
from vexakit.standin.contract import (
    DUMPS_NOTE, Contract, Options, Progress, StandinError, check_build_files, check_grid,
    dumps_note,
    checked_config, computing_error, corrupt_columns, hex_words, load_reference, read_input,
    refuse_results_in_images, say, source_line, step_writer)
from vexakit.tooling import KIT_MARKER, one_line, tree_writer

# config.json keys checked against the command line: (argument index, key).
_CONFIG_FIELDS = ((4, "nRow"), (5, "nCol"), (6, "nTile"), (7, "Is_Y_First"), (8, "Dtype"),
                  (9, "Base"), (10, "Split"), (11, "syn_calcu_tw"), (12, "neu_calcu_len"),
                  (13, "syn_calcu_len"), (17, "mode"))
# Reference files and the result arrays they fill (u has no reference).
_REFERENCE = {"s": "N_spike.npy", "v": "N_V.npy", "wacc1": "N_wacc1.npy",
              "wacc2": "N_wacc2.npy"}
_STEPS_PER_CHUNK = 16  # steps held in memory at once
# The NPU numbers an input spike file of tile 0 is named by: "tile0_npu<n>" for each NPU
# of a tile, written out as the run wrapper writes them.
_NPU_NAMES = frozenset(str(npu) for npu in range(_sheet.tile_npus))


# The arguments after the command, by name as the usage line gives them; the fixed
# values are named by their place.
_ARGUMENTS = ("DOWNLOAD_DIR", "UPLOAD_DIR", "the fixed 3 after UPLOAD_DIR", "DEVICE_ID",
              "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
              "neu_calcu_len", "syn_calcu_len", "nStep", "the fixed 1 after nStep", "SAVE_NCU",
              "mode", "the host sender's final 0")


def _named(index: int) -> str:
    """Argument `index` (0: DOWNLOAD_DIR) by its name and its place after the command."""
    return f"{_ARGUMENTS[index]} (argument {index + 1})"


def _integers(args):
    """The arguments from the fixed 3 on."""
    values = []
    for i, text in enumerate(args):
        try:
            values.append(int(text, 10))
        except ValueError:
            raise StandinError(f"{_named(i + 2)} must be an integer, not {text!r}") from None
    return values


def _check_spike_area(download_dir):
    """Refuses a spike area spike/spike.bin that is not the zero bytes a build writes:
    what the chip would take from other bytes is not the interpreter's to guess."""
    path = os.path.join(download_dir, "spike", "spike.bin")
    try:
        data = read_exact(path, "u1", _sheet.spike_area_bytes)
    except (OSError, ValueError) as e:
        raise StandinError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    set_bytes = np.flatnonzero(data)
    if set_bytes.size:
        at = int(set_bytes[0])
        raise StandinError(f"{path}: byte {at} holds {int(data[at])}, where the layout gives "
                           f"{_sheet.spike_area_bytes} zero bytes (a build leaves the spike "
                           "area empty)")


def _check_window(download_dir, config, weight_lines, index_file, weight_file):
    """Refuses a config.json whose syn_calcu_tw, the time the chip gives a step's synapse
    phase, is not the one a build of its weight images writes: the stand-in has no clock to
    follow it by, and a shorter window than the build's would cut the phase short."""
    n_row, n_col = config["nRow"], config["nCol"]
    rows = np.zeros(n_row * n_col * _sheet.tile_npus, dtype=np.int64)
    rows[:len(weight_lines)] = weight_lines
    geometry = _store.CapacityGeometry(1, 1, n_row * n_col, _sheet.ncu_lines * _sheet.tile_npus,
                                       n_row, n_col, max(config.get("nNeuron", 1), 1))
    store_window, _ = _store.weight_log(rows, geometry)
    built = _build.run_parameters(
        config["mode"], max(config.get("nNeuron", 1), 1), n_row, n_col, config["nTile"],
        bool(config["Is_Y_First"]), _sheet_formats[config["Dtype"]], config["Base"] + 1,
        config["Split"] + 1, store_window, 0, 0,
        interp.router_group_size(config)).syn_calcu_tw
    if config["syn_calcu_tw"] != built:
        per_tile = rows.reshape(-1, _sheet.tile_npus).sum(axis=1)
        tile = int(per_tile.argmax())
        first, last = (index_file(tile * _sheet.tile_npus + k) for k in (0, _sheet.tile_npus - 1))
        # One source a row group: the chip reads as many index words as it has page lines.
        groups = len(weight_lines) * interp.LINES
        gap = next(filter(None, (_first_gap(index_file(p), weight_file(p), groups)
                                 for p in range(len(weight_lines)))), "")
        raise StandinError(
            f"{download_dir}/config.json: syn_calcu_tw is {config['syn_calcu_tw']}, where a "
            f"build of its weight images writes {built} (their busiest tile holds "
            f"{int(per_tile[tile])} weight lines, as the index words of {first} to {last} "
            "count them): the chip's window for a step's synapse phase would not be the "
            "build's" + gap)


def _first_gap(index_path, weight_path, n_groups):
    """Where an NPU's index words first leave a weight line uncounted between the lines
    they count, which a build lays out back to back from line 0, as a clause naming the
    word before the gap; "" where there is none."""
    has, count, line, _ = interp.counted_weight_lines(index_path, weight_path, n_groups)
    if not count.size:
        return ""
    start = line[np.cumsum(count) - count]
    order = np.argsort(start, kind="stable")
    end = np.cumsum(count[order])
    gaps = np.flatnonzero(start[order] != np.r_[0, end[:-1]])
    if not gaps.size:
        return ""
    k = int(gaps[0])
    if k == 0:
        first = int(start[order[0]])
        return (f"; no index word counts lines 0 to {first - 1}: "
                f"{interp._index_word((index_path, weight_path), int(has[order[0]]))}, the "
                f"first to count lines, counts from line {first}, where a build lays the "
                "counted lines out back to back from line 0")
    before = int(order[k - 1])
    return (f"; {interp._index_word((index_path, weight_path), int(has[before]))} counts "
            f"{int(count[before])} line(s) from line {int(start[before])}, and the next line "
            f"an index word counts is line {int(start[order[k]])}: a build lays the counted "
            "lines out back to back")


def _check_layout_values(path, config):
    """Refuses a config.json whose Base and Split no build writes together: a build lays
    its weight lines out by a layout of the two (`Split` code k for Split k + 1, `Base`
    likewise)."""
    try:
        _synfold.weight_word_rule(config["Split"] + 1, config["Base"] + 1)
    except ValueError:
        raise StandinError(f"{path}: Split {config['Split']} (Split {config['Split'] + 1}) "
                           f"with Base {config['Base']} (Base {config['Base'] + 1}): no "
                           "build writes it, no weight line layout having that Split at that "
                           "Base") from None


def _check_line_headers(download_dir, config, files):
    """Refuses a config.json whose Dtype and Base are not what its NCU images are: the
    header of an enabled line gives the neurons the line holds (the top bits of word 7
    set, one tag a neuron in word 6), which a build makes Base times the values a 32-bit
    word of the Dtype holds. The run would otherwise be computed, or copied, as a format
    its images are not."""
    fmt = _sheet_formats[config["Dtype"]]
    per_word = _sheet.values_per_word[fmt]
    key = (config["Base"] + 1) * per_word
    want7 = (0xFFFFFFFF << (32 - key)) & 0xFFFFFFFF
    want6 = sum(_sheet.ncu_header_tag << (28 - 4 * i) for i in range(key))
    for f in files:
        if f.kind != "NCU image":
            continue
        path = os.path.join(download_dir, f.path)
        try:
            lines = read_exact(path, "<u4").reshape(-1, interp.LINE_WORDS)
        except (OSError, ValueError) as e:
            raise StandinError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") \
                from None
        enabled = lines[:, 7] != 0
        bad = np.flatnonzero(enabled & ((lines[:, 7] != want7) | (lines[:, 6] != want6)))
        if bad.size:
            line = int(bad[0])
            word = 7 if lines[line, 7] != want7 else 6
            value = int(lines[line, word])
            raise StandinError(
                f"{path}: line {line}, header word {word}, holds {value:#010x}, where "
                f"{download_dir}/config.json's Dtype {config['Dtype']} ({fmt}, {per_word} "
                f"value(s) a word) and Base {config['Base']} (Base {config['Base'] + 1}) give "
                f"{key} neuron(s) a line: a build of config.json writes "
                f"{want7 if word == 7 else want6:#010x} in an enabled line's header word "
                f"{word}")


def _check_split(download_dir, config, offset):
    """Refuses a config.json Split that the interpreter does not run on images it would
    otherwise run (mode 0, fp32 at Base 1, as their line headers hold them to) where the
    weight lines are not of that Split. Every line an index word counts, read by the
    Split's layout, must name in each slot a neuron of the NPU's page; and the lines must
    not all read as Split 1 or 2 lines, which keep element 1 zero whatever their weights
    (those stand in elements 2-3 and 6-7), where a Split 4 line holds its first slot's
    weight. The local ids alone do not tell: a Split 1 line of NPU 0 (ids within the tile,
    which are page lines there) whose first weight word is 0, as every line of an
    inhibitory-only network is (its weights in the second word), names page lines in all
    four Split 4 slots. The run would otherwise be copied, not computed, on the word of
    config.json alone."""
    split = config["Split"] + 1
    if (config["mode"], config["Dtype"], config["Base"]) != (0, 0, 0) or split in interp.SLOTS:
        return
    npus = config["nTile"] * _sheet.tile_npus
    first, weighed = None, False   # the first line counted; whether one holds element 1
    for position in range(npus):
        tile, npu = divmod(position, _sheet.tile_npus)
        name = f"tile{tile + offset}_npu{npu}.bin"
        index, weight = (os.path.join(download_dir, kind, name) for kind in ("index", "weight"))
        try:
            _, _, line, elements = interp.counted_weight_lines(index, weight,
                                                               npus * interp.LINES)
        except (OSError, ValueError) as e:
            raise StandinError(f"cannot read {index} and {weight}: "
                               f"{getattr(e, 'strerror', None) or e}") from None
        for slot, at in enumerate(interp.ID_ELEMENTS[split]):
            past = np.flatnonzero(elements[:, at] >= interp.LINES)
            if past.size:
                k = int(past[0])
                raise StandinError(
                    f"{weight}: weight line {int(line[k])} holds {int(elements[k, at]):#010x} "
                    f"in element {at} (word {interp.LINE_WORDS - 1 - at}), the local id of slot "
                    f"{slot} where {download_dir}/config.json's Split {config['Split']} "
                    f"(Split {split}) lays a line out, past the NPU's {interp.LINES} page "
                    f"lines: the weight lines are not of Split {split}")
        weighed = weighed or bool(np.any(elements[:, 1] != 0))
        if first is None and line.size:
            first = (weight, int(line[0]))
    if first is not None and not weighed:
        weight, line = first
        raise StandinError(
            f"{weight}: weight line {line} holds 0 in element 1 (word "
            f"{interp.LINE_WORDS - 2}), as every weight line the index words count does, "
            f"where a build of {download_dir}/config.json's Split {config['Split']} (Split "
            f"{split}) writes its first slot's weight: Split 1 and 2 lines keep that element "
            f"zero, so the weight lines are of Split 1 or 2, not Split {split}")


def _check_grid_settings(download_dir, config, offset, chips):
    """Refuses a config.json whose nTile, nNeuron, Router_GroupNum, Is_Y_First or mesh is
    not what the images are (`vexakit.standin.settings`)."""
    # A zk2 page of a neuron may be zero (V at 0, no other state): a page of zeros in
    # nNeuron's last place may be a neuron's.
    settings.check_counts(zk2_state_lines(download_dir, config, offset),
                          f"{download_dir}/config.json", config, False)
    try:
        settings.check_zk2_router_groups(download_dir, config, chips)
    except ValueError as e:   # a Router_GroupNum that is no group size
        raise StandinError(f"{download_dir}/{e}") from None
    deliveries = settings.zk2_deliveries(download_dir, config, offset)
    if deliveries is not None:
        deliveries.check(config, interp.DEFAULT_ROUTER_GROUP)


def _checked_files(download_dir, config):
    """The image files of the build config.json describes, each checked to be there at a
    size that build gives it: (the files, the tile offset of the NCU, index and weight
    images, the chips of the grid)."""
    build = (f"mode {config['mode']}, nTile {config['nTile']}, nRow {config['nRow']}, "
             f"nCol {config['nCol']}")
    grid, tiles = config["nRow"] * config["nCol"], config["nTile"]
    if config["mode"] == 2:
        grid, tiles = 2 * grid, 2 * tiles
    settings.check_mesh(download_dir, config, "zk2", grid,
                        " (with the folded halves of mode 2)" if config["mode"] == 2 else "",
                        ("uop/step1" if config["mode"] == 3 else "uop", "tile{}_npu0.bin"))
    check_grid(grid, tiles, build, _sheet.route_table_words,
               os.path.join(download_dir, "config.json"), f"nTile {config['nTile']}")
    # The merged images of mode 2 carry plain tile numbers; the other modes' NCU,
    # index and weight images the build's offset, which config.json does not record.
    offset = 0 if config["mode"] == 2 else zk2_image_offset(download_dir)
    if config["mode"] != 2:
        build += f", offset {offset} read from the image names"
    try:
        files = zk2_run_files(config, offset)
    except KeyError as e:
        raise StandinError(f"{download_dir}/config.json has no {e}") from None
    except (TypeError, ValueError) as e:
        raise StandinError(f"{download_dir}/config.json describes no build: {e}") from None
    check_build_files(download_dir, files, ZK2_IMAGE_DIRS, ZK2_IMAGE_NAME, build)
    return files, offset, grid


def _files_mode(download_dir, config):
    """The other mode whose build, with config.json's other values, writes exactly the
    image files the directory holds, or None."""
    low, high = next((low, high) for key, low, high in ZK2_RUN_VALUES if key == "mode")
    for mode in (m for m in range(low, high + 1) if m != config["mode"]):
        try:
            _checked_files(download_dir, {**config, "mode": mode})
        except (StandinError, KeyError, TypeError, ValueError):
            continue
        return mode
    return None


class Zk2RunTool(Contract):
    name = "zk2"
    usage = ("DOWNLOAD_DIR UPLOAD_DIR 3 DEVICE_ID nRow nCol nTile Is_Y_First Dtype Base Split "
             "syn_calcu_tw neu_calcu_len syn_calcu_len nStep 1 SAVE_NCU mode [0]")

    def recognises(self, args):
        return len(args) in (18, 19) and args[2] == "3"

    def run(self, args: list[str], options: Options) -> int:
        if len(args) not in (18, 19):
            raise StandinError(f"the zk2 run tool takes 18 arguments (19 from a host), "
                               f"not {len(args)}")
        download_dir, upload_dir = args[0], args[1]
        fields = [None, None] + _integers(args[2:])
        self._check_fixed(fields)
        config = self._read_config(download_dir)
        refuse_results_in_images(download_dir, upload_dir, "UPLOAD_DIR")
        for index, key in _CONFIG_FIELDS:
            if fields[index] != config[key]:
                raise StandinError(f"{key} is {fields[index]} on the command line but "
                                   f"{config[key]!r} in {download_dir}/config.json")
        mode, base, dtype, tiles = config["mode"], config["Base"], config["Dtype"], config["nTile"]
        per_npu = _run.neurons_per_npu(dtype, base)
        self._check_images(download_dir, config)
        _check_spike_area(download_dir)
        steps, save_ncu = fields[14], fields[16] == 1
        inputs = self._check_spikes(download_dir, per_npu, steps)

        # Refused before a directory is made: a step count past the disk ran without end.
        try:
            check_zk2_room(upload_dir, steps, tiles, mode, per_npu, save_ncu)
        except ValueError as e:
            raise StandinError(str(e)) from None
        columns = tiles * _sheet.tile_npus * per_npu * (2 if mode == 2 else 1)
        bad = corrupt_columns(options.corrupt, columns, f"this run of {tiles} tile(s)")
        run = f"zk2 run of {tiles} tile(s), steps 0 to {steps}"
        corrupted = f", {bad.size} neuron(s) corrupted" if bad.size else ""
        why = "asked (--from-reference)" if options.from_reference else None
        if why is None and interp.unheld(config) is not None:
            why = f"the kit's zk2 interpreter does not run {interp.unheld(config)}"
        if why is None:
            try:
                chip = interp.Zk2Chip(download_dir, config)
            except (ValueError, NotImplementedError) as e:
                raise computing_error(e) from None
            _check_window(download_dir, config, chip.weight_lines,
                          lambda position: chip.image_file("index", position),
                          lambda position: chip.image_file("weight", position))
            say(source_line(run, None, True) + corrupted)
            self._computed(chip, upload_dir, steps, save_ncu, inputs, bad)
            note = dumps_note(None, True)
        else:
            reference = self._reference(download_dir)
            say(source_line(run, why, bool(reference)) + corrupted)
            self._from_reference(reference, upload_dir, config, steps, save_ncu, columns, bad)
            note = dumps_note(why, bool(reference))
        with tree_writer(upload_dir, make=True) as tree:
            tree.write(DUMPS_NOTE, note)
        print(f"results in {one_line(upload_dir)}")
        return 0

    @staticmethod
    def _computed(chip, upload_dir, steps, save_ncu, inputs, bad):
        progress = Progress(steps)
        # Each dump whole, by descriptor in the result directory, never through a link;
        # written while the next step is computed.
        with tree_writer(upload_dir, make=True) as tree, step_writer(tree) as dumps:
            for k in range(steps + 1):
                try:
                    chip.step(inputs.get(k))
                except (ValueError, NotImplementedError) as e:
                    raise computing_error(e) from None
                dumps.zk2(k, interp.LINES, *chip.dump_arrays(bad), save_ncu)
                progress(k)

    def _from_reference(self, reference, upload_dir, config, steps, save_ncu, columns, bad):
        mode, base, dtype, tiles = config["mode"], config["Base"], config["Dtype"], config["nTile"]
        for first in range(0, steps + 1, _STEPS_PER_CHUNK):
            rows = range(first, min(first + _STEPS_PER_CHUNK, steps + 1))
            arrays = {k: self._rows(reference.get(k), rows, columns)
                      for k in ("s", "v", "u", "wacc1", "wacc2")}
            if bad.size:
                arrays["s"][:, bad] = (arrays["s"][:, bad] == 0).astype(np.float64)
                for k in ("v", "u", "wacc1", "wacc2"):
                    arrays[k][:, bad] += 1.0
            _run.write_standin_dumps(upload_dir, mode, base, dtype, tiles, first, save_ncu,
                                     arrays["s"], arrays["v"], arrays["u"], arrays["wacc1"],
                                     arrays["wacc2"])

    # ---- checks -------------------------------------------------------------------------

    @staticmethod
    def _check_fixed(f):
        for index, takes, ok in ((2, "3", f[2] == 3), (3, "0 or more", f[3] >= 0),
                                 (14, "0 or more", f[14] >= 0), (15, "1", f[15] == 1),
                                 (16, "0 or 1", f[16] in (0, 1)),
                                 (18, "0", len(f) < 19 or f[18] == 0)):
            if not ok:
                raise StandinError(f"{_named(index)} must be {takes}, not {f[index]}")

    @staticmethod
    def _read_config(download_dir):
        path, config = checked_config(download_dir, ZK2_RUN_VALUES)
        _check_layout_values(path, config)
        return config

    @staticmethod
    def _check_images(download_dir, config):
        try:
            files, offset, grid = _checked_files(download_dir, config)
        except StandinError as e:
            other = _files_mode(download_dir, config)
            if other is None:
                raise
            # The files are a whole build of another mode: the setting is what differs.
            raise StandinError(
                f"{download_dir}/config.json: mode {config['mode']}, where the image files are "
                f"those a build of mode {other} writes (with config.json's other values); as "
                f"mode {config['mode']}: {e}") from None
        _check_line_headers(download_dir, config, files)
        _check_split(download_dir, config, offset)
        _check_grid_settings(download_dir, config, offset, grid)

    @staticmethod
    def _check_spikes(download_dir, per_npu, steps):
        """The input spikes of the run: {step: the neurons named}. A folder of a step past
        the run's steps 0 to `steps` is refused naming it: its spikes join no step the
        run computes."""
        inputs = {}
        tree = os.path.join(download_dir, "spike_injected")
        if not os.path.isdir(tree):
            return inputs
        for step in sorted(os.listdir(tree)):
            step_dir = os.path.join(tree, step)
            if step == KIT_MARKER and os.path.isfile(step_dir):
                continue   # the kit's mark of a tree it made
            if not (step.startswith("step") and step[4:].isascii() and step[4:].isdigit()
                    and str(int(step[4:])) == step[4:]
                    and os.path.isdir(step_dir)):
                raise StandinError(f"unexpected entry {step_dir} in the input spike tree: it "
                                   "holds a folder step<k> for each step k with input spikes "
                                   f"(and the kit's mark, {KIT_MARKER})")
            k = int(step[4:])
            if k > steps:
                raise StandinError(f"input spike folder {step_dir} holds the input of step {k}, "
                                   f"past this run's steps 0 to {steps}: run {k} steps (nStep "
                                   f"{k}) to take it, or remove the folder")
            for name in sorted(os.listdir(step_dir)):
                path = os.path.join(step_dir, name)
                stem, ext = os.path.splitext(name)
                if not stem.startswith("tile0_npu") or ext not in (".bin", ".hex"):
                    raise StandinError(f"unexpected input spike file {path}")
                npu_text = stem[len("tile0_npu"):]
                if npu_text not in _NPU_NAMES:
                    raise StandinError(f"unexpected input spike file {path}")
                npu = int(npu_text)
                # At most every neuron of the NPU, as a number or a line of 9 bytes.
                raw = read_input(path, 9 * per_npu)
                if ext == ".bin":
                    if len(raw) % 8:
                        raise StandinError(f"input spike file {path} is no list of 64-bit "
                                           f"numbers ({len(raw)} bytes)")
                    numbers = np.frombuffer(raw, dtype="<i8")
                else:
                    numbers = hex_words(raw, path).astype(np.int64)
                low, high = npu * per_npu, (npu + 1) * per_npu
                if numbers.size and (numbers.min() < low or numbers.max() >= high
                                     or np.any(np.diff(numbers) <= 0)):
                    raise StandinError(f"input spike file {path} must name neurons of NPU "
                                       f"{npu} ({low} to {high - 1}) in ascending order")
                inputs.setdefault(k, []).extend(numbers.tolist())
        return inputs

    # ---- results ------------------------------------------------------------------------

    @staticmethod
    def _reference(download_dir):
        reference = {}
        for key, name in _REFERENCE.items():
            path = os.path.join(download_dir, "soft_data", name)
            array = load_reference(path)
            if array is not None:
                if array.ndim != 2:
                    raise StandinError(f"reference {path} must be two-dimensional, not of "
                                       f"shape {array.shape}")
                reference[key] = array
        return reference

    @staticmethod
    def _rows(reference, rows, columns):
        out = np.zeros((len(rows), columns), dtype=np.float64)
        if reference is not None:
            have = reference[rows.start:min(rows.stop, reference.shape[0]), :columns]
            out[:have.shape[0], :have.shape[1]] = have
        return out
