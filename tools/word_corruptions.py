"""The corruption sweep: for every row of docs/internals.md's two word tables (and every
field of a row's word where it has fields) a few corruptions of a small base build (zk2
fp32 Base 1 on one tile with input spikes; a zk2 2 x 2 grid of which a network runs
three tiles, router groups of 8 neurons; zk1 fp32 on one chip with input spikes; zk1 on a
1 x 2 mesh, its second chip's NPU 16 partly filled), each applied to a
fresh copy of the base and run down the README's road (the stand-in through the launcher,
the decode, the verdict against the intact run's dumps). The cases and how each is judged
are in tests/python/word_corruptions.py, which the tests read too.

Printed: a markdown table, one line per row and field, with the count of corruptions
that give a mismatch, that are refused naming the corrupted file and its word, that are
refused naming another file or no word, and that pass; the totals; every pass with the
row's own reason, those on a row that is followed or checked flagged as faults; every
refusal that names another file or no word, with its message. Before anything runs, the
case list is held against the doc: every row has a case, every case a row, and every file
a base build writes a row.

    PYTHONPATH=python:tests/python python3 tools/word_corruptions.py [--jobs 3] [--quick]
        [--work DIR] [--match TEXT]

The bases are built once under --work (kept: a second run reuses them; one run at a time
in a --work directory). The whole sweep of 236 corruptions took two to three minutes with
3 jobs on a shared 8-core machine; --quick runs the first case of each row.
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import multiprocessing
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import word_corruptions as wc  # noqa: E402

_BASES: dict = {}
_WORK: Path | None = None


def _start(bases, work):
    global _BASES, _WORK
    _BASES, _WORK = bases, work


def _one(index):
    case = wc.CASES[index]
    began = time.monotonic()
    try:
        outcome = wc.run_case(case, _BASES[case.base], _WORK / f"case{index}")
    except Exception as e:   # the case's own fault: said, not counted
        outcome = wc.Outcome("error", f"{type(e).__name__}: {e}")
    return index, outcome, time.monotonic() - began


def _file_pattern(cell: str) -> list[str]:
    """The glob patterns of a row's file cell: `uop/tileT_npuN.bin` -> uop/tile*_npu*.bin."""
    import re
    names = re.findall(r"`([^`]+)`", cell) or [cell]
    out = []
    for name in names:
        name = re.sub(r"[TNCK](?=[._/]|_npu|$)", "*", name).replace("stepK", "step*")
        out.append(name.rstrip("*") + "*" if name.endswith("/") else name)
    return out


def whole(rows, bases) -> list[str]:
    """Faults of the case list against the doc: a row without a case, a case without its
    row, a file of a base that no row's file cell covers."""
    faults = []
    covered = collections.Counter()
    for case in wc.CASES:
        try:
            covered[wc.find_row(rows, case.chip, *case.row)] += 1
        except LookupError as e:
            faults.append(f"case {case.name}: {e}")
    faults += [f"no case for the row {r.title}" for r in rows if not covered[r]]
    for name, directory in bases.items():
        chip = wc.BASES[name][0]
        patterns, last = [], ""
        for r in rows:
            if r.chip != chip:
                continue
            for p in _file_pattern(r.file):
                last = last if p.startswith("...") or "/..." in p else p.split("/")[0]
                patterns.append(p.replace("...", "*") if "/..." in p else p)
        for path in sorted(directory.rglob("*")):
            rel = str(path.relative_to(directory))
            if path.is_dir() or rel.startswith("soft_data/"):
                continue
            if not any(fnmatch.fnmatch(rel, p) or fnmatch.fnmatch(path.name, p)
                       for p in patterns):
                faults.append(f"base {name}: no row lists {rel}")
    return faults


def table(rows, results) -> str:
    """The markdown table of counts by row and field, with totals."""
    by = collections.defaultdict(collections.Counter)
    order = []
    for index, outcome in sorted(results.items()):
        case = wc.CASES[index]
        row = wc.find_row(rows, case.chip, *case.row)
        key = (rows.index(row), case.field)
        if key not in by:
            order.append(key)
        by[key][outcome.kind] += 1
    lines = ["| file | word | field | kind | mismatch | named | another | passed |",
             "|---|---|---|---|---|---|---|---|"]
    totals = collections.Counter()
    for key in sorted(order):
        row = rows[key[0]]
        counts = by[key]
        totals.update(counts)
        lines.append(f"| {row.title} | {key[1]} | {row.kind} | "
                     + " | ".join(str(counts[k]) for k in wc.OUTCOMES) + " |")
    lines.append(f"| **total** ({sum(totals.values())}) | | | | "
                 + " | ".join(f"**{totals[k]}**" for k in wc.OUTCOMES) + " |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="the first case of each row")
    parser.add_argument("--work", default="/tmp/word-corruptions",
                        help="where the bases are kept and the cases run")
    parser.add_argument("--match", default="", help="only the cases whose name holds it")
    args = parser.parse_args()
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    rows = wc.doc_rows()
    began = time.monotonic()
    bases = wc.base_directories(work / "bases", wc.BASES)
    print(f"bases built or found in {time.monotonic() - began:.0f} s", flush=True)
    faults = whole(rows, bases)
    chosen, seen = [], set()
    for index, case in enumerate(wc.CASES):
        if args.match not in case.name:
            continue
        if args.quick:
            row = wc.find_row(rows, case.chip, *case.row)
            if row in seen:
                continue
            seen.add(row)
        chosen.append(index)
    began = time.monotonic()
    results = {}
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(args.jobs, initializer=_start, initargs=(bases, work / "runs")) as pool:
        for done, (index, outcome, took) in enumerate(pool.imap_unordered(_one, chosen), 1):
            results[index] = outcome
            if done % 20 == 0:
                print(f"  {done}/{len(chosen)} cases, {time.monotonic() - began:.0f} s",
                      flush=True)
    print(f"{len(chosen)} corruptions in {time.monotonic() - began:.0f} s with {args.jobs} "
          "jobs\n")
    print(table(rows, results))
    print("\nPasses (each with its row's reason; FAULT where the row is followed or checked):\n")
    for index, outcome in sorted(results.items()):
        if outcome.kind == "passed":
            case = wc.CASES[index]
            row = wc.find_row(rows, case.chip, *case.row)
            flag = "FAULT " if row.kind != "neither" else ""
            print(f"- {flag}{case.name}: {row.says}")
    errors = [(i, o) for i, o in sorted(results.items()) if o.kind == "error"]
    if errors:
        print("\nCases that could not be applied (not counted):\n")
        for index, outcome in errors:
            print(f"- {wc.CASES[index].name}: {outcome.message}")
    print("\nRefusals naming another file or no word:\n")
    for index, outcome in sorted(results.items()):
        if outcome.kind == "another":
            print(f"- {wc.CASES[index].name}: {outcome.message}")
    if faults:
        print("\nThe case list against the doc:\n")
        print("\n".join(f"- {f}" for f in faults))
    return 0


if __name__ == "__main__":
    sys.exit(main())
