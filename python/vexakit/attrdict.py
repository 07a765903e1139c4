"""Dictionaries with attribute access, as the kit hands out parsed programs and records.

Every key reads and writes as an attribute; an absent key reads as a new empty AttrDict
that is not stored (so an absent member tests as empty); mappings nested in the values,
also inside lists and tuples, become AttrDicts too.
"""

from __future__ import annotations


class AttrDict(dict):
    def __init__(self, *args, **kwargs):
        super().__init__()
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    @classmethod
    def _wrap(cls, value):
        if isinstance(value, dict) and not isinstance(value, AttrDict):
            return cls(value)
        if isinstance(value, list):
            return [cls._wrap(v) for v in value]
        if isinstance(value, tuple):
            return tuple(cls._wrap(v) for v in value)
        return value

    def __setitem__(self, key, value):
        super().__setitem__(key, self._wrap(value))

    def __missing__(self, key):
        return AttrDict()

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return self[name]

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def copy(self):
        return AttrDict(self)
