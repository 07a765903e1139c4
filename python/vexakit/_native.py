"""Re-export of the bound C++ classes under the kit's module paths."""

from vexakit import _core


def reexport(namespace: dict, area: str, names=None, listed: bool = True) -> None:
    """Copy the public names of the extension submodule `area` into a module namespace,
    and add them to its `__all__` unless `listed` is false (names that are public but
    reached only by naming them, not by a star import)."""
    module = getattr(_core, area)
    if names is None:
        names = [n for n in dir(module) if not n.startswith("_")]
    for name in names:
        namespace[name] = getattr(module, name)
    if listed:
        namespace.setdefault("__all__", [])
        namespace["__all__"].extend(n for n in names if n not in namespace["__all__"])
