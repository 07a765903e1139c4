"""Loads the scripts that sit beside the test fixtures and regenerate them."""

import importlib.util


def load_script(path, name):
    """The module the script at `path` defines, loaded under `name`."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
