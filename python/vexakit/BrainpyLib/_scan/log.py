"""The scan's readable log (netscan's `log`): a piece per population, the model's
constants, a piece per projection, then the warnings after them, so that they shift none
of the pieces before."""

from __future__ import annotations

import brainpy as bp

from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._scan.models import OLDER_NEURONS, class_text, output_model
from vexakit.BrainpyLib._scan.parts import getAttribute
from vexakit.BrainpyLib._scan.synapses import weight_text


# The heading of the log's warnings, after its neuron and projection pieces.
WARNINGS_HEADER = "-----------Warnings-----------\n"


def neuron_pieces(groups, cv) -> list[str]:
    """A piece per population (name, size, older class, V initialiser), then cv."""
    pieces = []
    for group in groups:
        init = group._V_initializer if hasattr(group, "_V_initializer") else bp.init.ZeroInit()
        pieces.append("Neuron Group: " + str(group.name) + " \n")
        pieces.append("Number of Neurons: " + str(int(group.num)) + " \n")
        if type(group) in OLDER_NEURONS:
            pieces.append("Class: " + class_text(type(group)) + " \n")
        pieces.append("V_initializer: " + str(init) + " \n")
        pieces.append("\n")
    pieces.append("Neuron Parameters: \n")
    for key, value in cv.items():
        pieces.append("\t" + str(key) + ": " + str(value) + " \n")
    pieces.append("\n")
    return pieces


def projection_pieces(synapse_dict) -> list[str]:
    """A piece per projection read: its weight, populations, synapse and output parts."""
    pieces = []
    for projs in synapse_dict.values():
        for proj in projs:
            out = getAttribute(proj, "out")
            out_piece = "\tout: " + str(out.name) + " \n"
            constants = _models.OUTPUTS[output_model(out)].constants
            if constants:
                out_piece += " (" + ", ".join(key + ": " + str(getattr(out, key))
                                              for key in constants) + ")"
            pieces.append("Proj: " + str(proj) + " \n")
            pieces.append("\tWeight: " + weight_text(getAttribute(proj, "comm")) + " \n")
            pieces.append("\tPre: " + str(getAttribute(proj, "pre").name) + " \n")
            pieces.append("\tsyn: " + str(getAttribute(proj, "syn").name) + " \n")
            pieces.append(out_piece)
            pieces.append("\tpost: " + str(getAttribute(proj, "post").name) + " \n")
            pieces.append("\n")
    return pieces


def warning_pieces(warnings) -> list[str]:
    """A heading and a line per warning; none without warnings."""
    if not warnings:
        return []
    return [WARNINGS_HEADER] + ["Warning: " + text + " \n" for text in warnings] + ["\n"]
