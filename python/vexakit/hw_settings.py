"""Reading the truth settings of a hardware configuration (`Is_Y_First`, `only_ncu`).

Every reader (configuration, build drivers, synapse stores, router) takes such a setting
through `flag_setting`, so that one value means the same everywhere: True, False, 1 and 0
(NumPy's booleans and integers too) are accepted; a text or any other value is refused,
since one reader's truth test and another's equality test would disagree on it.
"""

from __future__ import annotations

import numbers

import numpy as np

__all__ = ["flag_setting"]


def flag_setting(value, key: str) -> bool:
    """`value` of the setting `key` as a boolean; TypeError for anything but a bool, 0 or 1."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral) and value in (0, 1):
        return bool(value)
    raise TypeError(f"{key} must be a bool, 0 or 1, not {value!r}")
