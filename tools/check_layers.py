"""Checks the layers of the kit: every #include line of the C++ core against the layer
table the build writes, and every import of the Python package against PYTHON_LAYERS.

    python3 tools/check_layers.py BUILD/layers/layers.txt SRC
    python3 tools/check_layers.py --python PACKAGE      (python/vexakit)

The C++ table (written by CMakeLists.txt) holds a line "layer NAME USES..." for each layer
and a line "file PATH NAME" for each file under SRC. A file may include the files of its
own layer and of the layers its layer uses; every other include of a file of the core is
named, with where it stands, and the check fails. The include roots of the layer
libraries refuse most such includes already; this also refuses those the compiler would
find beside the including file, or through a layer that is used only indirectly.

A Python module may import the modules of its own layer and of the layers its layer
uses, and the extension `vexakit._core` (the C++ layers, checked above). An import is
any `import`/`from ... import` of the package (relative ones too, inside functions too)
and, in a module that imports by name (importlib.import_module, __import__), any text
naming one of its modules whole.
"""

from __future__ import annotations

import ast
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


# The Python package's layers, lowest first: name, modules, the layers it may import. A
# module is named by its dotted path; "x.*" stands for the package x and every module
# under it that no other entry names. The chip-neutral layers (support to mapping, less
# the targets and the drivers) import no target and no driver; no target imports another,
# nor does one chip's build import the other's, but for the zk2 build asking the zk1 build
# whether it holds a network the zk2 grid does not (its capacity refusal's way on).
# docs/maintainers.md shows this table.
PYTHON_LAYERS: list[tuple[str, list[str], list[str]]] = [
    ("support", ["vexakit", "vexakit._native", "vexakit.attrdict", "vexakit.named_intenum",
                 "vexakit.stage_timer", "vexakit.tooling", "vexakit.hw_settings",
                 "vexakit.kit_warnings", "vexakit._build_files", "vexakit.BrainpyLib.Common",
                 "vexakit._run_description", "vexakit._result_dir", "vexakit._image_state"],
     []),
    ("frontend", ["vexakit.lowering", "vexakit.SNNCompiler._frontend"], ["support"]),
    ("model", ["vexakit.BrainpyLib.equations", "vexakit.BrainpyLib.models",
               "vexakit.BrainpyLib.eqbank", "vexakit.BrainpyLib._model.*"], ["support"]),
    ("compiler", ["vexakit.SNNCompiler", "vexakit.SNNCompiler._two_compilers",
                  "vexakit.SNNCompiler._uop_base"], ["support", "frontend"]),
    ("zk2", ["vexakit.SNNCompiler.snn_compiler_zk2.*"], ["support", "frontend", "model", "compiler"]),
    ("zk1", ["vexakit.SNNCompiler.snn_compiler_zk1.*"], ["support", "frontend", "model", "compiler"]),
    ("fpga", ["vexakit.SNNCompiler.snn_compiler_FPGA.*"], ["support", "frontend", "model", "compiler"]),
    ("network", ["vexakit.BrainpyLib.connection_matrix", "vexakit.BrainpyLib.scan_inputs",
                 "vexakit.BrainpyLib.netscan", "vexakit.BrainpyLib.wiring_synth",
                 "vexakit.BrainpyLib._scan.*", "vexakit.BrainpyLib._code_check.*"],
     ["support", "model"]),
    ("drivers", ["vexakit.SNNCompiler._compiler28nm", "vexakit.SNNCompiler.zk2_progwriter",
                 "vexakit.SNNCompiler.zk1_progwriter"],
     ["support", "model", "compiler", "network", "zk2", "zk1", "fpga"]),
    ("mapping", ["vexakit.Mapping.*"], ["support", "network"]),
    ("brainpylib", ["vexakit.BrainpyLib.*"], ["support", "model", "network", "mapping"]),
    ("zk1build", ["vexakit.BrainpyLib.zk1_spiking", "vexakit.BrainpyLib.zk1_launch",
                  "vexakit.BrainpyLib.zk1_verdict"],
     ["support", "model", "network", "mapping", "drivers", "brainpylib"]),
    ("zk2build", ["vexakit.BrainpyLib.zk2_spiking", "vexakit.BrainpyLib._zk2_build.*",
                  "vexakit.BrainpyLib.zk2_launch",
                  "vexakit.BrainpyLib.zk2_verdict", "vexakit.BrainpyLib.pulse_feeder"],
     ["support", "model", "network", "mapping", "zk2", "drivers", "brainpylib",
      "zk1build"]),
    ("graph", ["vexakit.GraphLib.*"], ["support", "network", "mapping", "drivers"]),
    ("interp", ["vexakit.interp", "vexakit.interp.*"], ["support"]),
    ("standin", ["vexakit.standin.*"], ["support", "interp"]),
]
EXTENSION = "vexakit._core"
_MODULE_TEXT = re.compile(r"vexakit(\.\w+)+")


def python_modules(package: Path) -> dict[str, Path]:
    """Every module of the package under `package` (a folder named after it), by name."""
    out = {}
    for path in sorted(package.rglob("*.py")):
        parts = path.relative_to(package.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        out[".".join(parts)] = path
    return out


def layer_of_module(layers, name: str) -> str | None:
    """The layer of module `name`: the entry naming it, else the longest "x.*" over it."""
    best, depth = None, -1
    for layer, modules, _ in layers:
        for entry in modules:
            if entry == name:
                return layer
            if entry.endswith(".*"):
                base = entry[:-2]
                if (name == base or name.startswith(base + ".")) and base.count(".") > depth:
                    best, depth = layer, base.count(".")
    return best


def imports_of(path: Path, name: str, modules: dict[str, Path]) -> list[tuple[int, str]]:
    """(line, module) of every module of the package that `path` (module `name`) imports."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []

    def add(line: int, target: str, names=("",)) -> None:
        # `from package import module` imports that module; any other name, the package.
        for n in names:
            sub = f"{target}.{n}"
            if n and sub in modules:
                found.append((line, sub))
            elif target in modules:
                found.append((line, target))

    tree = ast.parse(path.read_text(), str(path))
    dynamic = any(isinstance(n, ast.Name) and n.id == "__import__" or
                  isinstance(n, ast.Attribute) and n.attr == "import_module" for n in ast.walk(tree))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                add(node.lineno, alias.name)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                up = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(up + ([node.module] if node.module else []))
            add(node.lineno, base, [a.name for a in node.names])
        elif (dynamic and isinstance(node, ast.Constant) and isinstance(node.value, str)
              and _MODULE_TEXT.fullmatch(node.value)):
            add(node.lineno, node.value)
    return sorted(set(found))


def python_faults(package: Path, layers=None) -> list[str]:
    """Every import across layers in the package, and every module in no layer."""
    layers = PYTHON_LAYERS if layers is None else layers
    uses = {layer: set(used) | {layer} for layer, _, used in layers}
    modules = python_modules(package)
    out = []
    for name, path in modules.items():
        where = path  # as the package was named
        layer = layer_of_module(layers, name)
        if layer is None:
            out.append(f"{where}: module {name} is in no layer (add it to PYTHON_LAYERS)")
            continue
        for line, target in imports_of(path, name, modules):
            if target == EXTENSION or target.startswith(EXTENSION + "."):
                continue
            other = layer_of_module(layers, target)
            if other not in uses[layer]:
                out.append(f"{where}:{line}: imports {target} of layer {other}; "
                           f"layer {layer} may import {', '.join(sorted(uses[layer]))}")
    return out


USAGE = ("usage: check_layers.py TABLE SRC          (TABLE: BUILD/layers/layers.txt)\n"
         "       check_layers.py --python PACKAGE   (PACKAGE: python/vexakit)")


def main(argv: list[str]) -> int:
    args = argv[1:]
    if any(a in ("-h", "--help") for a in args):
        print(USAGE)
        return 0
    python = len(args) == 2 and args[0] == "--python"
    paths = [Path(a) for a in args[1 if python else 0:]]
    if len(args) != 2 or any(str(p).startswith("-") for p in paths):
        why = "wrong arguments: " + (" ".join(args) if args else "none given")
    else:
        missing = [str(p) for p in paths if not p.exists()]
        why = f"no such path: {', '.join(missing)}" if missing else None
    if why:
        print(f"check_layers.py: {why}\n{USAGE}", file=sys.stderr)
        return 2
    if python:
        found, what = python_faults(paths[0]), "import(s)"
        where = "PYTHON_LAYERS in tools/check_layers.py"
    else:
        found, what = faults(*read_table(paths[0]), paths[1]), "include(s)"
        where = "CMakeLists.txt"
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"layers: {len(found)} {what} across layers (the table is in {where})",
              file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
