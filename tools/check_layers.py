"""Checks every #include line of the C++ core against the layer table the build writes.

    python3 tools/check_layers.py BUILD/layers/layers.txt SRC

The table (written by CMakeLists.txt) holds a line "layer NAME USES..." for each layer and
a line "file PATH NAME" for each file under SRC. A file may include the files of its own
layer and of the layers its layer uses; every other include of a file of the core is
named, with where it stands, and the check fails. The include roots of the layer
libraries refuse most such includes already; this also refuses those the compiler would
find beside the including file, or through a layer that is used only indirectly.
"""

from __future__ import annotations

import posixpath
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_table(path: Path) -> tuple[dict[str, set[str]], dict[str, str]]:
    uses: dict[str, set[str]] = {}
    layer_of: dict[str, str] = {}
    for line in path.read_text().splitlines():
        kind, name, *rest = line.split()
        if kind == "layer":
            uses[name] = set(rest)
        else:
            layer_of[name] = rest[0]
    return uses, layer_of


def faults(uses: dict[str, set[str]], layer_of: dict[str, str], src: Path) -> list[str]:
    out = []
    for path, layer in sorted(layer_of.items()):
        allowed = uses[layer] | {layer}
        for n, line in enumerate((src / path).read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            beside = posixpath.normpath(posixpath.join(posixpath.dirname(path), name))
            found = [c for c in ([beside] if quote == '"' else []) + [posixpath.normpath(name)]
                     if c in layer_of]
            if found and layer_of[found[0]] not in allowed:
                out.append(f"src/{path}:{n}: includes {found[0]} of layer {layer_of[found[0]]}; "
                           f"layer {layer} may include {', '.join(sorted(allowed))}")
    return out


def main(argv: list[str]) -> int:
    table, src = Path(argv[1]), Path(argv[2])
    found = faults(*read_table(table), src)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"layers: {len(found)} include(s) across layers (the table is in CMakeLists.txt)",
              file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
