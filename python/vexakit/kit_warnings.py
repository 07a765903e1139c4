"""The kit's one rule for warnings.

Every warning the kit gives (netscan's, a build's, the C++ core's, a run's) is at once:

- a Python warning of a kit category, named at the user's own line: `ScanWarning` for
  netscan, `BuildWarning` for a build and for the C++ core's (a build, run, check or
  removal that waits for a directory's lock among them), both `VexakitWarning`s (a
  `UserWarning`), so that `warnings.filterwarnings`, `warnings.catch_warnings` and
  `python -W` silence, record or escalate them like any other;
- a WARNING record of the `vexakit` logger (which has no handler of its own: configure
  logging to see its records, the progress among them);
- a line of the build's log.txt, for what a build or the scan it reads warns of (the
  build collects the records while it runs: `eqbank.logged_warnings`).

`warn` is that one place for Python code. The C++ core's records arrive through
`native_record`, where a warning made an error is not raised into the core, which is in
the middle of its work: it is kept, and raised where the kit's Python code regains
control (`raise_kept`: when the build or staged write that gave it ends, or the next
warning is given).
"""

from __future__ import annotations

import logging
import os
import sys
import threading
import warnings

__all__ = ["VexakitWarning", "ScanWarning", "BuildWarning", "warn", "native_record",
           "raise_kept"]

_logger = logging.getLogger("vexakit")
_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


class VexakitWarning(UserWarning):
    """Every warning of the kit: a network, a setting or a build that the kit takes, but
    whose chip run would not be what the user might expect."""


class ScanWarning(VexakitWarning):
    """A network the kit builds, but whose chip run would not start or step as the
    network's own software run does."""


class BuildWarning(VexakitWarning):
    """What a build makes otherwise than the network or the settings give it (number
    formats, a refractory hold, a grid larger than configured, the software reference
    removed with the earlier build, another build waited for)."""


# Warnings made errors in the C++ core's records, by thread, until the kit's Python code
# raises them.
_kept: dict[int, list[Warning]] = {}
_kept_lock = threading.Lock()


def _user_level() -> int:
    """The stack level, for warnings.warn called from this module's caller of it, of the
    first frame outside the kit (and the standard library's contextlib and logging, which
    a kit call may pass through): the user's line."""
    frame, level = sys._getframe(2), 2
    while frame is not None:
        filename = os.path.abspath(frame.f_code.co_filename)
        name = frame.f_globals.get("__name__", "")
        if not (filename.startswith(_PACKAGE) or name in ("contextlib", "logging")):
            break
        frame, level = frame.f_back, level + 1
    return level


def warn(message: str, *args, category: type[VexakitWarning] = BuildWarning) -> None:
    """Gives the warning `message` (with `args` put in as logging does): a Python warning
    of `category` at the user's line, then a WARNING record of the `vexakit` logger naming
    the caller's module (which a build's log.txt collects). A warning made an error raises
    before anything is logged."""
    raise_kept()
    text = message % args if args else message
    warnings.warn(text, category, stacklevel=_user_level())
    _logger.warning("%s", text, stacklevel=2)


def native_record(level: int, message: str) -> None:
    """A record of the C++ core: logged as the core gave it, naming the Python caller of
    the core; a warning is also a BuildWarning at the user's line, kept (not raised into
    the core) when it is made an error."""
    _logger.log(level, "%s", message, stacklevel=2)
    if level != logging.WARNING:
        return
    try:
        warnings.warn(message, BuildWarning, stacklevel=_user_level())
    except VexakitWarning as escalated:
        with _kept_lock:
            _kept.setdefault(threading.get_ident(), []).append(escalated)


def raise_kept(*, raising: bool = True) -> None:
    """Raises the first of this thread's C++ warnings made errors (forgetting the rest,
    which the logger and log.txt hold); with `raising` false (an error already under way)
    only forgets them."""
    with _kept_lock:
        kept = _kept.pop(threading.get_ident(), None)
    if kept and raising:
        raise kept[0]
