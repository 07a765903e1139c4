"""Every neuron model's step with one piece written otherwise (the tests' `rewritten_models`:
the spike test, the reset, the raise of u or w, the refractory test and hold, the clock of
the last spike, in subclasses of BrainPy's 21 classes and in classes of the user's own
with every line written out), each as a population of its own through netscan: one line a
rewrite, "built" or "refused", whether that is the one decision for what the rewrite
computes (BrainPy's step on every state its run reaches, or another), and where a refusal
says the user's code computes what differs: the rewrite's own line, another line, a method
of the user's class, or nothing. The counts follow. Run it by hand against any checkout of
the kit (the "before" of a change too: the classes come from this checkout's tests):

    PYTHONPATH=python:tests/python python3 tools/trial_rewrites.py [words of the rows]
    PYTHONPATH=<other>/python:tests/python python3 tools/trial_rewrites.py
"""

from __future__ import annotations

import collections
import os
import re
import sys
import warnings

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy.math as bm  # noqa: E402
import rewritten_models as models  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402

_FILE = os.path.basename(models.__file__)


def place(rewrite: models.Rewrite, text: str) -> str:
    """Where a refusal says the user's code computes what differs, against the rewrite's
    lines: "right line", "wrong line", "a method" or "nothing"."""
    found = re.findall(r"\(computed at ([^)]*):(\d+)\)", text)
    if found:
        path, line = found[-1]
        right = os.path.basename(path) == _FILE and int(line) in rewrite.lines
        return "right line" if right else f"wrong line ({path}:{line})"
    if re.search(r"\(in [\w.]+\)|\(in the \w+ set on ", text):
        return "a method"
    return "nothing"


def trial(rewrite: models.Rewrite) -> tuple[bool, str, str]:
    """(built, where a refusal places what differs, the refusal or the build's words)."""
    bm.clear_name_cache()
    net = models.population(rewrite.cls())()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            netscan(net, 0.0)
        except Exception as error:  # the refusal is the result
            text = f"{type(error).__name__}: {error}"
            return False, place(rewrite, text), text
    said = [str(w.message) for w in caught if "refractory hold" in str(w.message)]
    return True, "", "; ".join(said)


def main():
    only = sys.argv[1:]
    counts = collections.Counter()
    places = collections.Counter()
    with bm.environment(dt=0.1):
        for rewrite in models.rewrites():
            name = (f"{'own ' if rewrite.hand else ''}{rewrite.model} {rewrite.piece}: "
                    f"{rewrite.name}")
            if only and not any(word in name for word in only):
                continue
            built, where, text = trial(rewrite)
            expected = rewrite.expected()
            kind = "equal" if expected else "different"
            counts[(kind, "built" if built else "refused")] += 1
            if not built:
                places[where.split(" (")[0]] += 1
            verdict = "as it should" if built == expected else "WRONG DECISION"
            print(f"{name} [{rewrite.kind}, {kind}]: {'built' if built else 'refused'}, "
                  f"{verdict}{'' if built else f', {where}'}"
                  + (f" | {text[:400]}" if text else ""), flush=True)
    print()
    total = sum(counts.values())
    print(f"{total} rewrites: equal {counts['equal', 'built']} built, "
          f"{counts['equal', 'refused']} refused; different {counts['different', 'refused']} "
          f"refused, {counts['different', 'built']} built")
    print("refusals naming: " + ", ".join(f"{key} {places[key]}" for key in
                                          ("right line", "wrong line", "a method", "nothing")))


if __name__ == "__main__":
    main()
