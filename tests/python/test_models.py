"""The model table (`vexakit.BrainpyLib.models`) and its readers: netscan's constant table
keeps the names, rows and order a user's records and logs have always had, and every
reader covers exactly the table's models, so that a model added to the table reaches each
of them or fails here."""

from pathlib import Path

import pytest
from fixture_scripts import load_script

from vexakit.BrainpyLib import eqbank, models, netscan
from vexakit.BrainpyLib._zk2_build.checks import CONDUCTANCE_DRIVERS
from vexakit.SNNCompiler.snn_compiler_FPGA import proto_gen

LIF = ("V_reset", "V_th", "V_rest", "tau", "R")
IZH = ("p1", "p2", "p3", "a", "b", "c", "d", "R", "V_th")
QUA = ("V_c", "c", "b", "a", "tau_w", "V_rest", "V_th", "tau", "V_reset")
ADEX = ("a", "b", "tau_w", "delta_T", "V_T", "w", "V_rest", "V_reset", "R", "tau", "V_th")
EXP = ("tau", "delta_T", "V_T", "V_rest", "R", "V_th", "V_reset")
REF = ("tau_ref",)
# netscan's constant table as it has always stood: model, constants copied from the
# population, derived entries set after them (dt last, not listed), in this order. A model
# added to the table comes after these rows, which stay as they are.
CONSTANT_TABLE = [
    ("LifRef", LIF + REF, ("tau_ref", "tau_inverse")),
    ("Lif", LIF, ("tau_inverse",)),
    ("LifLTC", LIF, ("tau_inverse",)),
    ("LifRefLTC", LIF + REF, ("tau_ref", "tau_inverse")),
    ("IzhikevichRef", IZH + REF, ("tau_ref",)),
    ("Izhikevich", IZH, ()),
    ("IzhikevichLTC", IZH, ()),
    ("IzhikevichRefLTC", IZH + REF, ("tau_ref",)),
    ("HH", ("gNa", "ENa", "gK", "EK", "gL", "EL", "C", "V_th"), ("C_inverse",)),
    ("HHtemp", ("V_th", "phi", "C", "A", "gNa17", "gNa18", "gK", "gKA", "gL", "E_Na", "E_K",
                "E_l", "temp_gate"), ("C_inverse",)),
    ("AdQuaIF", QUA, ("tau_inverse", "tau_w_inverse")),
    ("AdQuaIFLTC", QUA, ("tau_inverse", "tau_w_inverse")),
    ("AdQuaIFRef", QUA + REF, ("tau_ref", "tau_inverse", "tau_w_inverse")),
    ("AdQuaIFRefLTC", QUA + REF, ("tau_ref", "tau_inverse", "tau_w_inverse")),
    ("AdExIF", ADEX, ("tau_w_inverse", "tau_m_inverse")),
    ("AdExIFLTC", ADEX, ("tau_w_inverse", "tau_m_inverse")),
    ("AdExIFRef", ADEX + REF, ("tau_ref", "tau_w_inverse", "tau_m_inverse")),
    ("AdExIFRefLTC", ADEX + REF, ("tau_ref", "tau_w_inverse", "tau_m_inverse")),
    ("ExpIF", EXP, ("tau_inverse",)),
    ("ExpIFLTC", EXP, ("tau_inverse",)),
    ("ExpIFRef", EXP + REF, ("tau_inverse", "tau_ref")),
    ("ExpIFRefLTC", EXP + REF, ("tau_inverse", "tau_ref")),
    ("HHChannel", ("V_th", "C", "A", "g_max_Na", "g_max_K", "g_max_Ca", "g_max_Cl",
                   "g_max_Leak", "E_Na", "E_K", "E_Ca", "E_Cl", "E_Leak"), ("C_inverse",)),
]


def test_the_constant_table_is_generated_as_it_always_stood():
    table = [(m.name, m.constants, m.derived) for m in models.NEURONS.values()]
    assert list(netscan.const_dict.items()) == [(m, c) for m, c, _ in table]
    assert table[:len(CONSTANT_TABLE)] == CONSTANT_TABLE
    for model in models.NEURONS.values():
        assert model.refractory == ("tau_ref" in model.constants)
        assert all(key == "tau_ref" or key in models.RECIPROCALS for key in model.derived)


def test_every_reader_covers_exactly_the_tables_models():
    assert eqbank.NEURON_MODELS == tuple(models.NEURONS)
    assert eqbank.SYNAPSE_MODELS == tuple(models.SYNAPSES)
    assert eqbank.OUTPUT_MODELS == tuple(models.OUTPUTS)
    # The older BrainPy classes are read as models of the table, each its family's own.
    for cls, name in netscan.OLDER_NEURONS.items():
        assert cls.__name__ in name or name == "LifRef", (cls, name)
        assert name in models.NEURONS
    # Each chip computes the models the table gives it, and the zk2 build's conductance
    # drivers are those of the two-step models, which zk2 refuses.
    assert set(proto_gen.FPGA_MODELS) == {n for n, m in models.NEURONS.items()
                                          if m.runs_on("fpga")}
    two_steps = {n for n, m in models.NEURONS.items() if m.family.two_steps}
    assert set(CONDUCTANCE_DRIVERS) == two_steps
    assert not any(models.NEURONS[n].chips for n in two_steps)
    for model in models.NEURONS.values():
        assert set(model.chips) <= set(models.CHIPS)
        # zk1's tails reset V, and raise u by d: the models zk1 computes reset so.
        if model.runs_on("zk1"):
            assert model.reset is not None and model.reset.by in (None, "d")
        if model.runs_on("fpga"):
            assert model.reset is not None and model.reset.raised is None
            assert not model.family.uses_exp


def test_every_model_has_its_statement_level_fixtures():
    # The C++ compiler tests step every fixture of tests/data/zk2_models and zk1_models:
    # a model of the table without one is never compiled statement by statement there.
    data = Path(__file__).resolve().parents[1] / "data"
    zk2 = load_script(data / "zk2_models" / "regen.py", "zk2_models_regen")
    zk1 = load_script(data / "zk1_models" / "regen.py", "zk1_models_regen")
    for family in models.FAMILIES:
        assert family.name in zk2.NEURON_CV, (
            f"neuron model {family.name} has no constants in tests/data/zk2_models/regen.py "
            f"(NEURON_CV): add them and run the script")
    for name, model in models.NEURONS.items():
        if model.runs_on("zk1"):
            assert name in zk1.MODELS, (
                f"neuron model {name} runs on zk1 but has no constants in "
                f"tests/data/zk1_models/regen.py (MODELS): add them and run the script")
    made = {p.stem for p in (data / "zk2_models").glob("*.json")}
    for name, _ in zk2.models():
        assert name in made, f"tests/data/zk2_models/{name}.json is missing: run regen.py there"
    for name in zk1.MODELS:
        assert (data / "zk1_models" / f"{name}.json").is_file(), (
            f"tests/data/zk1_models/{name}.json is missing: run regen.py there")


LEFT_OUT = object()


def lif_entry(**fields):
    """A family entry of Lif's equations under another name, with `fields` changed (a
    field LEFT_OUT is not written)."""
    entry = dict(name="Lif2", constants=("V_reset", "V_th", "V_rest", "tau", "R"),
                 derived=(), updates=models.NEURONS["Lif"].updates, chips=("zk2",),
                 reset=models.Reset("V_reset"), spike=models.THRESHOLD, slope=None,
                 lacks=(("zk1", "zk1 lacks it"), ("fpga", "the FPGA lacks it"))) | fields
    return models.Family(**{k: v for k, v in entry.items() if v is not LEFT_OUT})


@pytest.mark.parametrize("fields, error, message", [
    # What computes the model has no default: an entry says it ...
    ({"slope": LEFT_OUT}, TypeError, "missing 1 required keyword-only argument: 'slope'"),
    ({"reset": LEFT_OUT}, TypeError, "missing 1 required keyword-only argument: 'reset'"),
    ({"spike": LEFT_OUT}, TypeError, "missing 1 required keyword-only argument: 'spike'"),
    # ... and what it says is checked.
    ({"updates": lambda cv: {}}, ValueError,
     "neuron model family Lif2: slope None says the slope of its V equation in V is a "
     "constant, .* has no exponential form"),
    ({"spike": "crossed"}, ValueError, "spike is 'crossed', not models.THRESHOLD"),
    ({"leak": "gL"}, ValueError, "leak 'gL' keeps a slope that is None"),
    ({"reset": models.Reset("V_reset", "u", "d", 8.0)}, ValueError,
     "its reset reads d, which are not among its constants"),
    # A chip that does not run the model has the reason its refusal gives, and only such
    # a chip.
    ({"lacks": (("zk1", "zk1 lacks it"),)}, ValueError,
     "it does not run on fpga, and lacks does not say what part of its step that chip lacks"),
    ({"lacks": LEFT_OUT}, ValueError, "it does not run on zk1, fpga, and lacks does not say"),
    ({"lacks": (("zk1", "a"), ("fpga", "b"), ("zk2", "c"))}, ValueError,
     "lacks names zk2, which is not a chip of CHIPS that does not run it"),
    # A chip named twice: the refusal would give one of its reasons and lose the other.
    ({"lacks": (("zk1", "a"), ("fpga", "b"), ("zk1", "c"))}, ValueError,
     "lacks names zk1, which is not a chip of CHIPS that does not run it, or names it twice"),
])
def test_a_family_entry_says_what_computes_its_model(fields, error, message):
    assert lif_entry().models()[0].name == "Lif2"
    with pytest.raises(error, match=message):
        lif_entry(**fields)


@pytest.mark.parametrize("name", list(models.NEURONS))
def test_eqbank_builds_every_neuron_model(name):
    model = models.NEURONS[name]
    cv = {key: 1.0 for key in model.constants} | {"dt": 0.1, "neuron_name": name}
    cv |= {key: 1.0 for key in model.derived}
    (funcs,) = eqbank.v(name, cv)
    steps = [funcs["0"], funcs["1"]] if model.family.two_steps else [funcs]
    assert all(callable(f) for step in steps for f in step.values())
    assert "V" in steps[0]


def test_a_name_outside_the_table_is_refused_where_it_is_read():
    assert models.neuron("Lif2") is None and models.synapse(None) is None
    with pytest.raises(NotImplementedError, match="neuron model Lif2 is not supported"):
        eqbank.v("Lif2", {"dt": 0.1})
    with pytest.raises(NotImplementedError, match="synapse model AMPA is not supported"):
        eqbank.g("AMPA", {"dt": 0.1})
    assert eqbank.chip_method("Lif2", "exp_auto") == eqbank.EULER
