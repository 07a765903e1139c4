"""Reading a BrainPy network: counts, model constants, initial states, synapses.

`netscan(network, inpI)` does all its work in its constructor and leaves the results
as attributes: `index_map`, `neuron_num`, `neuron_name`, `cv`, `parameterInit`,
`connection_matrix`, `nConn`, `compiler_input` and the readable `log`.

The scan reads the network in this order, each job in a module of its own, whose public
names this module gives as it always did:
- the populations in the order the network declares them, a projection's parts, and each
  part as the user knows it (`_scan_parts`);
- which model of the kit's table each part is, and its integration method (`_scan_models`);
- whether a part other than BrainPy's own class computes its model's step, its traced step
  compared with the model's, and the batch of trials it runs (`_scan_steps`);
- which projections are read, their forms, synapse groups and delays (`_scan_projections`);
- the inputs beside the projections (`scan_inputs`);
- the one number a chip holds of each constant (`_scan_constants`);
- the initial states (`_scan_states`);
- the synapses of each layer, as blocks of the connection matrix (`_scan_synapses`);
- the log (`_scan_log`);
and here: the scan itself, `cv` and the compiler input (`CompilerInput`).
"""

from __future__ import annotations

import logging
from collections import defaultdict  # noqa: F401  (the kit's default-valued mapping type)
from dataclasses import dataclass, field
from typing import Any, Callable

import brainpy.math as bm
import numpy as np
from addict import Dict as AttrDict
from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._scan_constants import (_one_number, _same_constant, _spread,
                                                _value_text)
from vexakit.BrainpyLib._scan_log import (WARNINGS_HEADER, neuron_pieces, projection_pieces,
                                          warning_pieces)
from vexakit.BrainpyLib._scan_models import (OLDER_NEURONS, ModelNameConflictError,  # noqa: F401
                                             UnsupportedModelError, _SPIKE_SOURCES,
                                             _check_model_constants, _integration_method,
                                             _neuron_model, _output_model, _same_method,
                                             _synapse_model, const_dict, letters_only,
                                             model_of, taken_among, taken_for)
from vexakit.BrainpyLib._scan_parts import (_a, _by_model, _has, _label,  # noqa: F401
                                            _short, checkAttr, declared_populations,
                                            getAttribute, paths_kept)
from vexakit.BrainpyLib._scan_projections import (  # noqa: F401
    PRESYNAPTIC_WEIGHT_SUMS, READ_PROJECTIONS, ProjectionFormError, UnreadableProjectionError,
    _form_refusal, check_presynaptic_populations, delay_warning, projection_form,
    projections_read, synapse_group, synapse_groups)
from vexakit.BrainpyLib._scan_steps import (ModelStepError, UnsupportedModeError,
                                            check_batch, check_neuron,
                                            check_output, check_synapse, needs_check)
from vexakit.BrainpyLib._scan_states import (RUN_STEPS, ResetStates, _held_state,
                                             _initial_states, _seed, _stepped,
                                             _stepped_warning, initial_holds,
                                             own_start_warnings)
from vexakit.BrainpyLib._scan_synapses import (READ_LAYERS, _check_layer,  # noqa: F401
                                               _layer_reader, _unsupported_layer,
                                               nmda_warnings)
from vexakit.BrainpyLib.connection_matrix import (ConnectionMapping, build_connection_matrix,
                                                  check_initial_states)
from vexakit.BrainpyLib.eqbank import *  # noqa: F401,F403  (v, i, g, g_single)
from vexakit.BrainpyLib._scan_code import check_code
from vexakit.BrainpyLib.scan_inputs import INPUT_ROAD, _check_input_current, read_inputs
from vexakit.kit_warnings import ScanWarning, warn

__all__ = ["netscan", "checkAttr", "getAttribute", "CompilerInput", "const_dict", "AttrDict",
           "letters_only", "model_of", "UnsupportedModelError", "ModelNameConflictError",
           "ModelStepError", "UnsupportedModeError",
           "UnreadableProjectionError", "ProjectionFormError", "ScanWarning", "synapse_group",
           "READ_PROJECTIONS", "projection_form", "OLDER_NEURONS", "declared_populations",
           "WARNINGS_HEADER"] + list(_eqbank.__all__)

_logger = logging.getLogger("vexakit")
# cv entries beyond the models' constants: the integration method and the refractory hold,
# and per synapse group (the key followed by its number) its method and projection form.
_AFTER_CONSTANTS = ("method", "tau_ref_steps", "tau_ref_time",
                    _eqbank.RUN_TIME_CONSTANTS)
_AFTER_CONSTANTS_PER_GROUP = ("syn_method", "syn_form")
_NOT_STATE = ("V", "t", "I")


@dataclass
class CompilerInput:
    """What the compilers take of one network."""

    cv: Any
    remaining_params: Any
    v_func: Callable
    i_func: Callable
    g_func: Callable
    neuron_num: Any
    nConn: Any
    # Names for the build's messages: the neuron populations in network order, and the
    # presynaptic population of each synapse group by its number n.
    populations: tuple = ()
    presynaptic: dict = field(default_factory=dict)
    # The warnings naming the projections whose synaptic delays the chip drops, the inputs
    # the chip gets otherwise than the network gives them (`scan_inputs`), the NMDA
    # synapses the chip computes otherwise than BrainPy, and initial states the chip gets
    # otherwise than the network holds them.
    delays: tuple = ()
    inputs: tuple = ()
    nmda: tuple = ()
    states: tuple = ()
    # Per neuron in network order, the first steps of the run BrainPy holds it refractory
    # (a t_last_spike set before the run); None where every neuron starts free.
    initial_hold: Any = None


def _integrated_states(group) -> set:
    """The states BrainPy integrates in a population (V, and AdExIF's w beside it)."""
    return set(getattr(getattr(group, "integral", None), "variables", None) or ())


def _given_as_array(value) -> bool:
    """Whether a model constant is an array (bp.init.Constant, a filled, 0-d or one-element
    array), which BrainPy keeps as one and its compiled step reads at run time, and not a
    Python number, which becomes a constant of that program."""
    if isinstance(value, (bool, int, float)):
        return False
    try:
        return np.asarray(value).dtype.kind in "biuf"
    except Exception:  # not a number: the update functions read it as it is
        return False


class netscan:
    """Extraction of one BrainPy network for the chip builds."""

    def __init__(self, network, inpI):
        if not callable(getattr(network, "nodes", None)):
            raise TypeError(
                f"network must be a BrainPy network (a DynamicalSystem with nodes()), "
                f"not {type(network).__name__}; pass the network that holds the populations "
                f"and projections (a bp.DynSysGroup)")
        self.network = network
        self._populations = None
        # What each part is taken for, by id: (model, why; "" for BrainPy's own class);
        # the states of the neuron model a checked population computes; the model's own
        # steps the checks computed, for the scan's other parts of the same model.
        self._taken: dict[int, tuple[str, str]] = {}
        self._model_states = None
        self._step_cache: dict = {}
        self._checked: set[int] = set()
        self._paths: dict | None = None
        with paths_kept(network):
            self.log = ["-----------netscan-----------\n"]
            self.cv = AttrDict()
            _check_input_current(inpI)
            # An array of one value (a filled, 0-d or one-element array) is that number.
            self.cv["I_input"] = _one_number(inpI, "model constant I_input",
                                             lambda: "netscan's inpI", "give netscan one number")
            # synapse group number -> name of its presynaptic population
            self.presynaptic = {}
            # What the scan warns of, in order, and by kind for the build logs' sections.
            self.warnings = []
            self.input_warnings, self.state_warnings = [], []
            self.count_neuron()
            self.count_proj()
            # The user's code beyond the parts of the kit's models: hooks, the network's own
            # update, projection and layer classes.
            for text in check_code(network, self.read_projections.values(),
                                   float(self.cv["I_input"])):
                self._warn(text, self.input_warnings)
            self.read_inputs()
            self.get_neuron_method()
            self.get_neuron_property()
            self.get_neuron_log()
            self.get_proj_property()
            self.get_proj_log()
            self.warn_methods()
            self.warn_delays()
            self.get_connection_matrix()
            self.log.extend(warning_pieces(self.warnings))
            self.compiler_input = CompilerInput(
                cv=self.cv,
                remaining_params=self.remaining_params,
                v_func=self.v_func,
                i_func=self.i_func,
                g_func=self.g_func,
                neuron_num=self.neuron_nums,
                nConn=self.nConn,
                populations=tuple(self._user_name(name) for name in self.index_map),
                presynaptic={n: self._user_name(name) for n, name in self.presynaptic.items()},
                delays=tuple(self.dropped_delays),
                inputs=tuple(self.input_warnings),
                nmda=tuple(self.nmda_warnings),
                states=tuple(self.state_warnings),
                initial_hold=self.initial_hold,
            )

    def _user_name(self, name: str) -> str:
        """A population, named by BrainPy's `name`, as the user's network holds it (its
        attribute path, such as "E" or "sub.E")."""
        group = next((g for g in self._groups() if g.name == name), None)
        return name if group is None else _short(self.network, group, NeuDyn)

    def _warn(self, message: str, kind: list | None = None) -> None:
        """A warning for the user, by the kit's rule (a ScanWarning and a record of the
        kit's logger), and a line of the log's warnings section; `kind` is the list of its
        kind the build logs repeat."""
        warn(message, category=ScanWarning)
        self.warnings.append(message)
        if kind is not None:
            kind.append(message)

    # --- counting ------------------------------------------------------------------------

    def _groups(self):
        # Found once a scan: the network does not change while it is read.
        if self._populations is None:
            self._populations = declared_populations(self.network)
        return self._populations

    def count_neuron(self):
        self.index_map = {}
        groups = self._groups()
        last_index = 0
        for group in groups:
            start_index = last_index
            # Every neuron of the population, in BrainPy's flat order: a population of
            # size (8, 8) holds 64 neurons, the ones its connectors and states number.
            end_index = start_index + int(group.num)
            self.index_map[group.name] = (start_index, end_index)
            last_index = end_index
        if not self.index_map:
            raise ValueError("The network has no neuron group: add its populations to it as "
                             "attributes (net.E = bp.dyn.LifRef(n))")
        self.neuron_num = max(end for _, end in self.index_map.values())
        for group in groups:
            if isinstance(group, _SPIKE_SOURCES):
                raise UnsupportedModelError(
                    f"Population {_label(self.network, group, NeuDyn)} is a spike source, "
                    f"which the chip does not compute: {INPUT_ROAD}")
        names = []
        for group in groups:
            def who(group=group):
                return "population " + _label(self.network, group, NeuDyn)
            check_batch(group, who)
            model, reason = taken_for(group, tuple(const_dict), "neuron", who)
            _check_model_constants(group, model, const_dict[model], "neuron", who)
            self._taken[id(group)] = (model, reason)
            names.append(model)
        if any(n != names[0] for n in names):
            listing = _by_model(self.network, groups, names, NeuDyn)
            raise TypeError(f"All neurons need be of same type: populations {listing}; the "
                            f"chip runs one neuron model for the whole network: build every "
                            f"population with one model")
        self.neuron_name = names[0]
        self.cv["neuron_name"] = self.neuron_name

    def count_proj(self):
        self.synapse_dict = {}
        syn_names, out_names = [], []
        self.read_projections = projections_read(
            self.network, lambda text: self._warn(text, self.input_warnings))
        for proj in self.read_projections.values():
            # A class of no form is refused before its parts are read: it may keep them
            # under names of its own.
            if projection_form(proj) is None:
                raise _form_refusal(self.network, proj, None)
            _check_layer(self.network, proj)
            pre = getAttribute(proj, "pre")
            self.synapse_dict.setdefault(pre, []).append(proj)
            out_names.append(self._part_model(proj, "out"))
            syn_names.append(self._part_model(proj, "syn"))
        if syn_names:
            read = list(self.read_projections.values())
            if any(n != syn_names[0] for n in syn_names):
                raise TypeError(f"All syn need be of same type: projections "
                                f"{_by_model(self.network, read, syn_names)}; the chip "
                                f"computes one synapse model for the whole network: build "
                                f"every projection with one synapse model "
                                f"({', '.join(_eqbank.SYNAPSE_MODELS)})")
            self.syn_name = syn_names[0]
            self.cv["syn_name"] = self.syn_name
            if any(n != out_names[0] for n in out_names):
                raise TypeError(f"All out need be of same type: projections "
                                f"{_by_model(self.network, read, out_names)}; the chip "
                                f"computes one output model for the whole network: build "
                                f"every projection with one output model "
                                f"({', '.join(_eqbank.OUTPUT_MODELS)})")
            self.out_name = out_names[0]
            self.cv["out_name"] = self.out_name
        else:
            self.syn_name = None
            self.out_name = None
        check_presynaptic_populations(self.network, self.synapse_dict)

    def _part_model(self, proj, key: str) -> str:
        """The model of a projection's output ("out") or synapse ("syn") part, which holds
        the constants the kit reads of that model: among those its class and name point
        to (`taken_among`), the first whose step it computes."""
        part = getAttribute(proj, key)
        if id(part) in self._checked:  # merged into an earlier projection, and read there
            return self._taken[id(part)][0]
        kind, table, known = {"out": ("output", _models.OUTPUTS, _eqbank.OUTPUT_MODELS),
                              "syn": ("synapse", _models.SYNAPSES, _eqbank.SYNAPSE_MODELS)}[key]
        who = self._part_label(proj, part, kind)
        check_batch(part, who)
        choices = taken_among(part, known, kind,
                              lambda: f"Projection {_label(self.network, proj)}")
        for model, reason in choices if len(choices) > 1 else ():
            # Several models it may be: the first whose step it computes. None: it is
            # refused as the first, with the constants the scan reads of it.
            if all(_has(part, k) for k in table[model].constants):
                try:
                    constants = {k: _one_number(getattr(part, k), f"{kind} constant {k}",
                                                lambda: "", "") for k in table[model].constants}
                    _eqbank.check_constants(constants)
                    self._check_part(proj, part, kind, model, reason, constants)
                except (ModelStepError, ValueError):
                    continue
                self._checked.add(id(part))
                self._taken[id(part)] = (model, reason)
                return model
        model, reason = choices[0]
        _check_model_constants(part, model, table[model].constants, kind, who)
        self._taken[id(part)] = (model, reason)
        return model

    def _part_label(self, proj, part, kind: str) -> Callable[[], str]:
        """A projection's synapse or output part as the user knows it: the projection by
        its path, the part by BrainPy's name and its class."""
        return lambda: (f"{kind} part {part.name} ({_a(type(part).__name__)}) of projection "
                        f"{_label(self.network, proj)}")

    def _variable_path(self, variable) -> str | None:
        """A variable of the network by its path in it (E.E_var), for the refusal of a part
        that reads it without owning it."""
        if self._paths is None:
            self._paths = {}
            for path, var in self.network.vars(method="relative").items():
                self._paths.setdefault(id(var), path)
        return self._paths.get(id(variable))

    def _check_part_steps(self, n: int, projs) -> None:
        """Refuses a synapse or output part of synapse group n taken for its model otherwise
        than as BrainPy's own class, where its step is not the model's (`_scan_steps`)."""
        for proj in projs:
            for key, kind in (("syn", "synapse"), ("out", "output")):
                part = getAttribute(proj, key)
                model, reason = self._taken[id(part)]
                # A part merged into several projections (the ...Mg forms) is checked once.
                if not needs_check(part, reason) or id(part) in self._checked:
                    continue
                self._checked.add(id(part))
                table = _models.SYNAPSES if kind == "synapse" else _models.OUTPUTS
                _eqbank.check_constants({f"{k}{n}": self.cv[f"{k}{n}"]
                                         for k in table[model].constants})
                constants = {k: self.cv[f"{k}{n}"] for k in table[model].constants}
                self._check_part(proj, part, kind, model, reason, constants)

    def _check_part(self, proj, part, kind: str, model: str, reason: str,
                    constants: dict) -> None:
        """Refuses the synapse or output part `part` of `proj` where its step is not that
        of `model` with `constants` (`ModelStepError`)."""
        who = self._part_label(proj, part, kind)
        if kind == "synapse":
            # FullProjAlignPostMg adds its weights into the synapse by add_current;
            # the other forms give them to its update.
            # FullProjAlignPreDSMg hands the output the synapse's return_info();
            # the others what its update returns.
            form = projection_form(proj)
            check_synapse(part, model, constants, _integration_method(part),
                          form == "FullProjAlignPostMg", who, reason, self._step_cache,
                          informs=form == "FullProjAlignPreDSMg", named=self._variable_path)
        else:
            check_output(part, model, constants, getAttribute(proj, "post").num, who,
                         reason, self._step_cache, self._variable_path)

    # --- inputs --------------------------------------------------------------------------

    def read_inputs(self):
        """The currents the populations hold beside their projections (`scan_inputs`): a
        constant current they all share is carried into cv["I_input"], every other named.
        Each a warning, kept in `input_warnings` for the build logs."""
        outputs = {id(getAttribute(proj, "out")) for proj in self.read_projections.values()}
        inpI = float(np.asarray(self.cv["I_input"], dtype=float).reshape(-1)[0])
        reading = read_inputs(self.network, self._groups(), outputs, inpI,
                              lambda group: _short(self.network, group, NeuDyn), INPUT_ROAD,
                              self._variable_path)
        if reading.carried is not None:
            self.cv["I_input"] = reading.carried
        for text in reading.warnings:
            self._warn(text, self.input_warnings)

    # --- integration methods -------------------------------------------------------------

    def get_neuron_method(self):
        """cv["method"]: the method BrainPy integrates the populations with; the chip
        computes one for the whole network."""
        self.cv["method"] = _same_method(
            [(_label(self.network, group, NeuDyn), _integration_method(group))
             for group in self._groups()],
            lambda a, b, ma, mb: f"Neuron groups {a} and {b} disagree on the integration "
                                 f"method: {ma!r} and {mb!r}; the chip computes one method "
                                 f"for all populations: create them with one method (such "
                                 f"as method='euler' for every one)")

    def _record_syn_method(self, n: int, pre, projs) -> None:
        """cv["syn_method" + n]: the method of the synapse model of presynaptic group n."""
        self.cv[f"syn_method{n}"] = _same_method(
            [(_short(self.network, proj), _integration_method(getAttribute(proj, "syn")))
             for proj in projs],
            lambda a, b, ma, mb: f"Projections {a} and {b} from {self._user_name(pre.name)} "
                                 f"disagree on the integration method of their synapse "
                                 f"model: {ma!r} and {mb!r}; "
                                 f"the projections from one population share one synapse "
                                 f"state on the chip: describe their synapse models with one "
                                 f"method (such as method='euler' for every one)")
        self.presynaptic[n] = pre.name

    def warn_methods(self):
        """Warns, in the log and the kit's logger, of every model the chip integrates
        otherwise than the network does."""
        presynaptic = {n: self._user_name(name) for n, name in self.presynaptic.items()}
        for text in method_warnings(self.cv, [self._user_name(n) for n in self.index_map],
                                    presynaptic):
            self._warn(text)

    def warn_delays(self):
        """Names, in the log and the kit's logger, every projection whose synaptic delay the
        chip drops (`dropped_delays`, which the build logs repeat)."""
        self.dropped_delays = []
        dt = float(bm.get_dt())
        for proj in self.read_projections.values():
            text = delay_warning(self.network, proj, dt)
            if text is not None:
                self._warn(text, self.dropped_delays)

    @property
    def neuron_nums(self):
        return self.neuron_num

    def get_neuron_num(self):
        return self.neuron_num

    # --- neuron constants and initial states ---------------------------------------------

    def get_neuron_property(self):
        cv = self.cv
        cv["const_1"] = 1.0
        seed = _seed(self.network)
        bm.random.seed(seed)
        self.parameterInit = AttrDict()
        first_read = {}  # constant -> (group it was first read from, value there)
        groups = self._groups()
        # The chip starts where a run of the network starts: from the states it holds, unless
        # it has run already and holds them no more (then from netscan's own draw).
        resets = ResetStates()
        stepped = _stepped(self.network, groups, self.read_projections.values(), resets)
        holds = []
        for group in groups:
            model, reason = self._taken[id(group)]
            label = _label(self.network, group, NeuDyn)
            checked = needs_check(group, reason)
            own = {}  # the constants as read, for the check of the model's step
            states = _integrated_states(group)
            for key in const_dict[model]:
                value = getattr(group, key)
                if isinstance(value, bm.Variable):
                    # A state the table lists beside the constants (AdExIF's w) starts from
                    # the initial states, not from cv.
                    if key in states:
                        continue
                    # A constant held in a variable (a trainable tau) is the number it
                    # holds, which BrainPy's compiled step reads at run time.
                    self._read_at_run_time(key)
                elif _given_as_array(value):
                    self._read_at_run_time(key)
                # The chip holds one value of each constant for the whole network.
                value = _one_number(value, "model constant " + key,
                                    lambda: "population " + label,
                                    f"give the population one number for {key}")
                if key not in first_read:
                    first_read[key] = (label, value)
                elif not _same_constant(first_read[key][1], value):
                    first_group, first_value = first_read[key]
                    raise ValueError(
                        f"Neuron groups {first_group} and {label} disagree on "
                        f"constant {key}: {_value_text(first_value)} and "
                        f"{_value_text(value)}; populations of "
                        f"one model share its constants on the chip, whose program holds "
                        f"one value of each for the whole network: give both populations "
                        f"the same {key} (their initial states may differ)")
                own[key] = value
                cv[key] = value
            if checked:
                # A constant that is no finite number is refused as the update functions
                # refuse it, before the step is compared with the model's.
                _eqbank.check_constants(own)
                # Before its states are read: a population of another model may lack them.
                self._model_states = check_neuron(
                    group, model, own, _integration_method(group),
                    lambda: "population " + label, reason, self._step_cache,
                    self._variable_path)
            self._set_derived(model, group)
            # Each variable once per group: a name listed by two update steps would
            # otherwise add the group's values twice and misplace every later group.
            names = dict.fromkeys(self.extract_parameters(v(model, cv)))
            drawn = _initial_states(group, names)
            for name in names:
                values = drawn[name] if stepped else _held_state(group, name, drawn[name])
                self.parameterInit.setdefault(name, []).extend(values.tolist())
            holds.append(self._initial_hold(group, model, own, label,
                                            resets if stepped else None))
        self.initial_hold = np.concatenate(holds) if any(h.any() for h in holds) else None
        for name in list(self.parameterInit):
            self.parameterInit[name] = np.array(self.parameterInit[name])
        check_initial_states(self.parameterInit)
        if "tau_ref" in first_read:
            cv["tau_ref_steps"] = refractory_steps(first_read["tau_ref"][1], cv["dt"])
            # The period itself, unrounded: the time BrainPy compares t - t_last_spike with,
            # for a program that makes that very comparison.
            period = np.asarray(first_read["tau_ref"][1], dtype=float).reshape(-1)
            cv["tau_ref_time"] = float(period[0])
        self._extras_last()
        if stepped:
            self._warn(_stepped_warning(stepped, seed), self.state_warnings)
        for text in own_start_warnings(self.network, self.read_projections.values(), resets):
            self._warn(text, self.state_warnings)

    def _initial_hold(self, group, model: str, constants: dict, label: str,
                      resets: ResetStates | None) -> np.ndarray:
        """The first steps of the run BrainPy holds each neuron of a refractory population
        (`initial_holds`), from the t_last_spike it holds, or from the one its class's
        reset_state starts (`resets`, for a network that has run); zeros for a population
        that holds no refractory clock."""
        free = np.zeros(int(group.num), np.int64)
        held = getattr(group, "t_last_spike", None)
        if not _models.NEURONS[model].refractory or not isinstance(held, bm.Variable):
            return free
        last = held.value
        if resets is not None:
            last = (resets.of(group) or {}).get("t_last_spike", free - 1e7)
        if np.size(last) != free.size:
            return free
        holds = initial_holds(last, constants["tau_ref"], bm.get_dt())
        always = holds >= RUN_STEPS
        if always.any():
            raise ValueError(
                f"population {label} holds {int(always.sum())} of its neurons refractory "
                f"through every step of a run (t_last_spike{_spread(np.asarray(last)[always])}"
                f", tau_ref {constants['tau_ref']} ms): the chip counts each neuron's hold "
                f"in steps from the run's start; give them a finite t_last_spike (no "
                f"later than the run's start, t = 0, for a hold of at most tau_ref)")
        return holds

    def _set_derived(self, model: str, group) -> None:
        """The model's derived entries (`models`), in order, then dt: the refractory period
        rounded to a whole number (read again from the group), reciprocals of constants."""
        cv = self.cv
        for key in _models.NEURONS[model].derived:
            if key == "tau_ref":
                cv["tau_ref"] = np.round(cv["tau_ref"])
            else:
                cv[key] = 1 / cv[_models.RECIPROCALS[key]]
        cv["dt"] = bm.get_dt()

    def extract_parameters(self, func) -> list:
        keys = list(func[0].keys())
        if keys[0] == "0":
            return list(func[0]["0"].keys()) + list(func[0]["1"].keys())
        return keys

    @property
    def v_variables(self):
        # A population checked against its model's step holds the model's states, whatever
        # its own integrator lists.
        if self._model_states is not None:
            return list(self._model_states)
        groups = self._groups()
        return groups[0].integral.variables if groups else None

    # --- logs ----------------------------------------------------------------------------

    def get_neuron_log(self):
        self.log.extend(neuron_pieces(self._groups(), self.cv))

    # --- synapse and output constants ----------------------------------------------------

    def synapse_groups(self) -> dict:
        """The presynaptic populations by the synapse group each feeds (`synapse_groups`)."""
        return synapse_groups(self.synapse_dict, self.index_map, self._user_name)

    def get_proj_property(self):
        for n, (pre, projs) in self.synapse_groups().items():
            proj = projs[0]
            syn_model = self._taken[id(getAttribute(proj, "syn"))][0]
            for key in _models.SYNAPSES[syn_model].constants:
                self.cv[f"{key}{n}"] = self._shared_constant(
                    pre, projs, "synapse", key, lambda each: getattr(each.syn, key))
                if any(_given_as_array(getattr(each.syn, key)) for each in projs):
                    self._read_at_run_time(f"{key}{n}")
            self.synapseName = self._taken[id(getAttribute(proj, "out"))][0]
            for key in _models.OUTPUTS[self.synapseName].constants:
                self.cv[f"{key}{n}"] = self._shared_constant(
                    pre, projs, "output", key,
                    lambda each: getattr(getAttribute(each, "out"), key))
            self._check_part_steps(n, projs)
            self._record_syn_method(n, pre, projs)
            self._record_syn_form(n, pre, projs)
        self._extras_last()

    def _read_at_run_time(self, key: str) -> None:
        """Names constant `key` in the record's list of those BrainPy's compiled step reads
        at run time (`RUN_TIME_CONSTANTS`), which decides the exp of an exponential Euler
        factor; the list is there only when it names one."""
        names = self.cv.get(_eqbank.RUN_TIME_CONSTANTS, "").split()
        if key not in names:
            self.cv[_eqbank.RUN_TIME_CONSTANTS] = " ".join(names + [key])

    def _shared_constant(self, pre, projs, kind: str, key: str, read: Callable):
        """The one value of a synapse or output constant of the projections from `pre`: one
        presynaptic population drives one synapse state on the chip, whose program holds
        one value of each constant."""
        value = None
        for proj in projs:
            own = _one_number(read(proj), f"{kind} constant {key}",
                              lambda: f"projection {_label(self.network, proj)}",
                              f"give the projection one number for {key}")
            if proj is projs[0]:
                value = own
            elif not _same_constant(value, own):
                raise ValueError(
                    f"Projections from {self._user_name(pre.name)} disagree on {kind} "
                    f"constant {key}: "
                    f"{_value_text(value)} and {_value_text(own)} "
                    f"({_short(self.network, projs[0])} and "
                    f"{_short(self.network, proj)}); the projections from one population "
                    f"share one synapse state on the chip: give every projection from "
                    f"{self._user_name(pre.name)} the same {key}")
        return value

    def _record_syn_form(self, n: int, pre, projs) -> None:
        """cv["syn_form" + n]: the projection form of presynaptic group n, whose order within
        a step the programs follow (`FORM_ORDERS`). Every projection of the group runs its
        synapses in that order on the chip, so their forms must agree on it."""
        forms = []
        for proj in projs:
            form = projection_form(proj)
            refusal = _form_refusal(self.network, proj, form)
            if refusal is not None:
                raise refusal
            forms.append((proj, form))
        first, first_form = forms[0]
        for proj, form in forms[1:]:
            if FORM_ORDERS[form] != FORM_ORDERS[first_form]:
                raise ProjectionFormError(
                    f"Projections {_label(self.network, first)} and "
                    f"{_label(self.network, proj)} from {self._user_name(pre.name)} run their "
                    f"synapses in "
                    f"different orders within a step ({first_form}: "
                    f"{FORM_ORDERS[first_form]}; {form}: {FORM_ORDERS[form]}), and the chip "
                    f"computes one order for the synapses of a presynaptic population: write "
                    f"them in one form, such as {first_form} for both")
        self.cv[f"syn_form{n}"] = first_form

    def _extras_last(self) -> None:
        """Moves the entries the chips read beyond the models' constants after all of them,
        so that the logs and every reader of cv see the constants in their own order."""
        for key in [key for key in self.cv if key in _AFTER_CONSTANTS
                    or key.startswith(_AFTER_CONSTANTS_PER_GROUP)]:
            self.cv[key] = self.cv.pop(key)

    def get_proj_log(self):
        self.log.extend(projection_pieces(self.synapse_dict))

    # --- connection matrix ---------------------------------------------------------------

    def get_connection_matrix(self):
        # Every projection that was counted (and so logged and given constants) is read:
        # one whose synapses cannot be read stops the extraction instead of being left out
        # of a build that would otherwise report success.
        self.layers = dict(self.read_projections)
        blocks = []
        for name, conn in self.layers.items():
            pre, post = getAttribute(conn, "pre"), getAttribute(conn, "post")
            src_range = self.index_map[pre.name]
            dst_range = self.index_map[post.name]
            if not _has(conn, "comm"):
                raise AttributeError(
                    f"Projection {_label(self.network, conn)} has no communication layer "
                    f"'comm' of its own; "
                    f"{READ_PROJECTIONS}")
            reader = _layer_reader(conn.comm)
            if reader is None:
                raise _unsupported_layer(self.network, conn, conn.comm)
            block = reader(conn.comm, src_range, dst_range, _label(self.network, conn))
            if block is not None:
                blocks.append(block)
        csr = build_connection_matrix(blocks, int(self.neuron_num))
        self.connection_matrix = ConnectionMapping(csr)
        self.nConn = len(csr)
        self.nmda_warnings = []
        if self.syn_name == "NMDA":
            shared = sum(len(block) for block in blocks) - self.nConn
            for text in nmda_warnings(csr, self.index_map, self.presynaptic,
                                      int(self.neuron_num), self._user_name, shared):
                self._warn(text, self.nmda_warnings)

    # --- compiler input ------------------------------------------------------------------

    @property
    def v_func(self):
        return v(self.neuron_name, self.cv)

    @property
    def i_func(self):
        return i(self.out_name, self.cv)

    @property
    def g_func(self):
        if len(self.synapse_dict) > 1:
            return g(self.syn_name, self.cv)
        return g_single(self.syn_name, self.cv)

    @property
    def remaining_params(self):
        return [name for name in self.v_variables if name not in _NOT_STATE]
