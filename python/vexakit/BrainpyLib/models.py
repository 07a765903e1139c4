"""The neuron, synapse and output models the kit reads, each described once.

A neuron model family (`Family`) says what every chip program and every reader of the
kit needs to know of it: the constants netscan copies from a population and the values it
derives from them, the update functions (`equations`), what a spike does (`Reset`, and
whether the spike is a threshold or an upward crossing), how its V equation's slope
behaves (which decides whether a chip computes BrainPy's exponential Euler), which chips
compute it, and the older BrainPy class read as one of its models. Its variants are
generated from it: the refractory form (Ref) adds the constant `tau_ref`, which every
chip's program holds a neuron for after its spike, and the LTC form is BrainPy's class of
the same equations that sums its synaptic currents itself. `NEURONS` holds every model by
name, in the order netscan's constant table `const_dict` has always listed them.

Synapse and output models are one entry each (`SYNAPSES`, `OUTPUTS`).

The readers: netscan (constants, derived values, older classes), eqbank (update
functions, integration method), the zk2, zk1 and FPGA program generators (resets, spike
rule, which chips compute a model), the zk2 page plan (spike rule). Adding a model is
adding an entry here (docs/maintainers.md, "Adding a model"); tests/python/test_models.py
checks that every reader covers exactly these models.
"""

from __future__ import annotations

import inspect
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Callable

import numpy as np

from vexakit.BrainpyLib import equations as _eq

__all__ = ["Reset", "Family", "NeuronModel", "SynapseModel", "OutputModel", "FAMILIES",
           "NEURONS", "SYNAPSES", "OUTPUTS", "RECIPROCALS", "CROSSING", "THRESHOLD",
           "neuron", "synapse", "running_on", "CHIPS"]

# The chips a model may run on; the kit's three targets.
CHIPS = ("zk2", "zk1", "fpga")
# How a neuron spikes: V at or above V_th after its step (the tails' threshold test), or
# V crossing V_th upward (a neuron whose V stays above V_th spikes once).
THRESHOLD = "threshold"
CROSSING = "crossing"
# Derived constants that are reciprocals: the derived key -> the constant it inverts.
# A refractory model's derived "tau_ref" is its period rounded to a whole number.
RECIPROCALS = MappingProxyType({"tau_inverse": "tau", "tau_m_inverse": "tau",
                                "tau_w_inverse": "tau_w", "C_inverse": "C"})
_REF, _LTC = "Ref", "LTC"
# Why a chip cannot step a model whose V equation has no constant slope with BrainPy's
# exponential Euler (without a branch at a slope of zero).
_SIGN_CHANGES = "the slope of its V equation in V changes sign over the states"
_LTC_COBA = ("with a COBA output the slope of its V equation depends on the synaptic "
             "conductances, which the weights may bring to any sign")


@dataclass(frozen=True)
class Reset:
    """What a spike does: V is set to the constant `potential`; a model that keeps a
    second state raises it (`raised`) by the constant `by` (`default` where a record made
    by hand lacks it)."""

    potential: str
    raised: str | None = None
    by: str | None = None
    default: float | None = None

    def raises_text(self) -> str:
        """The second state's reset in words: "u, which a spike raises by d"."""
        return f"{self.raised}, which a spike raises by {self.by}"


@dataclass(frozen=True)
class Family:
    """A neuron model and its variants (see the module text).

    - `constants`: the population's attributes copied into cv, in order (a refractory
      variant adds "tau_ref" last); `derived`: the values set from them, in order (a
      refractory variant adds "tau_ref" at index `ref_derived_at`, -1 for last), "dt"
      always after them;
    - `variants`: the suffixes of the models this family stands for, in table order ("",
      "LTC", "Ref", "RefLTC"; one "" for a model without variants);
    - `updates`: `equations`' builder of the update functions from cv (with
      `exponential=True` where the family has a form for BrainPy's exponential Euler);
      `two_steps`: the functions come in two steps (membrane "0", gates "1");
    - `reset` (None: V is not reset) and `spike` (THRESHOLD or CROSSING);
    - `slope`: None where V's slope is a constant of the model (the chip computes
      BrainPy's exponential Euler), else why it is not (a leak conductance `leak` keeps it
      below zero while positive); `uses_exp`: its equations need exp;
    - `reset`, `spike` and `slope` have no default: a wrong one computes another model (a
      threshold for a crossing, no reset for a reset, exponential Euler for a slope that
      changes sign), so every entry says them, and the entry is checked against what it
      says (`__post_init__`);
    - `chips`: the chips that compute it; `lacks`: for every other chip of CHIPS, what
      part of the model's step that chip lacks (the reason its refusal gives);
      `extra_zk2`: constants the zk2 point-neuron generator hands its compiler besides
      V_th and the reset's, with defaults;
    - `older`: BrainPy's older class (bp.neurons) read as the variant `older_variant`;
    - `starts_at_v`: the states BrainPy's own reset_state starts at a constant of the
      model times V where the population has no initialiser of them (state, constant)."""

    name: str
    constants: tuple[str, ...]
    derived: tuple[str, ...]
    updates: Callable
    chips: tuple[str, ...]
    reset: Reset | None = field(kw_only=True)
    spike: str = field(kw_only=True)
    slope: str | None = field(kw_only=True)
    variants: tuple[str, ...] = ("",)
    ref_derived_at: int = 0
    leak: str | None = None
    uses_exp: bool = False
    two_steps: bool = False
    lacks: tuple[tuple[str, str], ...] = ()
    extra_zk2: tuple[tuple[str, float], ...] = ()
    older: str | None = None
    older_variant: str = ""
    starts_at_v: tuple[tuple[str, str], ...] = ()

    def __post_init__(self):
        def refuse(why: str):
            raise ValueError(f"neuron model family {self.name}: {why}")
        if self.spike not in (THRESHOLD, CROSSING):
            refuse(f"spike is {self.spike!r}, not models.THRESHOLD or models.CROSSING")
        if self.slope is None and "exponential" not in inspect.signature(self.updates).parameters:
            refuse(f"slope None says the slope of its V equation in V is a constant, for which "
                   f"the chip computes BrainPy's exponential Euler, but its builder "
                   f"{self.updates.__name__} has no exponential form (an argument "
                   f"exponential): give slope the reason it is not a constant, or the builder "
                   f"that form")
        if self.leak is not None and (self.slope is not None or self.leak not in self.constants):
            refuse(f"leak {self.leak!r} keeps a slope that is None (exponential Euler) below "
                   f"zero, so it needs slope None and the constant among its constants")
        if self.reset is not None:
            read = [self.reset.potential] + ([self.reset.by] if self.reset.by else [])
            missing = [key for key in read if key not in self.constants]
            if missing:
                refuse(f"its reset reads {', '.join(missing)}, which are not among its constants")
        said = [chip for chip, _ in self.lacks]
        unsaid = [chip for chip in CHIPS if chip not in self.chips and chip not in said]
        if unsaid:
            refuse(f"it does not run on {', '.join(unsaid)}, and lacks does not say what part "
                   f"of its step {'that chip lacks' if len(unsaid) == 1 else 'those chips lack'}")
        wrong = list(dict.fromkeys(chip for chip in said if chip in self.chips
                                   or chip not in CHIPS or said.count(chip) > 1))
        if wrong:
            refuse(f"lacks names {', '.join(wrong)}, which is not a chip of CHIPS that does "
                   f"not run it, or names it twice")

    def models(self) -> list["NeuronModel"]:
        return [_variant(self, suffix) for suffix in self.variants]


@dataclass(frozen=True)
class NeuronModel:
    """One neuron model, a variant of its family (`Family` says what each field means)."""

    name: str
    family: Family
    constants: tuple[str, ...]
    derived: tuple[str, ...]
    refractory: bool
    ltc: bool
    older: str | None

    @property
    def updates(self) -> Callable:
        return self.family.updates

    @property
    def reset(self) -> Reset | None:
        return self.family.reset

    @property
    def spike(self) -> str:
        return self.family.spike

    @property
    def chips(self) -> tuple[str, ...]:
        return self.family.chips

    def runs_on(self, chip: str) -> bool:
        return chip in self.family.chips

    def lacking(self, chip: str) -> str:
        """What part of the model's step `chip`, which does not run it, lacks."""
        return dict(self.family.lacks)[chip]

    def forward_euler_reason(self, cv) -> str | None:
        """Why a chip steps this model with forward Euler where BrainPy uses exponential
        Euler; None where the chip computes BrainPy's exponential Euler. `cv` decides
        where the model's constants or output do (a leak conductance, a COBA output)."""
        family = self.family
        if self.ltc and family.slope is None and family.leak is None \
                and cv.get("out_name") == "COBA":
            return _LTC_COBA
        if family.leak is not None:
            leak = cv.get(family.leak)
            if leak is None or _smallest(leak) > 0.0:
                return None
            return ("without a positive leak conductance the slope of its V equation "
                    "reaches zero when the channels close")
        return family.slope

    def zk2_constants(self, cv) -> dict:
        """The constants the zk2 point-neuron generator hands its compiler by model: the
        reset's raise and `extra_zk2`, each from cv or its default."""
        pairs = list(self.family.extra_zk2)
        if self.reset is not None and self.reset.by is not None:
            pairs.insert(0, (self.reset.by, self.reset.default))
        return {key: cv[key] if key in cv else default for key, default in pairs}


def _smallest(value) -> float:
    return float(np.min(np.asarray(value, dtype=float)))


def _variant(family: Family, suffix: str) -> NeuronModel:
    refractory, ltc = _REF in suffix, _LTC in suffix
    derived = list(family.derived)
    if refractory:
        derived.insert(family.ref_derived_at if family.ref_derived_at >= 0
                       else len(derived), "tau_ref")
    return NeuronModel(
        name=family.name + suffix, family=family,
        constants=family.constants + (("tau_ref",) if refractory else ()),
        derived=tuple(derived), refractory=refractory, ltc=ltc,
        older=family.older if suffix == family.older_variant else None)


@dataclass(frozen=True)
class SynapseModel:
    """A synapse model: its constants per presynaptic group n (cv key + n), its update
    builder `updates(cv, n, order, exponential)` (`equations`), whether the chip steps it
    with BrainPy's exponential Euler (`slope` None) or why not, and whether the step's
    weights join its conductance g itself (`joins_g`: a weight phase or synapse block
    that adds them into g computes it) or another variable (NMDA's x). Every field is
    said: none has a default."""

    name: str
    constants: tuple[str, ...]
    updates: Callable
    joins_g: bool
    slope: str | None

    def forward_euler_reason(self, cv) -> str | None:
        return self.slope


@dataclass(frozen=True)
class OutputModel:
    """An output model: its constants per presynaptic group n and its builder of the input
    current, `updates(cv, conductances)` (`equations`)."""

    name: str
    constants: tuple[str, ...]
    updates: Callable


_LIF_CONSTANTS = ("V_reset", "V_th", "V_rest", "tau", "R")
_ADAPTIVE = ("", _LTC, _REF, _REF + _LTC)
_REF_FIRST = (_REF, "", _LTC, _REF + _LTC)
_ONE_STATE = Reset("V_reset")

# What a chip lacks of a family's step, as its refusal of the family's models says it
# (each family's `lacks`).
_ZK1_NO_EXP = "zk1 has no exp or log instruction"
_ZK1_ROW = "a zk1 neuron row holds two states beside V"
_ZK1_TAILS = ("zk1's program tails reset V to a constant and raise no state at a spike but "
              "the Izhikevich family's u (by d)")
_FPGA_V_ALONE = "the FPGA program keeps V alone and resets only V after a spike"
_FPGA_NO_EXP = "the FPGA unit only adds and multiplies (no exp)"
_ZK2_TWO_STEPS = ("the four step programs of a conductance model carry each neuron's values "
                  "from one program to the next in registers outside its parameter page (the "
                  "first saves R3-R7 into R11-R15, the last restores them), which a zk2 core "
                  "serving thousands of neurons from one register file does not keep for a "
                  "neuron")

# The neuron model families, in the order of their models in netscan's const_dict.
FAMILIES = (
    Family("Lif", _LIF_CONSTANTS, ("tau_inverse",), _eq.lif_updates, ("zk2", "zk1", "fpga"),
           variants=_REF_FIRST, reset=_ONE_STATE, spike=THRESHOLD, slope=None, older="LIF",
           older_variant=_REF),
    Family("Izhikevich", ("p1", "p2", "p3", "a", "b", "c", "d", "R", "V_th"), (),
           _eq.izhikevich_updates, ("zk2", "zk1"), variants=_REF_FIRST,
           reset=Reset("c", "u", "d", 8.0), spike=THRESHOLD, slope=_SIGN_CHANGES,
           older="Izhikevich", older_variant=_REF, starts_at_v=(("u", "b"),),
           lacks=(("fpga", f"{_FPGA_V_ALONE}, where Izhikevich also keeps u, which a spike "
                           f"raises by d"),)),
    Family("HH", ("gNa", "ENa", "gK", "EK", "gL", "EL", "C", "V_th"), ("C_inverse",),
           _eq.hh_updates, ("zk2",), reset=None, spike=CROSSING, slope=None, leak="gL",
           uses_exp=True, extra_zk2=(("m", 0.5), ("h", 1.1), ("n", 3.3)), older="HH",
           lacks=(("zk1", f"its gates need exp, and {_ZK1_NO_EXP}; and HH keeps m, h and n, "
                          f"where {_ZK1_ROW}"),
                  ("fpga", f"{_FPGA_V_ALONE}, where HH also keeps m, h and n; and its gates "
                           f"need exp, where {_FPGA_NO_EXP}"))),
    Family("HHtemp", ("V_th", "phi", "C", "A", "gNa17", "gNa18", "gK", "gKA", "gL", "E_Na",
                      "E_K", "E_l", "temp_gate"), ("C_inverse",), _eq.hhtemp_updates, (),
           reset=None, spike=THRESHOLD, slope=None, leak="gL", uses_exp=True, two_steps=True,
           lacks=(("zk2", _ZK2_TWO_STEPS),
                  ("zk1", f"its channels' gates need exp, and {_ZK1_NO_EXP}; and it keeps "
                          f"their gates beside V, where {_ZK1_ROW}"),
                  ("fpga", f"{_FPGA_V_ALONE}, where it also keeps its channels' gates; and "
                           f"they need exp, where {_FPGA_NO_EXP}"))),
    Family("AdQuaIF", ("V_c", "c", "b", "a", "tau_w", "V_rest", "V_th", "tau", "V_reset"),
           ("tau_inverse", "tau_w_inverse"), _eq.adquaif_updates, ("zk2",), variants=_ADAPTIVE,
           reset=Reset("V_reset", "w", "b", 0.1), spike=THRESHOLD, slope=_SIGN_CHANGES,
           older="AdQuaIF", older_variant=_REF,
           lacks=(("zk1", f"{_ZK1_TAILS}, where a spike raises AdQuaIF's w by b"),
                  ("fpga", f"{_FPGA_V_ALONE}, where AdQuaIF also keeps w, which a spike "
                           f"raises by b"))),
    Family("AdExIF", ("a", "b", "tau_w", "delta_T", "V_T", "w", "V_rest", "V_reset", "R",
                      "tau", "V_th"), ("tau_w_inverse", "tau_m_inverse"), _eq.adexif_updates,
           ("zk2",), variants=_ADAPTIVE, reset=Reset("V_reset", "w", "b", 0.1),
           spike=THRESHOLD, slope=_SIGN_CHANGES, uses_exp=True, older="AdExIF",
           older_variant=_REF,
           lacks=(("zk1", f"its V equation needs exp, and {_ZK1_NO_EXP}; and {_ZK1_TAILS}, "
                          f"where a spike raises AdExIF's w by b"),
                  ("fpga", f"{_FPGA_V_ALONE}, where AdExIF also keeps w, which a spike "
                           f"raises by b; and its V equation needs exp, where "
                           f"{_FPGA_NO_EXP}"))),
    Family("ExpIF", ("tau", "delta_T", "V_T", "V_rest", "R", "V_th", "V_reset"),
           ("tau_inverse",), _eq.expif_updates, ("zk2",), variants=_ADAPTIVE, ref_derived_at=-1,
           reset=_ONE_STATE, spike=THRESHOLD, slope=_SIGN_CHANGES, uses_exp=True,
           older="ExpIF", older_variant=_REF,
           lacks=(("zk1", f"its V equation needs exp, and {_ZK1_NO_EXP}"),
                  ("fpga", f"its V equation needs exp, and {_FPGA_NO_EXP}"))),
    Family("HHChannel", ("V_th", "C", "A", "g_max_Na", "g_max_K", "g_max_Ca", "g_max_Cl",
                         "g_max_Leak", "E_Na", "E_K", "E_Ca", "E_Cl", "E_Leak"),
           ("C_inverse",), _eq.hhchannel_updates, (), reset=None, spike=THRESHOLD, uses_exp=True,
           two_steps=True, slope="its calcium activation makes the slope of its V equation "
                                 "in V change sign",
           lacks=(("zk2", _ZK2_TWO_STEPS),
                  ("zk1", f"its channels' gates need exp, and {_ZK1_NO_EXP}; and it keeps "
                          f"their gates beside V, where {_ZK1_ROW}"),
                  ("fpga", f"{_FPGA_V_ALONE}, where it also keeps its channels' gates; and "
                           f"they need exp, where {_FPGA_NO_EXP}"))),
)
NEURONS = MappingProxyType({m.name: m for family in FAMILIES for m in family.models()})

SYNAPSES = MappingProxyType({m.name: m for m in (
    SynapseModel("Expon", ("tau",), _eq.expon_updates, joins_g=True, slope=None),
    SynapseModel("NMDA", ("tau_decay", "tau_rise", "a"), _eq.nmda_updates, joins_g=False,
                 slope="the slope of its g equation in g (-1/tau_decay - a * x) depends on "
                       "x, which the weights may bring to zero"),
)})

OUTPUTS = MappingProxyType({m.name: m for m in (
    OutputModel("COBA", ("E",), _eq.coba_current),
    OutputModel("CUBA", (), _eq.cuba_current),
)})


def running_on(chip: str) -> tuple[str, ...]:
    """The neuron models `chip` computes, each family's forms in the order a user reads
    them: plain, Ref, LTC, RefLTC (Lif, LifRef, LifLTC, LifRefLTC)."""
    return tuple(family.name + suffix for family in FAMILIES if chip in family.chips
                 for suffix in ("", _REF, _LTC, _REF + _LTC) if suffix in family.variants)


def neuron(name) -> NeuronModel | None:
    """The neuron model of that name; None for a name the table does not hold."""
    return NEURONS.get(name) if isinstance(name, str) else None


def synapse(name) -> SynapseModel | None:
    """The synapse model of that name; None for a name the table does not hold."""
    return SYNAPSES.get(name) if isinstance(name, str) else None
