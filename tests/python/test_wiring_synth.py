"""Test connection generators: shapes, element types, sources, the properties of the random
targets and the fixed long-range targets, with both process-wide generators seeded."""

import random

import numpy as np
import pytest

from vexakit.BrainpyLib.wiring_synth import (gen_conn_int8_LRconn, gen_conn_int8_random,
                                             gen_conn_random)


@pytest.fixture(autouse=True)
def seeded():
    np_state, py_state = np.random.get_state(), random.getstate()
    np.random.seed(7)
    random.seed(7)
    yield
    np.random.set_state(np_state)
    random.setstate(py_state)


def groups_of(n, size):
    return [list(range(g, min(g + size, n))) for g in range(0, n, size)]


@pytest.mark.parametrize("n", [0, 1, 5])
def test_one_to_one_map(n):
    conn = gen_conn_random(n, 1)
    assert conn.dtype == np.int64 and conn.shape == (2, n)
    assert conn[0].tolist() == list(range(n)) and sorted(conn[1].tolist()) == list(range(n))


@pytest.mark.parametrize("n,fanout", [(4, 2), (3, 3), (0, 5), (7, 0), (9, 4)])
def test_random_fanout(n, fanout):
    conn = gen_conn_random(n, fanout)
    assert conn.dtype == np.float64 and conn.shape == (2, n * fanout)
    assert conn[0].tolist() == [i for i in range(n) for _ in range(fanout)]
    for i in range(n):
        targets = conn[1, i * fanout:(i + 1) * fanout]
        assert len(set(targets)) == fanout and all(0 <= t < n for t in targets)


def test_random_draws_follow_the_standard_generator():
    conn = gen_conn_random(6, 2)
    random.seed(7)
    expected = [t for _ in range(6) for t in random.sample(range(6), 2)]
    assert conn[1].tolist() == expected


@pytest.mark.parametrize("n,fanout,group,one_draw", [
    (8, 2, 4, True), (8, 4, 4, True), (8, 5, 4, False), (10, 2, 4, True), (10, 5, 4, False),
    (0, 2, 4, True), (12, 3, 3, True),
])
def test_grouped_random_targets(n, fanout, group, one_draw):
    conn = gen_conn_int8_random(n, fanout, group)
    assert conn.dtype == np.float64 and conn.shape == (2, n * fanout)
    expected_sources, targets_of = [], []
    at = 0
    for members in groups_of(n, group):
        expected_sources += members * fanout
        chosen = conn[1, at:at + fanout * len(members):len(members)]
        # every member of a group goes to each of the group's targets, in a row
        assert conn[1, at:at + fanout * len(members)].tolist() == \
            [t for t in chosen for _ in members]
        assert len(set(chosen)) == fanout
        targets_of.append(set(chosen))
        at += fanout * len(members)
    assert conn[0].tolist() == expected_sources
    if one_draw:
        assert sum(len(t) for t in targets_of) == len(set().union(*targets_of))


@pytest.mark.parametrize("call", [lambda: gen_conn_random(3, 4),
                                  lambda: gen_conn_int8_random(10, 4)])
def test_more_targets_than_neurons(call):
    with pytest.raises(ValueError, match="Sample larger than population"):
        call()


def test_long_range_targets():
    conn = gen_conn_int8_LRconn(16, 2)
    assert conn.dtype == np.float64 and conn.shape == (2, 32)
    assert conn[0].tolist() == list(range(8)) * 2 + list(range(8, 16)) * 2
    assert conn[1].tolist() == [8192] * 8 + [8193] * 8 + [8200] * 8 + [8201] * 8
    one = gen_conn_int8_LRconn(16384, 1, 1)
    target = dict(zip(one[0].astype(int), one[1].astype(int)))
    assert [target[s] for s in (0, 15359, 15360, 16383)] == [1024, 16383, 1024, 2047]
    two = gen_conn_int8_LRconn(16384, 2, 1)
    assert two[1, 2 * 15359:2 * 15359 + 2].tolist() == [16383, 1024]
    assert gen_conn_int8_LRconn(0, 3).shape == (2, 0)


def test_long_range_refusals():
    with pytest.raises(ValueError, match=r"nNeuron \(12\) must be a whole multiple of "
                                         r"groupSize \(8\)"):
        gen_conn_int8_LRconn(12, 2)
    with pytest.raises(ZeroDivisionError):
        gen_conn_int8_LRconn(8, 1, 0)
    with pytest.raises(TypeError):
        gen_conn_int8_LRconn(8, fanout=1)
