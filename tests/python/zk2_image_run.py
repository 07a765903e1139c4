"""A built zk2 image directory stepped with its memory as the chip lays it out, beside
BrainPy's run of the same network.

`compare_images(spec)` builds the network of a `NetworkSpec` (`zk2_network_run`) with the
kit's own build (netscan, then `zk2_spiking(...).gen_bin_data` in mode 0, binary images)
and reads back nothing but the files of the image directory, decoded from their formats:
- config.json: the grid (nRow, nCol, Is_Y_First), nTile, nNeuron, Base, Split, Dtype;
- uop/tileT_npuN.bin: the 1024 64-bit words of the NPU's program, decoded word by word:
  the init block (words 0-256) gives SR0-SR15 by its immediate loads, the synapse block
  runs from word 257, the neuron block from word 385;
- ncu/tileT_npuN.bin: 4096 lines of 32 bytes, one per neuron; line words 0-5 are the
  neuron's page, slot k in word 5 - k, which the chip loads into R(2 + k); words 6 and 7
  the header, whose top bit enables the line;
- index/ and weight/tileT_npuN.bin: one index word per source row group (the first of
  the group's weight lines << 12 | their count), then the weight lines; a line names its
  destinations by their local ids and carries each destination's two weight words, the
  first (excitatory: sources of the first population) and the second (inhibitory);
- route_info/tileC.bin: the route word of every router group in chip C's table (enable,
  tag, the outputs LOCAL, NORTH, SOUTH, WEST, EAST), which the stepper follows over the
  mesh from the source's chip to the tiles its spikes are delivered into.
It takes fp32 pages at Base 1 with Split 1 or 2: one neuron a page line, one source a row
group, and the two weight words the synapse block loads.

Each step, as the chip runs it:
- every spike of the previous step, in source order, reaches the tiles its route
  delivers it to; in each NPU of such a tile the source's index word gives its weight
  lines, and every destination slot of a line is one event on the destination's page:
  the page loaded into R2-R7 by SRAM_LOAD, the slot's first weight word into R15 and its
  second into R14 by BUS_LOAD (as float32 of the line's bits), the synapse block's
  statements, the page saved by SRAM_SAVE. Every other general register holds NaN:
  what the last neuron or event left there is nothing a program may read. The events of
  one source reach distinct neurons and run side by side; the events of one neuron keep
  their order, since float32 sums depend on it;
- then every enabled line runs the neuron block: the page loaded, every other general
  register NaN, the compiled statements (both ALU slots of a word read before either
  writes), the VSET words (a copy where the neuron spikes), SPIKE_GEN (a neuron spikes
  where R0 <= 0), the page saved.
SR0-SR15 keep the init block's constants throughout.

After each step the stepper can write the dumps the chip's run tool leaves
(`write_dumps`): step<i>/spike_check/tile<t>_npu<n>.bin, one byte a neuron in the chip's
interleaved order, and step<i>/ncu_check/tile<t>_npu<n>.bin, each neuron's page line
(words W0-W5 = R7-R2, then the header), so that `zk2_verdict(...).bin2npy()` decodes
them; step<i> holds the state after the chip's step i + 1, as row i of BrainPy's monitors.
"""

from __future__ import annotations

import json
import tempfile
from dataclasses import replace
from pathlib import Path

import numpy as np
from projection_forms import ZK2_FORM_CASES
from zk2_float32 import Registers
from zk2_network_run import (NETWORKS, Comparison, NetworkSpec, Program,
                             run_beside_brainpy, run_block)

from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict

F32 = np.float32
LINES = 4096            # page lines of an NPU (fp32, Base 1: one neuron a line)
NPUS_PER_TILE = 4
UOP_WORDS = 1024
INDEX_WORDS = 32768     # words of the index image before the weight lines begin
FIRST_WORD_REG, SECOND_WORD_REG = 15, 14   # where BUS_LOAD puts a slot's two weight words
# Weight line slots by Split: (local id, first word, second word) elements of the line.
SLOTS = {1: ((0, 2, 3),), 2: ((0, 2, 3), (4, 6, 7))}
# Route word bits: LOCAL, then the four outputs with their step (dx, dy) on the mesh.
_LOCAL, _ENABLE = 16, 1 << 15
_OUTPUTS = ((8, (0, -1)), (4, (0, 1)), (2, (-1, 0)), (1, (1, 0)))   # N, S, W, E
ROUTE_WORDS = 16384


def _npu_name(tile: int, npu: int) -> str:
    return f"tile{tile}_npu{npu}.bin"


def _words(path: Path, dtype: str) -> np.ndarray:
    return np.fromfile(path, dtype=dtype)


class ImageChip:
    """The memory of a built image directory and its run, step by step."""

    def __init__(self, directory):
        self.directory = Path(directory)
        config = json.loads((self.directory / "config.json").read_text())
        if (config["mode"], config["Dtype"], config["Base"]) != (0, 0, 0) \
                or config["Split"] not in (0, 1):
            raise NotImplementedError(
                "the image stepper runs mode 0, fp32 pages at Base 1 with Split 1 or 2 "
                f"(config.json: mode {config['mode']}, Dtype {config['Dtype']}, Base code "
                f"{config['Base']}, Split code {config['Split']})")
        self.split = config["Split"] + 1
        self.n_tile = int(config["nTile"])
        self.grid = (int(config["nRow"]), int(config["nCol"]), bool(config["Is_Y_First"]))
        self.offset = min(int(p.name[4:].split("_")[0])
                          for p in (self.directory / "ncu").glob("tile*_npu*.bin"))
        self.npus = self.n_tile * NPUS_PER_TILE
        self.program = self._program()
        self._pages()
        self._events()
        self.spikes = np.zeros(self.npus * LINES, dtype=bool)

    # --- reading the images ----------------------------------------------------------

    def _file(self, kind: str, position: int) -> Path:
        tile, npu = divmod(position, NPUS_PER_TILE)
        return self.directory / kind / _npu_name(tile + self.offset, npu)

    def _program(self) -> Program:
        images = [_words(self._file("uop", p), "<u8") for p in range(self.npus)]
        if any(image.size != UOP_WORDS for image in images):
            raise ValueError(f"an instruction image holds {UOP_WORDS} words")
        if any(not np.array_equal(image, images[0]) for image in images):
            raise NotImplementedError("the NPUs run different programs")
        program = Program([format(int(w), "064b") for w in images[0]])
        constants = {}
        for bank, number, value in program.loads:
            if bank == "SR":
                if constants.setdefault(number, value).tobytes() != value.tobytes():
                    raise ValueError(f"the init block loads SR{number} with two values")
        self.constants = np.zeros(16, F32)
        for number, value in constants.items():
            self.constants[number] = value
        return program

    def _pages(self):
        lines = np.concatenate([_words(self._file("ncu", p), "<u4").reshape(LINES, 8)
                                for p in range(self.npus)])
        # R2..R7 = slots 0..5 = words 5..0 of the line.
        self.page = np.ascontiguousarray(lines[:, 5::-1]).view(F32)
        self.header = lines[:, 6:8].copy()
        self.enabled = (self.header[:, 1] >> 31).astype(bool)

    def _reach(self) -> np.ndarray:
        """[router group, tile]: whether the route of the group's spikes delivers them
        into the tile."""
        n_row, n_col, by_column = self.grid
        chips = n_row * n_col
        tables = []
        for chip in range(chips):
            words = _words(self.directory / "route_info" / f"tile{chip}.bin", "<u2")
            if words.size != ROUTE_WORDS:
                raise ValueError(f"a route table holds {ROUTE_WORDS} words")
            g = np.arange(ROUTE_WORDS)
            at = 4096 * (g // 4096) + 4 * (g % 1024) + (g % 4096) // 1024
            tables.append(words[at])
        tables = np.array(tables)
        groups = int(np.count_nonzero(tables[0] & _ENABLE))
        per_chip = groups // chips
        group_range = NPUS_PER_TILE * LINES // per_chip
        self.group_range = group_range

        def xy(chip):
            return divmod(chip, n_row) if by_column else (chip % n_col, chip // n_col)

        def chip_at(x, y):
            if not (0 <= x < n_col and 0 <= y < n_row):
                return None
            return x * n_row + y if by_column else y * n_col + x

        n_groups = -(-self.npus * LINES // group_range)
        reach = np.zeros((n_groups, self.n_tile), dtype=bool)
        for group in range(n_groups):
            todo, seen = [group // per_chip], set()
            while todo:
                chip = todo.pop()
                if chip in seen:
                    raise ValueError(f"the route of router group {group} passes chip {chip} "
                                     "twice")
                seen.add(chip)
                word = int(tables[chip, group])
                if word & _LOCAL:
                    if chip >= self.n_tile:
                        raise ValueError(f"router group {group} is delivered into chip "
                                         f"{chip}, which holds no neurons")
                    reach[group, chip] = True
                x, y = xy(chip)
                for bit, (dx, dy) in _OUTPUTS:
                    if word & bit:
                        onward = chip_at(x + dx, y + dy)
                        if onward is None:
                            raise ValueError(f"the route of router group {group} leaves "
                                             f"the mesh at chip {chip}")
                        todo.append(onward)
        return reach

    def _npu_events(self, position: int, n_groups: int):
        """(source, target line, first word, second word) of every destination slot of
        the NPU's weight lines."""
        image = np.concatenate([_words(self._file("index", position), "<u4"),
                                _words(self._file("weight", position), "<u4")])
        index = image[:n_groups]
        count, start = (index & 0xFFF).astype(np.int64), (index >> 12).astype(np.int64)
        has = np.flatnonzero(count)
        count, start = count[has], start[has]
        sources = np.repeat(has, count)
        within = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
        line = np.repeat(start, count) + within
        first = max(INDEX_WORDS, n_groups)
        words = image[first + 8 * line[:, None] + np.arange(8)]
        elements = words[:, ::-1]   # element k of a line is its word 7 - k
        parts = []
        for k, (at_id, at_first, at_second) in enumerate(SLOTS[self.split]):
            local, w1, w2 = elements[:, at_id], elements[:, at_first], elements[:, at_second]
            used = np.ones(len(local), bool) if k == 0 else (local | w1 | w2) != 0
            local = local[used].astype(np.int64)
            if self.split == 1:   # the id within the tile
                npu, local = divmod(local, LINES)
                if np.any(npu != position % NPUS_PER_TILE):
                    raise ValueError(f"a weight line of NPU {position} names a neuron of "
                                     "another NPU")
            if np.any(local >= LINES):
                raise ValueError(f"a weight line of NPU {position} names a neuron past "
                                 "its page")
            parts.append((sources[used], position * LINES + local, w1[used], w2[used]))
        return [np.concatenate(p) for p in zip(*parts)]

    def _events(self):
        """The synapse events of every source, by source: `targets`, `first_words` and
        `second_words` from `event_start[s]` to `event_start[s + 1]`."""
        reach = self._reach()
        n_groups = self.npus * LINES   # one source a row group
        parts = [self._npu_events(p, n_groups) for p in range(self.npus)]
        source, target, w1, w2 = (np.concatenate(p) for p in zip(*parts))
        delivered = reach[source // self.group_range, target // (NPUS_PER_TILE * LINES)]
        source, target, w1, w2 = source[delivered], target[delivered], w1[delivered], w2[delivered]
        order = np.lexsort((target, source))
        source, target = source[order], target[order]
        if np.any((np.diff(source) == 0) & (np.diff(target) == 0)):
            raise ValueError("a source reaches one neuron in two slots")
        self.targets = target
        self.first_words, self.second_words = w1[order], w2[order]
        self.event_start = np.searchsorted(source, np.arange(n_groups + 1))

    def synapses(self):
        """(source, target, first word, second word) of every synapse event, the words as
        uint32 bits, in source order."""
        sources = np.repeat(np.arange(len(self.event_start) - 1), np.diff(self.event_start))
        return sources, self.targets, self.first_words, self.second_words

    # --- stepping --------------------------------------------------------------------

    def _registers(self, n: int) -> Registers:
        regs = Registers(n)
        regs.R[:] = np.nan
        regs.SR[:] = self.constants[:, None]
        return regs

    def _run(self, operations, lines, bus=None) -> np.ndarray:
        regs = self._registers(len(lines))

        def transfer(name):
            if name == "sram_load":
                regs.R[2:8] = self.page[lines].T
            elif name == "sram_save":
                self.page[lines] = regs.R[2:8].T
            elif bus is None:
                raise ValueError("BUS_LOAD outside the synapse block")
            else:
                regs.R[FIRST_WORD_REG], regs.R[SECOND_WORD_REG] = bus

        return run_block(regs, operations, transfer)

    def step(self) -> np.ndarray:
        """One step; the spikes of every line."""
        self.deliver_spikes()
        return self.run_neurons()

    def deliver_spikes(self) -> None:
        """The synapse block for every event of the last step's spikes, in source order."""
        for source in np.flatnonzero(self.spikes):
            a, b = self.event_start[source], self.event_start[source + 1]
            if a < b:
                bus = (self.first_words[a:b].view(F32), self.second_words[a:b].view(F32))
                self._run(self.program.synapse, self.targets[a:b], bus)

    def run_neurons(self) -> np.ndarray:
        """The neuron block on every enabled line; their spikes."""
        lines = np.flatnonzero(self.enabled)
        spikes = np.zeros_like(self.spikes)
        spikes[lines] = self._run(self.program.neuron, lines)
        self.spikes = spikes
        return spikes

    @property
    def V(self) -> np.ndarray:
        """R2 of every page line."""
        return self.page[:, 0].copy()

    def write_dumps(self, upload_dir, step: int) -> None:
        """The spike_check and ncu_check dumps of every NPU after a step."""
        step_dir = Path(upload_dir) / f"step{step}"
        (step_dir / "spike_check").mkdir(parents=True, exist_ok=True)
        (step_dir / "ncu_check").mkdir(parents=True, exist_ok=True)
        words = np.concatenate([np.ascontiguousarray(self.page[:, ::-1]).view("<u4"),
                                self.header], axis=1)
        for p in range(self.npus):
            lines = slice(p * LINES, (p + 1) * LINES)
            name = _npu_name(*divmod(p, NPUS_PER_TILE))
            flags = self.spikes[lines].astype(np.uint8).reshape(8, LINES // 8).T
            (step_dir / "spike_check" / name).write_bytes(flags.tobytes())
            (step_dir / "ncu_check" / name).write_bytes(
                np.ascontiguousarray(words[lines], dtype="<u4").tobytes())


# --- building and comparing ---------------------------------------------------------------

def build_images(scan, config: dict, directory, grid=(1, 1), matrix=None, states=None):
    """The kit's mode-0 binary build of a scanned network into `directory`: its
    Base/Split/Dtype `config` on a grid of nRow x nCol tiles; `matrix` and `states` in
    place of the scan's connection matrix and initial states when given."""
    sizes = [end - start for start, end in scan.index_map.values()]
    user = {"nRow": grid[0], "nCol": grid[1], **{k: config[k] for k in ("Base", "Split", "Dtype")}}
    hw = zk2_config(user).hw_config
    zk2_spiking(sizes, scan.parameterInit if states is None else states,
                scan.connection_matrix if matrix is None else matrix, scan.neuron_name,
                scan.compiler_input, hw, mode=0).gen_bin_data(str(directory))
    return Path(directory)


def run_images(directory, steps: int, upload_dir) -> tuple[np.ndarray, np.ndarray]:
    """`steps` steps of a built image directory, their dumps written to `upload_dir` and
    decoded by the kit's result checker: (spikes, V), steps x neurons."""
    chip = ImageChip(directory)
    for i in range(steps):
        chip.step()
        chip.write_dumps(upload_dir, i)
    spikes, V = zk2_verdict(str(directory), str(upload_dir), steps - 1).bin2npy(print_log=False)
    return spikes.astype(bool), V.astype(F32)


def compare_images(spec: NetworkSpec) -> Comparison:
    """The network of `spec` built into an image directory and stepped from it, beside
    BrainPy's run, `spec.steps` steps each."""
    def chip_run(scan):
        with tempfile.TemporaryDirectory(prefix="zk2-images-") as tmp:
            images = build_images(scan, spec.config, Path(tmp) / "images")
            return run_images(images, spec.steps, Path(tmp) / "run")

    return run_beside_brainpy(spec, chip_run)


def image_networks() -> dict[str, NetworkSpec]:
    """The networks of the image table, by name: each model family, three populations,
    the projection forms, and an 800 + 200 network at Split 1 and 2."""
    specs = [NETWORKS[name] for name in ("Lif CUBA", "Lif COBA", "LifRef 5 ms",
                                         "IzhikevichRef euler", "ExpIF euler", "AdExIF euler",
                                         "HH COBA")]
    # Three populations, of which the first and the last send (a program sums the weights
    # of two presynaptic groups): J's weights arrive as the second word.
    specs.append(replace(NETWORKS["Lif COBA"], name="Lif COBA, three populations",
                         sizes=(60, 20, 20), senders=("E", "J")))
    specs += [replace(NETWORKS[f"Lif {output}"], form=form, name=f"Lif {output} {form}")
              for output, form in ZK2_FORM_CASES]
    large = replace(NETWORKS["Lif COBA"], name="Lif COBA 800 + 200", sizes=(800, 200),
                    prob=0.02)
    specs += [large, replace(large, name=f"{large.name}, Split 2",
                             config=dict(large.config, Split=2))]
    return {spec.name: spec for spec in specs}
