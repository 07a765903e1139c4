"""The 28nm build driver shared by the deliverables `vexakit.GraphLib.gcn_runner` and
`vexakit.GraphLib.zk2_gcnflow`.

`gcn_runner(network, spike_in, config_file)` reads the YAML hardware file, analyses the
BrainPy network (neuron count, connection matrix, initial values) and logs how many tiles
it needs; `gen_bin_data(download_dir)` then checks the settings its stages read
(`vexakit.hw_settings.check_28nm`) and writes, in four timed stages, the synapse images,
the input spike files, the instruction images and the route tables, beside the directory,
moved in when the last stage is done. The driver
computes nothing of the images itself: each stage is a class of the deliverable's binding
table (`StageTable`), created with fixed arguments and asked to write its files.

Collaborators are named by the module paths the build scripts of this driver use
(`util.netscan`, `Common.Common`, `Mapping.Router`, ...). They resolve to the kit's own
modules through `MODULE_PATHS`; nothing is installed under those top-level names.
"""

from __future__ import annotations

import importlib
import logging
import math
import os
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from vexakit._run_description import (DESCRIPTION_BYTES, load_description_text,
                                      read_bounded)
from vexakit.hw_settings import check_28nm, int_setting
from vexakit.kit_warnings import VexakitWarning, warn
from vexakit.stage_timer import Debug
from vexakit.tooling import path_arg, staged_directory

__all__ = ["MODULE_PATHS", "StageTable", "bind", "gcn_runner"]

_logger = logging.getLogger("vexakit")

# Module paths of the driver's collaborators -> the kit's modules that provide them.
MODULE_PATHS = {
    "util.netscan": "vexakit.BrainpyLib.netscan",
    "Common.Common": "vexakit.BrainpyLib.Common",
    "Mapping.Router": "vexakit.Mapping.Router",
    "Mapping.zk2_synstore": "vexakit.Mapping.zk2_synstore",
    "SNNCompiler.zk2_progwriter": "vexakit.SNNCompiler.zk2_progwriter",
    "SNNCompiler.zk1_progwriter": "vexakit.SNNCompiler.zk1_progwriter",
}

# What the spike stage is told: input spikes start at step 1, files of at most this many
# words.
_FIRST_STEP = 1
_MAX_BIN_SIZE = 4096


def bind(path: str, name: str):
    """`name` of the module `path` (a key of MODULE_PATHS), as `from path import name`
    would give it; ImportError when the module or the name is missing."""
    module_name = MODULE_PATHS[path]
    module = importlib.import_module(module_name)
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError(f"cannot import name {name!r} from {path!r} ({module_name})",
                          name=module_name) from None


@dataclass(frozen=True)
class StageTable:
    """The collaborators a deliverable binds, and the calls the driver makes of them:

    - `netscan(network, inpI)` with `get_neuron_num()`, `get_connection_matrix()` and the
      fields `connection_matrix`, `parameterInit`;
    - `weight(connection_matrix, neuron_num, neuron_scale, config, parameterInit=...)`
      then `write_to_bin(download_dir)`;
    - `pulse_feeder.spike_data_to_bin(spike_in, 1, download_dir, filetype=...,
      max_bin_size=4096)`;
    - `compiler(config, neuron_num, network)` then `write_to_bin(download_dir)`;
    - `router(config, neuron_num)`, `gen_routing(connection_matrix)`,
      `write_to_bin(download_dir)`;
    - `div_round_up(a, b)`.
    """

    netscan: Any
    weight: Any
    pulse_feeder: Any
    compiler: Any
    router: Any
    div_round_up: Any


class gcn_runner:  # noqa: N801
    """The 28nm build of one BrainPy network; `stages` is the deliverable's binding table."""

    stages: StageTable = None
    # Whether the instruction stage is the zk1 compiler driver's, which reads the target
    # (`IsAsic`) and the number-format code (`cfg`) of the hardware file too.
    zk1_instructions: bool = False

    def __init__(self, network, spike_in, config_file):
        self.debug = Debug()
        self.spike_in = spike_in
        self.network = network
        self.neuron_scale = network.neuron_scale
        # Read as a run description is: bounded (no aliases, depth and size limited), from
        # a regular file; YAML's own errors as the YAML reader gives them.
        path = os.fspath(config_file)
        self.config = load_description_text(
            read_bounded(path, "hardware file", DESCRIPTION_BYTES), path, "hardware file")

        t0 = time.perf_counter()
        # The driver has no input current; neither the neuron count nor the connection
        # matrix depends on it.
        scan = self.stages.netscan(network, 0)
        self.neuron_num = scan.get_neuron_num()
        scan.get_connection_matrix()
        self.connection_matrix = scan.connection_matrix
        # The weight stage needs the initial neuron values beside the synapses.
        self.parameterInit = scan.parameterInit
        t1 = time.perf_counter()
        self.debug.record_running_time(t1 - t0, "Network analysis")

        per_tile = self._setting("Tile_NpuNum") * self._setting("Npu_NeuronNum")
        self.used_tile_num = int(math.ceil(self.neuron_num / per_tile))
        y_tiles = self._setting("Y_TileNum", " (tile rows of a column)")
        self.used_tile_cols = self.stages.div_round_up(self.used_tile_num, y_tiles)
        # Columns are counted in units of Y_TileNum tiles, so a column holds that many
        # rows; a single column holds just the tiles in use.
        self.used_tile_rows = self.used_tile_num if self.used_tile_cols == 1 else y_tiles
        _logger.info("Used tile num: %s, rows: %s, cols: %s", self.used_tile_num,
                     self.used_tile_rows, self.used_tile_cols)

    def _settings(self, key):
        config = self.config
        if not isinstance(config, Mapping):
            raise KeyError(f"{key!r}: the hardware file holds no mapping of settings, "
                           f"but {type(config).__name__}")
        return config

    def _setting(self, key, what=""):
        """A size of the hardware file: an integer of 1 or more."""
        return int_setting(self._settings(key)[key], key, what=what)

    def gen_bin_data(self, download_dir):
        """Writes the synapse images, input spike files, instruction images and route
        tables into `download_dir`, timing each stage. The stages write beside the
        directory, and what they wrote is moved in when the last one is done: a failing
        stage ends the build and leaves the directory as it was (the times of the stages
        before it are recorded)."""
        path_arg(download_dir, "download_dir")
        stages, config, debug = self.stages, self.config, self.debug
        check_28nm(self._settings("nRow"), zk1_instructions=self.zk1_instructions)
        config["FileType"] = "bin"

        with staged_directory(download_dir, replace=False, mark_new=False) as stage:
            path = stage.path
            t0 = time.perf_counter()
            weight = stages.weight(self.connection_matrix, self.neuron_num,
                                   self.neuron_scale, config, parameterInit=self.parameterInit)
            weight.write_to_bin(path)
            t1 = time.perf_counter()
            debug.record_running_time(t1 - t0, "Weight bin data")

            stages.pulse_feeder.spike_data_to_bin(self.spike_in, _FIRST_STEP, path,
                                                  filetype=config["FileType"],
                                                  max_bin_size=_MAX_BIN_SIZE)
            t2 = time.perf_counter()
            debug.record_running_time(t2 - t1, "Spike bin data")

            compiler = stages.compiler(config, self.neuron_num, self.network)
            compiler.write_to_bin(path)
            t3 = time.perf_counter()
            debug.record_running_time(t3 - t2, "Compiler bin data")

            router = stages.router(config, self.neuron_num)
            router.gen_routing(self.connection_matrix)
            router.write_to_bin(path)
            t4 = time.perf_counter()
            debug.record_running_time(t4 - t3, "Route bin data")
        _logger.info("All bin data finished.")

    def run(self, step_num, mode, upload_dir, reset=True):
        """Runs nothing: a 28nm build is run through a run wrapper. Warns so (a
        VexakitWarning) and returns None."""
        warn("gcn_runner.run does nothing: no network was run on the chip and no result was "
             "written to %s. Run a build with the run wrappers zk1_launch or zk2_launch.",
             upload_dir, category=VexakitWarning)
