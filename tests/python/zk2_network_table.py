"""Prints the comparison table of the zk2 network runs: every network of
`zk2_network_run` stepped on its zk2 program beside BrainPy's run of it.

    PYTHONPATH=python python3 tests/python/zk2_network_table.py [name ...]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from zk2_network_run import HEADER, NETWORKS, SHOWN, WARNED, compare  # noqa: E402


def main(names: list[str]) -> None:
    specs = {**NETWORKS, **WARNED, **SHOWN}
    chosen = names or list(specs)
    rows = [HEADER + ["rates chip/BrainPy (Hz)"]]
    for name in chosen:
        c = compare(specs[name])
        rows.append(c.row() + ["{:.1f}/{:.1f}".format(*c.rates)])
    print_table(rows)


def print_table(rows: list[list[str]]) -> None:
    """Rows of texts as a Markdown table, the first row its header."""
    widths = [max(len(r[k]) for r in rows) for k in range(len(rows[0]))]
    for k, r in enumerate(rows):
        print("| " + " | ".join(x.ljust(w) for x, w in zip(r, widths)) + " |")
        if k == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


if __name__ == "__main__":
    main(sys.argv[1:])
