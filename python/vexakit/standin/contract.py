"""What a chip generation's command-line contract gives the stand-in."""

from __future__ import annotations

from dataclasses import dataclass


class StandinError(Exception):
    """A command line or image directory that the real tool would refuse."""


@dataclass(frozen=True)
class Options:
    corrupt: tuple[int, ...] = ()  # result columns whose values the stand-in changes


class Contract:
    """One chip tool's command line: subclass, then `vexakit.standin.register` it."""

    name: str = ""
    usage: str = ""

    def recognises(self, args: list[str]) -> bool:
        """Whether `args` (the arguments after the command) have this tool's shape."""
        raise NotImplementedError

    def run(self, args: list[str], options: Options) -> int:
        """Check `args` and the image directory, write the results; the exit status.
        Raise StandinError for anything the real tool would refuse."""
        raise NotImplementedError
