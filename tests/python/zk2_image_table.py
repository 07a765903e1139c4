"""Prints the comparison table of built zk2 image directories stepped with their memory
as the chip lays it out (`zk2_image_run`), beside BrainPy's run of each network, and the
seconds a chip step took.

    PYTHONPATH=python python3 tests/python/zk2_image_table.py [name ...]
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from zk2_image_run import compare_images, image_networks  # noqa: E402
from zk2_network_table import print_table  # noqa: E402


def main(names: list[str]) -> None:
    specs = image_networks()
    rows = [["network", "steps identical", "spikes chip/BrainPy", "build and run (s)"]]
    for name in names or list(specs):
        start = time.perf_counter()
        c = compare_images(specs[name])
        rows.append([c.name, f"{c.identical_steps}/{c.steps}", "{}/{}".format(*c.spike_counts),
                     f"{time.perf_counter() - start:.1f}"])
    print_table(rows)


if __name__ == "__main__":
    main(sys.argv[1:])
