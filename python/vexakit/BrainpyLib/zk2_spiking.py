"""The zk2 network build: from a scanned BrainPy network and a partial hardware
configuration to a complete zk2 image directory.

    hw_config = zk2_config({"nRow": 6, "nCol": 18}).hw_config
    build = zk2_spiking(population_sizes, scan.parameterInit, scan.connection_matrix,
                        scan.neuron_name, scan.compiler_input, hw_config, mode=0)
    build.gen_bin_data("images")        # or gen_hex_data for the text images

`zk2_config` completes the user's settings with defaults; `zk2_spiking` lays the neurons
onto tiles (writing `nTile`, `nRow`, `nCol` into the configuration) and builds, in timed
stages, the synapse and neuron-parameter images (the synapse store of the run mode), the
instruction images (the point-neuron or conductance-model compiler driver) and the route
tables, then the build log "log.txt" and last the run description "config.json": a
directory with a config.json is a finished build.

Every setting is checked where it enters, by kind and range (`zk2_config`, the driver,
and again when a build starts; see `vexakit.hw_settings`), each refusal naming the
setting and the values it takes. A build checks the rest before it touches the
directory: a run mode outside 0..3, a mode-3 network (of "HHtemp" or "HHChannel", whose
four step programs keep a neuron's values outside its parameter page: NotImplementedError,
naming why), a point-neuron network at Base 2 (whose page line holds two neurons), a
`Router_GroupNum` whose router groups the grid's route tables cannot hold
and a mode-2 layout that the store, the router and the grid halving would read
differently raise ValueError and change nothing. So does a point-neuron network with two
synapse groups at a Split/Base setting whose synapse rows do not keep the first
population's weights apart from the later ones' (`SynapseGroupLayoutError`). The synapse
store lays out and checks its images and the instruction driver compiles its programs
before the directory is touched too, so a network over capacity, past the parameter page
or a program that cannot be made leaves an earlier build whole and creates no directory,
and so are the route trees. The images are then written beside the directory and moved in
when the build is whole (`vexakit.tooling.staged_directory`), so that a failure while
writing (a full disk) leaves the earlier build as well. The image directory is replaced
only under the kit's removal rule (a directory the kit made, or an empty one; see
`vexakit.tooling.remove_directory`); a directory the build creates is marked as the
kit's.
"""

from __future__ import annotations

import logging
import operator
import os
import time
from pathlib import Path

import numpy as np  # noqa: F401  (the module's numeric library, as its callers expect)

from vexakit import stage_timer as _stage_timer
from vexakit import tooling as _tooling
from vexakit._core import synfold as _synfold
from vexakit._core import zk2_build as _native
from vexakit._core import zk2_run as _run
from vexakit.BrainpyLib.eqbank import (build_log_warnings, build_section, logged_warnings,
                                       warning_section)
from vexakit.hw_settings import DTYPE_CODES as _DTYPE_CODE  # config.json's Dtype
from vexakit.hw_settings import check_route_groups, check_zk2, flag_setting
from vexakit.Mapping import zk2_synstore as _stores
from vexakit.Mapping.number_formats import holds_exactly, population_bounds
from vexakit.Mapping.Router import zk2_Router
from vexakit.Mapping.synfold import NCU_STATE
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import (check_point_base, page_holds_states,
                                                           page_plan, page_states, weight_sums)
from vexakit.SNNCompiler.zk2_progwriter import Compiler_HHChannel, Compiler_HHtemp, Compiler_SNN

__all__ = ["zk2_config", "Debug", "zk2_spiking", "SynapseGroupLayoutError"]

_logger = logging.getLogger("vexakit")

_NPUS_PER_TILE = 4          # what the stores' file names, the drivers and the run tool assume
_CONDUCTANCE_DRIVERS = {"HHtemp": Compiler_HHtemp, "HHChannel": Compiler_HHChannel}
# A zk2 core serves thousands of neurons from one register file and keeps a neuron's values
# only in its parameter page; the four step programs of the conductance models carry them
# from one program to the next in other registers.
_CONDUCTANCE_REFUSAL = (
    "{}: the four step programs of a conductance model carry each neuron's values from one "
    "program to the next in registers outside its parameter page (the first saves R3-R7 "
    "into R11-R15, the last restores them), which a zk2 core serving thousands of neurons "
    "from one register file does not keep for a neuron: the kit does not build these "
    "models; HH (bp.dyn.HH) runs as a point neuron in mode 0")


class SynapseGroupLayoutError(ValueError):
    """A network with two synapse groups at a Split/Base setting whose synapse rows would
    give each group weights of both populations."""


class zk2_config:  # noqa: N801
    """The zk2 hardware configuration: the user's mapping as `config`, and `hw_config`,
    every key a zk2 build reads with the user's value or its default."""

    # Keys taken from the user's mapping when present, in order, with their defaults.
    _GRID_DEFAULTS = (("nCol", 18), ("nRow", 6), ("Tile_NpuNum", 4), ("Router_GroupNum", 1024),
                      ("Base", 1), ("Split", 1), ("Dtype", "fp32"), ("Is_Y_First", True))
    _LATE_DEFAULTS = (("group_to_disable", 0), ("only_ncu", False), ("offset", 0))

    def __init__(self, config=None):
        self.config = {} if config is None else config
        self.hw_config = self.init_hw_config()

    def init_hw_config(self):
        """A new hardware configuration from `config` (thirteen keys; `Platform` and
        `Npu_NeuronNum` always computed). Every value is checked here, each refusal naming
        the setting and the values it takes (`vexakit.hw_settings.check_zk2`); a `Dtype`
        outside the four formats raises the key error that carries it. `Is_Y_First` and
        `only_ncu` keep the value given (True, False, 1 or 0), which every reader takes
        through `flag_setting` alike and the build log prints as given."""
        user = self.config
        hw = {}
        for key, default in self._GRID_DEFAULTS:
            hw[key] = user[key] if key in user else default
        hw["Platform"] = "ZK2"
        hw["Npu_NeuronNum"] = None
        for key, default in self._LATE_DEFAULTS:
            hw[key] = user[key] if key in user else default
        check_zk2(hw, derived=False)
        hw["Npu_NeuronNum"] = NCU_STATE[hw["Dtype"]]["scale"] * hw["Base"]
        return hw


class Debug(_stage_timer.Debug):
    """The zk2 build's stage timer: seconds per stage label (`log_running_time`); a stage's
    time is logged only when the call asks for it (`printTime`)."""

    def __init__(self):
        super().__init__(always_print_time=False)


def _store_class(mode):
    """The synapse store of a run mode (modes 1 to 3 as the store module provides them)."""
    if mode == 0:
        return zk2_synstore_mode0
    name = f"zk2_synstore_mode{mode}"
    store = getattr(_stores, name, None)
    if store is None:
        raise NotImplementedError(f"run mode {mode} needs the synapse store {name}, which "
                                  "vexakit.Mapping.zk2_synstore does not provide yet")
    return store


def _stage_start(label, what):
    _logger.info("%s: %s ...", label, what)


class zk2_spiking:  # noqa: N801
    """The build of one network's zk2 image directory (`gen_bin_data`, `gen_hex_data`)."""

    def __init__(self, population_sizes, parameterInit, connection_matrix, neuron_name,  # noqa: N803
                 compiler_input, config, inpI=0, mode=0):  # noqa: N803
        self.debug = Debug()
        # One population stands for both the excitatory and the inhibitory size.
        self.population_sizes = (
            [population_sizes[0], population_sizes[0]] if len(population_sizes) == 1
            else population_sizes)
        self.mode = mode
        self.parameterInit = parameterInit
        self.neuron_num = sum(population_sizes)
        self.connection_matrix = connection_matrix
        self.neuron_name = neuron_name
        self.compiler_input = compiler_input
        self.config = config
        self._page = None   # the page plan of the build under way (`_page_plan`)
        self._states = None   # the page's starting states of that build (`_page_states`)
        with logged_warnings() as said:
            self._lay_out_tiles()
        self._said = said  # the build's warnings, which log.txt repeats

    def _lay_out_tiles(self):
        """nTile from the neuron count; the tiles fill columns of nRow tiles (Is_Y_First)
        or rows of nCol tiles, and a single column or row is cut to the tiles it holds."""
        config = self.config
        check_zk2(config)
        per_tile = config["Npu_NeuronNum"] * config["Tile_NpuNum"]
        # The grid as asked for: the stores lay other settings out on it when they refuse.
        self._grid_request = (config["nRow"], config["nCol"])
        config["nTile"], config["nRow"], config["nCol"] = _stores.tile_layout(
            self.neuron_num, per_tile, config["nRow"], config["nCol"],
            flag_setting(config["Is_Y_First"], "Is_Y_First"))
        # Every build starts from this whole grid (a mode-2 build leaves it halved).
        self._layout = {key: config[key] for key in ("nTile", "nRow", "nCol")}

    # --- what a build checks before it touches anything ---------------------------------

    def _plan(self):
        """The run mode, synapse store and instruction driver of a build; ValueError (or
        NotImplementedError for a store not yet provided) before anything is changed."""
        mode = self.mode
        if isinstance(mode, bool) or not isinstance(mode, (int, np.integer)) \
                or not 0 <= mode <= 3:
            raise ValueError(f"mode must be 0, 1, 2 or 3, not {mode!r}")
        mode = int(mode)
        config = self.config
        # The settings again, as a script may have changed them since the layout (which
        # every build starts from); then the route tables of the laid-out grid.
        check_zk2(config, grid=False)
        check_route_groups(config, config["Npu_NeuronNum"] * _NPUS_PER_TILE,
                           self._layout["nRow"] * self._layout["nCol"])
        if mode == 3:
            compiler = _CONDUCTANCE_DRIVERS.get(self.neuron_name) \
                if isinstance(self.neuron_name, str) else None
            if compiler is None:
                raise ValueError('mode 3 builds "HHtemp" or "HHChannel" networks, '
                                 f"not {self.neuron_name!r}")
            raise NotImplementedError(_CONDUCTANCE_REFUSAL.format(self.neuron_name))
        if isinstance(self.neuron_name, str) and self.neuron_name in _CONDUCTANCE_DRIVERS:
            raise NotImplementedError(_CONDUCTANCE_REFUSAL.format(self.neuron_name))
        compiler = Compiler_SNN
        if self.config["Base"] == 2:
            check_point_base(self.compiler_input, 2)
        self._page = None   # this build's page plan, made by its first reader
        self._states = None   # and its page's starting states
        if mode == 2:
            self._check_halving(compiler)
        return mode, _store_class(mode), compiler

    def _check_halving(self, compiler_class):
        """Mode 2 pairs tile t with t + nTile/2 (store), folds chip c >= nRow*nCol/2 onto
        c - nRow*nCol/2 (router) and halves nRow (Is_Y_First) or nCol (grid): the three
        agree only on a single column (Is_Y_First) or single row of an even number of
        tiles, few enough that each merged NPU image has room beside its index. The
        refusal says what the network spans and which settings give a span that folds."""
        n_tile, n_row, n_col = (self._layout[k] for k in ("nTile", "nRow", "nCol"))
        by_column = flag_setting(self.config["Is_Y_First"], "Is_Y_First")
        line_ok = (n_col == 1 and n_row == n_tile) if by_column else \
            (n_row == 1 and n_col == n_tile)
        base = self.config["Base"]
        if base not in (1, 2):
            return   # the store refuses it, naming the Base
        search = self._layout_search(compiler_class)
        counts = search.pair_tile_counts(base)
        if n_tile not in counts or not line_ok:
            shape = "a single column (Is_Y_First true)" if by_column else \
                "a single row (Is_Y_First false)"
            spans = " or ".join(str(t) for t in counts) or "an even number of"
            current = (operator.index(self.config["Split"]), base)
            raise ValueError(
                f"mode 2 needs the network on {shape} of {spans} tiles, so that the store's "
                "tile pairs, the router's folding and the halved grid agree and each merged "
                f"NPU image has room beside its index; the layout is {n_row} x {n_col} tiles "
                f"with nTile {n_tile}" + search.pair_note(current))

    def _layout_search(self, compiler_class):
        """This build's network at other settings and grids, as its store would lay it
        out (what a refusal names as the way on)."""
        return _stores.LayoutSearch(
            self.connection_matrix, self.neuron_num, self.population_sizes, self.config,
            grid_request=self._grid_request,
            keep_groups_apart=len(self._synapse_groups(compiler_class)) >= 2,
            holds_state_variables=self._page_holds(compiler_class))

    def _page_plan(self):
        """The point-neuron program's page plan, made once per build, by its first reader,
        for all of them (the page's starting states, the program, the capacity advice):
        (plan, None), or (None, the refusal) where the page cannot hold the program, which
        each reader that needs the plan raises."""
        if self._page is None:
            try:
                self._page = (page_plan(self.compiler_input, self.config["Base"],
                                        self.config["Dtype"]), None)
            except ValueError as refusal:
                self._page = (None, refusal)
        return self._page

    def _point_plan(self):
        """This build's page plan; the page's refusal where it cannot hold the program."""
        plan, refusal = self._page_plan()
        if refusal is not None:
            raise refusal
        return plan

    def _point_program(self, compiler_class):
        """The compiler input of a point-neuron program; None for the conductance drivers,
        whose programs keep no states beside the model's."""
        return self.compiler_input if compiler_class is Compiler_SNN else None

    def _page_holds(self, compiler_class):
        """Whether a Base's parameter page holds this network's states, the hold states
        its program would keep at that Base among them (the settings a refusal may name)."""
        if self._point_program(compiler_class) is None:
            return lambda base: page_holds_states(None, self.parameterInit, base, point=False)
        return lambda base: page_holds_states(self._page_plan()[0], self.parameterInit, base)

    def _synapse_groups(self, compiler_class):
        """The presynaptic weight sums of a point-neuron program, one per synapse group."""
        program = self._point_program(compiler_class)
        return [] if program is None else weight_sums(program)

    def _store(self, store_class, compiler_class):
        """The synapse store of a build; when it refuses NPUs over capacity it names the
        settings of the grid asked for that hold the network and that this build takes."""
        return store_class(self.connection_matrix, self.neuron_num, self.population_sizes,
                           self._page_states(compiler_class), self.config,
                           grid_request=self._grid_request,
                           keep_groups_apart=len(self._synapse_groups(compiler_class)) >= 2,
                           holds_state_variables=self._page_holds(compiler_class),
                           population_names=self._population_names())

    def _population_names(self):
        return getattr(self.compiler_input, "populations", None)

    def _page_states(self, compiler_class):
        """The states the parameter page starts the neurons with: `parameterInit`, and
        what a point-neuron program keeps besides (a refractory model's step counts).
        Made once per build, by its first reader (the store, the check advice), so that
        what the page says of the network is said once."""
        program = self._point_program(compiler_class)
        if program is None:
            return self.parameterInit
        if self._states is None:
            self._states = page_states(program, self.parameterInit, self.config,
                                       plan=self._point_plan())
        return self._states

    def _check_synapse_groups(self, compiler_class):
        """A point-neuron program with two synapse groups adds a destination's first weight
        word into group 1's page word (g1) and its second into group 2's (g2); the
        setting's synapse rows must file a source's weight in the word of its population's
        group, or E and I weights reach the wrong conductances. SynapseGroupLayoutError, naming the settings that keep them apart."""
        sums = self._synapse_groups(compiler_class)
        if len(sums) < 2:
            return
        split, base = (operator.index(self.config[k]) for k in ("Split", "Base"))
        apart, rule = _synfold.weight_word_rule(split, base)
        if apart:
            return
        first = operator.index(self.population_sizes[0])
        settings = ", ".join(f"Split {s} with Base {b}"
                             for s, b in _synfold.settings_keeping_populations_apart())
        raise SynapseGroupLayoutError(
            f"the network has two synapse groups: {sums[0]} and g1 take the weights of the "
            f"first population (sources 0 to {first - 1}), {sums[1]} and g2 those of the later "
            f"population; but the synapse rows of Split {split} with Base {base} {rule}, so "
            f"the E and I weights would reach the wrong conductances. Settings that keep them "
            f"apart: {settings}")

    def _made_before_writing(self, mode, store_class, compiler_class, binary,
                             directory=None):
        """The synapse store and the instruction driver of a build, with everything either
        can refuse already run (a bad initial value or setting, synapse groups the rows
        would mix, NPUs over capacity, a program that cannot be made) and nothing touched
        on disk, so that a refused build leaves the previous one in place. (store, its
        checked images, driver, its images, (store seconds, driver seconds)). A
        `directory` that the build will replace is put to the kit's removal rule after the
        settings' checks, as it always was, and before the rest."""
        form = "bin" if binary else "hex"
        t0 = time.perf_counter()
        _stage_start(f"Weight {form} data", f"synapse store of mode {mode}")
        weight = self._store(store_class, compiler_class)
        self._check_synapse_groups(compiler_class)
        if directory is not None:
            _tooling.check_removal(directory)
        checked = weight.checked_images(binary=binary)
        t1 = time.perf_counter()
        _stage_start(f"Compiler {form} data", compiler_class.__name__)
        if self._point_program(compiler_class) is None:
            compiler = compiler_class(self.config, self.compiler_input)
        else:
            compiler = compiler_class(self.config, self.compiler_input,
                                      page_plan=self._point_plan())
        images = compiler.compiled_images()
        self._warn_number_format(weight)
        return weight, checked, compiler, images, (t1 - t0, time.perf_counter() - t1)

    def _warn_number_format(self, weight):
        """Names what the build's Dtype makes of the network's values (warning and
        log.txt), when the images do not hold them as written."""
        self._number_format_text = weight.number_format().text()
        if self._number_format_text:
            _logger.warning("%s", self._number_format_text)

    def _unchecked_note(self, mode) -> str:
        """Why a run of this build cannot have its neuron states checked here, and what
        to build instead (int8 only when it holds every weight and initial state of the
        network as written); '' when the result checker decodes its dumps."""
        base, dtype = self.config["Base"], self.config["Dtype"]
        if dtype not in _DTYPE_CODE or base not in (1, 2):
            return ""   # refused elsewhere, with its own message
        codes = (operator.index(base) - 1, _DTYPE_CODE[dtype], mode == 2)
        if not _run.missing_ncu_layout(*codes):
            return ""
        return _run.missing_ncu_layout(*codes, int8_exact=self._int8_exact())

    def _int8_exact(self) -> bool:
        """Whether an int8 build's images would hold every weight and initial state of
        this network as written."""
        states = self._page_states(Compiler_SNN)
        return holds_exactly("int8", self.connection_matrix, states,
                             population_bounds(self.population_sizes, self.neuron_num))

    def _warn_unchecked(self, mode):
        note = self._unchecked_note(mode)
        if note:
            _logger.warning("%s", note)

    def _restore_layout(self):
        self.config.update(self._layout)

    # --- the builds ---------------------------------------------------------------------

    def _routed(self, mode):
        """The router of a build, its route trees made: whatever the route stage refuses
        is refused before the directory is touched. (router, seconds)"""
        t0 = time.perf_counter()
        router = zk2_Router(self.config, self.neuron_num, mode=mode)
        router.gen_routing(self.connection_matrix)
        return router, time.perf_counter() - t0

    def gen_bin_data(self, download_dir, gen_config=True):
        """Writes the binary images, then log.txt and config.json (unless `only_ncu`),
        into `download_dir`; in mode 2 the grid in the configuration ends halved.

        The build is written beside the directory and moved in when it is whole: a build
        refused at any stage leaves an earlier one as it was. Outside mode 2 the new
        build replaces the directory whole, and what the earlier one held besides its
        images (a reference saved under soft_data) goes with it, which the build names
        in a warning.

        `gen_config` is accepted and changes nothing, deliberately: whether config.json is
        written is `only_ncu`'s to say (a directory without it is no finished build, and
        the run tool and the result checkers read it), and scripts that pass
        gen_config=False get the same files as the default."""
        del gen_config  # kept for the scripts that pass it; see above
        with logged_warnings() as said:
            self._said_building = said
            self._gen_bin_data(download_dir)

    def _gen_bin_data(self, download_dir):
        mode, store_class, compiler_class = self._plan()
        self._warn_unchecked(mode)
        only_ncu = flag_setting(self.config["only_ncu"], "only_ncu")
        self._restore_layout()
        config = self.config

        weight, checked, compiler, images, made = self._made_before_writing(
            mode, store_class, compiler_class, binary=True,
            directory=download_dir if mode != 2 else None)
        _stage_start("Route bin data", f"route trees of {self.neuron_num} neurons")
        router, routed = self._routed(mode)
        final = Path(os.fspath(download_dir))
        with _tooling.staged_directory(final, replace=mode != 2) as stage:
            path = stage.path
            # Mode 2 writes into the directory as it stands: a description of an earlier
            # build goes, so that only this build's own can describe it.
            stage.discard("config.json")
            self.weight = weight
            config["FileType"] = "bin"
            self.download_dir = final
            t0 = time.perf_counter()
            weight.write_to_bin(path, binary=True, checked=checked)
            del checked
            t1 = time.perf_counter()
            self.debug.record_running_time(made[0] + (t1 - t0), label="Weight bin data")

            self.compiler = compiler
            compiler.write_to_bin(path, images)
            del images
            t3 = time.perf_counter()
            self.debug.record_running_time(made[1] + (t3 - t1), label="Compiler bin data")

            self.router = router
            router.write_to_bin(path)
            t4 = time.perf_counter()
            self.debug.record_running_time(routed + (t4 - t3), label="Route bin data")
            _logger.info("All bin data finished.")

            if mode == 2:
                if flag_setting(config["Is_Y_First"], "Is_Y_First"):
                    config["nRow"] = config["nRow"] // 2
                else:
                    config["nCol"] = config["nCol"] // 2
                config["nTile"] = config["nTile"] // 2
            if not only_ncu:
                self._write_run_files(path)
        _tooling.warn_removed(final, stage.removed)

    def gen_hex_data(self, download_dir):
        """Writes the text images of the same build (never removes the directory, writes
        no config.json or log.txt, leaves the configuration's grid whole). The images are
        written beside the directory and moved in when they are whole."""
        mode, store_class, compiler_class = self._plan()
        self._warn_unchecked(mode)
        self._restore_layout()
        config = self.config

        weight, checked, compiler, images, made = self._made_before_writing(
            mode, store_class, compiler_class, binary=False)
        _stage_start("Route hex data", f"route trees of {self.neuron_num} neurons")
        router, routed = self._routed(mode)
        with _tooling.staged_directory(download_dir, replace=False) as stage:
            path = stage.path
            config["FileType"] = "hex"
            t0 = time.perf_counter()
            weight.write_to_bin(path, binary=False, checked=checked)
            del checked
            t1 = time.perf_counter()
            self.debug.record_running_time(made[0] + (t1 - t0), label="Weight hex data")

            t2 = time.perf_counter()
            self.debug.record_running_time(t2 - t1, label="Spike hex data")

            compiler.write_to_hex(path, images)
            del images
            t3 = time.perf_counter()
            self.debug.record_running_time(made[1] + (t3 - t2), label="Compiler hex data")

            router.write_to_bin(path, file_type="hex")
            t4 = time.perf_counter()
            self.debug.record_running_time(routed + (t4 - t3), label="Route hex data")
            _logger.info("All hex data finished.")

    # --- run description and build log --------------------------------------------------

    def write_log(self):
        """Writes log.txt and then config.json into the image directory of the last binary
        build; the store's log ends with the time window in milliseconds (one such piece,
        however often this runs)."""
        self._write_run_files(Path(str(self.download_dir)))

    def _write_run_files(self, into):
        """log.txt and config.json of the last binary build, written into `into` (the
        build's own directory, or where the build is written before it is moved in); the
        texts name the build's directory."""
        config = self.config
        mode = self.mode
        compiler_lengths = (0, 0) if mode == 3 else (self.compiler.neu_calcu_len,
                                                     self.compiler.syn_calcu_len)
        weight = self.weight
        params = _native.run_parameters(
            mode, operator.index(self.neuron_num), config["nRow"], config["nCol"],
            config["nTile"], flag_setting(config["Is_Y_First"], "Is_Y_First"),
            _text(config["Dtype"], "Dtype"), config["Base"], config["Split"],
            weight.syn_calcu_tw, *compiler_lengths)
        self._close_store_log(_native.time_window_piece(params.syn_calcu_tw))

        directory = Path(str(self.download_dir)).resolve()
        if not Path(into).is_dir():
            raise FileNotFoundError(f"No such file or directory: '{directory}'")
        labels = list(self.debug.log_running_time)
        for label in labels:
            _text(label, "a stage label")
        seconds = [float(v) for v in self.debug.log_running_time.values()]
        config_text, log_text = _native.run_texts(
            params, os.fsdecode(directory).encode("utf-8", "surrogatepass"), labels, seconds,
            [_text(p, "a log piece") for p in weight.log],
            [_text(p, "a log piece") for p in self.router.log] + self._warning_sections(mode))
        _native.write_run_files(Path(into), log_text, config_text)
        _logger.info("log generated.")
        _logger.info("All bin data finished.")

    def _warning_sections(self, mode) -> list[str]:
        """The warnings of log.txt: the scan's, the number format's, what a run cannot
        check, and every other warning the build gave."""
        sections = (build_log_warnings(self.compiler_input) + self._number_format_section()
                    + self._check_section(mode))
        return sections + build_section(sections, getattr(self, "_said", [])
                                         + getattr(self, "_said_building", []))

    def _number_format_section(self) -> list[str]:
        text = getattr(self, "_number_format_text", "")
        return warning_section("Number format", [text] if text else [])

    def _check_section(self, mode) -> list[str]:
        note = self._unchecked_note(mode)
        return warning_section("Check", [note] if note else [])

    def _close_store_log(self, piece):
        # A repeated write_log replaces its own piece rather than adding another.
        log = self.weight.log
        mine = getattr(self, "_tw_piece", None)
        if mine is not None and log and log[-1] is mine[0] and mine[1] is log:
            log[-1] = piece
        else:
            log.append(piece)
        self._tw_piece = (log[-1], log)


def _text(value, what):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a text, not {type(value).__name__}")
    return value
