"""The grammar object of the FPGA front end: StableHLO text of one lowered function to
its program tree, read by the kit's one StableHLO reader."""

from __future__ import annotations

from vexakit import _core

__all__ = ["ir_intake", "ParseResult"]


class ParseResult:
    """The tree of one parse; `as_dict()` gives it as nested AttrDicts and lists."""

    def __init__(self, tree):
        self._tree = tree

    def as_dict(self):
        return self._tree


class _Grammar:
    def parse_string(self, text: str) -> ParseResult:
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        return ParseResult(_core.zk2_frontend.StableHLOParser.parse(text))

    def __repr__(self) -> str:
        return "ir_intake"


ir_intake = _Grammar()
