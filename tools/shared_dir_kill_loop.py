"""Two runs, a check and a spike writer on one image and one result directory at once,
with SIGKILLs at random moments, round after round: nothing mixed, lost or blocked.

    PYTHONPATH=python python3 tools/shared_dir_kill_loop.py [--rounds 50] [--seed 1]

Each round starts four processes together on a zk2 image directory and its result
directory, with the kit's stand-in as the chip tool: run A (dumps equal to the reference),
run B (the stand-in corrupting one neuron in every step: its dumps differ from A's in that
column of each step), a check (decode, then compare by step) and a spike writer (input X
or Y, alternately). Each process is SIGKILLed with some chance at a random moment (the
wrapper alone, or with the tool it started). Then:

- blocked: every process ended within the limit; afterwards a clean spike write, run and
  check go through, and no lock file, part or scratch directory is left;
- lost: a run not killed ended 0; a check not killed decoded a whole run or was refused
  for a reason the kit gives (a run that did not end or whose tool was killed, no
  results);
- mixed: every decode (the check's, and one after the round) is A's or B's in every step,
  never some steps of each; the spike input is X's or Y's whole.

With `--zk1-model`, the same on a zk1 image directory, the runs in model mode: each
wrapper's simulation keeps its dumps in a model run of the stand-in's own (in a model
store, the round's temporary directory), which removes the older runs of the model and
what killed runs and removals left there, and its fetch copies the newest into the result
directory; the spike writer writes spike_in. After each round's clean run the store holds
that run alone, and no lock file.

Prints a line per round and the totals; exits 1 on any failure. Not part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path.insert(0, str(TESTS))

from test_run_inputs import zk1_image_dir  # noqa: E402
from zk2_run_helpers import PYTHON_DIR, image_dir, save_reference  # noqa: E402

STEPS = 4
# How long a process may take before it counts as blocked: long, since a loaded machine
# may take a minute for a run that takes a second alone.
LIMIT = 300.0
CORRUPT = 7  # the neuron run B corrupts
FIRST = 0  # the first step a run dumps (zk1: 1)
# The hand-made image directory holds no program to run: dumps from the reference.
STANDIN = [sys.executable, "-m", "vexakit.standin", "--from-reference"]

RUN = """import sys
from vexakit.BrainpyLib.zk2_launch import zk2_launch
dl, ul = sys.argv[1:3]
status = zk2_launch(dl, ul).run_from_driver(%d, command_name=%r)
print("STATUS", status)
""" % (STEPS, STANDIN)

CHECK = """import json, sys
import numpy as np
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
dl, ul = sys.argv[1:3]
try:
    hw_s = zk2_verdict(dl, ul, %d).bin2npy(v_dump=False, print_log=False)[0]
except RuntimeError as e:
    print("REFUSED", json.dumps(str(e)))
except FileNotFoundError as e:
    print("ABSENT", json.dumps(str(e)))
else:
    np.save(sys.argv[3], hw_s)
    print("DECODED")
""" % STEPS

ZK1_RUN = """import sys
from vexakit.BrainpyLib.zk1_launch import zk1_launch
dl, ul = sys.argv[1:3]
tools = dict.fromkeys(("vexarun_v1_ori", "vexadata_dump"), %r)
statuses = zk1_launch(dl, ul).run_from_driver(%d, pemi=True, commands=tools)
print("STATUS", max(abs(s) for s in statuses))
""" % (STANDIN, STEPS)

ZK1_CHECK = CHECK.replace("zk2_verdict", "zk1_verdict")

ZK1_SPIKES = """import sys
import numpy as np
from vexakit.BrainpyLib.Common import pulse_feeder
dl, which = sys.argv[1], sys.argv[2]
pulse_feeder.spike_data_to_bin(np.load(sys.argv[3]), 1, dl)
print("WROTE", which)
"""

SPIKES = """import sys
import numpy as np
from vexakit.BrainpyLib.Common import spike_matrix
from vexakit.BrainpyLib.pulse_feeder import zk2_pulse_feeder
from vexakit._run_description import read_run_description
dl, which = sys.argv[1], sys.argv[2]
_, config = read_run_description(dl)
zk2_pulse_feeder(np.load(sys.argv[3]), config).write_to_bin(dl, True)
print("WROTE", which)
"""


def classify(hw_s: np.ndarray, reference: np.ndarray) -> str:
    """"A", "B" or "mixed: ..." for a decoded spike array."""
    rows = []
    for step in range(FIRST, STEPS + 1):
        differs = np.flatnonzero(hw_s[step] != reference[step])
        rows.append("A" if differs.size == 0 else
                    "B" if differs.tolist() == [CORRUPT] else f"?{differs[:4].tolist()}")
    kinds = set(rows)
    return rows[0] if len(kinds) == 1 and rows[0] in ("A", "B") else "mixed: " + " ".join(rows)


def tree_of(dl: Path) -> dict:
    tree = dl / ("spike_in" if (dl / "spike_in").exists() else "spike_injected")
    if not tree.is_dir():
        return {}
    return {str(p.relative_to(tree)): p.read_bytes() for p in sorted(tree.rglob("*"))
            if p.is_file()}


def leftovers(work: Path) -> list[str]:
    found = []
    for p in work.rglob("*"):
        if (p.name.endswith(".vexakit-lock") or ".part-" in p.name or
                p.name.startswith(".vexakit-scratch-")):
            found.append(str(p.relative_to(work)))
    return sorted(found)


def start(code, *args, env=None):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--kill-chance", type=float, default=0.6)
    parser.add_argument("--latest", type=float, default=3.0,
                        help="the latest moment of a kill, in seconds from the start")
    parser.add_argument("--zk1-model", action="store_true",
                        help="zk1 runs in model mode, the stand-in's model store checked")
    options = parser.parse_args()
    global RUN, CHECK, SPIKES, FIRST
    if options.zk1_model:
        RUN, CHECK, SPIKES, FIRST = ZK1_RUN, ZK1_CHECK, ZK1_SPIKES, 1
    rng = random.Random(options.seed)
    work = Path(tempfile.mkdtemp(prefix="vexakit-kill-loop-"))
    store = work / "store"
    store.mkdir()
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR), "TMPDIR": str(store)}
    env_b = {**env, "VEXAKIT_STANDIN_CORRUPT": str(CORRUPT)}
    dl, ul = work / "dl", work / "ul"
    n = (zk1_image_dir if options.zk1_model else image_dir)(dl)["nNeuron"]
    gen = np.random.default_rng(options.seed)
    reference = (gen.random((STEPS + 1, n)) < 0.1) * 1.0
    reference[:, CORRUPT] = 0  # so that B's corruption shows as a spike in every step
    v = gen.standard_normal((STEPS + 1, n)).astype(np.float32)
    save_reference(dl, spike=reference, V=v, **(dict(u=v) if options.zk1_model else
                                                 dict(wacc1=v, wacc2=v)))
    if options.zk1_model:  # the decoded columns of every tile, row 0 never written
        full = np.zeros((STEPS + 1, 16384))
        full[1:, :n] = reference[1:]
        reference = full
    inputs = {}
    for which, seed in (("X", 11), ("Y", 12)):
        matrix = (np.random.default_rng(seed).random((STEPS, 64)) < 0.3) * 1.0
        np.save(work / f"{which}.npy", matrix)
        subprocess.run([sys.executable, "-c", SPIKES, dl, which, work / f"{which}.npy"],
                       env=env, check=True, capture_output=True)
        inputs[which] = tree_of(dl)
    failures, totals = [], {"killed": {}, "decoded": {}, "refused": 0, "absent": 0}

    def fail(round_, what):
        failures.append(f"round {round_}: {what}")
        print(f"  FAIL {what}", flush=True)

    for r in range(options.rounds):
        which = "XY"[r % 2]
        procs = {
            "run A": start(RUN, dl, ul, env=env),
            "run B": start(RUN, dl, ul, env=env_b),
            "check": start(CHECK, dl, ul, work / "checked.npy", env=env),
            "spikes": start(SPIKES, dl, which, work / f"{which}.npy", env=env),
        }
        began = time.monotonic()
        plan = {name: (rng.uniform(0.1, options.latest), rng.random() < 0.5)
                for name in procs if rng.random() < options.kill_chance}
        killed = set()
        while any(p.poll() is None for p in procs.values()):
            now = time.monotonic() - began
            for name, (at, group) in plan.items():
                p = procs[name]
                if name not in killed and now >= at and p.poll() is None:
                    try:
                        os.killpg(p.pid, signal.SIGKILL) if group else p.kill()
                    except ProcessLookupError:
                        pass
                    killed.add(name)
            if now > LIMIT:
                fail(r, "blocked: " + ", ".join(n for n, p in procs.items() if p.poll() is None))
                for p in procs.values():
                    os.killpg(p.pid, signal.SIGKILL)
                break
            time.sleep(0.01)
        for name in killed:
            totals["killed"][name] = totals["killed"].get(name, 0) + 1
        said = {name: p.communicate()[0] for name, p in procs.items()}
        # Tools of killed wrappers may still run: they hold the lock, and the next step waits.
        for name in ("run A", "run B"):
            if name not in killed and "STATUS 0" not in said[name]:
                fail(r, f"lost: {name} not killed and not ended 0: {said[name][-300:]!r}")
        if "check" not in killed:
            out = said["check"]
            if "DECODED" in out:
                kind = classify(np.load(work / "checked.npy"), reference)
                totals["decoded"][kind] = totals["decoded"].get(kind, 0) + 1
                if kind.startswith("mixed"):
                    fail(r, f"mixed: the check decoded {kind}")
            elif "REFUSED" in out and ("did not end" in out or "which ended with status" in out):
                totals["refused"] += 1
            elif "ABSENT" in out:
                totals["absent"] += 1
            else:
                fail(r, f"check ended otherwise: {out[-400:]!r}")
        if "spikes" not in killed and "WROTE" not in said["spikes"]:
            fail(r, f"spike writer not killed and not done: {said['spikes'][-300:]!r}")
        tree = tree_of(dl)
        if tree not in (inputs["X"], inputs["Y"]):
            fail(r, f"mixed: the spike input is neither X nor Y whole ({len(tree)} files)")

        # The state the round left, as the next check finds it.
        def ended(p):
            try:
                return p.communicate(timeout=LIMIT)[0]
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                fail(r, f"blocked: {p.args[2][:60]!r} did not end in {LIMIT} s")
                return p.communicate()[0]

        out = ended(start(CHECK, dl, ul, work / "after.npy", env=env))
        state = "?"
        if "DECODED" in out:
            state = classify(np.load(work / "after.npy"), reference)
            if state.startswith("mixed"):
                fail(r, f"mixed: the result directory holds {state}")
        elif "REFUSED" in out:
            state = "refused (a run that did not end, or whose tool was killed)"
        elif "ABSENT" in out:
            state = "no results"
        else:
            fail(r, f"the check after the round ended otherwise: {out[-400:]!r}")
        # Nothing blocks what comes next, and the next holders clear what was left.
        steps = [start(SPIKES, dl, which, work / f"{which}.npy", env=env),
                 start(RUN, dl, ul, env=env)]
        outs = [ended(p) for p in steps]
        final = ended(start(CHECK, dl, ul, work / "final.npy", env=env))
        if "WROTE" not in outs[0] or "STATUS 0" not in outs[1] or "DECODED" not in final or \
                classify(np.load(work / "final.npy"), reference) != "A":
            fail(r, f"blocked: a clean spike write, run and check after it: {outs} {final!r}")
        left = leftovers(work)
        if left:
            fail(r, f"left behind: {left}")
        if options.zk1_model and len(list(store.iterdir())) != 1:
            fail(r, f"left behind in the model store: {sorted(p.name for p in store.iterdir())}")
        outcome = "killed" if "check" in killed else next(
            (word.lower() for word in ("DECODED", "REFUSED", "ABSENT") if word in said["check"]),
            "?")
        print(f"round {r + 1}: killed {sorted(killed) or 'none'}; the check {outcome}; "
              f"left: {state}", flush=True)

    print(json.dumps({"rounds": options.rounds, "processes killed": totals["killed"],
                      "checks decoded": totals["decoded"], "checks refused (run not ended)":
                      totals["refused"], "checks with no results": totals["absent"],
                      "failures": len(failures)}))
    for f in failures:
        print(f)
    if not failures:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
