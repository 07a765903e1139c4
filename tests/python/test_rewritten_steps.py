"""A model's step written otherwise, as a user writes it (`rewritten_steps`): what computes
BrainPy's step builds and runs as BrainPy runs it, what computes another (however close)
is refused naming the place in the user's file where it does."""

from __future__ import annotations

import brainpy as bp
import brainpy.math as bm
import pytest
from rewritten_steps import CASES
from test_brainpy_written_networks import DT, brainpy_run, chip_run, scanned

from vexakit.BrainpyLib.netscan import ModelStepError, netscan
from vexakit.kit_warnings import ScanWarning


@pytest.fixture(autouse=True)
def _dt():
    with bm.environment(dt=DT):
        yield


def _scanned(case):
    if not case.inpI:
        return scanned(case.build)
    bm.clear_name_cache()
    net = case.build()
    with _recorded() as caught:
        scan = netscan(net, case.inpI)
    # BrainPy's run gets netscan's inpI as an input function of every population.
    for population in net.nodes().subset(bp.dyn.NeuDyn).unique().values():
        population.add_inp_fun("inpI", lambda V: case.inpI)
    return net, scan, [str(w.message) for w in caught if w.category is ScanWarning]


def _recorded():
    import warnings

    class _Caught(warnings.catch_warnings):
        def __enter__(self):
            found = super().__enter__()
            warnings.simplefilter("always", ScanWarning)
            return found
    return _Caught(record=True)


@pytest.mark.parametrize("name", [name for name, case in CASES.items() if case.builds])
def test_a_step_written_otherwise_that_is_brainpys_builds_and_runs_as_brainpy(name, tmp_path):
    case = CASES[name]
    net, scan, said = _scanned(case)
    for word in case.says:
        assert any(word in text for text in said), said
    chip_spikes, chip_V = chip_run("zk2", scan, tmp_path / "images", case.steps)
    spikes, V = brainpy_run(net, scan, case.steps)
    assert spikes.sum() > case.steps // 10, "the network hardly spikes: nothing is compared"
    assert (chip_spikes == spikes).all() and abs(chip_V.astype(float) - V).max() < case.max_dV


@pytest.mark.parametrize("name", [name for name, case in CASES.items() if not case.builds])
def test_a_step_written_otherwise_that_computes_another_is_refused_naming_the_place(name):
    case = CASES[name]
    with pytest.raises(ModelStepError) as refused:
        _scanned(case)
    for word in case.says:
        assert word in str(refused.value)
    # In BrainPy's and the user's words: no step of JAX's, no mapping of BrainPy's.
    for word in ("erf_inv", "bitcast_convert_type", "dynamic_slice", "shift_right", "children."):
        assert word not in str(refused.value)


def test_a_networks_parts_given_as_its_arguments_are_named_by_their_own_names():
    from rewritten_steps import AddsTwice, _as, ei, line_of

    def build():
        made = ei(proj=_as(AddsTwice))()
        net = bp.Network(made.E, made.I, made.E2E, made.E2I, made.I2E)
        net.initState = made.initState
        return net
    with pytest.raises(ModelStepError) as refused:
        _scanned(CASES["projection adding its current twice"]._replace(build=build))
    text = str(refused.value)
    assert "children" not in text and line_of(AddsTwice.update, "add_current") in text
    assert text.startswith("projection AddsTwice")
