"""The networks of the tests' tables that a user writes with code of their own (and those
of `rewritten_steps`: a model's step written otherwise), each through netscan and, where it
builds, a zk2 image directory stepped by the test-side interpreter beside BrainPy's run of
the same network object: one line a network, "refused, <place>: <message>" or "built:
<equal raster steps>/<steps>, max |dV| <mV> (<BrainPy's spikes>)" with the scan's warnings
but for the background current carried. A refusal's place is where it says the user's
code computes what differs, against the line the case names: right line, wrong line, a
method, nothing. The counts of `rewritten_steps` follow. Run it by hand against any
checkout of the kit (the "before" of a change too: the classes come from this checkout's
tests):

    PYTHONPATH=python:tests/python python3 tools/trial_network_code.py [words of the rows]
    PYTHONPATH=<other>/python:tests/python python3 tools/trial_network_code.py"""

from __future__ import annotations

import collections
import os
import re
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import brainpy.math as bm  # noqa: E402

try:  # the kit's private modules where this checkout keeps them
    import vexakit.BrainpyLib._scan.steps  # noqa: E402, F401
except ImportError:  # an older checkout: its modules under the names the tests import
    import types

    from vexakit.BrainpyLib import _numpy_program, _scan_steps, scan_inputs  # noqa: E402
    for name, module in (("_scan", None), ("_scan.steps", _scan_steps),
                         ("_code_check", None), ("_code_check.numpy_program", _numpy_program)):
        name = "vexakit.BrainpyLib." + name
        sys.modules[name] = module or types.ModuleType(name)
    _scan_steps.shared_step = getattr(_scan_steps, "_step_shared", None) \
        or scan_inputs._step_shared

import test_network_code as code  # noqa: E402
import test_user_classes as classes  # noqa: E402
import numpy as np  # noqa: E402
from test_brainpy_written_networks import DT, brainpy_run, chip_run, scanned  # noqa: E402

try:  # the networks computing a model's step written otherwise, where this checkout has them
    import rewritten_steps  # noqa: E402
except ImportError:  # pragma: no cover - an older checkout
    rewritten_steps = None


def _input(make):
    def then(net):
        net.E.add_inp_fun("drive", make(net))
    return code.network(then=then)


CASES = {
    "gate in a window below V_th": classes.ei(classes.Window),
    "kick while |V - V_reset| <= 5e-4": classes.ei(classes.Kick),
    "window in an output": classes.ei(out=classes.WindowCOBA),
    "V * (1 + 5e-7), 1000 steps": classes.ei(classes.Biased),
    "terms over tau regrouped, 1000 steps": classes.ei(classes.Regrouped),
    "projection updating twice": code.network(code.Twice),
    "projection scaling its current 1.5x": code.network(code.Scaled),
    "projection one step late": code.network(code.Late),
    "EventCSRLinear subclass doubling": code.network(layer=code.Doubling),
    "EventCSRLinear subclass ignoring half its sources": code.network(layer=code.HalfSources),
    "hook on the network (clamp V >= -58)": code.network(
        then=code.hooked(None, "clamp", lambda net: code.Clamp(net.E))),
    "E.add_aft_update('again', E.update)": code.network(
        then=code.hooked("E", "again", lambda net: net.E.update)),
    "bp.DynamicalSystem stepping E twice": code.network(base=code.OwnSystemTwice),
    "bp.DynamicalSystem calling its parts once": code.network(base=code.OwnSystem),
    "input: a pulse from 5 to 15 ms": _input(
        lambda net: lambda V: bm.where((bp.share["t"] >= 5.0) & (bp.share["t"] < 15.0), 6.0,
                                       0.0)),
    "input: a current while V is at V_reset": _input(
        lambda net: lambda V: bm.where(V == net.E.V_reset, 5.0, 0.0)),
    "input: global inhibition from E's spikes": _input(
        lambda net: lambda V: -0.05 * bm.sum(net.E.spike.value)),
    "states written as self.V[:] = ...": classes.ei(classes.SliceWritten),
}


def _scanned(build, inpI):
    """`scanned` with netscan's inpI; BrainPy's run then gets it as an input function of
    every population, as the README gives it."""
    if not inpI:
        return scanned(build)
    import warnings as _warnings

    from vexakit.BrainpyLib.netscan import netscan
    from vexakit.kit_warnings import ScanWarning

    bm.clear_name_cache()
    net = build()
    with _warnings.catch_warnings(record=True) as caught:
        _warnings.simplefilter("always", ScanWarning)
        scan = netscan(net, inpI)
    for population in net.nodes().subset(bp.dyn.NeuDyn).unique().values():
        population.add_inp_fun("inpI", lambda V: inpI)
    return net, scan, [str(w.message) for w in caught if w.category is ScanWarning]


def place(text: str, lines) -> str:
    """Where a refusal says the user's code computes what differs, against the lines
    `lines` ("file:line") the case expects: "right line", "wrong line", "a method" or
    "nothing"; "right line" where the case expects none but a line is named."""
    found = re.findall(r"\(computed at ([^)]*):(\d+)\)", text)
    if found:
        path, line = found[-1]
        named = f"{os.path.basename(path)}:{line}"
        return "right line" if not lines or named in lines else f"wrong line ({named})"
    if re.search(r"\(in [\w.]+\)", text):
        return "a method"
    return "nothing"


def trial(name, build, inpI=0.0, lines=()) -> str:
    steps = 1000 if "1000 steps" in name else 200
    try:
        net, scan, said = _scanned(build, inpI)
    except Exception as error:  # the refusal is the result
        return f"refused, {place(str(error), lines)} ({type(error).__name__}): {error}"
    inputs = [text[:300] for text in said if "'background'" not in text[:60]
              and not text.startswith("Input current carried")]
    with tempfile.TemporaryDirectory() as directory:
        chip_spikes, chip_V = chip_run("zk2", scan, Path(directory) / "images", steps)
    spikes, V = brainpy_run(net, scan, steps)
    identical = int(np.all(chip_spikes == spikes, axis=1).sum())
    dV = float(np.abs(chip_V.astype(float) - V).max())
    return (f"built: {identical}/{steps}, max |dV| {dV:.3g} mV ({int(spikes.sum())} spikes)"
            + "".join(f"; said: {text}" for text in inputs))


def main():
    warnings.simplefilter("ignore")
    only = sys.argv[1:]
    with bm.environment(dt=DT):
        cases = {name: (build, 0.0, None, ()) for name, build in CASES.items()}
        for name, case in (rewritten_steps.CASES.items() if rewritten_steps else ()):
            lines = [word for word in case.says if re.fullmatch(r"[\w.]+\.py:\d+", word)]
            cases[name] = (case.build, case.inpI, case.builds, lines)
        counts, places = collections.Counter(), collections.Counter()
        for name, (build, inpI, builds, lines) in cases.items():
            if only and not any(word in name for word in only):
                continue
            result = trial(name, build, inpI, lines)
            print(f"{name}: {result}", flush=True)
            if builds is None:
                continue
            built = result.startswith("built")
            equal = re.match(r"built: (\d+)/(\d+),", result)
            equal = bool(equal) and equal.group(1) == equal.group(2)
            counts[("faithful" if builds else "different",
                    "refused" if not built else "built equal" if equal else "built other")] += 1
            if not builds and not built:
                places[result.split(", ", 1)[1].split(" (")[0]] += 1
        for kind in ("faithful", "different"):
            print(f"{kind}: " + ", ".join(f"{what} {counts[(kind, what)]}" for what in
                                          ("built equal", "built other", "refused")))
        print("refusals placing what differs:", dict(places))


if __name__ == "__main__":
    main()
