"""What a zk2 build checks and makes before it touches the image directory: the run mode,
the synapse store and instruction driver it takes, the page plan of a point-neuron
program and the states its page starts with, the layout a mode-2 build folds, the synapse
groups a Split/Base setting must keep apart, and the store's and driver's images, made
and checked (`Zk2Checks`, a part of `zk2_spiking`)."""

from __future__ import annotations

import contextlib
import copy
import io
import logging
import operator
import time
import warnings

import numpy as np

from vexakit import tooling as _tooling
from vexakit._core import synfold as _synfold
from vexakit._core import zk2_run as _run
from vexakit.hw_settings import DTYPE_CODES as _DTYPE_CODE  # config.json's Dtype
from vexakit.hw_settings import check_route_groups, check_zk2, flag_setting
from vexakit.kit_warnings import warn
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.Mapping import zk2_synstore as _stores
from vexakit.Mapping.number_formats import holds_exactly
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import (check_point_base, page_holds_states,
                                                           page_plan, page_states, weight_sums)
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import DTYPES as _DTYPES
from vexakit.SNNCompiler.zk2_progwriter import Compiler_HHChannel, Compiler_HHtemp, Compiler_SNN


_logger = logging.getLogger("vexakit")

_NPUS_PER_TILE = _run.NPUS_PER_TILE   # the chip sheet's zk2.tile_npus
CONDUCTANCE_DRIVERS = {"HHtemp": Compiler_HHtemp, "HHChannel": Compiler_HHChannel}


def _conductance_refusal(name: str) -> str:
    """Why zk2 does not build the conductance model `name`, as the model table gives it."""
    return (f"{name}: {_models.neuron(name).lacking('zk2')}: the kit does not build these "
            f"models; HH (bp.dyn.HH) runs as a point neuron in mode 0")


class SynapseGroupLayoutError(ValueError):
    """A network with two synapse groups at a Split/Base setting whose synapse rows would
    give each group weights of both populations."""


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


def stage_start(label, what):
    _logger.info("%s: %s ...", label, what)


class Zk2Checks:
    """The checks and the images made before a build writes (see the module text); the
    build (`zk2_spiking`) holds the network, the configuration and the layout they read."""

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
                           self._layout["nRow"] * self._layout["nCol"], self.neuron_num)
        if mode == 3:
            compiler = CONDUCTANCE_DRIVERS.get(self.neuron_name) \
                if isinstance(self.neuron_name, str) else None
            if compiler is None:
                raise ValueError(f"run mode 3 is for the conductance models HHtemp and "
                                 f"HHChannel, which the kit does not build, not for "
                                 f"{self.neuron_name!r}: build the network in mode 0 (the "
                                 f"default)")
            raise NotImplementedError(_conductance_refusal(self.neuron_name))
        if isinstance(self.neuron_name, str) and self.neuron_name in CONDUCTANCE_DRIVERS:
            raise NotImplementedError(_conductance_refusal(self.neuron_name))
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
        settings of the grid asked for that hold the network and that this build takes,
        and where none does, what builds it instead."""
        return store_class(self.connection_matrix, self.neuron_num, self.population_sizes,
                           self._page_states(compiler_class), self.config,
                           grid_request=self._grid_request,
                           keep_groups_apart=len(self._synapse_groups(compiler_class)) >= 2,
                           holds_state_variables=self._page_holds(compiler_class),
                           population_names=self._population_names(),
                           builds_instead=lambda: self._builds_instead(compiler_class))

    # --- what builds a network this grid does not hold --------------------------------------

    def _builds_instead(self, compiler_class) -> str:
        """What holds this network where the zk2 grid asked for holds no setting of it: the
        zk1 chip (its whole build made in memory, nothing written), and each other Dtype
        of zk2 whose images hold every weight and initial state as written and whose
        layout on this grid holds the synapses; "" for none."""
        if self._point_program(compiler_class) is None:
            return ""   # the conductance drivers: no other chip or format builds them
        ways = []
        if self._zk1_builds():
            ways.append("zk1 builds the network as it is (zk1_spiking with "
                        "zk1_config({}).hw_config)")
        dtypes = [dtype for dtype in _DTYPES
                  if dtype != self.config["Dtype"] and self._dtype_holds(dtype)]
        if dtypes:
            # A run is checked by its spikes alone where the result checker has no layout
            # of the format's neuron states.
            spikes_only = [dtype for dtype in dtypes
                           if _run.missing_ncu_layout(0, _DTYPE_CODE[dtype], False)]
            named = " and ".join(dtypes)
            ways.append(f"Dtype{'s' if len(dtypes) > 1 else ''} {named} hold"
                        f"{'' if len(dtypes) > 1 else 's'} it on this grid, every weight and "
                        f"initial state as written"
                        + (f" (a run in {' or '.join(spikes_only)} is checked by its spikes "
                           f"alone)" if spikes_only else ""))
        return "; ".join(ways)

    def _zk1_builds(self) -> bool:
        """Whether the zk1 build (fp32, its default settings) makes this network's programs,
        weight files and route trees: its every refusal run with no image made, the weight
        files' from their counts (`zk1_spiking.check_refusals`), on a copy of the
        constants record, its warnings and output kept from the user."""
        sizes = list(self.population_sizes)
        if sum(sizes) != self.neuron_num:   # one population stands for both sizes
            sizes = [self.neuron_num]
        record = copy.copy(self.compiler_input)
        try:
            record.cv = type(record.cv)(record.cv)
        except Exception:  # noqa: BLE001 - no record the zk1 build reads
            return False
        try:
            with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
                warnings.simplefilter("ignore")
                build = zk1_spiking(sizes, self.parameterInit, self.connection_matrix,
                                    self.neuron_name, record, zk1_config({}).hw_config)
                build.check_refusals()
        except (ValueError, TypeError, KeyError, NotImplementedError, AttributeError,
                IndexError, RuntimeError):
            return False
        return True

    def _dtype_holds(self, dtype) -> bool:
        """Whether a zk2 build in `dtype` holds this network as written and lays its
        synapses out on this grid at some setting (its point-neuron page at Base 1)."""
        try:
            if not holds_exactly(dtype, self.connection_matrix, self.parameterInit):
                return False
            page_plan(self.compiler_input, 1, dtype)
        except (ValueError, TypeError, KeyError):
            return False
        search = _stores.LayoutSearch(
            self.connection_matrix, self.neuron_num, self.population_sizes,
            {**self.config, "Dtype": dtype}, grid_request=self._grid_request,
            keep_groups_apart=len(weight_sums(self.compiler_input)) >= 2,
            holds_state_variables=lambda base: base == 1)
        return any(fit is not None and fit.holds
                   for fit in (search.fit(s, b) for s, b in search.settings()))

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

    def _made_before_writing(self, mode, store_class, compiler_class, binary, directory,
                             replace):
        """The synapse store and the instruction driver of a build, with everything either
        can refuse already run (a bad initial value or setting, synapse groups the rows
        would mix, NPUs over capacity, a program that cannot be made) and nothing touched
        on disk, so that a refused build leaves the previous one in place. (store, its
        checked images, driver, its images, (store seconds, driver seconds)). A
        `directory` that the build will replace is put to the kit's removal rule after the
        settings' checks, as it always was, and before the rest; so is any other build's
        `directory` to the refusals every build makes (`replace`: one that replaces it)."""
        form = "bin" if binary else "hex"
        t0 = time.perf_counter()
        stage_start(f"Weight {form} data", f"synapse store of mode {mode}")
        weight = self._store(store_class, compiler_class)
        self._check_synapse_groups(compiler_class)
        _tooling.check_build_directory(directory, replace=replace)
        checked = weight.checked_images(binary=binary)
        # What the run's check will not read is said of a build that is made: the int8
        # advice weighs every weight and state, which a refused network is spared.
        self._warn_unchecked(mode)
        t1 = time.perf_counter()
        stage_start(f"Compiler {form} data", compiler_class.__name__)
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
            warn(self._number_format_text)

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
        return holds_exactly("int8", self.connection_matrix, states)

    def _warn_unchecked(self, mode):
        note = self._unchecked_note(mode)
        if note:
            warn(note)

    def _restore_layout(self):
        self.config.update(self._layout)
