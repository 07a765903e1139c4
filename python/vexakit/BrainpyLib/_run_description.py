"""What the result checkers (`zk2_verdict`, `zk1_verdict`) read besides the dumps: the
image directory's run description "config.json" and the arrays they load (the software
reference under `soft_data`, the decoded results), each refused with a message that names
the file, and the key or the shape found and needed, when it does not fit the run.

config.json is read with a YAML safe loader, which takes the JSON the builds write as well
as a run description written as a YAML mapping; a JSON file that YAML refuses (one
indented with tabs) is read as JSON. The arrays a checker compares must fit the run; the
ones it loads and never compares need only be there and load.
"""

from __future__ import annotations

import json
import os

import numpy as np
import yaml

__all__ = ["read_run_description", "integer_value", "format_code", "load_steps",
           "load_present", "refuse_oversized_results"]

# The number formats' codes as config.json records them.
FORMAT_CODES = {0: "fp32", 1: "fp16", 2: "int16", 3: "int8"}


def read_run_description(download_dir) -> tuple[str, dict]:
    """(path, mapping) of the image directory's config.json: FileNotFoundError when it is
    missing, ValueError when it is empty, no UTF-8 text or neither YAML nor JSON,
    TypeError when it holds no mapping."""
    path = os.path.join(os.fspath(download_dir), "config.json")
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{path} is no UTF-8 text (byte {e.start}): no run "
                         "description") from None
    if not text.strip():
        raise ValueError(f"{path} is empty: no run description (a build writes config.json "
                         "last; build the directory again)")
    try:
        config = yaml.safe_load(text)
    except yaml.YAMLError as e:
        try:
            config = json.loads(text)
        except ValueError:
            raise ValueError(f"{path} is no YAML or JSON ({_yaml_problem(e)}): no run "
                             "description") from None
    if not isinstance(config, dict):
        raise TypeError(f"{path} holds {_kind(config)}, not the mapping of a run description")
    return path, config


def _yaml_problem(error: yaml.YAMLError) -> str:
    problem = getattr(error, "problem", None) or str(error).splitlines()[0]
    mark = getattr(error, "problem_mark", None)
    return problem if mark is None else \
        f"{problem} at line {mark.line + 1} column {mark.column + 1}"


def _kind(value) -> str:
    return {list: "a list", str: "a text", bool: "a truth value", type(None): "a null value",
            int: "a number", float: "a number"}.get(type(value), f"a {type(value).__name__}")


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


def _saved_array(path: str, what: str, needed: str) -> np.ndarray:
    """The array saved at `path`; FileNotFoundError when there is none, ValueError when
    the file holds no single saved array. `needed` ends both messages."""
    try:
        a = np.load(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"no {what} {path}: {needed}") from None
    except (ValueError, OSError) as e:
        raise ValueError(f"{what} {path} is no saved array ({e}); {needed}") from None
    if not isinstance(a, np.ndarray):  # an .npz archive of several arrays
        a.close()
        raise ValueError(f"{what} {path} is an archive of several arrays, not one saved "
                         f"array; {needed}")
    return a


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
    a = _saved_array(path, what, needed)
    fits = a.ndim == 2 and a.shape[0] >= rows and a.shape[1] >= 1 and (
        neurons is None or a.shape[1] == neurons or (one_column and a.shape[1] == 1))
    if not fits:
        raise ValueError(f"{what} {path} holds an array of shape {a.shape}; {needed}")
    return np.ascontiguousarray(a.astype(dtype))


def load_present(path: str, what: str, dtype) -> None:
    """Loads an array the checker never compares, converted as the compared ones are: it
    must be there and load, whatever its shape. FileNotFoundError when there is no such
    file, ValueError when it holds no saved array of numbers."""
    needed = "the run loads it (it is never compared)"
    a = _saved_array(path, what, needed)
    try:
        a.astype(dtype)
    except (ValueError, TypeError) as e:
        raise ValueError(f"{what} {path} holds no numbers ({e}); {needed}") from None


def _memory_bytes() -> int:
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _size(count: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if count < 1024 or unit == "PiB":
            return f"{count} bytes" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


def refuse_oversized_results(source: str, steps: int, columns: int, arrays: int) -> None:
    """MemoryError, naming `source` (the key and value the size comes from, such as
    "config.json: 'nNeuron' 1000000000000"), when `arrays` result arrays of steps 0 to
    `steps` and `columns` 64-bit columns need more memory than the machine has."""
    need = arrays * (steps + 1) * columns * 8
    have = _memory_bytes()
    if need > have:
        raise MemoryError(
            f"{source} cannot be decoded here: its {arrays} result arrays of {steps + 1} "
            f"rows (steps 0 to {steps}) and {columns} columns of 64-bit values need "
            f"{_size(need)}, more than this machine's memory ({_size(have)})")
