"""The 28nm chip's graph-convolution memory image.

One file of little-endian 32-bit words, "weight/weight_0.bin" under the image directory:

    header           layer count L + 1, the widths [F, out_1 .. out_L], the node count,
                     then the start of each section and the end of the file
    weight_addr      per node the end of its edge list (cumulative degree)
    node_values      the node features as float32, then a zeroed output area per layer
    dst_weight       per edge (row-major over the adjacency) its destination index as
                     float32 and its weight 1 / (sqrt(deg_src) * sqrt(deg_dst)) as float32
    graphconv_store  per layer its W (row-major) then its bias, as float32

Sections are built with whole-array operations; the file is assembled in one buffer and
replaces the old image at once, so a failed build leaves the previous image untouched.
"""

from __future__ import annotations

import os
import struct

import numpy as np

from vexakit._core import common_io as _io
from vexakit.tooling import path_arg

__all__ = ["Weight28nm", "float_to_hex", "hex_to_float", "hex_to_int",
           "vectorized_float_to_hex", "vectorized_hex_to_float", "vectorized_hex_to_int"]

# Destination indices are written as float32 values, exact only below 2**24.
_EXACT_INDEX_LIMIT = 2**24
_SECTION_CHECKS = {
    "weight_addr_len": "Error: weight_addr is failed the verification",
    "node_values_len": "Error: node_values is failed the verification",
    "dst_weight_len": "Error: dst_weight is failed the verification",
    "graphconv_store_len": "Error: graphconv_store is failed the verification",
}


# ---- number <-> float32 pattern ------------------------------------------------------

def float_to_hex(f):
    """The float32 bit pattern of `f` as hexadecimal text ("0x3f800000" for 1.0, "0x0"
    for 0.0)."""
    return hex(struct.unpack("<I", struct.pack("<f", f))[0])


def hex_to_float(h):
    """The float32 value whose bit pattern the hexadecimal text `h` gives."""
    return struct.unpack("<f", struct.pack("<I", int(h, 16)))[0]


def hex_to_int(h):
    """The integer value of the hexadecimal text `h`."""
    return int(h, 16)


vectorized_float_to_hex = np.vectorize(float_to_hex, otypes=[object])
vectorized_hex_to_float = np.vectorize(hex_to_float, otypes=[np.float32])
vectorized_hex_to_int = np.vectorize(hex_to_int, otypes=[object])


def _float32_words(values, what):
    """The float32 bit patterns of `values` (flattened row-major) as uint32 words, the
    same words float_to_hex gives one value at a time."""
    wide = np.asarray(values)
    if wide.dtype.kind not in "biuf":
        wide = wide.astype(np.float64)
    with np.errstate(over="ignore"):
        narrow = np.ascontiguousarray(wide.astype(np.float32, copy=False).ravel())
    if wide.dtype.kind == "f" and wide.dtype.itemsize > 4:
        # A finite value past the float32 range is refused, as float_to_hex refuses it.
        overflow = np.isinf(narrow) & np.isfinite(wide.ravel())
        if overflow.any():
            value = wide.ravel()[np.argmax(overflow)].item()
            raise OverflowError(f"{what}: {value!r} is too large for a float32")
    return narrow.view(np.uint32)


def _as_array(value):
    """A tensor (on any device, with or without gradient) or array-like as an array."""
    if hasattr(value, "detach"):
        value = value.detach().cpu().numpy()
    return np.asarray(value)


def _text(words, as_hex):
    """A section for the progress lines: whole when short, its ends when long."""
    formatter = {"int": (lambda w: f"0x{int(w):x}")} if as_hex else None
    return np.array2string(np.asarray(words), max_line_width=1 << 30, threshold=16,
                           edgeitems=4, separator=", ", formatter=formatter)


def _print_section(label, section, as_hex=True):
    print(f"{label}\t", ", ".join(_text(words, as_hex) for words in section))


def config_address(config, key) -> int:
    """The address the chip configuration `config` holds under `key`, as base-16 text:
    read alike by the image and by the command line's check of the configuration file.
    The conversion's own error comes first, then the setting it concerns."""
    value = config[key]
    try:
        return int(value, 16)
    except (TypeError, ValueError) as e:
        raise type(e)(f"{e} ({key} takes an address as hexadecimal text, such as '0x8000', "
                      f"not {value!r})") from None


class Weight28nm:
    """Builds and writes the memory image of one graph and one trained model.

    `Graph_info_dic` holds "connection_matrix" (square, entries 0 or 1), "node_features"
    (one row per node) and "GRAPHCONV_store" (per layer a mapping with "W" and "bias");
    `config_28nm` holds "NPU0_start" and "NPU0_end" as hexadecimal text.
    """

    def __init__(self, Graph_info_dic, config_28nm):
        if not isinstance(Graph_info_dic, dict):
            raise TypeError("Graph_info_dic must be a dict")
        self.Graph_info_dic = Graph_info_dic
        self.connection_matrix = Graph_info_dic.get("connection_matrix")
        self.node_features = Graph_info_dic.get("node_features")
        self.GRAPHCONV_store = Graph_info_dic.get("GRAPHCONV_store")
        if self.connection_matrix is None or self.node_features is None \
                or self.GRAPHCONV_store is None:
            raise ValueError("Graph_info_dic has None value")
        self.config_28nm = config_28nm
        npu0_end = config_address(config_28nm, "NPU0_end")
        npu0_start = config_address(config_28nm, "NPU0_start")
        self.NPU_sram_len = hex(npu0_end - npu0_start)
        # One image file; the section builders can be called before write_to_bin.
        self.tmp_file = 1

    # ---- validated inputs --------------------------------------------------------------

    def _edges(self):
        """The adjacency as a boolean edge mask, after the checks that keep every word
        exact."""
        a = _as_array(self.connection_matrix)
        if a.ndim != 2 or a.shape[0] != a.shape[1]:
            raise ValueError(f"connection_matrix must be a square matrix, got shape {a.shape}")
        if a.shape[0] == 0:
            raise ValueError("the graph has no nodes")
        if a.shape[0] > _EXACT_INDEX_LIMIT:
            raise ValueError(f"node {_EXACT_INDEX_LIMIT} and above cannot be written as exact "
                             "float32 destination indices (the graph has "
                             f"{a.shape[0]} nodes)")
        edges = a == 1
        # Any other value would count in the degrees without listing an edge.
        bad = ~(edges | (a == 0))
        if bad.any():
            s, d = divmod(int(np.argmax(bad)), a.shape[1])
            raise ValueError(f"connection_matrix cell ({s}, {d}) holds {a[s, d].item()!r}; "
                             "only 0 and 1 are allowed")
        return edges

    def _features(self):
        x = _as_array(self.node_features)
        if x.ndim != 2:
            raise ValueError(f"node_features must be a matrix (one row per node), got "
                             f"shape {x.shape}")
        return x

    def _layers(self):
        """Per layer (W, bias) as arrays."""
        layers = [(_as_array(layer["W"]), _as_array(layer["bias"]))
                  for layer in self.GRAPHCONV_store]
        if not layers:
            raise ValueError("the model has no layers")
        return layers

    # ---- sections ------------------------------------------------------------------------

    def weight_addr(self):
        """(section, degrees): per node the cumulative count of edges up to and including
        its own."""
        edges = self._edges()
        id_degree = np.count_nonzero(edges, axis=1).astype(np.int64)
        ends = np.cumsum(id_degree)
        if ends[-1] > 0xFFFFFFFF:
            raise ValueError(f"the graph has {ends[-1]} edges; a 32-bit word counts at most "
                             f"{0xFFFFFFFF}")
        section = [ends.astype(np.uint32)]
        _print_section("weight_addr:", section, as_hex=False)
        return section, id_degree

    def node_values(self):
        """The features as float32 patterns, then a zero area of node count x width per
        layer."""
        x = self._features()
        if x.shape[0] == 0:
            raise ValueError("the graph has no nodes")
        widths = [len(bias) for _, bias in self._layers()]
        words = np.zeros(x.size + x.shape[0] * sum(widths), dtype=np.uint32)
        words[:x.size] = _float32_words(x, "node_features")
        section = [words]
        _print_section("node_values:", section)
        return section

    def dst_weight(self, id_degree):
        """Per edge, row-major: destination index and normalised weight, as float32
        patterns."""
        edges = self._edges()
        degree = np.asarray(id_degree, dtype=np.float64).ravel()
        if degree.size != edges.shape[0]:
            raise ValueError(f"id_degree has {degree.size} entries for {edges.shape[0]} nodes")
        src, dst = np.divmod(np.flatnonzero(edges), edges.shape[1])
        if src.size == 0:
            raise ValueError("the graph has no edges")
        no_degree = (degree[src] <= 0) | (degree[dst] <= 0)
        if no_degree.any():
            e = int(np.argmax(no_degree))
            raise ValueError(f"connection_matrix cell ({src[e]}, {dst[e]}) is an edge but "
                             f"node {dst[e] if degree[dst[e]] <= 0 else src[e]} has no edges "
                             "in its row: the weight would be infinite")
        root = np.sqrt(degree)
        weight = 1.0 / (root[src] * root[dst])
        words = np.empty(2 * src.size, dtype=np.uint32)
        words[0::2] = _float32_words(dst, "destination index")
        words[1::2] = _float32_words(weight, "edge weight")
        section = [words]
        _print_section("dst_weight:", section)
        return section

    def graphconv_store(self):
        """Per layer its W values (row-major) then its bias values, as float32 patterns."""
        parts = []
        for k, (w, bias) in enumerate(self._layers(), start=1):
            parts.append(_float32_words(w, f"layer {k} W"))
            parts.append(_float32_words(bias, f"layer {k} bias"))
        section = [np.concatenate(parts)]
        _print_section("graphconv_store:", section)
        return section

    def mem_head(self, **sections):
        """The header of each image file, after checking the sections' lengths. Offsets
        follow the order in which the sections are passed."""
        layers = self._layers()
        x = self._features()
        layer_num = len(layers) + 1
        layer_dim = [x.shape[1]] + [len(bias) for _, bias in layers]
        node_num = x.shape[0]
        men_len = [layer_num + 2 + 5]
        for name, section in sections.items():
            n = len(section[0])
            if name == "weight_addr_len":
                ok = n == node_num
            elif name == "node_values_len":
                ok = n == sum(node_num * dim for dim in layer_dim)
            elif name == "dst_weight_len":
                addr = sections.get("weight_addr_len")
                ok = addr is not None and len(addr[0]) > 0 and n == 2 * int(addr[0][-1])
            elif name == "graphconv_store_len":
                ok = n == sum(layer_dim[k - 1] * layer_dim[k] + layer_dim[k]
                              for k in range(1, layer_num))
            else:
                ok = True
            if not ok:
                # Raised explicitly so that the check holds under `python -O` as well.
                raise AssertionError(_SECTION_CHECKS[name])
            men_len.append(n)
        head = [layer_num] + layer_dim + [node_num] + np.cumsum(men_len).tolist()
        header = [[int(word) for word in head]]
        print("head:\t", header)
        return header

    def write_to_bin(self, output_dir):
        """Builds every section and replaces "weight/weight_0.bin" under `output_dir` with
        the whole image."""
        directory = os.path.join(path_arg(output_dir, "output_dir"), "weight")
        self.tmp_file = 1
        weight_addr, id_degree = self.weight_addr()
        node_values = self.node_values()
        dst_weight = self.dst_weight(id_degree)
        graphconv_store = self.graphconv_store()
        header = self.mem_head(weight_addr_len=weight_addr, node_values_len=node_values,
                               dst_weight_len=dst_weight, graphconv_store_len=graphconv_store)
        # Every section is built (and checked) before a directory is made; a directory
        # made here goes again when the image cannot be written.
        made = [d for d in (os.fspath(output_dir), directory) if not os.path.isdir(d)]
        try:
            # By path: the graph build gives its stage here, a directory of its own made
            # fresh (tooling.staged_directory) that no other user can swap a link into.
            os.makedirs(directory, mode=0o777, exist_ok=True)
            for i in range(self.tmp_file):
                path = os.path.join(directory, f"weight_{i}.bin")
                print(path)
                image = np.concatenate([np.asarray(header[i], dtype=np.uint32),
                                        weight_addr[i], node_values[i], dst_weight[i],
                                        graphconv_store[i]])
                _io.write_file_atomically(path, image.astype("<u4", copy=False).tobytes())
        except BaseException:
            for d in reversed(made):
                try:
                    os.rmdir(d)
                except OSError:
                    pass
            raise
