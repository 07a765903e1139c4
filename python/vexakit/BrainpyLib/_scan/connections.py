"""The synapses of a network as one connection matrix (netscan's `connection_matrix` and
`nConn`): every projection read, its layer's synapses placed at its populations' neuron
ranges, and the warnings naming the NMDA synapses the chip computes otherwise than
BrainPy."""

from __future__ import annotations

from vexakit.BrainpyLib._scan.parts import can_read, full_label, getAttribute
from vexakit.BrainpyLib._scan.projections import READ_PROJECTIONS
from vexakit.BrainpyLib._scan.synapses import layer_reader, nmda_warnings, unsupported_layer_error
from vexakit.BrainpyLib.connection_matrix import ConnectionMapping, build_connection_matrix


def layer_blocks(context, layers, index_map, destinations=True) -> list:
    """The synapse blocks of the projections `layers`, in their order, but those whose
    synapses cannot be read (`context.unread`, refused already); each projection whose
    synapses do not fit its populations is refused, but where `destinations` is False,
    a compressed-row layer's destination ids, which the merge checks as it reads them."""
    network = context.network
    blocks = []
    for conn in layers.values():
        if id(conn) in context.unread:
            continue
        with context.refusals.kept():
            block = _layer_block(network, conn, index_map, destinations)
            if block is not None:
                blocks.append(block)
    return blocks


def _layer_block(network, conn, index_map, destinations=True):
    """The synapse block of one projection, at its populations' neuron ranges."""
    pre, post = getAttribute(conn, "pre"), getAttribute(conn, "post")
    src_range = index_map[pre.name]
    dst_range = index_map[post.name]
    if not can_read(conn, "comm"):
        raise AttributeError(
            f"Projection {full_label(network, conn)} has no communication layer "
            f"'comm' of its own; "
            f"{READ_PROJECTIONS}")
    reader = layer_reader(conn.comm)
    if reader is None:
        raise unsupported_layer_error(network, conn, conn.comm)
    return reader(conn.comm, src_range, dst_range, full_label(network, conn), destinations)


def connection_matrix(scan) -> None:
    """Sets the scan's `layers`, `connection_matrix`, `nConn` and `nmda_warnings`."""
    context = scan.context
    # Every projection that was counted (and so logged and given constants) is read:
    # one whose synapses cannot be read stops the extraction instead of being left out
    # of a build that would otherwise report success.
    scan.layers = dict(scan.read_projections)
    refusals = context.refusals
    before, found = len(refusals), refusals.mark()
    # The merge checks the layers' destination ids as it reads them. Where the blocks or
    # the merge are refused, the ids are checked before it, projection after projection,
    # and the refusals are those of that order: the merge's own, when none is found there.
    blocks = layer_blocks(context, scan.layers, scan.index_map, destinations=False)
    failure = None
    if len(refusals) == before:
        try:
            csr = build_connection_matrix(blocks, int(scan.neuron_num))
        except Exception as error:  # noqa: BLE001 - raised again below where no id tells
            failure = error
    if failure is not None or len(refusals) > before:
        refusals.back_to(found)
        blocks = layer_blocks(context, scan.layers, scan.index_map)
        if len(refusals) > before or failure is None:
            return
        raise failure
    scan.connection_matrix = ConnectionMapping(csr)
    scan.nConn = len(csr)
    scan.nmda_warnings = []
    if getattr(scan, "syn_name", None) == "NMDA" and not context.refusals:
        shared = sum(len(block) for block in blocks) - scan.nConn
        for text in nmda_warnings(csr, scan.index_map, scan.presynaptic,
                                  int(scan.neuron_num), context.user_name, shared):
            context.warn(text, scan.nmda_warnings)
