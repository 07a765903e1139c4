"""Whole E/I networks stepped on their zk2 programs against BrainPy's run of the same
network: rasters identical at every step, or, where the kit warns that the chip integrates
with forward Euler what BrainPy integrates otherwise, rates within a few percent."""

import pytest
from zk2_network_run import NETWORKS, WARNED, compare


@pytest.fixture(scope="module", params=sorted(NETWORKS))
def matching(request):
    return compare(NETWORKS[request.param])


def test_rasters_identical_at_every_step(matching):
    assert matching.spike_counts[1] > 0, "the network never spikes: nothing is compared"
    assert matching.first_difference is None, matching.row()
    assert matching.max_dV_before < 0.1


@pytest.mark.parametrize("name", sorted(WARNED))
def test_warned_networks_keep_their_rates(name):
    c = compare(WARNED[name])
    chip, brainpy = c.rates
    assert brainpy > 0 and abs(chip - brainpy) <= 0.05 * brainpy, c.row()
