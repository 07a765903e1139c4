"""The one number a chip program holds of each constant: a population's or projection's
constant as that number, refused where it is an array of several values, and constants
and arrays written for the user in a few words."""

from __future__ import annotations

from typing import Callable

import brainpy.math as bm
import numpy as np


def _spread(value) -> str:
    """The values of a numeric array in a few words: " from 9.5 to 10.5"."""
    try:
        flat = np.asarray(value, dtype=float).reshape(-1)
        return f", from {np.nanmin(flat):g} to {np.nanmax(flat):g}" if flat.size else ""
    except (TypeError, ValueError):
        return ""


def _one_number(value, what: str, where: Callable[[], str], way: str):
    """A numeric constant as the one number a chip program holds for all the neurons it
    runs: an array whose entries are all equal (bp.init.Constant, a filled array, a 0-d or
    one-element array) is that number, as a Python number; an array of more than one value
    (one per neuron, say) is refused with its count and range, never its entries. What is
    not numeric is returned as it is, for the update functions. A constant held in a
    Variable is read as the values it holds. `where` names the owner, when there is
    something to refuse."""
    if isinstance(value, bm.Variable):
        value = value.value
    try:
        values = np.asarray(value)
    except Exception:
        return value
    if values.dtype.kind not in "biuf" or values.size == 0:
        return value
    flat = values.reshape(-1)
    if np.unique(flat).size > 1:
        raise ValueError(f"{what} must be one number for the chip, got {values.size} values "
                         f"({where()}{_spread(values)}): a chip program holds one value of "
                         f"each constant for all the neurons it runs; {way}")
    return flat[0].item()


def _value_text(value) -> str:
    """A constant for a message: a number as Python writes it, an array by its size and
    range, never its entries."""
    if isinstance(value, (bool, int, float, str)) or value is None:
        return repr(value)
    try:
        values = np.asarray(value)
    except Exception:
        return type(value).__name__
    if values.dtype.kind in "biuf" and values.size > 1:
        return f"{values.size} values{_spread(values)}"
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _same_constant(a, b) -> bool:
    if a is b:
        return True
    try:
        return bool(np.array_equal(np.asarray(a), np.asarray(b)))
    except Exception:
        return False
