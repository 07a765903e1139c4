"""Writes a citation-shaped sample: "cora.content" and "cora.cites" with the shape of the
public citation graph, made from a seeded generator (no such graph ships with any package).

    python3 tools/make_citation_sample.py DIRECTORY [SEED]

2708 papers with unique integer ids, 1433 binary features each (about 18 ones a paper)
and one of 7 labels; 5429 citations between distinct papers (a pair may repeat, in
either direction, as in the public graph). Tab-separated, no header line.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

PAPERS, FEATURES, CITATIONS, LABELS = 2708, 1433, 5429, 7


def write_citation_sample(directory, seed: int = 2708) -> Path:
    rng = np.random.default_rng(seed)
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ids = rng.choice(np.arange(1, 2_000_000), size=PAPERS, replace=False)
    features = (rng.random((PAPERS, FEATURES)) < 18 / FEATURES).astype(np.int8)
    labels = rng.integers(0, LABELS, PAPERS)
    with open(directory / "cora.content", "w", encoding="ascii") as f:
        for paper, row, label in zip(ids, features, labels):
            f.write(f"{paper}\t" + "\t".join("01"[v] for v in row) + f"\tlabel_{label}\n")
    cited = rng.integers(0, PAPERS, CITATIONS)
    citing = (cited + rng.integers(1, PAPERS, CITATIONS)) % PAPERS  # never the same paper
    with open(directory / "cora.cites", "w", encoding="ascii") as f:
        f.writelines(f"{ids[a]}\t{ids[b]}\n" for a, b in zip(cited, citing))
    return directory


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = write_citation_sample(sys.argv[1], *(int(a) for a in sys.argv[2:]))
    print(f"wrote {out / 'cora.content'} and {out / 'cora.cites'}")
