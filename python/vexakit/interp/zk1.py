"""zk1 fp32 runs stepped from a built image directory, as the chip runs them: the
statement words on float32 values, an NPU that runs a whole core program from its 96-bit
words over many steps, over neuron rows held as the memory lines that the weight file and
the dumps give, and the chip (`Zk1Chip`) that runs every NPU of every tile so.

The statement words are read in `zk1_words`, the NPU runs them in `zk1_npu`, and the build's
files are read in `zk1_files`; their names the chip's users read are given here too.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from vexakit._core.chip_sheet import zk1 as _sheet
from vexakit.interp import run_description
from vexakit.interp import zk2 as _zk2
# Beside what the chip runs on, the names its users (the stand-in, the FPGA target, the
# tests) read here.
from vexakit.interp.zk1_files import (INIT_SLOTS, NEURONS_PER_NPU, NEU_NUMS_FIELDS,  # noqa: F401
                                      ROUTES, TILE_LINES, TILE_NEURONS, WeightFiles, control_loads,
                                      counted_rows, merged_program, npu_enable, npu_programs,
                                      unheld)
from vexakit.interp.zk1_npu import LoopCarry, Npu  # noqa: F401
from vexakit.interp.zk1_words import (CHIP_NPU_ID, ENABLE_WORD, F32, LEVEL,  # noqa: F401
                                      LINE_WORDS, NEU_NUMS, NPU_PLUS, PULSE, SIM_EN, SPIKE, STEP,
                                      STEP_PLUS, TLAST0, TRST0, T_SET, U32, UOP_JUMP, VDIFF0, VRST0,
                                      V_EN, V_SET, WRIGHT_RX_READY, W_EN, W_JUMP, decode,
                                      disabled_value, enable_refusal, line_word)


class Zk1Chip:
    """A zk1 fp32 build's image directory run by the interpreter: every NPU of every tile
    that its chip's NPU enable mask enables, their rows side by side as one NPU (their
    programs alike), from the memory lines of the tiles' weight files, each step
    receiving the weight entries of the sources that spiked in the step before, in source
    order: those its routes deliver into the entry's tile, into a row of an enabled NPU.
    The rows of a disabled NPU run neither phase: they keep their lines and send nothing.

    Row r is neuron r: tile r // TILE_NEURONS, line r % TILE_NEURONS of the tile's
    memory."""

    def __init__(self, directory, config: dict | None = None, lines=None):
        self.directory = Path(directory)
        config = run_description(self.directory, config, unheld, "zk1")
        self.n = n = int(config["nNeuron"])
        self.tiles = -(-n // TILE_NEURONS)
        if self.tiles != config["nTile"]:
            raise ValueError(f"{self.directory / 'config.json'}: nTile {config['nTile']} of {n} "
                             f"neurons: a zk1 fp32 build lays them out on {self.tiles} tiles")
        npus = -(-n // NEURONS_PER_NPU)
        places = []
        self.programs = npu_programs(self.directory, npus, places)
        program = merged_program(self.programs, places)
        self.npu_rows = counted_rows(control_loads(self.programs, places), places, config,
                                     str(self.directory / "config.json"))
        self.npu_on = npu_enable(self.directory, npus)
        self.weights = WeightFiles(self.directory, n, self.tiles)
        self.tile_lines = self.weights.tile_lines
        rows = (self.tile_lines[:, :TILE_NEURONS].reshape(-1, LINE_WORDS)[:n]
                if lines is None else lines)
        bad = disabled_value(rows)
        if bad is not None:
            tile, line = divmod(bad[0], TILE_NEURONS)
            raise enable_refusal(f"{self.directory / 'weight' / f'weight_{tile}.bin'}: line",
                                 line, bad[1])
        self._refuse_rows_past_the_network(n)
        delivered = np.repeat(self.npu_on, NEURONS_PER_NPU)[:n]
        self._deliver(config, delivered)
        # A row runs the membrane phase where its NPU is on and its place within the NPU
        # lies below the count of the NPU's R_NEU_NUMS; the weights sent to a row past the
        # count still join it, as they join a disabled row.
        counted = (np.arange(n) % NEURONS_PER_NPU
                   < np.repeat(self.npu_rows, NEURONS_PER_NPU)[:n])
        running = delivered & counted
        self.npu = Npu(program, rows, None if running.all() else running)
        self.npu.where = places[0]

    def _refuse_rows_past_the_network(self, n: int) -> None:
        """Refuses an enabled row past the network that the last NPU runs (by the count
        of its R_NEU_NUMS): it holds no neuron of the network, and what it would compute
        and send is no neuron's of the reference."""
        last = len(self.npu_rows) - 1
        if not self.npu_on[last]:
            return
        end = last * NEURONS_PER_NPU + int(self.npu_rows[last])
        if end <= n:
            return
        lines = self.tile_lines[:, :TILE_NEURONS].reshape(-1, LINE_WORDS)[n:end]
        enabled = np.flatnonzero(lines[:, ENABLE_WORD])
        if enabled.size:
            row = n + int(enabled[0])
            tile, line = divmod(row, TILE_NEURONS)
            raise ValueError(
                f"{self.directory / 'weight' / f'weight_{tile}.bin'}: line {line}: its enable "
                f"word (SRAM[1], line word {ENABLE_WORD}) holds "
                f"{int(lines[enabled[0], ENABLE_WORD])}, and the neuron count of NPU {last}'s "
                f"R_NEU_NUMS, {int(self.npu_rows[last])}, runs the row, which lies past the "
                f"network's {n} neurons (config.json's nNeuron): a build writes 0 there")

    def _deliver(self, config, running) -> None:
        """Keeps the weight entries the chip receives: of a source whose router group the
        route tables deliver into the entry's tile, into a row that runs."""
        w = self.weights
        grid = (int(config["nRow"]), int(config["nCol"]), bool(config["Is_Y_First"]))
        size = _zk2.router_group_size(config, TILE_NEURONS, _sheet.router_group_neurons)
        reach = _zk2.route_reach(self.directory, grid, self.tiles, size, ROUTES)
        sources = w.sources()
        group = _zk2.router_groups(sources, size, TILE_NEURONS)
        outside = np.flatnonzero(group < 0)
        if outside.size:
            s, tile = int(sources[outside[0]]), int(w.rows[outside[0]]) // TILE_NEURONS
            raise ValueError(f"{self.directory / 'weight' / f'weight_{tile}.bin'}: index word "
                             f"{s} lists entries of neuron {s}, which lies past the last whole "
                             f"router group of {size} neurons of its tile: no route table holds "
                             "its group")
        w.keep_only(reach[group, w.rows // TILE_NEURONS] & running[w.rows])

    def words_of_step(self, step, fired) -> np.ndarray:
        """(row, word 0, word 1) of the entries of the sources that spiked, in source
        order."""
        w = self.weights
        events = w.events(fired)
        return np.stack([w.rows[events], w.word0[events], w.word1[events]], axis=1)

    def run(self, steps: int, after_step, inputs=None, copied=True) -> None:
        """`steps` steps; `after_step(step, lines, fired)` after each (steps from 0,
        lines and spikes of the neurons: copies, or the engine's own with `copied`
        false); `inputs(step)` the neurons whose input spikes join step `step`'s spikes,
        or None."""
        self.npu.run(steps, self.words_of_step, after_step, inputs, copied,
                     self.weights.entries)

    @property
    def membrane_reads(self) -> set:
        return self.npu.membrane_reads

    def dump_parts(self, lines, fired, corrupt=()):
        """(the neurons' memory lines, the tiles' lines past them, the spike of every
        line) after a step, from the neurons' `lines` and spikes `fired`; the neurons
        `corrupt` names show their spike flipped and their V (line word 0) and u (word 5)
        raised by 1. The lines past the neurons: the last tile's neuron places past the
        network's, then each tile's lines past its TILE_NEURONS, tile after tile (none
        where the neurons fill a tile's lines)."""
        places = self.tile_lines[:, :TILE_NEURONS].reshape(-1, LINE_WORDS)[len(lines):]
        rest = places if TILE_NEURONS == TILE_LINES else np.concatenate(
            [places, self.tile_lines[:, TILE_NEURONS:].reshape(-1, LINE_WORDS)])
        spikes = np.zeros(len(lines) + len(rest), dtype=bool)
        spikes[:len(fired)] = fired
        corrupt = np.asarray(corrupt, dtype=np.int64)
        if corrupt.size:
            memory = np.concatenate([lines, rest])
            spikes[corrupt] = ~spikes[corrupt]
            for word in (0, 5):
                memory[corrupt, word] = (memory[corrupt, word].view(F32) + F32(1.0)).view(U32)
            lines, rest = memory[:len(lines)], memory[len(lines):]
        return lines, rest, spikes

    def dump_arrays(self, lines, fired, corrupt=()):
        """(memory lines [tile, line, word], spikes [neuron place]) of every tile's
        TILE_LINES lines after a step (see `dump_parts`)."""
        lines, rest, spikes = self.dump_parts(lines, fired, corrupt)
        places = self.tiles * TILE_NEURONS
        memory = np.concatenate([lines, rest])
        tiles = np.concatenate([memory[:places].reshape(self.tiles, TILE_NEURONS, LINE_WORDS),
                                memory[places:].reshape(self.tiles, -1, LINE_WORDS)], axis=1)
        return tiles, spikes[:places]

    def dumps(self, lines, fired, corrupt=()):
        """(spike check words, weight check words) of every tile after a step (see
        `dump_arrays`): the count of the tile's spikes (a tile past the first counting
        from its first neuron, which the checker takes off) and the neurons that spiked;
        the tile's TILE_LINES memory lines."""
        memory, spikes = self.dump_arrays(lines, fired, corrupt)
        for t in range(self.tiles):
            offset = t * TILE_NEURONS
            ids = np.flatnonzero(spikes[offset:offset + TILE_NEURONS]) + offset
            count = ids.size + (offset if t else 0)
            yield (np.concatenate(([count], ids)).astype("<u4"),
                   np.ascontiguousarray(memory[t], dtype="<u4").reshape(-1))
