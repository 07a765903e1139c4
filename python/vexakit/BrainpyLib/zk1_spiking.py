"""The zk1 build: hardware configuration (`zk1_config`), tile layout and build order
(`zk1_spiking`), and the run description and build log it closes with.

One `gen_bin_data(download_dir)` builds a whole zk1 download directory: the weight files
(`zk1_synstore`), the control, parameter and instruction files (the zk1 `Compiler_SNN`)
and the route tables (`zk1_Router`), in this order, each stage timed, then `config.json`
and `log.txt`. `check_refusals()` raises what it would refuse of the network, with no
image made and nothing written (the zk2 build asks it whether zk1 builds a network that
no zk2 setting holds).

The weight files and the programs are made and checked before the download directory is
touched, so a network the store or the compiler refuses (a model zk1 cannot compute, more
live values than registers) leaves an earlier build whole and creates no directory; the
route trees are made before it too. The build is then written beside the directory and
moved in whole (`vexakit.tooling.staged_directory`), so that a failure while writing
leaves the earlier build as well. The directory is replaced only under the kit's removal
rule (see `vexakit.tooling.remove_directory`): it goes when the kit made it (its marker
inside) or when it is empty; anything else is refused with ValueError before anything
changes. What the earlier directory held beside its images (a software reference under
soft_data) goes with it, and the build says so in a warning.
"""

from __future__ import annotations

import json
import logging
import operator
import os
import time
from pathlib import Path

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import common_io as _io
from vexakit.BrainpyLib.connection_matrix import read_connections
from vexakit.BrainpyLib.eqbank import (build_log_warnings, build_section,
                                       clock_holds_otherwise, hold_steps, logged_warnings,
                                       refractory_period, warning_section)
from vexakit.Mapping.Router import zk1_Router
from vexakit.Mapping.zk1_synstore import zk1_synstore
from vexakit.hw_settings import (DTYPE_CODES, ZK1_NEURONS_PER_NPU, ZK1_SETTINGS,
                                 check_given_back, check_names, check_route_groups, check_zk1,
                                 flag_setting, given_back, int_setting)
from vexakit.kit_warnings import warn
from vexakit.stage_timer import Debug
from vexakit.tooling import check_build_directory, path_arg, staged_directory, warn_removed

try:  # the zk1 compiler driver; the build refuses to start without it
    from vexakit.SNNCompiler.zk1_progwriter import Compiler_SNN
except ImportError:  # pragma: no cover - depends on what is installed
    Compiler_SNN = None

__all__ = ["Debug", "zk1_config", "zk1_spiking", "Dtype2cfg", "DType2Npu_NeuronNum",
           "DType2Npu_EdgeNum"]

_logger = logging.getLogger("vexakit")

# Number formats of the zk1 road: code, neurons per NPU, synapse capacity per NPU.
# fp16 has a code but no capacity on zk1.
Dtype2cfg = dict(DTYPE_CODES)
DType2Npu_NeuronNum = dict(ZK1_NEURONS_PER_NPU)
DType2Npu_EdgeNum = dict(_sheet.zk1.edges_per_npu)

# The zk1 program templates lay out exactly this many NPUs per tile.
_TILE_NPUS = _sheet.zk1.tile_npus
_DEFAULT_ROUTER_GROUP = _sheet.zk1.router_group_neurons  # where the settings name no other


class zk1_config:  # noqa: N801
    """The user's zk1 settings (`config`, only read) completed into `hw_config`."""

    def __init__(self, config=None):
        self.config = {} if config is None else config
        self.hw_config = self.init_hw_config()

    def init_hw_config(self):
        """A new hardware configuration from the current `config`: the user's nCol, nRow,
        Tile_NpuNum, Router_GroupNum, Dtype, Is_Y_First and group_to_disable (or their
        defaults), the values derived from Dtype and the fixed markers. Any other key is
        dropped: a zk2 setting in silence, an unknown one with a warning naming the
        nearest setting the kit knows (`vexakit.hw_settings.check_names`); a computed or
        fixed key, or one a build writes, gives way to the value made, so that a hardware
        configuration given back makes one (`vexakit.hw_settings.check_given_back`;
        `IsAsic` false is warned of with the way to the FPGA target). Every value is checked
        first, each refusal naming the setting and the values it takes
        (`vexakit.hw_settings.check_zk1`); a Dtype outside the four names raises the key
        error that carries it."""
        c = self.config
        check_names(c, "zk1_config", "zk1", takes=ZK1_SETTINGS,
                    passes=given_back("zk1"))
        taken = {key: c[key] if key in c else default for key, default in (
            ("nCol", 6), ("nRow", 6), ("Tile_NpuNum", _TILE_NPUS),
            ("Router_GroupNum", _DEFAULT_ROUTER_GROUP),
            ("Dtype", "fp32"), ("Is_Y_First", True), ("group_to_disable", 0))}
        # The checked values: a NumPy integer is a plain int from here on.
        check_zk1(taken, derived=False)
        hw = {}
        hw["nCol"] = taken["nCol"]
        hw["nRow"] = taken["nRow"]
        hw["TotalTileNum"] = hw["nCol"] * hw["nRow"]
        hw["Tile_NpuNum"] = taken["Tile_NpuNum"]
        hw["Router_GroupNum"] = taken["Router_GroupNum"]
        hw["Dtype"] = taken["Dtype"]
        hw["cfg"] = Dtype2cfg[hw["Dtype"]]
        hw["Is_Y_First"] = taken["Is_Y_First"]
        hw["Npu_NeuronNum"] = DType2Npu_NeuronNum[hw["Dtype"]]
        hw["Npu_EdgeNum"] = DType2Npu_EdgeNum[hw["Dtype"]]
        hw["Platform"] = "ZK1"
        hw["IsAsic"] = True
        hw["group_to_disable"] = taken["group_to_disable"]
        check_given_back(c, hw, "zk1_config", "zk1")
        return hw


def _count(value, what):
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {value!r}") from None
    if n < 0:
        raise ValueError(f"{what} must be 0 or more, not {n}")
    return n


def _layout(config, neuron_num):
    """nTile, nRow, nCol of a network of `neuron_num` neurons on `config`'s mesh; refuses
    what a later stage would refuse, before anything is written into `config`."""
    check_zk1(config)
    per_npu = config["Npu_NeuronNum"]
    npus = config["Tile_NpuNum"]
    y_first = flag_setting(config["Is_Y_First"], "Is_Y_First")
    n_col, n_row = config["nCol"], config["nRow"]
    if per_npu is None:
        raise ValueError(f"Dtype {config.get('Dtype')!r} has no neuron capacity on zk1; "
                         f"the zk1 build serves 'fp32', 'int16' and 'int8'")
    per_npu = _count(per_npu, "Npu_NeuronNum")
    if _count(npus, "Tile_NpuNum") != _TILE_NPUS:
        raise ValueError(f"Tile_NpuNum must be {_TILE_NPUS} on zk1 (the zk1 programs lay out "
                         f"{_TILE_NPUS} NPUs per tile), not {npus}")
    n_col, n_row = _count(n_col, "nCol"), _count(n_row, "nRow")
    if per_npu == 0:
        raise ValueError("Npu_NeuronNum must be 1 or more")
    if (n_row if y_first else n_col) == 0:
        raise ValueError(f"{'nRow' if y_first else 'nCol'} must be 1 or more")
    n_tile = -(-neuron_num // (per_npu * npus))
    if y_first:
        new_col = -(-n_tile // n_row)
        new_row = n_tile if new_col == 1 else n_row
    else:
        new_row = -(-n_tile // n_col)
        new_col = n_tile if new_row == 1 else n_col
    check_route_groups(config, per_npu * npus, neurons=neuron_num, chip="zk1")
    if n_tile > n_row * n_col:
        warn(f"the network needs {n_tile} tiles, more than the configured mesh of {n_row} rows "
             f"x {n_col} cols holds; it is laid out on {new_row} rows x {new_col} cols, so "
             f"the build needs more chips than configured")
    return n_tile, new_row, new_col


def _warn_fixed_hold(cv, config):
    """zk1 and the FPGA target count a fixed refractory hold; where BrainPy's float32 clock
    holds a step more or less after some spikes (tau_ref a whole number of steps of a dt
    not exact in binary), say so and how to build a network the chip follows."""
    if not cv or not hold_steps(cv) or not clock_holds_otherwise(cv):
        return
    if config["IsAsic"] and config.get("cfg") in (2, 3):
        return  # the integer programs hold their built-in model's steps, not the network's
    steps, dt = hold_steps(cv), float(cv["dt"] if "dt" in cv else 0.1)
    chip = "zk1" if config["IsAsic"] else "the FPGA target"
    warn(
        "%s on %s holds %d steps after every spike, where BrainPy's float32 clock holds a "
        "step more or less after some spikes (tau_ref %s ms at dt %s ms): a tau_ref clear "
        "of a whole number of steps (%s ms) or a dt exact in binary (such as 0.125 ms) "
        "gives a software run the chip follows spike for spike",
        cv["neuron_name"] if "neuron_name" in cv else "the network's model", chip, steps,
        float(refractory_period(cv)), dt, format((steps + 0.5) * dt, ".6g"))


def _last_spikes(compIn, parameterInit, config):
    """The fp32 rows' last-spike words where some neuron starts the run refractory
    (`CompilerInput.initial_hold`), None where every neuron starts free. The chip holds a
    neuron while its step counter, 0 at the first step, less the neuron's last-spike step
    (modulo the word) is below the refractory count T: a neuron held its first k steps
    has its last spike at k - T. That holds it at most T steps, and the chip never
    spikes a neuron it holds where BrainPy's step spikes one held at or above V_th: a
    start the chip cannot hold is refused, naming its neurons."""
    holds = getattr(compIn, "initial_hold", None)
    if holds is None or not np.any(holds):
        return None
    if config["IsAsic"] and config.get("cfg") in (2, 3):
        return None  # the integer programs run their built-in model from its own start
    holds = np.asarray(holds, dtype=np.int64)
    cv = compIn.cv
    chip = "zk1" if config["IsAsic"] else "the FPGA target"
    model = cv["neuron_name"] if "neuron_name" in cv else "the network's model"
    count = hold_steps(cv) + 1  # the program's refractory count, which its build checked
    held = f"{np.count_nonzero(holds)} neurons start the run refractory (from the " \
           f"t_last_spike the network holds)"
    longer = holds > count
    if longer.any():
        raise ValueError(
            f"{model} on {chip}: {held}, {int(longer.sum())} of them for more steps (up to "
            f"{int(holds.max())}) than the {count} its refractory count holds after a "
            f"spike: set no t_last_spike later than the run's start (t = 0), or build for "
            f"zk2 (vexakit.BrainpyLib.zk2_spiking), which holds them")
    V = np.asarray(parameterInit["V"], dtype=np.float32)
    above = (holds > 0) & (V >= np.float32(cv["V_th"]))
    if above.any():
        raise ValueError(
            f"{model} on {chip}: {held}, {int(above.sum())} of them at or above V_th "
            f"{cv['V_th']}, which BrainPy's step spikes while it holds them and the chip "
            f"never does: start them below V_th, or build for zk2 "
            f"(vexakit.BrainpyLib.zk2_spiking), which spikes them as BrainPy does")
    return ((holds - count) % 2 ** 32).astype(np.uint32)


class zk1_spiking:  # noqa: N801
    """Builds one network into a zk1 download directory (`gen_bin_data`)."""

    def __init__(self, population_sizes, parameterInit, connection_matrix, neuron_name,
                 compiler_input, config, inpI=0, mode=0):
        self.debug = Debug()
        sizes = list(population_sizes)
        self.population_sizes = [sizes[0], sizes[0]] if len(sizes) == 1 else population_sizes
        self.mode = mode
        self.parameterInit = parameterInit
        self.neuron_num = sum(_count(s, "population size") for s in sizes)
        self.connection_matrix = connection_matrix
        self.neuron_name = neuron_name
        self.compiler_input = compiler_input
        self.config = config
        with logged_warnings() as said:
            n_tile, n_row, n_col = _layout(config, self.neuron_num)
        self._said = said  # the build's warnings, which log.txt repeats
        config["nTile"] = n_tile
        self.used_tile_num = n_tile
        config["nRow"] = n_row
        config["nCol"] = n_col

    def gen_bin_data(self, download_dir):
        """Build the whole download directory; returns nothing."""
        path_arg(download_dir, "download_dir")
        with logged_warnings() as said:
            self._said_building = said
            self._gen_bin_data(download_dir)

    def _check_settings(self):
        if Compiler_SNN is None:
            raise NotImplementedError("the zk1 compiler driver (vexakit.SNNCompiler."
                                      "zk1_progwriter.Compiler_SNN) is not installed")
        # The settings again, as a script may have changed them since the layout (the
        # FPGA target's IsAsic among them), then the route tables of the laid-out grid.
        config = self.config
        check_zk1(config, grid=False)
        for key in ("nRow", "nCol"):
            int_setting(config[key], key, 0)
        if config["Npu_NeuronNum"] is not None:
            check_route_groups(config, config["Npu_NeuronNum"] * _TILE_NPUS,
                               config["nRow"] * config["nCol"], self.neuron_num, chip="zk1")

    def _gen_bin_data(self, download_dir):
        self._check_settings()
        check_build_directory(download_dir, replace=True)
        directory = Path(os.fspath(download_dir))

        compiler, program_files, program_warnings, store, weight_files, router, seconds = \
            self._made_before_writing()
        t0, t1, t2, t3 = seconds

        # The build is written beside the directory and moved in whole when it is
        # complete, so that a failure while writing leaves the earlier build as well.
        with staged_directory(directory, replace=True) as stage:
            self.config["FileType"] = "bin"
            self.download_dir = directory
            store.write_to_bin(stage.path, weight_files)
            del weight_files
            t4 = time.time()
            self.debug.record_running_time((t2 - t1) + (t4 - t3), "Weight bin data")

            compiler.write_to_bin(stage.path, program_files)
            del compiler, program_files
            t5 = time.time()
            self.debug.record_running_time((t1 - t0) + (t5 - t4), "Compiler bin data")

            self.router = router
            self._program_warnings = program_warnings
            router.write_to_bin(stage.path)
            self.debug.record_running_time((t3 - t2) + (time.time() - t5), "Route bin data")

            _logger.info("All HW data finished.")
            self._write_run_files(stage.path)
        warn_removed(directory, stage.removed)

    def _made_before_writing(self):
        """The programs, the weight files and the route trees of the build, each made and
        checked with nothing written: (compiler, its files, its warnings, store, its
        files, router, the times before and after each stage)."""
        # The programs and the weight files are made and checked before the directory is
        # touched: a network the compiler or the store refuses leaves the previous build
        # (or the absence of one) as it was. The programs come first, so that a model zk1
        # cannot compute is refused for its reason; the weight files start each neuron
        # with the states the fp32 program keeps beside V, in its order.
        t0 = time.time()
        compiler = Compiler_SNN(self.config, self.compiler_input)
        # The program's own warnings (the integer formats' built-in model) go into log.txt.
        program_warnings = tuple(getattr(compiler.proto_translator, "build_warnings", ()))
        program_files = compiler.image_files()
        _warn_fixed_hold(getattr(self.compiler_input, "cv", None), self.config)
        t1 = time.time()
        store = self._store()
        weight_files = store.weight_files()
        t2 = time.time()

        # So is the route stage: its route trees are made before the directory is touched.
        router = zk1_Router(self.config, self.neuron_num)
        router.gen_routing(self.connection_matrix)
        return (compiler, program_files, program_warnings, store, weight_files, router,
                (t0, t1, t2, time.time()))

    def _store(self):
        return zk1_synstore(self.connection_matrix, self.neuron_num, self.population_sizes,
                            self.parameterInit, self.config,
                            getattr(self.compiler_input, "remaining_params", None),
                            _last_spikes(self.compiler_input, self.parameterInit, self.config))

    def check_refusals(self):
        """Refuses what `gen_bin_data` refuses of the network, short of the directory, with
        none of its images made: the settings, the weight files from their counts
        (`zk1_synstore.check_files`, a pass over the synapses), the route tables' groups
        and then the programs, compiled and encoded as the build makes them. The programs
        cost the same whatever the network's size and come last, where the counts have
        not refused already; a network with more than one fault may be refused here for
        another than the build names first. Returns nothing."""
        self._check_settings()
        self._store().check_files()
        # The router checks the mesh's groups when it is made. Its trees refuse a neuron
        # id past the network's, which the store takes where it lies in the last tile:
        # they are grown (a pass over the synapses) only for a connection holder of more
        # neurons than the network, the one that can hold such an id.
        router = zk1_Router(self.config, self.neuron_num)
        synapses = read_connections(self.connection_matrix, None)
        if synapses.neuron_num > self.neuron_num:
            router.gen_routing(synapses)
        compiler = Compiler_SNN(self.config, self.compiler_input)
        compiler.image_files()

    def write_log(self):
        """Write config.json (the run description) and log.txt (the build log) into the
        download directory; returns nothing."""
        self._write_run_files(self.download_dir)

    def _write_run_files(self, into):
        c = self.config
        description = {
            "nNeuron": int(self.neuron_num),
            "nRow": c["nRow"],
            "nCol": c["nCol"],
            "nTile": c["nTile"],
            "Is_Y_First": int(c["Is_Y_First"]),
            "Dtype": Dtype2cfg[c["Dtype"]],
        }
        # The route tables are read right only with the router group size, recorded where
        # it is not the default.
        if c["Router_GroupNum"] != _DEFAULT_ROUTER_GROUP:
            description["Router_GroupNum"] = c["Router_GroupNum"]
        directory = os.fspath(into)
        text = json.dumps(description, indent=4)
        hardware = ["-----------Hardware Config-----------\n",
                    f"Used tile num: {c['nTile']}, rows: {c['nRow']}, cols: {c['nCol']}\n",
                    f"nNeuron: {int(self.neuron_num)}\n\n"]
        running = ["-----------RunningTime-----------\n"]
        running += [f"{label}: {format(seconds, '.2g')} s\n"
                    for label, seconds in self.debug.log_running_time.items()]
        running.append("\n")
        _io.write_file_atomically(os.path.join(directory, "config.json"), text.encode("ascii"))
        sections = (build_log_warnings(self.compiler_input)
                    + warning_section("Program", getattr(self, "_program_warnings", ())))
        sections += build_section(sections, getattr(self, "_said", [])
                                  + getattr(self, "_said_building", []))
        log = " ".join(hardware) + " ".join(running) + " ".join(sections)
        log_path = os.path.join(directory, "log.txt")
        try:
            router_log = self.router.log
        except AttributeError:
            _io.write_file_atomically(log_path, log.encode("ascii"))
            raise
        _io.write_file_atomically(log_path, (log + " ".join(router_log)).encode("ascii"))
        _logger.info("log generated.")
