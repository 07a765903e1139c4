"""The synapses of a network as one connection matrix (netscan's `connection_matrix` and
`nConn`): every projection read, its layer's synapses placed at its populations' neuron
ranges, and the warnings naming the NMDA synapses the chip computes otherwise than
BrainPy."""

from __future__ import annotations

from vexakit.BrainpyLib._scan_parts import _has, _label, getAttribute
from vexakit.BrainpyLib._scan_projections import READ_PROJECTIONS
from vexakit.BrainpyLib._scan_synapses import _layer_reader, _unsupported_layer, nmda_warnings
from vexakit.BrainpyLib.connection_matrix import ConnectionMapping, build_connection_matrix


def layer_blocks(network, layers, index_map) -> list:
    """The synapse blocks of the projections `layers`, in their order."""
    blocks = []
    for conn in layers.values():
        pre, post = getAttribute(conn, "pre"), getAttribute(conn, "post")
        src_range = index_map[pre.name]
        dst_range = index_map[post.name]
        if not _has(conn, "comm"):
            raise AttributeError(
                f"Projection {_label(network, conn)} has no communication layer "
                f"'comm' of its own; "
                f"{READ_PROJECTIONS}")
        reader = _layer_reader(conn.comm)
        if reader is None:
            raise _unsupported_layer(network, conn, conn.comm)
        block = reader(conn.comm, src_range, dst_range, _label(network, conn))
        if block is not None:
            blocks.append(block)
    return blocks


def connection_matrix(scan) -> None:
    """Sets the scan's `layers`, `connection_matrix`, `nConn` and `nmda_warnings`."""
    context = scan._context
    # Every projection that was counted (and so logged and given constants) is read:
    # one whose synapses cannot be read stops the extraction instead of being left out
    # of a build that would otherwise report success.
    scan.layers = dict(scan.read_projections)
    blocks = layer_blocks(context.network, scan.layers, scan.index_map)
    csr = build_connection_matrix(blocks, int(scan.neuron_num))
    scan.connection_matrix = ConnectionMapping(csr)
    scan.nConn = len(csr)
    scan.nmda_warnings = []
    if scan.syn_name == "NMDA":
        shared = sum(len(block) for block in blocks) - scan.nConn
        for text in nmda_warnings(csr, scan.index_map, scan.presynaptic,
                                  int(scan.neuron_num), context.user_name, shared):
            context.warn(text, scan.nmda_warnings)
