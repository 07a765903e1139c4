"""How closely one compiled zk2 step follows BrainPy's own step of the same population.

For each model, 1000 random in-range states are stepped once by the compiled zk2 program
(run on float32 registers by the kit's interpreter) and once by BrainPy, with BrainPy's
default method (exponential Euler, "exp_auto") and with method='euler'. Printed per case:
the largest |dV| over the states where both decide alike (mV), the number of differing
spike decisions, and for the synapse cases the largest |dg|; beside them, the same
against BrainPy's default for the programs the kit compiled before it read the methods
and the step's order (forward Euler, the current reading g as the step found it).

    PYTHONPATH=python python3 bench/bench_brainpy_step_match.py
"""

import logging
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from brainpy_step_match import MODELS, neuron_case, synapse_case  # noqa: E402

STATES = 1000


def cell(match, synapse=False):
    text = f"{match.max_dV:.2g} / {match.spikes_differ}"
    return text + (f" / {match.max_dg:.2g}" if synapse else "")


def main():
    logging.disable(logging.WARNING)  # the scans warn where the chip keeps forward Euler
    rows = []
    for model in MODELS:
        rows.append((model, *(cell(neuron_case(model, method, STATES)) for method in
                              ("exp_auto", "euler")),
                     cell(neuron_case(model, "exp_auto", STATES, today=True))))
    for output in ("COBA", "CUBA"):
        rows.append((f"LifRef + Expon, {output}",
                     *(cell(synapse_case(output, method, STATES), True) for method in
                       ("exp_auto", "euler")),
                     cell(synapse_case(output, "exp_auto", STATES, today=True), True)))
    head = ("model", "default method", "method='euler'", "before, vs default")
    widths = [max(len(str(r[k])) for r in rows + [head]) for k in range(4)]
    print(f"one compiled zk2 step vs BrainPy's step, {STATES} states: "
          "max |dV| (mV) / differing spikes [/ max |dg|]")
    for r in [head] + rows:
        print("  ".join(str(x).ljust(w) for x, w in zip(r, widths)))


if __name__ == "__main__":
    main()
