"""The zk1 synapse store: one weight file per tile, "weight/weight_<t>.bin".

A file holds three sections of little-endian 32-bit words:
  1. source index words, (start address << zk1.index_count_bits) + count: one per source
     (fp32) or per group of sources (int16, int8: a row's zk1.row_neurons), then padding
     words;
  2. the initial-value section, a slot of zk1.line_words words for each of the
     zk1.memory_lines memory lines of the chip sheet: each holding the row the core
     program loads for a neuron (fp32: the network's V and further states) or a group of
     neurons in lanes (V zero, where the built-in
     model of those programs starts), the neurons enabled, no spike yet and g zero. The
     program's SRAM[k] is word 3 - k of a line for k < 4 and word 11 - k for k >= 4;
  3. destination and weight entries of four words: one per synapse (fp32), or per source
     group and destination (int8, int16).
`cfg` 3 (int8) and 2 (int16) take the integer paths, every other code the fp32 path.

The words are computed by the C++ core straight from the CSR arrays of the connection
matrix (`ConnectionMapping.csr`, as `netscan` gives it); a plain nested mapping is taken
too and handed over once per call. Sources are visited by id, so a neuron without
synapses simply has an empty row. Every section of every tile is computed and checked
before the first file is written, and each file is replaced whole.
"""

from __future__ import annotations

import bisect
import os
from collections.abc import Mapping

import numpy as np

from vexakit._core import zk1_synstore as _native
from vexakit._core.chip_sheet import zk1 as _sheet
from vexakit.BrainpyLib.connection_matrix import (ZK1_WEIGHTS, ConnectionMapping,
                                                  check_initial_states, read_connections)
from vexakit.tooling import integer_arg, path_arg

__all__ = ["zk1_synstore"]

INIT_WORDS = _native.INIT_WORDS  # a slot for each memory line, a line's words each
_WORD_LIMIT = 2**32
_ROW_STATES = 2  # fp32 row SRAM[6] and SRAM[7], line words 5 and 4
_LINE_WORDS = _sheet.line_words  # words of a memory line, one neuron's fp32 row


class _SortedSources(Mapping):
    """The connection matrix's sources in ascending id order, each with its own
    destination mapping (read-only view)."""

    def __init__(self, matrix):
        self._matrix = matrix
        # The holder's sources (whole numbers, a list of them some tens of bytes a source)
        # are sorted where first read: a build, which writes from its CSR arrays, never
        # reads them. A plain mapping's keys are sorted, and refused, at once.
        self._sorted = None if isinstance(matrix, ConnectionMapping) else sorted(matrix)

    @property
    def _keys(self):
        if self._sorted is None:
            self._sorted = sorted(self._matrix)
        return self._sorted

    def __len__(self):
        return len(self._keys)

    def __iter__(self):
        return iter(self._keys)

    def __contains__(self, source):
        try:
            i = bisect.bisect_left(self._keys, source)
        except TypeError:
            return False
        return i < len(self._keys) and self._keys[i] == source

    def __getitem__(self, source):
        if source not in self:
            raise KeyError(source)
        return self._matrix[source]

    def __repr__(self):
        return f"conn_sorted({len(self._keys)} sources)"


def _values(values, name):
    """One initial value per neuron, as the core reads them."""
    a = np.asarray(values)
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float64)


def _init_words(value, tiles):
    """A set initial-value array as the file words it gives: shape (tiles, INIT_WORDS),
    every element a number in 0 .. 2**32 - 1; reals are cut toward zero, as the word
    writer cuts them."""
    a = np.asarray(value)
    if a.dtype.kind not in "biuf":
        raise ValueError(f"init_value must hold numbers, not {a.dtype}")
    if a.shape != (tiles, INIT_WORDS):
        raise ValueError(f"init_value must have the shape ({tiles}, {INIT_WORDS}), "
                         f"not {a.shape}")
    if a.size:
        if a.dtype.kind == "f" and not np.isfinite(a).all():
            raise ValueError("init_value words must be finite")
        low, high = a.min(), a.max()
        if low < 0 or high >= _WORD_LIMIT:
            raise ValueError(f"init_value words must lie in 0 .. {_WORD_LIMIT - 1}, "
                             f"found {low if low < 0 else high}")
    if a.dtype.kind == "f":
        a = np.trunc(a)
    return np.ascontiguousarray(a, dtype=np.uint32)


class zk1_synstore:
    """Weight files of one zk1 build."""

    _initial_value = None
    # A path: weight_addr_int() appends its per-synapse debug trace there (off by default).
    trace_log = None

    def __init__(self, connection_matrix, neuron_num, population_sizes, parameterInit, config,
                 row_states=None, last_spike=None):
        """`row_states`: the names of the model's states beside V that the fp32 program
        keeps in SRAM[6] and SRAM[7] (line words 5 and 4), in that order
        (`CompilerInput.remaining_params`);
        by default every entry of `parameterInit` but "V", in its order.
        `last_spike`: the fp32 rows' last-spike words, one per neuron, where some neuron
        starts the run refractory; by default every neuron's is that of one that has not
        spiked."""
        self.connection_matrix = connection_matrix
        self.conn_sorted = _SortedSources(connection_matrix)
        self.neuron_num = neuron_num
        self.population_sizes = population_sizes
        self.fanout = 10
        check_initial_states(parameterInit)
        self.V_init = np.asarray(parameterInit["V"])
        if row_states is None:
            row_states = [name for name in parameterInit if name != "V"]
        self.row_states = list(row_states)
        self.state_init = {name: np.asarray(parameterInit[name]) for name in self.row_states}
        self.last_spike = last_spike
        self.cfg = config["cfg"]
        self.max_neurons_per_npu = config["Npu_NeuronNum"]
        self.nNpu_layout_per_tile = config["Tile_NpuNum"]
        per_tile, tiles, first_address = _native.layout(
            integer_arg(neuron_num, "neuron_num"), integer_arg(self.cfg, "cfg"),
            integer_arg(config["Npu_NeuronNum"], "Npu_NeuronNum"),
            integer_arg(config["Tile_NpuNum"], "Tile_NpuNum"))
        self.nNeuron_per_tile = per_tile
        self.nTile_layout = tiles
        self.weight_addr_0 = first_address
        self.group_to_disable = config["group_to_disable"]

    # ---- the core over the current fields ---------------------------------------------

    def _store(self, with_v_init=False, with_states=False):
        """The core store, given the initial states its initial-value section is made of:
        V (`with_v_init`) and the fp32 row's further states (`with_states`)."""
        gtd = self.group_to_disable
        cfg = integer_arg(self.cfg, "cfg")
        v_init = _values(self.V_init, "V_init") if with_v_init else np.zeros(0)
        states = self._row_state_values() if with_states else []
        neuron_num = integer_arg(self.neuron_num, "neuron_num")
        return _native.Store(
            read_connections(self.connection_matrix, ZK1_WEIGHTS, neuron_num), neuron_num,
            cfg, integer_arg(self.max_neurons_per_npu, "Npu_NeuronNum"),
            integer_arg(self.nNpu_layout_per_tile, "Tile_NpuNum"),
            None if gtd is None else integer_arg(gtd, "group_to_disable"), v_init, states)

    def _row_state_values(self):
        names = self.row_states
        if len(names) > _ROW_STATES:
            raise ValueError(
                f"{len(names)} states beside V ({', '.join(map(str, names))}) do not fit the "
                f"{_ROW_STATES} words (SRAM[6] and SRAM[7]) that a zk1 fp32 neuron row holds "
                f"for them: zk1 runs models with at most {_ROW_STATES}, build this one for zk2")
        neuron_num = integer_arg(self.neuron_num, "neuron_num")
        values = [_values(self.state_init[name], name) for name in names]
        for name, v in zip(names, values):
            if len(v) != neuron_num:
                raise ValueError(f"the initial {name} holds {len(v)} values, need one per "
                                 f"neuron ({neuron_num})")
        return values

    def _first_population(self):
        return integer_arg(self.population_sizes[0], "population_sizes[0]")

    def _trace(self):
        return None if self.trace_log is None else os.fsdecode(self.trace_log)

    # ---- sections -----------------------------------------------------------------------

    def weight_addr(self):
        """Per tile, the source index words of the fp32 path (uint32)."""
        return self._store().weight_addr()

    def weight_addr_int(self):
        """Per tile, the source-group index words of the int8 and int16 paths (uint32)."""
        return self._store().weight_addr_int(self._trace())

    def default_init_value(self):
        """The fp32 initial-value sections: one row of INIT_WORDS float64 words per tile."""
        return self._store(with_v_init=True, with_states=True).default_init_value()

    def init_value_int(self):
        """The int8 / int16 initial-value sections: one row of INIT_WORDS int64 words per
        tile."""
        return self._store().init_value_int()

    @property
    def init_value(self):
        """The array set by the caller, else the fp32 defaults built afresh."""
        if self._initial_value is not None:
            return self._initial_value
        return self.default_init_value()

    @init_value.setter
    def init_value(self, value):
        if value is not None:
            _init_words(value, self.nTile_layout)
        self._initial_value = value

    def dst_weight(self):
        """Per tile, one row of the fp32 destination and weight entries (uint32)."""
        return self._store().dst_weight(self._first_population())

    def dst_weight_int(self):
        """Per tile, one row of the int8 / int16 destination and weight entries (uint32)."""
        return self._store().dst_weight_int()

    # ---- files --------------------------------------------------------------------------

    def _file_store(self):
        """The core store of the whole files and what they take besides the rows: (store,
        first population, the initial-value words set by the caller, whether the fp32 rows
        carry last-spike words)."""
        integer = integer_arg(self.cfg, "cfg") in (3, 2)
        user_init = None if integer else self._initial_value
        fp32_defaults = not integer and user_init is None
        store = self._store(with_v_init=fp32_defaults, with_states=fp32_defaults)
        ex = None if integer else self._first_population()
        words = None if user_init is None else _init_words(user_init, self.nTile_layout)
        return store, ex, words, fp32_defaults and self.last_spike is not None

    def _file_inputs(self):
        """The core store and what its whole files are made of: (store, first population,
        initial-value words, trace)."""
        store, ex, words, last_spikes = self._file_store()
        if last_spikes:
            words = self._rows_with_last_spikes()
        integer = integer_arg(self.cfg, "cfg") in (3, 2)
        return store, ex, words, self._trace() if integer else None

    def _last_spike_words(self):
        last = np.asarray(self.last_spike).reshape(-1)
        neuron_num = integer_arg(self.neuron_num, "neuron_num")
        if last.size != neuron_num:
            raise ValueError(f"last_spike holds {last.size} words, need one per neuron "
                             f"({neuron_num})")
        return last

    def _rows_with_last_spikes(self):
        """The fp32 initial-value sections with each neuron's last-spike word set."""
        last = self._last_spike_words()
        neuron_num = integer_arg(self.neuron_num, "neuron_num")
        rows = np.asarray(self.default_init_value(), dtype=np.float64)
        rows = rows.reshape(self.nTile_layout, INIT_WORDS)
        ids = np.arange(neuron_num)
        tiles, slots = ids // self.nNeuron_per_tile, ids % self.nNeuron_per_tile
        rows[tiles, slots * _LINE_WORDS + _native.LAST_SPIKE_WORD] = last
        return _init_words(rows, self.nTile_layout)

    def weight_files(self):
        """Every tile's whole weight file as words (uint32), computed and checked without
        touching the image directory: what `write_to_bin` would refuse, this refuses."""
        store, ex, words, trace = self._file_inputs()
        return store.weight_files(ex, words, trace)

    def check_files(self):
        """What `weight_files()` would refuse, refused alike, with no file made: a count
        over the synapses and a few numbers a tile, where the files take 16 bytes a
        synapse. A store this returns from makes its files."""
        store, ex, words, last_spikes = self._file_store()
        if last_spikes:
            # Their rows are the default ones, whose states the store checks with the rest.
            self._last_spike_words()
        store.check_files(ex, words)

    def write_to_bin(self, output_dir, files=None):
        """Write weight/weight_<t>.bin under `output_dir` for every tile and print
        "used_tile: N". All sections are computed before the first file is touched;
        `files`, what `weight_files()` returned, are written as they are."""
        path_arg(output_dir, "output_dir")
        if files is None:
            store, ex, words, trace = self._file_inputs()
            store.write_to_bin(os.fsdecode(output_dir), ex, words, trace)
            return
        _native.write_weight_files(os.fsdecode(output_dir),
                                   [np.ascontiguousarray(tile, dtype=np.uint32).reshape(-1)
                                    for tile in files])
