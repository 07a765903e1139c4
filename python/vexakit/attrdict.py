"""Dictionaries with attribute access, as the kit hands out parsed programs and records.

The kit has one such class, addict's `Dict` (netscan's `AttrDict` too): every key reads
and writes as an attribute; an absent key reads as a new empty AttrDict that is not
stored (so an absent member tests as empty); mappings nested in the values it is made
from, also inside lists and tuples, become AttrDicts too.
"""

from __future__ import annotations

from addict import Dict as AttrDict

__all__ = ["AttrDict"]
