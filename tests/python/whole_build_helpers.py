"""The builds of every target that the whole-build tests attack, what they compare, and a
worker process that builds one target again and again beside others doing the same.

As a worker (`python whole_build_helpers.py --plan P ...`, started by `run_workers`) it
builds each target of the plan into its directory for a number of rounds, each round
starting with the other workers at a barrier (files in a common folder), and prints one
JSON line per round: the error the build raised (its type and text) or none, whether the
directory held a whole build right after it and (the first worker) when the round had
ended (compared with a reference build), and whether the build waited for another."""

import argparse
import contextlib
import hashlib
import io
import json
import logging
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from chip_facts import ZK2

STAGE_TAG = ".vexakit-stage-"
LOCK_TAG = ".vexakit-lock"


def changed(matrix):
    """The connections as plain mappings, the first weight doubled: a build of them
    differs from the original's."""
    plain = {s: dict(row.items()) for s, row in matrix.items()}
    first = next(s for s, row in plain.items() if row)
    d = next(iter(plain[first]))
    plain[first][d] = 2 * plain[first][d]
    return plain


def make_scans():
    """The networks the builds take: zk2, zk1 (each with a changed copy of its
    connections) and the 28nm network."""
    from test_gcn_runner import build_network
    from zk1_road_helpers import ei_network, scan_of
    from zk2_run_helpers import lif_network

    from vexakit.BrainpyLib.netscan import netscan

    zk2 = netscan(lif_network(), 20.0)
    zk1 = scan_of(ei_network(20, 5))
    return {"zk2": (zk2, changed(zk2.connection_matrix)),
            "zk1": (zk1, changed(zk1.connection_matrix)),
            "gcn": build_network()}


def zk2_build(mode, binary):
    def build(scans, which, directory, aux=None):
        from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
        scan, other = scans["zk2"]
        matrix = scan.connection_matrix if which == "A" else other
        # Mode 2 pairs tiles: two tiles of fp32 neurons at Base 1.
        sizes = [2 * ZK2.tile_npus * ZK2.ncu_lines] if mode == 2 else [40]
        hw = zk2_config({"nRow": 6, "nCol": 1}).hw_config
        b = zk2_spiking(sizes, scan.parameterInit, matrix, scan.neuron_name,
                        scan.compiler_input, hw, mode=mode)
        (b.gen_bin_data if binary else b.gen_hex_data)(str(directory))
    return build


def zk1_build(asic):
    def build(scans, which, directory, aux=None):
        from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
        scan, other = scans["zk1"]
        sizes = [end - start for start, end in scan.index_map.values()]
        hw = zk1_config({}).hw_config
        hw["IsAsic"] = asic
        zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix if which == "A" else other,
                    scan.neuron_name, scan.compiler_input, hw).gen_bin_data(directory)
    return build


def gcn_build(scans, which, directory, aux=None):
    """The 28nm build; its hardware file goes into `aux` (the directory's parent when
    none is given)."""
    from test_gcn_runner import SPIKES, hw_file

    from vexakit.GraphLib import gcn_runner
    spikes = SPIKES if which == "A" else SPIKES[::-1]
    folder = Path(aux) if aux else Path(directory).parent
    folder.mkdir(parents=True, exist_ok=True)
    hw = hw_file(folder)
    gcn_runner.gcn_runner(scans["gcn"], spikes, hw).gen_bin_data(directory)


# target: (build, whether it replaces the directory whole)
TARGETS = {
    "zk2 bin mode 0": (zk2_build(0, True), True),
    "zk2 bin mode 2": (zk2_build(2, True), False),
    "zk2 hex": (zk2_build(0, False), False),
    "zk1": (zk1_build(True), True),
    "FPGA": (zk1_build(False), True),
    "28nm": (gcn_build, False),
}


def add_user_files(directory):
    """What a user keeps in an image directory that the build writes into as it stands."""
    directory = Path(directory)
    (directory / "notes.txt").write_text("mine")
    (directory / "soft_data").mkdir(exist_ok=True)
    np.save(directory / "soft_data" / "N_V.npy", np.arange(6.0).reshape(3, 2))
    os.symlink("notes.txt", directory / "latest")


def snapshot(directory):
    """Every entry under `directory`: a file's digest, a link's text, a directory. The
    stage times in a build log are left out (two builds of the same take other times), and
    the directory's own path in the run description and the log is read as "<directory>",
    so that builds of one network into two directories compare equal."""
    own = sorted({os.fsencode(os.path.abspath(directory)), os.fsencode(os.path.realpath(directory))},
                 key=len, reverse=True)
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = Path(root) / name
            key = str(path.relative_to(directory))
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_dir():
                found[key] = ("dir",)
            else:
                data = path.read_bytes()
                if name == "log.txt":
                    data = re.sub(rb": [0-9.e+-]+ s\n", b": s\n", data)
                if name in ("log.txt", "config.json"):
                    for text in own:
                        data = data.replace(text, b"<directory>")
                found[key] = hashlib.sha256(data).hexdigest()
    return found


def leftovers(directory):
    """What builds of `directory` left beside it (stages, lock files) and stages inside."""
    directory = Path(directory)
    mine = f".{directory.name}"
    beside = [p for p in directory.parent.iterdir()
              if p.name.startswith(mine) and (STAGE_TAG in p.name or p.name.endswith(LOCK_TAG))]
    inside = [p for p in directory.iterdir() if STAGE_TAG in p.name] if directory.is_dir() else []
    return beside + inside


# Left in the common folder by `run_workers` once a worker has failed: the others stop at
# their next barrier rather than wait there for it.
FAILED = "a-worker-failed"


def barrier(folder, name, workers, me, timeout=600.0):
    """Waits until all `workers` have reached `name`."""
    Path(folder, f"{name}.{me}").touch()
    end = time.monotonic() + timeout
    while sum(1 for p in Path(folder).iterdir() if p.name.startswith(f"{name}.")) < workers:
        if Path(folder, FAILED).exists():
            raise RuntimeError(f"barrier {name}: another worker failed")
        if time.monotonic() > end:
            raise TimeoutError(f"barrier {name}: the other workers did not come")
        time.sleep(0.002)


class _Waits(logging.Handler):
    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        if "waits until that ends" in record.getMessage():
            self.count += 1


def worker(argv=None):
    """Builds each target of a plan (a JSON list of {"target", "directory", "reference",
    "fresh"}) `rounds` times, every round starting at a barrier with the other workers.
    The first worker makes the reference first (a build, with the user's files where the
    build writes into the directory as it stands) and, unless `fresh`, the directory the
    same way: builds in other processes may draw other connections."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", required=True)
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--sync", required=True)
    parser.add_argument("--workers", type=int, required=True)
    parser.add_argument("--me", type=int, required=True)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.ERROR)
    waits = _Waits()
    logger = logging.getLogger("vexakit")
    logger.setLevel(logging.WARNING)
    logger.addHandler(waits)
    logger.propagate = False
    plan = json.loads(Path(args.plan).read_text())
    scans = make_scans()
    aux = Path(args.sync) / f"aux-{args.me}"  # the worker's own hardware file
    aux.mkdir(exist_ok=True)
    for i, item in enumerate(plan):
        build, replaces = TARGETS[item["target"]]
        if args.me == 0:
            for place in [item["reference"]] + ([] if item["fresh"] else [item["directory"]]):
                with contextlib.redirect_stdout(io.StringIO()):
                    build(scans, "A", Path(place), aux)
                if not replaces and not item["fresh"]:
                    add_user_files(place)
        barrier(args.sync, f"{i}-made", args.workers, args.me)
        reference = snapshot(item["reference"])
        for k in range(args.rounds):
            directory = Path(item["directory"])
            if item["fresh"]:
                directory = directory / f"round-{k}"
            barrier(args.sync, f"{i}-{k}", args.workers, args.me)
            before, error = waits.count, None
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    build(scans, "A", directory, aux)
            except Exception as e:  # noqa: BLE001 - reported, the parent judges it
                error = f"{type(e).__name__}: {e}"
            whole = None
            if error is None:
                whole = _holds(directory, reference)
            # When every build of the round has ended, the directory holds a whole build.
            barrier(args.sync, f"{i}-{k}-end", args.workers, args.me)
            after = _holds(directory, reference) if args.me == 0 else None
            print(json.dumps({"target": item["target"], "fresh": item["fresh"], "round": k,
                              "error": error, "whole": whole, "waited": waits.count > before,
                              "after": after}), flush=True)


def _holds(directory, reference):
    try:
        return snapshot(directory) == reference
    except OSError:
        return False


def run_workers(plan, rounds, workers, folder, timeout=240.0):
    """Runs `workers` worker processes over `plan` (see `worker`) in `folder`; every line
    they printed, and the error output of any that failed. Once one has failed the others
    stop at their next barrier; those still running after `timeout` seconds are killed
    (and counted as failed)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "plan.json").write_text(json.dumps(plan))
    here = Path(__file__).resolve().parent
    env = {**os.environ, "PYTHONPATH": f"{here.parents[1] / 'python'}{os.pathsep}{here}",
           "JAX_PLATFORMS": "cpu"}
    env.pop("VEXAKIT_STAGE_FAULT", None)
    # Each worker's output into files, which no worker waits on to be read.
    outputs = [(folder / f"out-{me}.txt", folder / f"err-{me}.txt") for me in range(workers)]
    procs = []
    for me, (out, err) in enumerate(outputs):
        with open(out, "w") as out_file, open(err, "w") as err_file:
            procs.append(subprocess.Popen(
                [sys.executable, str(here / "whole_build_helpers.py"), "--plan",
                 str(folder / "plan.json"), "--rounds", str(rounds), "--sync", str(folder),
                 "--workers", str(workers), "--me", str(me)],
                env=env, stdout=out_file, stderr=err_file))
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            codes = [p.poll() for p in procs]
            if None not in codes:
                break
            if any(codes):
                (folder / FAILED).touch()
            time.sleep(0.05)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    lines, failures = [], []
    for p, (out, err) in zip(procs, outputs):
        if p.returncode != 0:
            failures.append(err.read_text()[-3000:] or f"ended with {p.returncode}")
        lines += [json.loads(x) for x in out.read_text().splitlines() if x.startswith("{")]
    return lines, failures


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    worker()
