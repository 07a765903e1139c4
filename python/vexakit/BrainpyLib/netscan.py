"""Reading a BrainPy network: counts, model constants, initial states, synapses.

`netscan(network, inpI)` does all its work in its constructor and leaves the results
as attributes: `index_map`, `neuron_num`, `neuron_name`, `cv`, `parameterInit`,
`connection_matrix`, `nConn`, `compiler_input` and the readable `log`.

The scan runs as a pipeline of steps (`netscan.PIPELINE`), each the job of a module of
its own, which reads the network and sets the scan's attributes:
- the populations, their neuron ranges and their one neuron model (`_scan.populations`);
- the projections read, their forms, synapse groups and delays (`_scan.projections`);
- the one synapse and output model of the projections, and the check of each part
  against the model it is taken for (`_scan.model_check`, stepping parts by
  `_scan.steps`);
- the inputs beside the projections (`scan_inputs`);
- the integration methods (`_scan.methods`);
- the constants as the chip holds them, and those derived from them (`_scan.constants`);
- the initial states and the first steps a refractory neuron is held (`_scan.states`);
- the synapses, as one connection matrix (`_scan.connections`, reading each layer by
  `_scan.synapses`);
- the log (`_scan.log`).
What the steps share beside the results (the parts and what each is taken for, the
warnings and the refusals found) is the scan's `context` (a `_scan.context.ScanContext`),
which each step reads from the scan it is handed. Here: the public class, its pipeline,
and the compiler input (`CompilerInput`).
"""

from __future__ import annotations

import logging
from collections import defaultdict  # noqa: F401  (the kit's default-valued mapping type)
from dataclasses import dataclass, field
from typing import Any, Callable

import brainpy.math as bm  # noqa: F401  (BrainPy's math module, a name of the module)
import numpy as np  # noqa: F401
from addict import Dict as AttrDict
from brainpy.dyn.base import NeuDyn  # noqa: F401

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import scan_inputs
from vexakit.BrainpyLib._scan import (code, connections, constants, methods, model_check,
                                      populations, projections, states)
from vexakit.BrainpyLib._scan.constants import one_number
from vexakit.BrainpyLib._scan.context import STRUCTURE, ScanContext
from vexakit.BrainpyLib._scan.log import (WARNINGS_HEADER, neuron_pieces, projection_pieces,
                                          warning_pieces)
from vexakit.BrainpyLib._scan.models import (OLDER_NEURONS, ModelNameConflictError,  # noqa: F401
                                             UnsupportedModelError, const_dict, letters_only,
                                             model_of)
from vexakit.BrainpyLib._scan.parts import (checkAttr, declared_populations,  # noqa: F401
                                            getAttribute, paths_kept)
from vexakit.BrainpyLib._scan.projections import (  # noqa: F401
    PRESYNAPTIC_WEIGHT_SUMS, READ_PROJECTIONS, ProjectionFormError, UnreadableProjectionError,
    check_presynaptic_populations, projection_form, synapse_group, synapse_groups)
from vexakit.BrainpyLib._scan.steps import ModelStepError, UnsupportedModeError
from vexakit.BrainpyLib.eqbank import *  # noqa: F401,F403  (v, i, g, g_single)
from vexakit.BrainpyLib.scan_inputs import INPUT_ROAD, check_input_current  # noqa: F401
from vexakit.kit_warnings import ScanWarning

__all__ = ["netscan", "checkAttr", "getAttribute", "CompilerInput", "const_dict", "AttrDict",
           "letters_only", "model_of", "UnsupportedModelError", "ModelNameConflictError",
           "ModelStepError", "UnsupportedModeError",
           "UnreadableProjectionError", "ProjectionFormError", "ScanWarning", "synapse_group",
           "READ_PROJECTIONS", "projection_form", "OLDER_NEURONS", "declared_populations",
           "WARNINGS_HEADER"] + list(_eqbank.__all__)

_logger = logging.getLogger("vexakit")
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


class netscan:
    """Extraction of one BrainPy network for the chip builds."""

    # The steps of the scan, in order, by the name of the method that runs each.
    PIPELINE = ("count_neuron", "count_proj", "check_code", "read_inputs", "get_neuron_method",
                "get_neuron_property", "get_neuron_log", "get_proj_property", "get_proj_log",
                "warn_methods", "warn_delays", "get_connection_matrix")

    def __init__(self, network, inpI):
        if not callable(getattr(network, "nodes", None)):
            raise TypeError(
                f"network must be a BrainPy network (a DynamicalSystem with nodes()), "
                f"not {type(network).__name__}; pass the network that holds the populations "
                f"and projections (a bp.DynSysGroup)")
        self.network = network
        # What the steps share beside the results; each step, in a module of its own,
        # reads it here.
        self.context = ScanContext(network)
        with paths_kept(network):
            self.log = ["-----------netscan-----------\n"]
            self.cv = AttrDict()
            check_input_current(inpI)
            # An array of one value (a filled, 0-d or one-element array) is that number.
            self.cv["I_input"] = one_number(inpI, "model constant I_input",
                                             lambda: "netscan's inpI", "give netscan one number")
            # synapse group number -> name of its presynaptic population
            self.presynaptic = {}
            # What the scan warns of, in order, and by kind for the build logs' sections.
            self.warnings = self.context.warnings
            self.input_warnings, self.state_warnings = [], []
            # Every step runs on what the earlier ones could read, so that the scan
            # finds every refusal of the network in one pass, and raises them at its end.
            with self.context.refusals.collected():
                for step in self.PIPELINE:
                    getattr(self, step)()
            self.log.extend(warning_pieces(self.warnings))
            self.compiler_input = CompilerInput(
                cv=self.cv,
                remaining_params=self.remaining_params,
                v_func=self.v_func,
                i_func=self.i_func,
                g_func=self.g_func,
                neuron_num=self.neuron_nums,
                nConn=self.nConn,
                populations=tuple(self.context.user_name(name) for name in self.index_map),
                presynaptic={n: self.context.user_name(name)
                             for n, name in self.presynaptic.items()},
                delays=tuple(self.dropped_delays),
                inputs=tuple(self.input_warnings),
                nmda=tuple(self.nmda_warnings),
                states=tuple(self.state_warnings),
                initial_hold=self.initial_hold,
            )

    def _groups(self):
        """The populations in the order the network declares them."""
        return self.context.groups()

    # --- the steps ----------------------------------------------------------------------
    # Each reports what it refuses and reads on; one that needs what an earlier step
    # refused does not run, and those that only warn or log run for a network that builds.

    def _refused(self) -> bool:
        return bool(self.context.refusals)

    def count_neuron(self):
        with self.context.refusals.step():
            populations.count_neuron(self)

    def count_proj(self):
        refusals = self.context.refusals
        with refusals.step():
            projections.count_projections(self)
            model_check.projection_models(self)
            with refusals.kept(STRUCTURE):
                check_presynaptic_populations(self.network, self.synapse_dict)

    def check_code(self):
        """The user's code beyond the parts of the kit's models: hooks, the network's own
        update, projection and layer classes (`_scan.code`). It steps the network whole,
        as the kit reads its parts: for a network none of whose parts was refused."""
        if hasattr(self, "read_projections") and not self._refused():
            with self.context.refusals.step():
                code.network_code(self)

    def read_inputs(self):
        if not self._refused():
            with self.context.refusals.step():
                scan_inputs.network_inputs(self)

    def get_neuron_method(self):
        with self.context.refusals.step():
            if self.context.read_groups:
                methods.neuron_method(self)

    def get_neuron_property(self):
        """The neuron model's constants (read, checked against the model's step, then
        those derived from them), the initial states and the refractory holds."""
        if not hasattr(self, "neuron_name") or not hasattr(self, "read_projections"):
            return
        refusals = self.context.refusals
        with refusals.step():
            before = len(refusals)
            constants.neuron_constants(self)
            model_check.check_populations(self)
            if len(refusals) == before:
                constants.derived_constants(self)
                states.initial_states(self)
                constants.extras_last(self.cv)

    def get_neuron_log(self):
        if not self._refused():
            self.log.extend(neuron_pieces(self._groups(), self.cv))

    def synapse_groups(self) -> dict:
        """The presynaptic populations by the synapse group each feeds (`synapse_groups`)."""
        return synapse_groups(self.synapse_dict, self.index_map, self.context.user_name)

    def get_proj_property(self):
        """Per synapse group, the synapse and output constants, the check of each part's
        step, the synapse model's method and the projections' form."""
        if not hasattr(self, "synapse_dict") or not hasattr(self, "index_map"):
            return
        refusals = self.context.refusals
        with refusals.step():
            if len(self.synapse_dict) > min(PRESYNAPTIC_WEIGHT_SUMS.values()):
                return  # refused for its senders already: no synapse groups to read
            before = len(refusals)
            with refusals.kept(STRUCTURE):
                groups = self.synapse_groups()
            if len(refusals) == before and hasattr(self, "syn_name") \
                    and hasattr(self, "out_name"):
                for n, (pre, projs) in groups.items():
                    self._synapse_group(n, pre, projs)
            constants.extras_last(self.cv)

    def _synapse_group(self, n: int, pre, projs) -> None:
        refusals = self.context.refusals
        before = len(refusals)
        constants.projection_constants(self, n, pre, projs)
        if len(refusals) == before:
            model_check.check_part_steps(self, n, projs)
        with refusals.kept():
            methods.synapse_method(self, n, pre, projs)
        self.presynaptic[n] = pre.name
        with refusals.kept():
            projections.synapse_form(self, n, pre, projs)

    def get_proj_log(self):
        if not self._refused():
            self.log.extend(projection_pieces(self.synapse_dict))

    def warn_methods(self):
        if not self._refused():
            methods.warn_methods(self)

    def warn_delays(self):
        if not self._refused():
            projections.warn_delays(self)

    def get_connection_matrix(self):
        if hasattr(self, "index_map") and hasattr(self, "read_projections"):
            with self.context.refusals.step():
                connections.connection_matrix(self)

    # --- counts, states and the compiler input ------------------------------------------

    def extract_parameters(self, func) -> list:
        return states.state_names(func)

    @property
    def v_variables(self):
        # A population checked against its model's step holds the model's states, whatever
        # its own integrator lists.
        if self.context.model_states is not None:
            return list(self.context.model_states)
        groups = self._groups()
        return groups[0].integral.variables if groups else None

    @property
    def neuron_nums(self):
        return self.neuron_num

    def get_neuron_num(self):
        return self.neuron_num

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
