"""Loads the scripts that sit beside the test fixtures and regenerate them."""

import importlib.util
import sys


def load_script(path, name):
    """The module the script at `path` defines, loaded under `name`."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    # Registered before it runs, as an imported module is (a dataclass looks its module up).
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module
