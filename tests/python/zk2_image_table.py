"""Prints the comparison table of the zk2 networks built into image directories and stepped
from them with their memory as the chip lays it out (`zk2_image_run`), beside BrainPy's
run of each network, and the seconds each build and run took.

    PYTHONPATH=python python3 tests/python/zk2_image_table.py [name ...]
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from zk2_image_run import compare_images, image_networks  # noqa: E402
from zk2_network_run import HEADER, NETWORKS, SHOWN, WARNED  # noqa: E402


def main(names: list[str]) -> None:
    specs = {**NETWORKS, **WARNED, **SHOWN, **image_networks()}
    rows = [HEADER + ["rates chip/BrainPy (Hz)", "build and run (s)"]]
    for name in names or list(specs):
        start = time.perf_counter()
        c = compare_images(specs[name])
        rows.append(c.row() + ["{:.1f}/{:.1f}".format(*c.rates),
                               f"{time.perf_counter() - start:.1f}"])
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
