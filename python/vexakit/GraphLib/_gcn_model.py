"""Reading a trained graph-convolution model into per-layer parameters, shared by the two
sample loaders.

A model file is read with PyTorch's weights-only unpickler, which builds tensors and
plain containers and refuses every other global before it is called: opening a model
file runs no code of the file. A file holding a parameter dictionary (what
`model.state_dict()` gives) loads as it is; a file holding a whole model object loads only
when the caller names the model's classes (`model_classes`), which the unpickler then
allows as well.
"""

from __future__ import annotations

import os
import pickle
import re
from collections.abc import Mapping
from contextlib import contextmanager

from vexakit._run_description import open_regular

_LAYER_NUMBER = re.compile(r"layer(.+?)\.")
_PARAMETER_KEY = re.compile(r"layer.*\.(.+)$")
_LAYER_INDEX_ERROR = "Error: model layer index out of range"


@contextmanager
def input_named(option: str, path=None):
    """An error raised while the block reads `path` carries, as `input_option`, the
    command-line option that names that input (and its value, where given), so that the
    command answers it in one line naming the option; the error itself goes on
    unchanged."""
    try:
        yield
    except Exception as e:
        if getattr(e, "input_option", None) is None:
            e.input_option = option if path is None else f"{option} {os.fspath(path)}"
        raise


def model_file(path) -> str:
    """The model file named by `path`: a directory (the empty text for the working
    directory) stands for its "model.pt"."""
    text = os.fspath(path)
    return os.path.join(text, "model.pt") if text == "" or os.path.isdir(text) else text


def _layer_number(name: str) -> int:
    match = _LAYER_NUMBER.search(name)
    if match is None:
        raise IndexError(f"parameter {name!r} has no layer number followed by '.'")
    return int(match.group(1))


def _parameter_key(name: str) -> str:
    match = _PARAMETER_KEY.search(name)
    if match is None:
        raise IndexError(f"parameter {name!r} has no key after its layer number")
    return match.group(1)


def _parameters_and_layer_count(loaded, path):
    if hasattr(loaded, "state_dict") and hasattr(loaded, "named_children"):
        state = loaded.state_dict()
        count = sum("layer" in child for child, _ in loaded.named_children())
        return state, count
    if isinstance(loaded, Mapping):
        # A bare parameter dictionary has no children to count: its layers are the
        # distinct layer numbers of its "layerK." names.
        count = len({_layer_number(name) for name in loaded if "layer" in name})
        return loaded, count
    raise TypeError(f"{path} holds a {type(loaded).__name__}, neither a parameter "
                    "dictionary nor a model")


def _weights_only_refusal(path, error):
    """The refusal of a model file holding what a weights-only load does not make: the
    object it names, without the loader's advice to load the file unchecked (which would
    run whatever code the file holds)."""
    lines = [line.strip() for line in str(error).splitlines()]
    held = next((line.split(":", 1)[1].strip() for line in lines
                 if line.startswith("WeightsUnpickler error:")), None)
    if held is None:
        return error
    held = held.split(". ")[0].rstrip(".")
    return pickle.UnpicklingError(
        f"{path} holds an object the kit does not load ({held}): the kit reads a model "
        f"file's tensors and the model classes it knows, and runs no code a file holds")


def load_conv_weights(path, model_classes=()) -> list:
    """Parameters of the model file `path` by layer: entry k - 1 maps each key of layer k
    (the text after the last "." of names such as "layer1.W") to the stored tensor."""
    import torch

    with torch.serialization.safe_globals(list(model_classes)):
        try:
            # A regular file only: a FIFO would be waited on without end.
            with open_regular(os.fspath(path)) as f:
                loaded = torch.load(f, weights_only=True)
        except pickle.UnpicklingError as e:
            raise _weights_only_refusal(path, e) from None
    state, conv_lenght = _parameters_and_layer_count(loaded, path)
    conv_weights = [{} for _ in range(conv_lenght)]
    for name in state:
        if "layer" not in name:
            continue
        number = _layer_number(name)
        if number < 1:
            # Layer k is entry k - 1: layer 0 would land in the last layer's entry.
            raise ValueError(f"parameter {name!r} has layer number {number}; layers are "
                             "numbered from 1")
        if number > conv_lenght:
            raise AssertionError(_LAYER_INDEX_ERROR)
        conv_weights[number - 1][_parameter_key(name)] = state[name]
    return conv_weights
