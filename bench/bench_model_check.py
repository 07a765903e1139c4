"""The check of a user's classes (netscan traces the step of any part but BrainPy's own class
of its model, and the model's own step, and compares the programs) beside netscan and
BrainPy's construction.

Networks: the quick start's E/I network of LifRef neurons (4:1, COBA, FullProjAlignPostMg
with FixedProb connections: 10 % of the pairs up to 1,000 neurons, as the quick start,
about 100 a neuron beyond), written with BrainPy's classes, and with classes of the
user's own that compute the same models, each rewriting a method (a LifRef its update,
an Expon its add_current, a COBA its update): two populations and six synapse and output
parts checked. Each case in a fresh child process: construction, netscan's first call
(the checks in it timed apart, and the steps they traced counted), then netscan's second
call. The checks' cost does not grow with the network: one trace a part and one a
model, never a pass over the neurons.

A second table grows the number of the user's parts instead (1, 100 and 300): populations
of a user's LifRef class (10 neurons each), projections of a user's FullProjAlignPostMg
class from the first population to each other one, each with a layer of a user's
EventCSRLinear class, in a network whose class has its own update (calling its parts as
DynSysGroup.update does): every part traced and compared with what the kit reads it as,
and the network's update once beside BrainPy's.

A third table grows the number of populations of one class (1, 100 and 300 of 10 neurons,
E onto each by a projection of BrainPy's): of a user's LifRef class, and of BrainPy's, side
by side. Populations alike (one class, equal constants and sizes) are traced once.

    PYTHONPATH=python python3 bench/bench_model_check.py
"""

import importlib
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("JAX_PLATFORMS", "cpu")

from benchkit import SHORT, in_child, table  # noqa: E402


def network(n, own):
    import brainpy as bp

    class Exc(bp.dyn.LifRef):
        def update(self, x=None):
            return super().update(x)

    class Syn(bp.dyn.Expon):
        def add_current(self, x):
            self.g.value = self.g.value + x

    class Out(bp.dyn.COBA):
        def update(self, conductance, potential):
            return conductance * (self.E - potential)

    neuron, syn, out = (Exc, Syn, Out) if own else (bp.dyn.LifRef, bp.dyn.Expon, bp.dyn.COBA)
    bp.math.random.seed(42)
    net = bp.DynSysGroup()
    net.initState = (0, 42)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    ne = n * 4 // 5
    net.E, net.I = neuron(ne, **lif), neuron(n - ne, **lif)
    prob = min(0.1, 100.0 / n)
    for name, pre, post, w, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                       ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                       ("I2E", net.I, net.E, 6.7, 10.0, -80.0)):
        conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=7)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, w),
            syn=syn.desc(post.num, tau=tau), out=out.desc(E=E), post=post))
    return net


def parts_network(parts):
    """A network of `parts` user parts: populations, projections and their layers, about a
    third each, and a network class with its own update."""
    import brainpy as bp

    class Exc(bp.dyn.LifRef):
        def update(self, x=None):
            return super().update(x)

    class Proj(bp.dyn.FullProjAlignPostMg):
        def update(self):
            return super().update()

    class Layer(bp.dnn.EventCSRLinear):
        def update(self, x):
            return super().update(x)

    class Own(bp.DynSysGroup):
        def update(self):
            for proj in self.projections:
                proj()
            for pop in self.populations:
                pop(20.0)

    bp.math.random.seed(42)
    net = Own()
    net.initState = (0, 42)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    links = (parts - 1) // 3
    net.populations, net.projections = [], []
    for k in range(parts - 2 * links):
        pop = Exc(10, **lif)
        setattr(net, f"P{k}", pop)
        net.populations.append(pop)
    for k in range(links):
        post = net.populations[1 + k % (len(net.populations) - 1)]
        conn = bp.conn.FixedProb(0.3, pre=10, post=10, seed=k)
        proj = Proj(pre=net.populations[0], delay=None, comm=Layer(conn, 0.5),
                    syn=bp.dyn.Expon.desc(10, tau=5.0), out=bp.dyn.COBA.desc(E=0.0),
                    post=post)
        setattr(net, f"L{k}", proj)
        net.projections.append(proj)
    return net


def populations_network(count, own):
    """`count` populations of 10 LifRef neurons, of a user's class where `own`, the first
    projecting onto each other one."""
    import brainpy as bp

    class Exc(bp.dyn.LifRef):
        def update(self, x=None):
            return super().update(x)

    bp.math.random.seed(42)
    net = bp.DynSysGroup()
    net.initState = (0, 42)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    pops = [(Exc if own else bp.dyn.LifRef)(10, **lif) for _ in range(count)]
    for k, pop in enumerate(pops):
        setattr(net, f"P{k}", pop)
    for k, post in enumerate(pops[1:], 1):
        conn = bp.conn.FixedProb(0.3, pre=10, post=10, seed=k)
        setattr(net, f"L{k}", bp.dyn.FullProjAlignPostMg(
            pre=pops[0], delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(10, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=post))
    return net


def costs(n, own):
    """(construction, netscan's first call, the checks in it, netscan's second call)
    seconds and the steps netscan's first call traced, in one fresh process."""
    from vexakit.BrainpyLib import netscan as scan_module

    try:  # the scan's steps where the kit keeps them, else where an older kit did
        from vexakit.BrainpyLib._scan import steps
        tracer, traced_in = "trace_step", ("_scan.steps", "_scan.code")
    except ImportError:
        from vexakit.BrainpyLib import _scan_steps as steps
        tracer, traced_in = "_trace", ("_scan_steps", "_scan_code")

    checking, traces = [0.0], [0]
    trace = getattr(steps, tracer)

    def counted(*args, **kwargs):
        traces[0] += 1
        return trace(*args, **kwargs)

    # The tracing of parts' steps and of the network's other code, where the kit has it.
    for name in traced_in:
        try:
            setattr(importlib.import_module(f"vexakit.BrainpyLib.{name}"), tracer, counted)
        except ImportError:
            pass

    def timed(check):
        def run(*args, **kwargs):
            start = time.perf_counter()
            try:
                return check(*args, **kwargs)
            finally:
                checking[0] += time.perf_counter() - start
        return run

    # Where the scan calls them: netscan itself, or the modules of its steps.
    modules = [scan_module]
    for name in ("_scan.model_check", "_scan.code", "_scan_model_check", "_scan_code"):
        try:
            modules.append(importlib.import_module(f"vexakit.BrainpyLib.{name}"))
        except ImportError:
            pass
    for module in modules:
        for name in ("check_neuron", "check_synapse", "check_output", "check_code"):
            if hasattr(module, name):
                setattr(module, name, timed(getattr(module, name)))
    t0 = time.perf_counter()
    net = (parts_network(n) if own == "parts" else
           populations_network(n, own == "user class") if own in ("user class", "BrainPy")
           else network(n, own))
    t1 = time.perf_counter()
    scan_module.netscan(net, 20.0)
    t2 = time.perf_counter()
    first_checks, first_traces = checking[0], traces[0]
    scan_module.netscan(net, 20.0)
    return t1 - t0, t2 - t1, first_checks, time.perf_counter() - t2, first_traces


def main():
    cores = len(os.sched_getaffinity(0))
    print(f"the check of user classes beside netscan ({cores} cores)"
          f"{' (short form)' if SHORT else ''}")
    rows = []
    for n in (100,) if SHORT else (1000, 64000):
        for own in (False, True):
            construct, first, checks, second, traced = in_child(costs, n, own).result
            rows.append((f"{n} neurons, {'user classes' if own else 'BrainPy classes'}",
                         construct, first * 1e3, checks * 1e3, traced, second * 1e3,
                         f"{checks / first:.0%}", f"{checks / construct:.1%}"))
    columns = [("network", "<"), ("construction [s]", ".2f"), ("netscan [ms]", ".1f"),
               ("checks in it [ms]", ".1f"), ("steps traced", ""),
               ("netscan again [ms]", ".1f"), ("checks / netscan", ""),
               ("checks / construction", "")]
    table(columns, rows)
    print("\nthe check with many user parts")
    rows = []
    for parts in (1, 10) if SHORT else (1, 100, 300):
        construct, first, checks, second, traced = in_child(costs, parts, "parts").result
        rows.append((f"{parts} user parts", construct, first * 1e3, checks * 1e3, traced,
                     second * 1e3, f"{checks / first:.0%}", f"{checks / construct:.1%}"))
    table(columns, rows)
    print("\nthe check of populations of one class: a user's beside BrainPy's")
    rows = []
    for count in (1, 10) if SHORT else (1, 100, 300):
        found = {}
        for kind in ("user class", "BrainPy"):
            found[kind] = in_child(costs, count, kind).result
            construct, first, checks, second, traced = found[kind]
            rows.append((f"{count} populations, {kind}", construct, first * 1e3, checks * 1e3,
                         traced, second * 1e3, f"{checks / first:.0%}",
                         f"{first / found['user class'][1]:.2f}"))
    table(columns[:-1] + [("netscan / the user class's", "")], rows)


if __name__ == "__main__":
    main()
