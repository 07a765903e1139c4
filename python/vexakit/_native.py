"""Re-export of the bound C++ classes under the kit's module paths."""

from vexakit import _core


def reexport(namespace: dict, area: str, names=None) -> None:
    """Copy the public names of the extension submodule `area` into a module namespace."""
    module = getattr(_core, area)
    if names is None:
        names = [n for n in dir(module) if not n.startswith("_")]
    for name in names:
        namespace[name] = getattr(module, name)
    namespace.setdefault("__all__", [])
    namespace["__all__"].extend(n for n in names if n not in namespace["__all__"])
