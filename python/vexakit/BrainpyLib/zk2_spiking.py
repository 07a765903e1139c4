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

The build's jobs stand in modules of their own (`_zk2_build`), whose names this module
gives as it always did: the configuration (`config`), what a build checks and makes before
it writes (`checks`), the build log and run description (`run_files`); here, the layout of
the tiles and the writing of the images.
"""

from __future__ import annotations

import logging
import os
import time
from pathlib import Path

from vexakit import tooling as _tooling
from vexakit.BrainpyLib._zk2_build.checks import SynapseGroupLayoutError, Zk2Checks, stage_start
from vexakit.BrainpyLib._zk2_build.config import Debug, zk2_config
from vexakit.BrainpyLib._zk2_build.run_files import Zk2RunFiles
from vexakit.BrainpyLib.eqbank import logged_warnings
from vexakit.hw_settings import check_route_groups, check_zk2, flag_setting
from vexakit.Mapping import zk2_synstore as _stores
from vexakit.Mapping.Router import zk2_Router

__all__ = ["zk2_config", "Debug", "zk2_spiking", "SynapseGroupLayoutError"]

_logger = logging.getLogger("vexakit")


class zk2_spiking(Zk2Checks, Zk2RunFiles):  # noqa: N801
    """The build of one network's zk2 image directory (`gen_bin_data`, `gen_hex_data`):
    what it checks and makes before it writes (`Zk2Checks`), the layout and the writing
    here, and the build log and run description it closes with (`Zk2RunFiles`)."""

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
        tiles, rows, cols = _stores.tile_layout(
            self.neuron_num, per_tile, config["nRow"], config["nCol"],
            flag_setting(config["Is_Y_First"], "Is_Y_First"))
        check_route_groups(config, per_tile, neurons=self.neuron_num)
        config["nTile"], config["nRow"], config["nCol"] = tiles, rows, cols
        # Every build starts from this whole grid (a mode-2 build leaves it halved).
        self._layout = {key: config[key] for key in ("nTile", "nRow", "nCol")}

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
        _tooling.path_arg(download_dir, "download_dir")
        with logged_warnings() as said:
            self._said_building = said
            self._gen_bin_data(download_dir)

    def _gen_bin_data(self, download_dir):
        mode, store_class, compiler_class = self._plan()
        only_ncu = flag_setting(self.config["only_ncu"], "only_ncu")
        self._restore_layout()
        config = self.config

        weight, checked, compiler, images, made = self._made_before_writing(
            mode, store_class, compiler_class, binary=True, directory=download_dir,
            replace=mode != 2)
        stage_start("Route bin data", f"route trees of {self.neuron_num} neurons")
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
        _tooling.path_arg(download_dir, "download_dir")
        mode, store_class, compiler_class = self._plan()
        self._restore_layout()
        config = self.config

        weight, checked, compiler, images, made = self._made_before_writing(
            mode, store_class, compiler_class, binary=False, directory=download_dir,
            replace=False)
        stage_start("Route hex data", f"route trees of {self.neuron_num} neurons")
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


