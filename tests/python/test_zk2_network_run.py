"""Whole E/I networks built into zk2 image directories and stepped from them with the
memory as the chip lays it out (only each neuron's parameter page kept), against BrainPy's
run of the same network: rasters identical at every step, or, where the kit warns that the
chip integrates with forward Euler what BrainPy integrates otherwise, rates within a few
percent. Every model the table says zk2 computes runs so as a network of its own
(`table_network`), besides the networks written out for what they show."""

import pytest
from zk2_image_run import compare_images as compare
from zk2_network_run import NETWORKS, TABLE_MODELS, WARNED, table_network


@pytest.fixture(scope="module")
def run():
    """The comparison of a network by name, each run once for the module."""
    done = {}

    def get(name):
        if name not in done:
            done[name] = compare({**NETWORKS, **WARNED}[name])
        return done[name]

    return get


@pytest.mark.parametrize("name", sorted(NETWORKS))
def test_rasters_identical_at_every_step(run, name):
    c = run(name)
    assert c.spike_counts[1] > 0, "the network never spikes: nothing is compared"
    assert c.first_difference is None, c.row()
    assert c.max_dV_before < 0.1


@pytest.mark.parametrize("name", ["LifRef 5 ms", "LifRef 2.5 ms", "ExpIFRef euler",
                                  "AdExIFRef euler", "AdQuaIFRef euler", "LifRefLTC euler"])
def test_refractory_hold_follows_brainpys_clock(run, name):
    # At a tie of tau_ref and the step, BrainPy's float32 clock holds one step less after
    # some spikes; the chip holds exactly as BrainPy does, spike by spike.
    chip, brainpy = run(name).holds
    assert chip == brainpy and len(brainpy) == 2, (chip, brainpy)


@pytest.mark.parametrize("name", sorted(WARNED))
def test_warned_networks_keep_their_rates(run, name):
    c = run(name)
    chip, brainpy = c.rates
    assert brainpy > 0 and abs(chip - brainpy) <= 0.05 * brainpy, c.row()


@pytest.mark.parametrize("model", TABLE_MODELS)
def test_every_model_of_the_table_runs_whole_as_brainpy(model):
    c = compare(table_network(model))
    assert c.spike_counts[1] >= 50, c.row()   # the network fires, and its synapses act
    assert c.first_difference is None, c.row()
    # float32 sums in another order than XLA's; HH's upstroke magnifies them most (0.11 mV
    # at most in its run).
    assert c.max_dV_before < 0.25, c.row()
