"""The zk2 synapse store, run mode 0: `zk2_synstore_mode0`.

A store turns a network's connection matrix and initial neuron values into the memory
images of every NPU of the tile grid: the NCU parameter image (initial register values),
the synapse index image and the synapse weight image, as binary files or hexadecimal
text. The synapse index transform packs the rows; the C++ core builds each image in one
buffer and writes every file whole.

`write_to_bin` checks what it is about to write before it writes anything: an NPU whose
rows do not fit the weight space the index leaves, or a row count that an index word
cannot hold, raises ValueError and the image directory stays as it was.
"""

from __future__ import annotations

import operator
import string
from pathlib import Path

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import common_io as _io
from vexakit._core import support as _support
from vexakit._core import zk2_synstore as _store
from vexakit.BrainpyLib.Common import get_hex_data, reverse_by_group  # noqa: F401
from vexakit._build_files import npu_file_name
from vexakit.Mapping._layout_search import LayoutSearch, tile_layout  # noqa: F401
from vexakit.BrainpyLib.connection_matrix import (ZK2_WEIGHTS, check_initial_states,
                                                  read_connections)
from vexakit.Mapping.number_formats import (FormatReport, population_bounds, store_states,
                                            weight_report)
from vexakit.Mapping.number_formats import population_names as population_names_of
from vexakit.Mapping.synfold import NCU_STATE, Transform_Weight_Index
from vexakit.hw_settings import flag_setting, page_room
from vexakit.kit_warnings import warn
from vexakit.tooling import integer_arg, path_arg

__all__ = ["zk2_synstore_mode0", "zk2_synstore_mode1", "zk2_synstore_mode2",
           "zk2_synstore_mode3", "Weight28nm"]


_N_GROUP = _sheet.zk2.ncu_lines     # NCU groups of an NPU
_NPUS = _sheet.zk2.tile_npus        # NPUs of a tile
_LINE_WORDS = _sheet.zk2.memory_line_words   # words of a memory line (an SRAM row)
_SPIKE_BYTES = _sheet.zk2.spike_area_bytes    # the zeroed spike area
_ELEMENT = {"fp32": np.dtype("<f4"), "fp16": np.dtype("<f2"), "int16": np.dtype("<i2"),
            "int8": np.dtype("<i1")}
_HEX_DIGITS = frozenset(string.hexdigits)
_PAD_BYTES = [0xFF, 0xFF, 0x00, 0x00]       # 0x0000FFFF, little-endian
_PAD_LINE = list("0000ffff" * _LINE_WORDS + "\n")
_LISTED_NPUS = 8        # NPUs a refusal gives the figures of


def _only_ncu(config) -> bool:
    return flag_setting(config["only_ncu"], "only_ncu")


def _counts_array(index_suffix, npus: int) -> np.ndarray:
    """Row counts as a contiguous (npus, groups) int64 array; counts given as reals lose
    their fraction."""
    if (isinstance(index_suffix, np.ndarray) and index_suffix.dtype == np.int64
            and index_suffix.ndim == 2 and len(index_suffix) >= npus):
        return np.ascontiguousarray(index_suffix[:npus])
    rows = [np.asarray(index_suffix[n]) for n in range(npus)]
    if not rows:
        return np.zeros((0, 0), np.int64)
    counts = np.array(rows)
    if counts.ndim != 2:
        raise ValueError("every NPU needs one count per source row group, the same number")
    if counts.dtype.kind not in "biuf":
        raise TypeError(f"row counts must be numbers, not {counts.dtype}")
    return np.ascontiguousarray(counts.astype(np.int32).astype(np.int64))


def _over_capacity(over, rows, available_rows: int, settings_note: str = "") -> ValueError:
    """The refusal of NPUs over their weight space: what is wrong, the NPUs over (those
    with rows, when the index alone overfills every NPU), the rows the first of them need
    beside the rows they have, so the user sees how far over the network is, then
    `settings_note` (the settings and grids, and what builds instead)."""
    over = [int(n) for n in over]
    listed = [n for n in over if rows[n] > 0] or over
    message = ("The network has more synapses than the weight memory of this zk2 grid "
               "holds: nConn in following npu exceeds limit: "
               + _support.numpy_int_array_text(listed))
    if available_rows < 0:
        message += (f"; the index of this layout fills the weight region and "
                    f"{-available_rows} rows more, so no NPU has room for a weight row")
    else:
        shown = listed[:_LISTED_NPUS]
        message += "; weight rows needed / available: " + ", ".join(
            f"NPU {n} {int(rows[n])} / {available_rows}" for n in shown)
        if len(listed) > len(shown):
            message += (f", and {len(listed) - len(shown)} NPUs more, up to "
                        f"{max(int(rows[n]) for n in listed)} rows")
    return ValueError(message + settings_note)


def _rows_array(rows) -> np.ndarray:
    """One NPU's SRAM rows as a contiguous (rows, memory line words) uint32 array."""
    if isinstance(rows, np.ndarray) and rows.dtype == np.uint32 and rows.ndim == 2:
        a = rows
    else:
        a = np.asarray(rows)
        if a.size == 0:
            return np.zeros((0, _LINE_WORDS), np.uint32)
        if a.dtype.kind not in "iu":
            raise TypeError(f"SRAM row items must be integers, not {a.dtype}")
        if a.min() < 0 or a.max() > 0xFFFFFFFF:
            raise ValueError("SRAM row items must lie in 0 .. 2**32 - 1")
        a = a.astype(np.uint32)
    if a.ndim != 2 or a.shape[1] != _LINE_WORDS:
        raise ValueError(f"an SRAM row holds {_LINE_WORDS} words, got rows of shape "
                         f"{a.shape[1:]}")
    return np.ascontiguousarray(a)


class _Checked:
    """The synapse rows of a store that passed every refusal of its images (None when
    only the NCU images are written)."""

    def __init__(self, synapses):
        self.synapses = synapses


class zk2_synstore_mode0:  # noqa: N801
    """Synapse store of run mode 0: NCU, synapse index and synapse weight images.

    A refusal of NPUs over capacity lays the other Split/Base settings out on the grid the
    user asked for, `grid_request` (nRow, nCol) before the layout cut a single column or
    row to the tiles it holds (default: the configuration's), and names those that hold
    the network; with `keep_groups_apart` (a network of two synapse groups) only those
    whose rows keep the groups' weights apart, and only Bases whose parameter page holds
    the network's states: `holds_state_variables(base)` where the build says (the states a
    program keeps beside the model's differ from Base to Base), else a page as large as
    `parameterInit`. Where no setting holds it on any grid, the refusal adds what
    `builds_instead()` names (another chip, another Dtype; "" for none) and the most
    synapses the grid holds."""

    def __init__(self, connection_matrix, neuron_num, neuron_scale, parameterInit, config,  # noqa: N803
                 *, grid_request=None, keep_groups_apart=False, holds_state_variables=None,
                 population_names=None, builds_instead=None):
        self.connection_matrix = connection_matrix
        self._instead = builds_instead
        self.grid_request = ((config["nRow"], config["nCol"]) if grid_request is None
                             else tuple(grid_request))
        self.keep_groups_apart = bool(keep_groups_apart)
        self._page_holds = holds_state_variables
        self._search = None
        self.neuron_num = neuron_num
        self.config = config
        self.neuron_scale = neuron_scale
        self.weight_addr_0 = 0
        self.group_to_disable = config["group_to_disable"]
        self.nNeuron_per_Npu = config["Npu_NeuronNum"]
        self.nNeuron_per_tile = config["Npu_NeuronNum"] * config["Tile_NpuNum"]
        self.nRow = config["nRow"]
        self.nCol = config["nCol"]
        self.nTile = config["nTile"]
        self.base = config["Base"]
        self.nTile_layout = self.nRow * self.nCol
        self.nNpu_layout = self.nTile_layout * _sheet.zk2.tile_npus
        # The transform indexes the network's neurons, the first population's and every
        # later one's: with three or more populations there are more of them than
        # neuron_scale[1], and a source it did not count would lose its synapses. A single
        # population comes as [N, N] (every source the first population's) and is indexed
        # once: the run reads the index words of the network's tiles and the weight lines
        # right after them, where an index counted twice would still stand.
        later = max(neuron_num - neuron_scale[0], 0)
        self.generator = Transform_Weight_Index(neuron_scale[0], later, config)
        self._dtype = config["Dtype"]
        self.groupSize = NCU_STATE[self._dtype]["row"]
        check_initial_states(parameterInit)
        # What the format makes of the values is counted by population (`number_format`).
        self._bounds = population_bounds(neuron_scale, neuron_num)
        self._population_names = population_names_of(population_names, len(self._bounds) - 1)
        self._states = parameterInit
        self._state_names = list(parameterInit)
        self.parameterInit_key = list(parameterInit)
        # The page is laid out where it is first read (the images, a format report), after
        # the capacity refusal: a network refused for its synapses costs no copy of its
        # states. What laying them would refuse is refused here, from their number and range.
        self._laid = None        # (parameterInit_value, the format's changes by population)
        self._npu_content = None
        self._check_page()

    # --- what the number format makes of the values ------------------------------------------

    def number_format(self) -> FormatReport:
        """What the build's `Dtype` makes of the network's weights, by projection, and of
        its initial states, by population, as the images hold them."""
        weights = [] if self._dtype == "fp32" else \
            weight_report(self._dtype, self.connection_matrix, self._bounds)
        return FormatReport(self._dtype, self._population_names, weights, self._laid_states()[1])

    # --- initial values --------------------------------------------------------------------

    def force_init(self, target, id_list):
        """Sets the first state variable of the listed word groups (row 0 of its first
        array) to `target`; the images written afterwards carry the new values."""
        if not self.parameterInit_value:
            raise IndexError("list index out of range")
        first = self.parameterInit_value[0][0]
        before = first[0, id_list].copy()
        first[0, id_list] = target
        try:
            self.npu_content = self._fill_pages(self.npu_content.shape[0])
        except Exception:
            first[0, id_list] = before
            raise

    def get_init_value(self):
        """Builds `npu_content` (one page) from `parameterInit_value`."""
        self.npu_content = self._fill_pages(1)

    @property
    def npu_content(self) -> np.ndarray:
        """The NCU initial-value array: (pages, NPUs, 6 x groupSize, NCU lines)."""
        if self._npu_content is None:
            self.get_init_value()
        return self._npu_content

    @npu_content.setter
    def npu_content(self, content) -> None:
        self._npu_content = content

    @property
    def parameterInit_value(self) -> list:  # noqa: N802
        """Per state variable, its values laid out one column per word group (Base 1: one
        matrix; Base 2: the odd and the even neurons' halves), as the page holds them."""
        return self._laid_states()[0]

    def _laid_states(self):
        if self._laid is None:
            values, changes = [], []
            for name in self._state_names:
                value = np.asarray(self._states[name], dtype=np.float64).ravel()
                # int8 and int16 pages take the whole number at or below a value; fp16
                # values are rounded where the page is filled, as the core rounds them
                # here. (fp32 holds BrainPy's single-precision values as they are.)
                if self._dtype != "fp32":
                    stored, tallies = store_states(self._dtype, value, self._bounds)
                    if self._dtype in ("int8", "int16"):
                        value = stored
                    changes += [(self._population_names[p], str(name), t)
                                for p, t in enumerate(tallies)]
                laid = reverse_by_group(value, self.groupSize)
                if self.config["Base"] == 1:
                    values.append([laid])
                if self.config["Base"] == 2:
                    values.append([laid[:, 0::2], laid[:, 1::2]])
            self._laid = (values, changes)
        return self._laid

    def _check_page(self):
        """What laying the states on one page refuses, from their number and range alone."""
        room = page_room(self.config["Base"])
        if len(self.parameterInit_key) > room:
            raise IndexError(self._page_refusal(room))
        element = _ELEMENT[self._dtype]
        for i, name in enumerate(self._state_names):
            values = np.asarray(self._states[name])
            if values.dtype.kind not in "biuf":
                values = np.asarray(values, dtype=np.float64)
            if values.size and element.kind == "i":
                # An integer page holds the whole number at or below a value.
                self._check_range(i, [np.floor([values.min(), values.max()])], element)

    def _fill_pages(self, pages: int) -> np.ndarray:
        """The NCU initial-value array of `pages` parameter pages: entry i on page
        i // maxNparameter, one slot per entry (Base 1) or the odd half in slot s and the
        even half in slot s + 3 (Base 2)."""
        gs, npus = self.groupSize, self.nNpu_layout
        base = self.config["Base"]
        max_n = page_room(base)
        if len(self.parameterInit_value) > max_n * pages:
            raise IndexError(self._page_refusal(max_n * pages))
        element = _ELEMENT[self._dtype]
        # Filled in the page's own format: each value takes it as astype would give it.
        content = np.zeros((pages, npus, 6 * gs, _N_GROUP), dtype=element)
        for i, value in enumerate(self.parameterInit_value):
            page, slot = divmod(i, max_n)
            self._check_range(i, value, element)
            if base == 1:
                blocks = [(slot * gs, value[0])]
            elif base == 2:
                blocks = [(slot * gs, value[1]), ((slot + 3) * gs, value[0])]
            else:
                blocks = []
            for row, matrix in blocks:
                content[page, :, row:row + gs, :] = self._per_npu(matrix)
        return content

    def _page_refusal(self, room: int) -> str:
        keys = self.parameterInit_key
        base = self.config["Base"]
        text = (f"{len(keys)} state variables ({', '.join(map(str, keys))}) do not fit the NCU "
                f"parameter page: a Base {base} page holds {room}")
        if base == 2 and len(keys) <= page_room(1):
            text += f"; with Base 1 a page holds {page_room(1)}"
        return text

    def _per_npu(self, matrix: np.ndarray) -> np.ndarray:
        """Columns of a word-group matrix laid over the NPUs: (npus, rows, NCU lines), zeros
        past the last column; columns past the last NPU are left out."""
        rows, columns = matrix.shape
        width = self.nNpu_layout * _N_GROUP
        placed = np.zeros((rows, width))
        placed[:, :min(columns, width)] = matrix[:, :width]
        return placed.reshape(rows, self.nNpu_layout, _N_GROUP).transpose(1, 0, 2)

    def _check_range(self, i: int, value, element: np.dtype) -> None:
        if element.kind != "i":
            return
        info = np.iinfo(element)
        for matrix in value:
            if matrix.size and not (np.all(matrix >= info.min) and np.all(matrix <= info.max)):
                raise ValueError(
                    f"initial values of {self.parameterInit_key[i]!r} lie outside the "
                    f"{self._dtype} range {info.min} .. {info.max}")

    # --- capacity log ----------------------------------------------------------------------

    def _capacity(self):
        return _store.CapacityGeometry(
            operator.index(self.groupSize), operator.index(self.base),
            operator.index(self.nTile_layout), operator.index(self.nNeuron_per_tile),
            operator.index(self.nRow), operator.index(self.nCol),
            operator.index(self.neuron_num))

    def _weight_rows_available(self) -> int:
        """Weight rows (256 bits each) an NPU has beside the index; negative when the index
        alone overfills the weight region."""
        return int(self._capacity().weight_available_bits // 256)

    @staticmethod
    def _rows_per_npu(weight_data) -> np.ndarray:
        return np.array([len(rows) for rows in weight_data], dtype=np.int64)

    # --- what other settings and grids would hold ---------------------------------------

    def _holds_state_variables(self, base) -> bool:
        if self._page_holds is not None:
            return bool(self._page_holds(base))
        return len(self.parameterInit_key) <= page_room(base)

    def _layout_search(self) -> LayoutSearch:
        """This network at the other Split/Base settings and grids, laid out and weighed as
        this store lays out and weighs it (one search per store, so rows are counted once
        per Base)."""
        if self._search is None:
            self._search = LayoutSearch(self.connection_matrix, self.neuron_num,
                                        self.neuron_scale, self.config,
                                        grid_request=self.grid_request,
                                        keep_groups_apart=self.keep_groups_apart,
                                        holds_state_variables=self._holds_state_variables)
        return self._search

    def _settings_note(self) -> str:
        """The other Split/Base settings of the requested grid that hold the network (or
        why the nearest does not), then whether another grid holds it; where no setting
        of any grid does, what builds instead and the most synapses this grid holds."""
        current = (operator.index(self.generator.split), operator.index(self.base))
        search = self._layout_search()
        note = search.capacity_note(current)
        if not search.holds_somewhere(current):
            note += self._builds_instead() + search.synapses_note(current)
        return note

    def _builds_instead(self) -> str:
        """What builds the network where this grid does not (another chip, another
        Dtype), as the build says (`builds_instead`); "" without one."""
        ways = self._instead() if self._instead is not None else ""
        return f". What builds it instead: {ways}" if ways else ""

    def _set_log(self, rows, capacity):
        """`syn_calcu_tw` and the weight section `log` from the rows of every NPU."""
        self.syn_calcu_tw, pieces = _store.weight_log(rows, capacity)
        self.log = list(pieces)

    def genLog(self, weight_data, check_weight):  # noqa: N802
        """Sets `syn_calcu_tw` and the weight section `log` from the rows per NPU. With
        `check_weight`, NPUs over the weight space the index leaves are reported in
        "./log.txt" and raise ValueError."""
        rows = self._rows_per_npu(weight_data)
        capacity = self._capacity()
        self._set_log(rows, capacity)
        if check_weight:
            over = _store.npus_over_capacity(rows, capacity)
            if over:
                with open("./log.txt", "w") as f:
                    f.write(" ".join(self.log))
                # The rows are the caller's, not necessarily the matrix's: no settings to
                # weigh them against.
                raise _over_capacity(over, rows, self._weight_rows_available())

    # --- directories and images --------------------------------------------------------------

    def create_path(self, download_dir, binary):
        """Makes the image directory tree and the zeroed spike area; returns the NCU,
        weight and index file paths, one per NPU of the grid."""
        root = Path(path_arg(download_dir, "download_dir"))
        root.mkdir(parents=True, exist_ok=True)
        tree = root if binary else root / "hex"
        index_dir, weight_dir, ncu_dir = tree / "index", tree / "weight", tree / "ncu"
        for d in (ncu_dir, index_dir, weight_dir):
            d.mkdir(parents=True, exist_ok=True)
        for page in range(1, self.npu_content.shape[0]):
            (tree / f"ncu{page}").mkdir(parents=True, exist_ok=True)
        offset = self.config["offset"]
        extension = "bin" if binary else "hex"
        names = [npu_file_name(n, offset, extension) for n in range(self.nNpu_layout)]
        index_path_list = [index_dir / name for name in names]
        weight_path_list = [weight_dir / name for name in names]
        ncu_path_list = [ncu_dir / name for name in names]
        spike_dir = root / "spike"
        spike_dir.mkdir(parents=True, exist_ok=True)
        _io.write_file_atomically(str(spike_dir / "spike.bin"), bytes(_SPIKE_BYTES))
        return [ncu_path_list, weight_path_list, index_path_list]

    def gen_ncu(self, ncu_path_list, binary):
        """Writes the NCU parameter image of every page and NPU."""
        key = self.base * self.groupSize
        if key not in (1, 2, 4, 8):
            raise KeyError(key)
        element = _ELEMENT[self._dtype]
        content = np.ascontiguousarray(self.npu_content, dtype=element)
        pages, _, values, groups = content.shape
        npus = self.nNpu_layout
        paths = []
        for page in range(pages):
            for n in range(npus):
                path = Path(ncu_path_list[n])
                paths.append(path if page == 0 else path.parent.parent / f"ncu{page}" / path.name)
        flat = content[:, :npus].reshape(pages * npus, values * groups).view(np.uint8)
        _store.write_ncu_images(np.ascontiguousarray(flat), paths, element.itemsize, values, key,
                                operator.index(self.group_to_disable), bool(binary))

    def write_to_bin(self, download_dir, binary, checked=None):
        """Writes the NCU images and, unless `only_ncu` is set, the synapse index and
        weight images of every NPU into `download_dir` (binary or text forms). `checked`,
        what `checked_images(binary)` returned, is written without computing it again."""
        self._write_images(download_dir, binary, padding=True, checked=checked)

    def checked_images(self, binary):
        """Lays out the synapse rows and runs every refusal of `write_to_bin` (capacity,
        index counts) without touching any directory; hand the result to `write_to_bin`
        with the same `binary`."""
        synapses = None
        if not _only_ncu(self.config):
            self._refuse_over_capacity()
            synapses = self._checked_lines()
        return _Checked(synapses)

    def _checked_lines(self):
        """The synapse images counted and checked (every index word), their rows packed
        only as the images are written, straight into their lines: no row is kept in
        between. The log pieces are set from the counts as `genLog` sets them."""
        transform = self.generator
        # What the transform says of its kernel, as it says it when it packs.
        print("Running kernel: ", f"transform_sp{transform.split}_b{transform.base}")
        print("dtype: " + str(self._dtype))
        plan = _store.count_synapse_images(read_connections(self.connection_matrix, ZK2_WEIGHTS),
                                           transform.geometry,
                                           operator.index(self.weight_addr_0))
        _store.check_synapse_images(plan)
        self._set_log(np.array(plan.rows_per_npu, dtype=np.int64), self._capacity())
        return plan

    def _refuse_over_capacity(self):
        """The refusal of NPUs over capacity that `_checked_synapses` makes of the packed
        rows, made before any row is packed or counted by group, from every Split's rows
        of every NPU: a network far too large for its grid is refused at the cost of a
        tally (a few bytes a neuron), whatever the size of the index the images would
        count. The log pieces are set from the tally as `genLog` sets them from the rows."""
        current = (operator.index(self.generator.split), operator.index(self.base))
        search = self._layout_search()
        rows, _ = search.rows(*current, operator.index(self.nRow), operator.index(self.nCol))
        capacity = self._capacity()
        over = _store.npus_over_capacity(rows, capacity)
        if over:
            self._set_log(rows, capacity)
            note = search.capacity_note(current)
            if not search.holds_somewhere(current):
                note += self._builds_instead() + search.synapses_note(current)
            raise _over_capacity(over, rows, self._weight_rows_available(), note)

    def _synapse_lines(self):
        """(weight_data, index_suffix) of this store's mode: the transform's rows."""
        return self.generator(connection_matrix=self.connection_matrix)

    def _write_images(self, download_dir, binary, padding, checked=None):
        # Everything that can refuse the build runs before the first directory is made.
        path_arg(download_dir, "download_dir")
        synapses = (self.checked_images(binary) if checked is None else checked).synapses
        ncu_path_list, weight_path_list, index_path_list = self.create_path(download_dir, binary)
        self.gen_ncu(ncu_path_list, binary)
        if isinstance(synapses, _store.SynapseImagePlan):
            npus = self.nNpu_layout
            _store.write_planned_synapse_images(
                read_connections(self.connection_matrix, ZK2_WEIGHTS), synapses,
                [index_path_list[n] for n in range(npus)],
                [weight_path_list[n] for n in range(npus)], bool(binary), bool(padding))
        elif synapses is not None:
            self.gen_weight(*synapses, weight_path_list, index_path_list, binary, padding=padding)

    def _checked_synapses(self, index_suffix, weight_data):
        """Refuses, before anything is written, rows that an NPU cannot hold and counts
        that an index word cannot hold."""
        rows = self._rows_per_npu(weight_data)
        over = _store.npus_over_capacity(rows, self._capacity())
        if over:
            raise _over_capacity(over, rows, self._weight_rows_available(),
                                 self._settings_note())
        npus = self.nNpu_layout
        _store.check_synapses(_counts_array(index_suffix, npus),
                              [_rows_array(weight_data[n]) for n in range(npus)])
        return index_suffix, weight_data

    # --- split index and weight files -----------------------------------------------------

    def _file_capacity(self) -> int:
        """Memory lines one split file holds: the weight region less the index's share."""
        return int(self._capacity().weight_available_bits / 256)

    def find_closest_smaller_index(self, arr, target):
        """The last position of ascending `arr` whose value is at most `target`; -1 when
        there is none."""
        left, right, result = 0, len(arr) - 1, -1
        while left <= right:
            mid = left + (right - left) // 2
            if arr[mid] <= target:
                result, left = mid, mid + 1
            else:
                right = mid - 1
        return result

    def split_index(self, index_ori, weight_ori):
        """Plans every NPU's rows over file pairs of whole source row groups; returns
        [nFile, split, index_splitted, weight_splitted]."""
        npus = self.nNpu_layout
        counts = _counts_array(index_ori, npus)
        rows = [_rows_array(weight_ori[n]) for n in range(npus)]
        files, cuts, ends = _store.plan_split_files(counts, rows, self._file_capacity())
        cuts = np.array(cuts, np.int64).reshape(npus, files)
        ends = np.array(ends, np.int64).reshape(npus, files)
        split = np.stack([cuts, ends], axis=-1).astype(np.float64)
        groups = counts.shape[1]
        index_splitted = np.zeros((npus, files, groups))
        weight_splitted = []
        for n in range(npus):
            per_file, before_cut, before_rows = [], -1, 0
            for k in range(files):
                cut, end = int(cuts[n, k]), int(ends[n, k])
                index_splitted[n, k, before_cut + 1:cut + 1] = counts[n, before_cut + 1:cut + 1]
                per_file.append(rows[n][before_rows:end])
                before_cut, before_rows = cut, end
            weight_splitted.append(per_file)
        return [files, split, index_splitted, weight_splitted]

    def gen_weight_split(self, index_suffix, weight_data, weight_path_list, index_path_list,
                         binary, padding):
        """Writes every NPU's synapse data as nFile pairs of index and weight files
        ("_file" and the part number after the ordinary names), start lines running on
        from file to file; everything is checked before the first file is written."""
        npus = self.nNpu_layout
        counts = _counts_array(index_suffix, npus)
        rows = [_rows_array(weight_data[n]) for n in range(npus)]
        capacity = self._file_capacity()
        files, _, _ = _store.plan_split_files(counts, rows, capacity)
        extension = "bin" if binary else "hex"

        def names(paths):
            return [Path(f"{str(paths[n])[:-4]}_file{k}.{extension}")
                    for n in range(npus) for k in range(files)]

        _store.write_split_images(counts, rows, capacity, names(index_path_list),
                                  names(weight_path_list), bool(binary), bool(padding),
                                  operator.index(self.weight_addr_0))

    @staticmethod
    def trans_line(x):
        """The bytes of a text line of 8-digit words: the last word first, each word's
        least significant byte first."""
        if len(x) % 8 or not _HEX_DIGITS.issuperset(x):
            raise ValueError(f"not a line of 8-digit hexadecimal words: {x!r}")
        out = []
        for end in range(len(x), 0, -8):
            group = x[end - 8:end]
            out += [int(group[6:8], 16), int(group[4:6], 16), int(group[2:4], 16),
                    int(group[0:2], 16)]
        return out

    def addpadding(self, data, max_num, binary):
        """Extends an image buffer (byte values or characters) in place with padding
        words 0x0000FFFF up to `max_num` words; returns it."""
        # a binary line is 4 bytes a word, a text line 8 digits a word and its line feed
        per_line = 4 * _LINE_WORDS if binary else 8 * _LINE_WORDS + 1
        current = len(data) / per_line * _LINE_WORDS
        padding_length = int(max_num - current)
        if padding_length <= 0:
            return data
        if binary:
            data.extend(_PAD_BYTES * padding_length)
        else:
            data.extend(_PAD_LINE * (padding_length // _LINE_WORDS))
        return data

    def gen_weight(self, index_suffix, weight_data, weight_path_list, index_path_list, binary,
                   padding):
        """Writes the synapse index and weight image of every NPU of the grid; every
        count and row is checked before the first file is written."""
        npus = self.nNpu_layout
        counts = _counts_array(index_suffix, npus)
        rows = [_rows_array(weight_data[n]) for n in range(npus)]
        _store.write_synapse_images(counts, rows, [index_path_list[n] for n in range(npus)],
                                    [weight_path_list[n] for n in range(npus)], bool(binary),
                                    bool(padding), operator.index(self.weight_addr_0))


class zk2_synstore_mode1(zk2_synstore_mode0):  # noqa: N801
    """Synapse store of run mode 1: every connection stays in its tile or comes from a
    neighbouring tile, and the store builds its own destination lines, sorted by the
    side from which the destination tile receives each connection.

    Its lines address fp32 neurons with Base 1 on tiles of the chip sheet's zk2.tile_npus
    NPUs of zk2.neurons_per_npu["fp32"] neurons; any other set-up is refused when the
    store is made."""

    def __init__(self, connection_matrix, neuron_num, neuron_scale, parameterInit, config,  # noqa: N803
                 **refusal_settings):
        super().__init__(connection_matrix, neuron_num, neuron_scale, parameterInit, config,
                         **refusal_settings)
        npus, per_npu = _sheet.zk2.tile_npus, _sheet.zk2.neurons_per_npu["fp32"]
        if (self._dtype != "fp32" or self.base != 1 or self.nNeuron_per_Npu != per_npu
                or config["Tile_NpuNum"] != npus):
            raise NotImplementedError(
                f"mode 1 lays out fp32 neurons with Base 1 on tiles of {npus} NPUs of {per_npu} "
                f"neurons, not Dtype {self._dtype!r} with Base {self.base} and {self.nNeuron_per_Npu} "
                f"neurons per NPU")

    def _y_first(self) -> bool:
        return flag_setting(self.config["Is_Y_First"], "Is_Y_First")

    def determineRouting(self, scr_id, dst_id, population_size, nPopulation_per_tile):  # noqa: N802, N803
        """Direction code of a connection: 0 within a tile, 1 from the tile one row
        before, 3 from the row after or the column before, 4 from the column after.
        Neighbours are decided by grid position; other pairs raise NotImplementedError."""
        span = (integer_arg(population_size, "population_size")
                * integer_arg(nPopulation_per_tile, "nPopulation_per_tile"))
        src_tile = integer_arg(scr_id, "scr_id") // span
        dst_tile = integer_arg(dst_id, "dst_id") // span
        if src_tile == dst_tile:
            return 0
        code = _store.arrival_code(operator.index(self.nRow), operator.index(self.nCol),
                                   self._y_first(), src_tile, dst_tile)
        if code is None:
            raise NotImplementedError(
                f"tiles {src_tile} and {dst_tile} are not neighbours on the "
                f"{self.nRow}x{self.nCol} tile grid")
        return code

    def createDst_weight(self, connection_matrix, nCol, nRow):  # noqa: N802, N803
        """[weight_data, index_data]: per NPU of the grid its destination lines (blocks of
        direction codes 0, 3, 1; sources in ascending order) and a line counter for each
        source slot of the three blocks, a slot a neuron of a tile."""
        lines = _store.mode1_lines(read_connections(connection_matrix, ZK2_WEIGHTS),
                                   integer_arg(nRow, "nRow"), integer_arg(nCol, "nCol"),
                                   self._y_first(),
                                   operator.index(self.neuron_scale[0]))
        return [[lines.rows(n) for n in range(lines.npu_num)], lines.counts]

    def createDst_weight_int(self, connection_matrix, nCol, nRow):  # noqa: N802, N803
        """int8 destination lines are not laid out: the layout would keep one source in
        eight and drop every weight."""
        raise NotImplementedError("mode 1 has no int8 destination lines")

    def _refuse_over_capacity(self):
        """Its own lines are checked as they are made (`_checked_lines`)."""

    def _checked_lines(self):
        weight_data, index_suffix = self._synapse_lines()
        self.genLog(weight_data, check_weight=False)
        return self._checked_synapses(index_suffix, weight_data)

    def _synapse_lines(self):
        if self._dtype == "int8":
            return self.createDst_weight_int(connection_matrix=self.connection_matrix,
                                             nCol=self.nCol, nRow=self.nRow)
        return self.createDst_weight(connection_matrix=self.connection_matrix, nCol=self.nCol,
                                     nRow=self.nRow)

    def _checked_synapses(self, index_suffix, weight_data):
        # The 49152 index words spill past the index region; an image must still fit
        # the NPU memory.
        rows = self._rows_per_npu(weight_data)
        index_words = max(_store.MODE1_COUNTERS, _sheet.zk2.index_region_words)
        line, memory = _sheet.zk2.memory_line_words, _sheet.zk2.memory_words
        over = np.flatnonzero(rows * line + index_words > memory)
        if len(over):
            # Its lines have this one layout: no other Split or Base to name.
            raise _over_capacity(over, rows, (memory - index_words) // line)
        npus = self.nNpu_layout
        _store.check_synapses(_counts_array(index_suffix, npus),
                              [_rows_array(weight_data[n]) for n in range(npus)])
        return index_suffix, weight_data

    def write_to_bin(self, download_dir, binary, checked=None):
        """As mode 0, with the store's own destination lines and weight images that
        hold only their lines."""
        self._write_images(download_dir, binary, padding=False, checked=checked)


class zk2_synstore_mode2(zk2_synstore_mode0):  # noqa: N801
    """Synapse store of run mode 2: tile t + nTile/2 shares the NPU memories of tile t.
    Both tiles' images are written with one address space and each pair is merged into
    one NPU image, kept under tile t."""

    def __init__(self, connection_matrix, neuron_num, neuron_scale, parameterInit, config,  # noqa: N803
                 **refusal_settings):
        super().__init__(connection_matrix, neuron_num, neuron_scale, parameterInit, config,
                         **refusal_settings)

    def _pair_split(self) -> int:
        tiles = operator.index(self.nTile)
        if tiles < 2 or tiles % 2:
            raise ValueError(f"mode 2 folds tile pairs and needs an even tile count of 2 or "
                             f"more, not nTile {tiles}")
        return tiles // 2

    def _names(self, kind: str, tiles) -> list[Path]:
        offset = operator.index(self.config["offset"])
        return [Path(kind, npu_file_name(_NPUS * t + n, offset))
                for t in tiles for n in range(_NPUS)]

    def merge_weight(self, download_dir):
        """Folds the binary images of every tile pair into one NPU image of the NPU's
        memory (zk2.memory_words) per NPU of the first tile, then removes the second tiles' images and the NCU
        images this build wrote. Every pair is checked first; a refused merge changes
        no file."""
        split = self._pair_split()
        root = Path(path_arg(download_dir, "download_dir"))
        first = [root / p for p in self._names("index", range(split))]
        second_index = [root / p for p in self._names("index", range(split, 2 * split))]
        second_weight = [root / p for p in self._names("weight", range(split, 2 * split))]
        ncu = [root / p for p in self._names("ncu", range(self.nNpu_layout // _NPUS))]
        files = [first, second_index,
                 [root / p for p in self._names("weight", range(split))], second_weight,
                 ncu[:_NPUS * split], ncu[_NPUS * split:2 * _NPUS * split]]
        _store.merge_tile_pairs(files, second_index + second_weight + ncu)
        try:
            (root / "ncu").rmdir()
        except OSError:
            pass  # other files live there: they are not this build's to remove

    def gen_weight(self, index_suffix, weight_data, weight_path_list, index_path_list, binary,
                   padding):
        """Writes the index and weight images of every NPU position; the start lines of
        a second-half tile continue behind its partner's lines."""
        split = self._pair_split()
        npus = self.nNpu_layout
        counts = _counts_array(index_suffix, npus)
        rows = [_rows_array(weight_data[n]) for n in range(npus)]
        _store.write_tile_pair_images(counts, rows, split,
                                      [index_path_list[n] for n in range(npus)],
                                      [weight_path_list[n] for n in range(npus)], bool(binary),
                                      bool(padding), operator.index(self.weight_addr_0))

    def checked_images(self, binary):
        """Everything that can refuse a mode-2 build (tile count, text form, the router's
        fold, the room of every merged image), checked without touching any directory."""
        split = self._pair_split()
        if not binary:
            raise ValueError("mode 2 writes binary images only: its merged NPU images have "
                             "no text form")
        grid = operator.index(self.nTile_layout)
        if grid // 2 != split:
            raise ValueError(
                f"mode 2 pairs tile t with tile t + {split} (nTile {self.nTile}), but the "
                f"router folds the {self.nRow}x{self.nCol} grid at {grid // 2}; lay the "
                f"network out on a grid of nTile tiles")
        weight_data, index_suffix = self.generator(connection_matrix=self.connection_matrix)
        self.genLog(weight_data, check_weight=False)
        npus = self.nNpu_layout
        counts = _counts_array(index_suffix, npus)
        rows = [_rows_array(weight_data[n]) for n in range(npus)]
        _store.check_synapses(counts, rows)
        try:
            _store.check_merged_room(4 * counts.shape[1],
                                     [4 * _LINE_WORDS * len(rows[n])
                                      for n in range(2 * _NPUS * split)])
        except ValueError as e:
            # The way on: the settings whose merged images hold the network, or mode 0.
            current = (operator.index(self.generator.split), operator.index(self.base))
            raise ValueError(str(e) + self._layout_search().pair_note(current, others_only=True)) \
                from None
        return _Checked((counts, rows))

    def write_to_bin(self, download_dir, binary, checked=None):
        """Writes the images of both halves of the grid and merges every tile pair.
        Only the binary form exists; everything that can refuse the build
        (`checked_images`) is checked before the first directory is made."""
        path_arg(download_dir, "download_dir")
        counts, rows = (self.checked_images(binary) if checked is None else checked).synapses
        ncu_path_list, weight_path_list, index_path_list = self.create_path(download_dir, binary)
        self.gen_ncu(ncu_path_list, binary)
        self.gen_weight(counts, rows, weight_path_list, index_path_list, binary, padding=False)
        self.merge_weight(download_dir)


class zk2_synstore_mode3(zk2_synstore_mode0):  # noqa: N801
    """Synapse store of run mode 3 (conductance models): two NCU parameter pages, the
    state variable of slot 0 repeated on the second page, and weight images without
    padding."""

    def __init__(self, connection_matrix, neuron_num, neuron_scale, parameterInit, config,  # noqa: N803
                 **refusal_settings):
        super().__init__(connection_matrix, neuron_num, neuron_scale, parameterInit, config,
                         **refusal_settings)

    def _check_page(self):
        """Its two pages, laid out at once: what they refuse is what they hold."""
        self.get_init_value()

    def get_init_value(self):
        """Builds the two-page `npu_content`: the state variable at position
        maxNparameter - 1 also stands first and last in the parameter lists. Calling it
        again gives the same lists and pages."""
        m = page_room(self.config["Base"])
        own = getattr(self, "_own_parameters", None)
        if own is None:
            n = len(self.parameterInit_key)
            if not m <= n <= 2 * m - 2 or len(self.parameterInit_value) < m:
                raise IndexError(
                    f"mode 3 repeats state variable {m} on both parameter pages and needs "
                    f"{m} to {2 * m - 2} state variables with Base {self.config['Base']}, not "
                    f"{n}: {self.parameterInit_key}")
            own = (list(self.parameterInit_key), list(self.parameterInit_value))
            self._own_parameters = own
        keys, values = own
        # The three places of the shared variable hold one entry object.
        self.parameterInit_key[:] = [keys[m - 1], *keys, keys[m - 1]]
        self.parameterInit_value[:] = [values[m - 1], *values, values[m - 1]]
        self.npu_content = self._fill_pages(2)

    def _holds_state_variables(self, base) -> bool:
        m = page_room(base)
        return m <= len(self._own_parameters[0]) <= 2 * m - 2

    def write_to_bin(self, download_dir, binary, checked=None):
        """As mode 0, with both NCU pages and weight images that hold only their lines."""
        self._write_images(download_dir, binary, padding=False, checked=checked)


class Weight28nm:
    """The weight stage of the 28nm build driver: the binary mode-0 images of
    `zk2_synstore_mode0` (NCU, synapse index and weight, spike area).

    Created as the driver creates it, with the connection matrix, the neuron count, the
    two population sizes and the hardware configuration, plus the network's initial
    values `parameterInit` (netscan's), which the NCU pages are made of."""

    def __init__(self, connection_matrix, neuron_num, neuron_scale, config, *,
                 parameterInit):  # noqa: N803
        self.store = zk2_synstore_mode0(connection_matrix, neuron_num, neuron_scale,
                                        parameterInit, config)

    def write_to_bin(self, download_dir):
        """Writes the store's binary images into `download_dir`, warning first of what the
        build's Dtype makes of the network's values when the images do not hold them as
        written."""
        text = self.store.number_format().text()
        if text:
            warn(text)
        self.store.write_to_bin(download_dir, True)
