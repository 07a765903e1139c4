"""The chip-mesh router: multicast route trees over the mesh of chips (tiles) and the
route tables of zk2 and zk1.

A router group is a run of `Router_GroupNum` consecutive neurons; all its neurons share
one route tree and one route word per chip. `gen_routing` finds the chips each group's
synapses reach and grows one tree per group, in ascending group order; every tree raises
the loads (`router_load`) on the outputs it uses, which steer the trees after it.

The routing runs in the C++ core (vexakit._core.router); this module reads the hardware
configuration and the connection matrix, and shows the results under the names the
build drivers read: `route_path` (groups x chips x 5, 1.0 where a group leaves a chip by
an output), `log`, `npu_flows_to_chips`. The trees are kept as small masks in the core;
the dense arrays are made when they are first read.

Chip numbering: column by column when `Is_Y_First` is true (id = x * nRow + y), row by
row otherwise (id = y * nCol + x); x grows eastwards, y southwards.
"""

from __future__ import annotations

import enum
import numbers
import operator
import os

import numpy as np

from vexakit._core import chip_sheet
from vexakit._core import router as _native
from vexakit.BrainpyLib.connection_matrix import read_connections
from vexakit.hw_settings import flag_setting
from vexakit.tooling import integer_arg, path_arg

__all__ = ["DIRECTION", "FIVE_DIRECTION", "DIRECTION_NAME", "OneChip", "Router", "zk2_Router",
           "zk1_Router", "Router28nm"]


class DIRECTION(enum.IntEnum):
    """Outputs of a chip's router; each value is also the output's column in a route plane."""

    WEST = 0   # to the chip one column west
    SOUTH = 1  # to the chip one row south
    EAST = 2   # to the chip one column east
    NORTH = 3  # to the chip one row north
    LOCAL = 4  # into the chip's own NPUs


FIVE_DIRECTION = (DIRECTION.WEST, DIRECTION.SOUTH, DIRECTION.EAST, DIRECTION.NORTH,
                  DIRECTION.LOCAL)
DIRECTION_NAME = ("WEST", "SOUTH", "EAST", "NORTH")

# The order in which a chip's neighbours are linked.
_LINK_ORDER = (DIRECTION.NORTH, DIRECTION.SOUTH, DIRECTION.WEST, DIRECTION.EAST)


class OneChip:
    """One chip of the mesh: its id and its neighbours by direction (none past an edge)."""

    def __init__(self, chip_id):
        self.id = chip_id
        self.neighbor_chips = {}

    def __repr__(self):
        links = ", ".join(f"{DIRECTION(d).name} {c.id}" for d, c in self.neighbor_chips.items())
        return f"OneChip({self.id}: {links})"


# ---- reading the inputs ------------------------------------------------------------------

def _is_y_first(value):
    """Is_Y_First as one boolean: True, False, 1 or 0; anything else is refused."""
    return flag_setting(value, "Is_Y_First")


def _setting_text(value) -> str:
    """A truth setting as the configuration holds it: a boolean as True or False, a
    number in decimal."""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    return str(operator.index(value))


def _id_array(values, what):
    """Neuron or chip numbers as an int64 array; numbers beyond 64 bits are off every
    mesh (IndexError), non-integers a TypeError."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "iu":
        if values.dtype == np.uint64 and values.size and values.max() > np.iinfo(np.int64).max:
            raise IndexError(f"{what} number {int(values.max())} is out of range")
        return np.ascontiguousarray(values.ravel(), dtype=np.int64)
    items = values if isinstance(values, (list, tuple)) else list(values)
    try:
        return np.fromiter(map(operator.index, items), dtype=np.int64, count=len(items))
    except TypeError:
        bad = next(v for v in items if not isinstance(v, numbers.Integral))
        raise TypeError(f"{what} numbers must be integers, not {type(bad).__name__}") from None
    except OverflowError:
        big = next(v for v in items if abs(operator.index(v)) >= 2**63)
        raise IndexError(f"{what} number {big} is out of range") from None


# ---- the router -------------------------------------------------------------------------

class Router:
    """Mesh geometry, destination chips per router group and the route trees; the base of
    zk2_Router and zk1_Router, which add the route-table images."""

    # Router groups a route table holds; the base class has no table of its own.
    _GROUP_CAPACITY = -1

    def __init__(self, config, neuron_num):
        mesh = {key: integer_arg(config[key], key) for key in
                ("nCol", "nRow", "Tile_NpuNum", "Npu_NeuronNum", "Router_GroupNum")}
        is_y_first = _is_y_first(config["Is_Y_First"])
        # The log prints the setting as given (1 stays 1); the core keeps the boolean.
        self._y_first_piece = f"Is_Y_First: {_setting_text(config['Is_Y_First'])}\n"
        try:
            neuron_num = operator.index(neuron_num)
        except TypeError:
            raise TypeError(
                f"neuron_num must be an integer, not {type(neuron_num).__name__}") from None
        self._core = _native.RouterCore(mesh["nCol"], mesh["nRow"], mesh["Tile_NpuNum"],
                                        mesh["Npu_NeuronNum"], mesh["Router_GroupNum"],
                                        is_y_first, neuron_num, type(self)._GROUP_CAPACITY)
        core = self._core
        self.X_NumOfChips = core.X_NumOfChips
        self.Y_NumOfChips = core.Y_NumOfChips
        self.NPUNumOfChip = core.NPUNumOfChip
        self.NodeNumOfNpu = core.NodeNumOfNpu
        self.RouterGroupRange = core.RouterGroupRange
        self.GroupNumOfChip = core.GroupNumOfChip
        self.neuron_num = core.neuron_num
        self.Is_Y_First = core.Is_Y_First
        self.TotalChips = core.TotalChips
        self.npu_num = core.npu_num
        self._chips = None
        self._forget_results()

    def _forget_results(self):
        self._flows = None
        self._log = None
        self._route_path = None

    # -- geometry --

    @property
    def chip_matrix(self):
        """The chips in id order, linked to their neighbours."""
        if self._chips is None:
            chips = [OneChip(i) for i in range(self.TotalChips)]
            for chip, row in zip(chips, self._core.neighbours().tolist()):
                for d in _LINK_ORDER:
                    if row[d] >= 0:
                        chip.neighbor_chips[d] = chips[row[d]]
            self._chips = chips
        return self._chips

    @property
    def npus_to_chips(self):
        """Chip of each router group (folded in mode 2 once flows were collected)."""
        return self._core.npus_to_chips

    @property
    def router_load(self):
        """Route trees laid over each chip's outputs (chips x 5): the router's own
        counters, so a write here steers the trees computed next."""
        return self._core.router_load()

    def convert_id_to_xy(self, chip_id):
        """(x, y) of a chip id."""
        if self.Is_Y_First:
            return chip_id // self.Y_NumOfChips, chip_id % self.Y_NumOfChips
        return chip_id % self.X_NumOfChips, chip_id // self.X_NumOfChips

    # -- destination chips and route trees --

    def _fold_halves(self):
        return self.mode == 2

    def connection_into_npu_flow(self, connection_matrix):
        """The distinct destination chips of every router group with synapses (in order of
        first appearance), and the router's log section. Returns npu_flows_to_chips."""
        fold = self._fold_halves()
        # Routing reads which synapses there are, never their weights.
        self._core.connection_into_npu_flow_csr(read_connections(connection_matrix, None), fold)
        self._forget_results()
        return self.npu_flows_to_chips

    def gen_routing(self, connection_matrix):
        """One route tree per router group with destinations, in ascending group order.
        Returns route_path."""
        fold = self._fold_halves()
        self._core.gen_routing_csr(read_connections(connection_matrix, None), fold)
        self._forget_results()
        return self.route_path

    def get_one_src_routing(self, src_id, dst_id_list):
        """The multicast tree from chip src_id to the chips of dst_id_list, as a
        (TotalChips, 5) array of 0.0/1.0; raises router_load by it."""
        try:
            src = operator.index(src_id)
        except TypeError:
            raise TypeError(f"src_id must be an integer, not {type(src_id).__name__}") from None
        if not -2**63 <= src < 2**63:
            raise IndexError(f"source chip {src} is not on the mesh of {self.TotalChips} chips")
        return self._core.get_one_src_routing(src, _id_array(dst_id_list, "destination chip"))

    # -- results, present once the operation that makes them has run --

    def _require_flows(self, name):
        if not self._core.has_flows:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}' "
                                 "(gen_routing has not run)")

    @property
    def npu_flows_to_chips(self):
        """Router group -> its distinct destination chips, groups ascending."""
        self._require_flows("npu_flows_to_chips")
        if self._flows is None:
            self._flows = self._core.npu_flows_to_chips
        return self._flows

    @property
    def log(self):
        """The router's section of the build log, as text pieces."""
        self._require_flows("log")
        if self._log is None:
            # The core's line of the setting, found by its text rather than its place.
            self._log = [self._y_first_piece if piece.startswith("Is_Y_First:") else piece
                         for piece in self._core.log]
        return self._log

    @property
    def vertex_to_npus(self):
        """Router group of every neuron."""
        self._require_flows("vertex_to_npus")
        return np.arange(self.neuron_num, dtype=np.int64) // self.RouterGroupRange

    @property
    def vertex_to_chips(self):
        """Chip of every neuron's group, as npus_to_chips stood when the flows were
        collected."""
        self._require_flows("vertex_to_chips")
        return self._core.vertex_group_chips().astype(np.int64)[self.vertex_to_npus]

    @property
    def route_path(self):
        """[group][chip][direction]: 1.0 where the group's spikes leave the chip by that
        output (LOCAL at each destination chip), 0.0 elsewhere."""
        if not self._core.has_routes:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute "
                                 "'route_path' (gen_routing has not run)")
        if self._route_path is None:
            self._route_path = self._core.route_path()
        return self._route_path


def _directory(save_dir):
    path = path_arg(save_dir, "save_dir")
    return os.fsdecode(path) if isinstance(path, bytes) else path


class _TableRouter(Router):
    """What both route-table routers share: capacity, written words."""

    _GENERATION = 0

    def _forget_results(self):
        super()._forget_results()
        self._route_info = None

    @property
    def route_info(self):
        """Route words [group][chip] of the last write_to_bin (16-bit)."""
        if not getattr(self, "_written", False):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute "
                                 "'route_info' (write_to_bin has not run)")
        if self._route_info is None:
            self._route_info = self._core.route_info(self._GENERATION)
        return self._route_info


class zk2_Router(_TableRouter):  # noqa: N801
    """zk2 route tables: per tile, the chip sheet's zk2.route_table_words words in
    zk2.route_brams BRAMs, filled in blocks of zk2.route_block_groups groups. Word: enable
    (every group) | tag | LOCAL NORTH SOUTH WEST EAST."""

    _GENERATION = 2
    _GROUP_CAPACITY = chip_sheet.zk2.route_table_words

    def __init__(self, config, neuron_num, mode=0):
        super().__init__(config, neuron_num)
        try:
            self.mode = operator.index(mode)
        except TypeError:
            raise TypeError(f"mode must be an integer, not {type(mode).__name__}") from None

    def get_bram_index(self, npu_id):
        """Table (and text-image) position of router group npu_id."""
        return _native.zk2_get_bram_index(integer_arg(npu_id, "npu_id"))

    def bin_reshape(self, data):
        """The 16-bit words of `data` as one column, every BRAM row (zk2.route_brams words)
        reversed."""
        a = np.asarray(data)
        if a.dtype.kind not in "biu":
            raise TypeError(f"bin_reshape needs integer words, not {a.dtype}")
        if a.size and (a.min() < 0 or a.max() > 0xFFFF):
            raise ValueError("bin_reshape needs 16-bit words (0 .. 65535)")
        return _native.zk2_bin_reshape(np.ascontiguousarray(a.ravel(), dtype=np.uint16))

    def write_to_bin(self, save_dir, file_type="bin"):
        """One route table per tile: save_dir/route_info/tile<n>.bin (the table's
        little-endian words) or, with file_type "hex", save_dir/hex/route_info/tile<n>.hex (4 hex digits
        a word, 16 a line). Each file is replaced whole."""
        if not isinstance(file_type, str):
            raise TypeError(f"file_type must be a text, not {type(file_type).__name__}")
        if file_type not in ("bin", "hex"):
            raise ValueError(f'file_type must be "bin" or "hex", not {file_type!r}')
        self._core.write_zk2(_directory(save_dir), file_type == "hex")
        self._written = True
        self._route_info = None


class zk1_Router(_TableRouter):  # noqa: N801
    """zk1 route tables: per chip, the chip sheet's zk1.route_table_words words in
    BRAMs of zk1.route_bram_words rows. Word: enable (a group
    this chip forwards or delivers) | tag | LOCAL WEST SOUTH EAST NORTH."""

    _GENERATION = 1
    _GROUP_CAPACITY = chip_sheet.zk1.route_table_words

    def __init__(self, config, neuron_num):
        super().__init__(config, neuron_num)
        self.mode = 0

    def get_bram_index(self, npu_id):
        """Image position of router group npu_id."""
        return _native.zk1_get_bram_index(integer_arg(npu_id, "npu_id"))

    def write_to_bin(self, save_dir):
        """save_dir/route_info/route_info_<n>.bin per chip: the table's little-endian
        words, each file replaced whole."""
        self._core.write_zk1(_directory(save_dir))
        self._written = True
        self._route_info = None


class Router28nm(zk2_Router):  # noqa: N801
    """The route stage of the 28nm build driver: zk2 route tables of run mode 0, written
    as binary images (save_dir/route_info/tile<n>.bin)."""

    def __init__(self, config, neuron_num):
        super().__init__(config, neuron_num, mode=0)

    def write_to_bin(self, save_dir):
        super().write_to_bin(save_dir, "bin")
