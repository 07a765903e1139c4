"""What `pip install .` brings is what the package imports.

A user who installs the package gets the distributions pyproject.toml declares and nothing
from requirements.txt. So every third-party module the package's sources import must come
from a declared distribution: a default dependency anywhere in the package, or the extra of
an optional part within that part.
"""
import ast
import sys
from importlib.metadata import packages_distributions
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

tomllib = pytest.importorskip("tomllib")

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "vexakit"
# Optional parts of the package (a folder under it) and the extra that brings what they import.
OPTIONAL_PARTS = {"GraphLib": "graph"}


def imported_modules(source: Path) -> set[str]:
    """Dotted names of the absolute imports anywhere in a file (function bodies too); a
    `from a import b` counts as both `a` and `a.b`."""
    found = set()
    for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"), str(source))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
    return found


def distributions_of(module: str, known: dict[str, list[str]]) -> set[str]:
    # A module whose distribution is not installed here is taken to share its name.
    return {canonicalize_name(d) for d in known.get(module, [module])}


def pyproject() -> dict:
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def names(requirements: list[str]) -> set[str]:
    return {canonicalize_name(Requirement(r).name) for r in requirements}


def part_of(source: Path) -> str | None:
    first = source.relative_to(PACKAGE).parts[0]
    return first if first in OPTIONAL_PARTS else None


def test_every_imported_module_comes_from_a_declared_distribution():
    project = pyproject()["project"]
    default = names(project["dependencies"])
    extras = {e: names(reqs) for e, reqs in project.get("optional-dependencies", {}).items()}
    known = packages_distributions()
    faults = []
    for source in sorted(PACKAGE.rglob("*.py")):
        where = source.relative_to(PACKAGE)
        part = part_of(source)
        extra = OPTIONAL_PARTS.get(part)
        allowed = default | extras.get(extra, set())
        imported = imported_modules(source)
        for module in sorted({m.split(".")[0] for m in imported}):
            if module == "vexakit" or module in sys.stdlib_module_names:
                continue
            dists = distributions_of(module, known)
            if not dists & allowed:
                declared_in = "[project] dependencies" + (f" or the extra '{extra}'" if extra else "")
                faults.append(f"{where} imports {module} (distribution {', '.join(sorted(dists))}), "
                              f"which pyproject.toml does not declare in {declared_in}")
        # A default module that reaches into an optional part would need its extra.
        for other in OPTIONAL_PARTS:
            inside = f"vexakit.{other}"
            if other != part and any(m == inside or m.startswith(inside + ".") for m in imported):
                faults.append(f"{where} imports vexakit.{other}, whose dependencies come only with "
                              f"the extra '{OPTIONAL_PARTS[other]}'")
    assert not faults, "\n".join(faults)


def pins() -> dict[str, str]:
    """requirements.txt: distribution -> pinned version (None where it pins none)."""
    out = {}
    for line in (ROOT / "requirements.txt").read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            req = Requirement(line)
            pinned = [s.version for s in req.specifier if s.operator == "=="]
            out[canonicalize_name(req.name)] = pinned[0] if pinned else None
    return out


def test_declared_ranges_hold_the_tested_pins():
    data = pyproject()
    project = data["project"]
    declared = (project["dependencies"] + data["build-system"]["requires"]
                + [r for reqs in project.get("optional-dependencies", {}).values() for r in reqs])
    pinned = pins()
    faults = []
    for text in declared:
        req = Requirement(text)
        name = canonicalize_name(req.name)
        if pinned.get(name) is None:
            faults.append(f"{req.name}: declared, but requirements.txt pins no version of it")
        elif not req.specifier.contains(pinned[name], prereleases=True):
            faults.append(f"{req.name}: declared as '{req.specifier}', which leaves out the pin "
                          f"{pinned[name]} of requirements.txt")
    assert not faults, "\n".join(faults)
    # A default install never brings torch: an unpinned one is a CUDA build of several GB.
    assert "torch" not in names(project["dependencies"])
