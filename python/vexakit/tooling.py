"""The kit's host services, shared by every run wrapper and build driver.

- `remove_directory(path, scope)`: the one rule by which the kit removes a directory
  tree. It goes only when the kit made it (a `KIT_MARKER` file inside, written by
  `mark_directory`), when it is empty, or, with `scope="result"`, when it holds nothing
  but a chip run's result layout (`step<N>` directories, `hw_*.npy`, `spike_plot.png`).
  The root, the home directory, the working directory and their ancestors are never
  removed; links are removed as links, never followed. A refusal raises ValueError and
  changes nothing; a file or link standing at the path raises OSError / ValueError.
- `run_tool(argv)`: starts an outside tool from an argument vector (no shell), echoes its
  merged standard output and error line by line through `sys.stdout` and returns its
  exit status (127 when it cannot be found, -s when signal s ended it).
"""

from __future__ import annotations

import os

from vexakit._core import tooling as _tooling

__all__ = ["KIT_MARKER", "mark_directory", "remove_directory", "run_tool"]

KIT_MARKER: str = _tooling.KIT_MARKER


def mark_directory(path) -> None:
    """Mark `path` (created when missing) as made by the kit, so the kit may remove it."""
    _tooling.mark_as_kit_made(os.fspath(path))


def remove_directory(path, scope: str = "kit") -> bool:
    """Remove the tree at `path` if the kit's rule allows (`scope` "kit" or "result");
    False when nothing stands there."""
    return _tooling.remove_kit_directory(os.fspath(path), scope)


def run_tool(argv) -> int:
    """Run `argv` (a sequence of texts or paths), echoing its output; its exit status."""
    if isinstance(argv, (str, bytes)):
        raise TypeError("run_tool needs an argument vector (a list of texts), not one text")
    args = [os.fspath(a) for a in argv]
    for a in args:
        if not isinstance(a, str):
            raise TypeError(f"tool arguments must be texts, not {type(a).__name__}")
    return _tooling.run_tool(args)
