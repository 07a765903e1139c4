"""The synapses of a projection's communication layer, as blocks of the connection matrix
(`connection_matrix.SynapseBlock`): the layers the scan reads, each with its reader, and
the text the log gives their weights."""

from __future__ import annotations

from typing import Callable

import brainpy as bp
import numpy as np
from scipy.sparse import csr_matrix

from vexakit.BrainpyLib._scan.parts import PRE_ALIGNED, full_label, getAttribute, projection_form
from vexakit.BrainpyLib.connection_matrix import (FLOAT32, UINT32, LayerBlock, SynapseBlock,
                                                  id_bounds)


# The communication layers whose synapses the extraction reads. The linear layers sum what
# they are given, weighted: a pre-aligned projection's synapse state passes them as it is.
# Their event twins take any nonzero input as one spike.
_CSR_LAYERS = (bp.dnn.EventCSRLinear, bp.dnn.CSRLinear)

_JIT_HOMO_LAYERS = (bp.dnn.EventJitFPHomoLinear, bp.dnn.JitFPHomoLinear)

# Just-in-time layers whose weights are drawn from a distribution, with the layer's seed.
_JIT_DRAWN_LAYERS = (bp.dnn.EventJitFPNormalLinear, bp.dnn.JitFPNormalLinear,
                     bp.dnn.EventJitFPUniformLinear, bp.dnn.JitFPUniformLinear)

EVENT_LAYERS = tuple(layer for name, layer in vars(bp.dnn).items()
                      if name.startswith("Event") and isinstance(layer, type))

# The linear layers read, as a user writes them.
LINEAR_LAYER_NAMES = ("bp.dnn.CSRLinear, bp.dnn.JitFPHomoLinear, bp.dnn.JitFPNormalLinear or "
                  "bp.dnn.JitFPUniformLinear")

READ_LAYERS = ("bp.dnn.EventCSRLinear, bp.dnn.EventJitFPHomoLinear, "
               "bp.dnn.EventJitFPNormalLinear or bp.dnn.EventJitFPUniformLinear, or their "
               f"twins {LINEAR_LAYER_NAMES.replace(' or ', ' and ')}")


def _check_fits(name: str, local_src, local_dst, src_range, dst_range) -> None:
    """Local ids must stay inside their populations, or they would land on other groups.
    Each list is read once, for its least and greatest id."""
    n_src = src_range[1] - src_range[0]
    n_dst = dst_range[1] - dst_range[0]
    way = (f": build its layer for its populations ({n_src} presynaptic and {n_dst} "
           f"postsynaptic neurons)")
    for what, ids, count in (("source", local_src, n_src), ("destination", local_dst, n_dst)):
        if not len(ids):
            continue
        least, greatest = id_bounds(ids)
        if greatest >= count or least < 0:
            raise ValueError(f"Projection {name}: {what} index {greatest} outside its "
                             f"population of {count} neurons{way}")


def _transposes(comm, name) -> bool:
    """Whether a compressed-row layer applies its pairs as BrainPy lists them (`transpose`
    True, its default: y = x @ M, row to column) or reversed (False: y = M @ x, the spike
    of a column reaching its row). Any other value is refused, naming the argument."""
    transpose = getattr(comm, "transpose", True)
    if isinstance(transpose, (bool, np.bool_)):
        return bool(transpose)
    raise NotImplementedError(
        f"Projection {name}: its layer's transpose={transpose!r} is not read; give "
        f"{type(comm).__name__} transpose=True (the presynaptic neurons its rows) or "
        f"transpose=False (its columns)")


def _reversed_rows(indptr, cols, weight, columns: int):
    """The pairs of a compressed-row layer, each reversed (column to row), as compressed
    rows of their own over `columns` sources: a column's rows in the layer's order, each
    with its weight (one weight for all stays one)."""
    order = np.argsort(cols, kind="stable")
    rows = np.repeat(np.arange(len(indptr) - 1, dtype=np.int32), np.diff(indptr))
    reversed_ptr = np.zeros(columns + 1, np.int64)
    np.cumsum(np.bincount(cols, minlength=columns), out=reversed_ptr[1:])
    weight = np.asarray(weight)
    if weight.ndim and weight.size == len(cols) and weight.size > 1:
        weight = weight.reshape(-1)[order]
    return reversed_ptr, rows[order], weight


def _csr_synapses(comm, src_range, dst_range, name, destinations=True):
    """Synapses of a compressed-row layer as BrainPy's layer applies them: with its
    `transpose` True (its default) rows are sources and columns destinations, read where
    the layer holds them (no array of them is made here); with False each pair reversed,
    columns the sources. With `destinations` False the destination ids are left to the
    merge, which checks them as it reads them against the block's `dst_count` (a pass
    over them fewer)."""
    indices = np.asarray(comm.indices)
    transpose = _transposes(comm, name)
    if indices.size == 0:
        return None
    indptr = np.asarray(comm.indptr).astype(np.int64)
    count = int(indptr[-1])
    weight = comm.weight
    if not transpose:
        # The columns are the sources: their fit is checked before they count rows.
        cols = indices[:count]
        _check_fits(name, cols, cols[:0], src_range, dst_range)
        indptr, indices, weight = _reversed_rows(indptr, cols, weight,
                                                 src_range[1] - src_range[0])
        count = int(indptr[-1])
    # The last source with synapses, and the ends of the destinations, as the check reads
    # them of the whole lists.
    last_source = np.flatnonzero(np.diff(indptr))[-1:]
    cols = indices[:count]
    _check_fits(name, last_source, cols if destinations else cols[:0], src_range, dst_range)
    # One weight for all, or one per synapse; rounded once from double to single.
    return LayerBlock(src_range[0], dst_range[0], indptr, cols, weight,
                      dst_range[1] - dst_range[0])


def _is_real_float(weight) -> bool:
    arr = np.asarray(weight)
    return arr.ndim == 0 and arr.dtype.kind == "f"


def _uint32_pattern(values: np.ndarray, name: str) -> np.ndarray:
    """Whole part of each value as a 32-bit word; negatives as two's complement."""
    if not np.all(np.isfinite(values)):
        raise ValueError(f"Projection {name}: weight entries must be finite; give its "
                         f"layer finite weights")
    whole = np.trunc(values.astype(np.float64))
    if whole.min() < -(2 ** 31) or whole.max() > 2 ** 32 - 1:
        raise ValueError(f"Projection {name}: integer weight outside the 32-bit range; give "
                         f"its layer integer weights from -2^31 to 2^32-1, or a float weight")
    return (whole.astype(np.int64) & 0xFFFFFFFF).astype(np.uint32)


def _jit_synapses(comm, src_range, dst_range, name, destinations=True):
    """Synapses of a generated-connectivity layer: columns are sources, rows destinations.

    The matrix is the one BrainPy's layer draws from its seed and applies to the spikes,
    so its entries are the very weights the layer gives (one for all, or drawn from a
    normal or uniform distribution). An integer weight of a layer of one weight is kept
    as its bits. Its ids are checked whatever `destinations` says: the merge reads them
    as writes, against the network alone."""
    matrix = np.asarray(comm.get_conn_matrix())
    coo = csr_matrix(matrix, dtype=np.float32).tocoo()
    if coo.nnz == 0:
        return None
    _check_fits(name, coo.col, coo.row, src_range, dst_range)
    if not isinstance(comm, _JIT_HOMO_LAYERS) or _is_real_float(comm.weight):
        values, kind = np.ascontiguousarray(coo.data, dtype=np.float32).view(np.uint32), FLOAT32
    else:
        values, kind = _uint32_pattern(coo.data, name), UINT32
    return SynapseBlock(coo.col.astype(np.uint32) + np.uint32(src_range[0]),
                        coo.row.astype(np.uint32) + np.uint32(dst_range[0]), values, kind)


# The communication layers the extraction reads, each with its reader.
LAYER_READERS = ((_CSR_LAYERS, _csr_synapses),
                  (_JIT_HOMO_LAYERS + _JIT_DRAWN_LAYERS, _jit_synapses))


def layer_reader(comm):
    return next((read for cls, read in LAYER_READERS if isinstance(comm, cls)), None)


def _layer_text(comm) -> str:
    """A layer by its class name and the names bp.dnn gives that class (bp.dnn.Linear is
    its class Dense): "Dense (bp.dnn.Dense, bp.dnn.Linear)"."""
    cls = type(comm)
    names = [f"bp.dnn.{name}" for name, each in vars(bp.dnn).items() if each is cls]
    return f"{cls.__name__} ({', '.join(names)})" if names else cls.__name__


def unsupported_layer_error(network, proj, comm) -> NotImplementedError:
    """The refusal of a layer the kit does not read, advising those the projection's form
    takes: a pre-aligned form passes its synapse state, a real number, through its layer,
    which only the linear layers sum as it is (an event layer counts it as spikes)."""
    form = projection_form(proj)
    if form in PRE_ALIGNED:
        read = (f"a {form} passes its synapse state, a real number, through its layer, and "
                f"the kit reads the linear layers {LINEAR_LAYER_NAMES} there")
    else:
        read = f"the kit reads {READ_LAYERS}"
    return NotImplementedError(
        f"Projection {full_label(network, proj)}: communication layer {_layer_text(comm)} is "
        f"not supported; {read}: build the projection with one of them")


def check_readable_layer(network, proj) -> None:
    comm = getAttribute(proj, "comm")
    if layer_reader(comm) is None:
        raise unsupported_layer_error(network, proj, comm)


def weight_text(comm) -> str:
    """The weights of a layer for the log: its weight, or the distribution it draws from."""
    if isinstance(comm, (bp.dnn.EventJitFPNormalLinear, bp.dnn.JitFPNormalLinear)):
        return f"normal(w_mu={comm.w_mu}, w_sigma={comm.w_sigma})"
    if isinstance(comm, (bp.dnn.EventJitFPUniformLinear, bp.dnn.JitFPUniformLinear)):
        return f"uniform(w_low={comm.w_low}, w_high={comm.w_high})"
    return str(getattr(comm, "weight", None))


def nmda_warnings(csr, index_map, presynaptic, neuron_num: int,
                  name_of: Callable[[str], str], shared: int = 0) -> list[str]:
    """One warning per population and synapse group whose neurons the chip's NMDA does
    not compute as BrainPy's: BrainPy keeps the state per presynaptic neuron, the chip
    per postsynaptic neuron on the summed weights, which agree only where a neuron
    receives, within the group, from one presynaptic neuron with weight 1. `index_map`
    gives each population's neurons, `presynaptic` the population of each synapse group,
    `name_of` a population as the user knows it, `shared` the synapses of the network
    whose weights were summed with another's of the same pair."""
    targets = np.asarray(csr.indices)
    kinds = np.asarray(csr.kinds)
    floats = np.asarray(csr.values).view(np.float32)
    is_float = kinds == FLOAT32 if kinds.size else np.full(len(targets), csr.kind == FLOAT32)
    unit = is_float & (floats == np.float32(1.0))
    first_end = next(iter(index_map.values()))[1]
    # The rows are held source after source: the first population's synapses come first.
    indptr = np.asarray(csr.indptr)
    cut = int(indptr[min(first_end, len(indptr) - 1)]) if len(indptr) else 0
    texts = []
    for n, pre in presynaptic.items():
        mine = slice(0, cut) if n == 1 else slice(cut, None)
        senders = np.bincount(targets[mine], minlength=neuron_num)
        weighted = np.bincount(targets[mine], weights=~unit[mine], minlength=neuron_num)
        for name, (start, end) in index_map.items():
            count = senders[start:end]
            several = int(np.count_nonzero(count > 1))
            other = int(np.count_nonzero((count == 1) & (weighted[start:end] > 0)))
            if not several and not other:
                continue
            how = []
            if several:
                how.append(f"{several} of its {end - start} neurons receive from more than "
                           f"one presynaptic neuron (up to {int(count.max())})")
            if other:
                how.append(f"{other} from one presynaptic neuron with a weight other than 1"
                           + (f" (the weights of synapses that share a pair summed, as "
                              f"BrainPy applies them: {shared} synapses of the network "
                              f"share a pair with another)" if shared else ""))
            texts.append(
                f"NMDA of population {name_of(name)} from {name_of(pre)} (synapse group {n}): "
                f"{' and '.join(how)}. BrainPy keeps one NMDA state (g, x) per presynaptic "
                f"neuron, each spike adding 1 to its x, and gives a postsynaptic neuron "
                f"the weighted sum of their g; the chip keeps one state per postsynaptic "
                f"neuron and synapse group, whose x gains the summed weights of the step's "
                f"spikes. The two agree where a neuron receives from one presynaptic "
                f"neuron with weight 1, and otherwise only while g stays far below 1 (the "
                f"saturating term a*x*g): the chip's run of this network parts from "
                f"BrainPy's")
    return texts
