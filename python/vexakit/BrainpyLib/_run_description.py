"""What the result checkers (`zk2_verdict`, `zk1_verdict`) read besides the dumps: the
image directory's run description "config.json" and the arrays they compare (the
software reference under `soft_data`, the decoded results), each refused with a message
that names the file, and the key or the shape found and needed, when it does not fit the
run.
"""

from __future__ import annotations

import json
import os

import numpy as np

__all__ = ["read_run_description", "integer_value", "format_code", "load_steps"]

# The number formats' codes as config.json records them.
FORMAT_CODES = {0: "fp32", 1: "fp16", 2: "int16", 3: "int8"}


def read_run_description(download_dir) -> tuple[str, dict]:
    """(path, mapping) of the image directory's config.json: FileNotFoundError when it is
    missing, ValueError when it is empty or no JSON, TypeError when it holds no mapping."""
    path = os.path.join(os.fspath(download_dir), "config.json")
    with open(path, encoding="utf8") as f:
        text = f.read()
    if not text.strip():
        raise ValueError(f"{path} is empty: no run description (a build writes config.json "
                         "last; build the directory again)")
    try:
        config = json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError(f"{path} is no JSON ({e.msg} at line {e.lineno} column {e.colno}): "
                         "no run description") from None
    if not isinstance(config, dict):
        raise TypeError(f"{path} holds a JSON {_json_kind(config)}, not the mapping of a run "
                        "description")
    return path, config


def _json_kind(value) -> str:
    return {list: "list", str: "text", bool: "truth value", type(None): "null",
            int: "number", float: "number"}.get(type(value), type(value).__name__)


def integer_value(config: dict, path: str, key: str, minimum: int | None = None) -> int:
    """config[key] as an integer: KeyError naming the file when it is missing, TypeError
    when it is of another kind (a text, a real, a truth value), ValueError below
    `minimum`."""
    if key not in config:
        raise KeyError(f"{path} has no {key!r}, which the run description holds")
    value = config[key]
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{path}: {key!r} must be an integer, not {value!r}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{path}: {key!r} must be {minimum} or more, not {value}")
    return value


def format_code(config: dict, path: str, codes=None) -> int:
    """config["Dtype"], a number format code among `codes` (None: any integer); KeyError
    for another number, as the checkers' format tables would give it, naming the file and
    the codes."""
    code = integer_value(config, path, "Dtype")
    if codes is not None and code not in codes:
        known = ", ".join(f"{c} ({FORMAT_CODES[c]})" for c in codes)
        raise KeyError(f"{path}: 'Dtype' {code} is no number format code this checker "
                       f"decodes ({known})")
    return code


def load_steps(path: str, what: str, steps: int, neurons: int | None, dtype,
               one_column: bool = True) -> np.ndarray:
    """The [step x neuron] array saved at `path` (`what` it is, for the messages),
    converted for the comparison (integers cut toward zero). It must hold the rows of
    steps 0 to `steps` and `neurons` columns (None: any number from 1; `one_column`: a
    single column, paired with every neuron, fits too). FileNotFoundError when there is
    no such file, ValueError naming the shape found and the shape needed otherwise."""
    rows = steps + 1
    need = f"({rows}, {'N' if neurons is None else neurons})"
    needed = (f"the run needs {rows} rows (steps 0 to {steps}) of "
              f"{'one or more columns' if neurons is None else f'{neurons} neurons'}: "
              f"shape {need}")
    try:
        a = np.load(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"no {what} {path}: {needed}") from None
    except (ValueError, OSError) as e:
        raise ValueError(f"{what} {path} is no saved array ({e}); {needed}") from None
    fits = a.ndim == 2 and a.shape[0] >= rows and a.shape[1] >= 1 and (
        neurons is None or a.shape[1] == neurons or (one_column and a.shape[1] == 1))
    if not fits:
        raise ValueError(f"{what} {path} holds an array of shape {a.shape}; {needed}")
    return np.ascontiguousarray(a.astype(dtype))
