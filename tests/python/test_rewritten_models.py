"""Every neuron model's step with one piece written otherwise (`rewritten_models`): one
decision for one computation in every model, a refusal naming the line of the user's file
that computes what differs (or the method, where the user's code leaves a reset out), and
a refractory test regrouped named where a clock tie can part it from the chips'."""

from __future__ import annotations

import collections
import re
import warnings

import brainpy.math as bm
import pytest
import rewritten_models as models
from projection_forms import Net

from vexakit.BrainpyLib.netscan import ModelStepError, netscan
from vexakit.kit_warnings import ScanWarning


@pytest.fixture(autouse=True)
def _dt():
    with bm.environment(dt=0.1):
        yield


def _table() -> list:
    """Each rewrite once, on a model taken in turn (every model over the table), and every
    rewrite whose decision is the model's (a product by a truth) on every model."""
    groups = collections.defaultdict(list)
    for rewrite in models.rewrites():
        groups[(rewrite.hand, rewrite.piece, rewrite.name)].append(rewrite)
    chosen = []
    for k, rows in enumerate(groups.values()):
        chosen += rows if rows[0].kind == models.GROWING else [rows[k % len(rows)]]
    return chosen


def _scanned(cls, **params):
    bm.clear_name_cache()
    net = models.population(cls)()
    for key, value in params.items():
        setattr(net.A, key, value)
    return _warnings_of(net)


def _warnings_of(net) -> list[str]:
    """The scan warnings of `net`, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ScanWarning)
        netscan(net, 0.0)
    return [str(w.message) for w in caught if w.category is ScanWarning]


@pytest.mark.parametrize("rewrite", _table(), ids=lambda r: (
    f"{'own ' if r.hand else ''}{r.model} {r.piece}: {r.name}"))
def test_a_rewrite_is_built_where_it_is_the_models_step_else_refused_at_its_line(rewrite):
    if rewrite.expected():
        _scanned(rewrite.cls())
        return
    with pytest.raises(ModelStepError) as refused:
        _scanned(rewrite.cls())
    said = str(refused.value)
    if rewrite.piece == "reset" and rewrite.name == "none":
        # No line of the user's computes a reset left out: the method that leaves it out.
        assert re.search(r"resets it: .* \(in \w+\.update\); ", said), said
        return
    place = re.search(r"\(computed at (\S+):(\d+)\)", said)
    assert place and place[1].endswith("rewritten_models.py") and \
        int(place[2]) in rewrite.lines, said
    if rewrite.kind == models.GROWING:
        assert "is NaN (inf * 0)" in said and "Lif and its forms" in said, said


@pytest.mark.parametrize("hold, tau_ref, warned", [
    ("t <= last + tau_ref", 5.0, True),
    ("t - last - tau_ref <= 0", 5.0, True),
    ("tau_ref >= t - last", 5.0, False),   # BrainPy's very test, its sides swapped
    ("t <= last + tau_ref", 5.05, False),  # no tie: tau_ref clear of a whole step
])
def test_a_refractory_test_computed_otherwise_is_named_where_a_clock_tie_parts_it(
        hold, tau_ref, warned):
    said = [text for text in _scanned(models.rewritten("LifRef", "hold", hold),
                                      tau_ref=tau_ref)
            if "tests its refractory hold as" in text]
    assert len(said) == int(warned), said
    if warned:
        line = models.lines_of(models.HOLD[hold])[0]
        assert said[0].startswith(
            "population A (MyLifRef0, a MyLifRef) tests its refractory hold as ")
        assert f"rewritten_models.py:{line}), LifRef's (t - t_last_spike) <= tau_ref " \
               f"computed otherwise: at a clock tie (tau_ref 5 ms, 50 steps of dt 0.1 ms)" \
               in said[0], said


def test_every_population_of_a_class_alike_is_named_at_a_clock_tie():
    # The second population of the class, its attributes equal, is taken for the model
    # with the first's trace, and named as the first is.
    cls = models.rewritten("LifRef", "hold", "t <= last + tau_ref")
    bm.clear_name_cache()
    net = Net()
    net.A, net.B = cls(4, tau_ref=5.0), cls(4, tau_ref=5.0)
    said = [text for text in _warnings_of(net) if "tests its refractory hold as" in text]
    assert [text.split(" (")[0] for text in said] == ["population A", "population B"], said
