"""Connection lists for test networks inside one population of `nNeuron` neurons.

Each function returns a two-row array: row 0 the source neurons, row 1 the targets, one
connection per column. Random draws come from the two process-wide generators, which
are never seeded here: NumPy's global generator for the one-to-one map of
`gen_conn_random`, Python's `random.sample` for every other draw, in the order given by
each function.
"""

from __future__ import annotations

import math
import random

import numpy as np

from vexakit._core import chip_sheet as _sheet

__all__ = ["gen_conn_random", "gen_conn_int8_random", "gen_conn_int8_LRconn"]

_ZK1_ROWS, _ZK1_NPUS = _sheet.zk1.rows_per_npu["int8"], _sheet.zk1.tile_npus


def _group_count(nNeuron, groupSize):
    # True division then ceiling; a groupSize of 0 raises ZeroDivisionError here.
    return int(math.ceil(nNeuron / groupSize))


def _connection_array(sources, targets, columns):
    conn_list = np.zeros((2, columns))
    conn_list[0, :] = sources
    conn_list[1, :] = targets
    return conn_list


def gen_conn_random(nNeuron, fanout):
    """`fanout` distinct random targets for every neuron (floats); with `fanout` 1 a
    random one-to-one map instead (integers)."""
    if fanout == 1:
        arr = np.arange(nNeuron)
        shuffled_arr = np.random.permutation(arr)
        return np.vstack((arr, shuffled_arr))
    population = range(nNeuron)
    dst_list = []
    for _ in range(nNeuron):
        dst_list.extend(random.sample(population, fanout))
    src_list = np.repeat(np.arange(nNeuron), fanout)
    return _connection_array(src_list, dst_list, nNeuron * fanout)


def gen_conn_int8_random(nNeuron, fanOut, groupSize=4):
    """Groups of `groupSize` consecutive neurons share `fanOut` random targets. With
    `fanOut` <= `groupSize` all targets come from one draw (no neuron is the target of
    two groups); otherwise each group draws its own."""
    iNeuron_list = list(range(nNeuron))
    nGroup = _group_count(nNeuron, groupSize)
    if fanOut <= groupSize:
        group_post_list = random.sample(iNeuron_list, nGroup * fanOut)
    else:
        group_post_list = []
        for _ in range(nGroup):
            group_post_list.extend(random.sample(iNeuron_list, fanOut))
    pre_parts, post_parts = [], []
    for g in range(nGroup):
        members = np.arange(g * groupSize, min(g * groupSize + groupSize, nNeuron))
        targets = group_post_list[g * fanOut:(g + 1) * fanOut]
        pre_parts.append(np.tile(members, fanOut))
        post_parts.append(np.repeat(targets, members.size))
    pre_list = np.concatenate(pre_parts) if pre_parts else []
    post_list = np.concatenate(post_parts) if post_parts else []
    return _connection_array(pre_list, post_list, nNeuron * fanOut)


def gen_conn_int8_LRconn(nNeuron, fanOut, groupSize=8):
    """Fixed long-range targets: target k of group g is g * groupSize + B + k with
    B = R * groupSize, R the rows of a zk1 int8 NPU (the chip sheet's zk1.rows_per_npu),
    folded back by P - 1 blocks when it reaches P * B, P the NPUs of a zk1 tile
    (zk1.tile_npus). Targets are not limited to the population."""
    nGroup = _group_count(nNeuron, groupSize)
    if nNeuron % groupSize:
        # Whole groups are sent, so a short last group would give more connections than
        # the population has sources.
        raise ValueError(f"nNeuron ({nNeuron}) must be a whole multiple of groupSize "
                         f"({groupSize})")
    nNeuron_per_npu = _ZK1_ROWS * groupSize
    group = np.repeat(np.arange(nGroup, dtype=np.int64), fanOut)
    k = np.tile(np.arange(fanOut, dtype=np.int64), nGroup)
    target = group * groupSize + nNeuron_per_npu + k
    target = np.where(target >= _ZK1_NPUS * nNeuron_per_npu,
                      target - (_ZK1_NPUS - 1) * nNeuron_per_npu, target)
    pre_list = (group[:, None] * groupSize + np.arange(groupSize)[None, :]).ravel()
    post_list = np.repeat(target, groupSize)
    return _connection_array(pre_list, post_list, nNeuron * fanOut)
