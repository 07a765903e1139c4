"""Case tables are dictionaries written out by hand, where a key written twice keeps only
its last value: the case written first never runs, and nothing says so. `repeated_keys`
finds them in a module's text; conftest.py refuses to start a session over one."""

from __future__ import annotations

import ast
from pathlib import Path


def repeated_keys(text: str, name: str = "<text>") -> list[str]:
    """`name:line: key` for every key a dictionary display of `text` repeats (at the
    repeat, in line order), its first line named."""
    found = []
    for node in ast.walk(ast.parse(text, name)):
        if not isinstance(node, ast.Dict):
            continue
        first = {}
        for key in node.keys:
            # None stands for a ** unpacking; keys computed at run time are not seen here.
            if not isinstance(key, ast.Constant):
                continue
            if key.value in first:
                found.append((key.lineno, f"{name}:{key.lineno}: {key.value!r} (first at "
                                          f"line {first[key.value]})"))
            else:
                first[key.value] = key.lineno
    return [said for _, said in sorted(found)]


def repeated_keys_below(directory: Path) -> list[str]:
    """`repeated_keys` of every module of `directory`."""
    return [said for path in sorted(Path(directory).glob("*.py"))
            for said in repeated_keys(path.read_text(), str(path))]
