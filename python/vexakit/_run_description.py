"""What the run side reads from outside besides the dumps, bounded before it is used: the
image directory's run description "config.json" (read by the result checkers
`zk2_verdict` and `zk1_verdict`, the run wrappers `zk2_launch` and `zk1_launch` and the
stand-in chip tool), the arrays the checkers load (the software reference under
`soft_data`, the decoded results), and the values a caller passes (step counts,
tolerances, a dump's bytes). Each is refused with a message that names the file, and the key or the shape
found and needed, or the argument and what it must be.

config.json is read with a YAML safe loader, which takes the JSON the builds write as well
as a run description written as a YAML mapping; a JSON file that YAML refuses (one
indented with tabs) is read as JSON. Whatever the text, what it gives is bounded by the
file: a regular file (a FIFO, a device or a link to one is refused, never waited on) of
at most `DESCRIPTION_BYTES`, with no aliases (an alias can stand for more values than the
file holds: nine lines can make hundreds of millions), nested at most `DESCRIPTION_DEPTH`
levels and integers of at most `INTEGER_DIGITS` digits. The same reader serves the 28nm
build's hardware file.

A saved array is read from its header first: a regular file holding one array of numbers
(no structured, text or object type), exactly as many bytes as its header's shape and
type give, and no more than the memory the process may take. A spike array compared
holds finite numbers.
"""

from __future__ import annotations

import errno
import json
import math
import numbers
import operator
import os
import resource
import stat

import numpy as np
import yaml

from vexakit._core import zk2_run as _run
from vexakit.tooling import integer_arg

__all__ = ["read_run_description", "read_description", "load_description_text",
           "open_regular", "read_within", "read_bounded", "integer_value", "run_values",
           "ZK2_RUN_VALUES", "ZK1_RUN_VALUES", "format_code",
           "load_steps", "load_present",
           "load_array", "compared", "refuse_oversized_results", "refuse_unheld_memory",
           "tolerance", "step_count", "dump_float", "shown"]

# The number formats' codes as config.json records them.
FORMAT_CODES = {0: "fp32", 1: "fp16", 2: "int16", 3: "int8"}

# A run description a build writes is a few hundred bytes of flat keys and numbers.
DESCRIPTION_BYTES = 1 << 20
DESCRIPTION_DEPTH = 32
INTEGER_DIGITS = 64
INT64_MAX = 2**63 - 1
_HEADER_BYTES = 1 << 16  # a saved array's header (NumPy writes a few hundred bytes)


class DescriptionError(ValueError):
    """A run description or hardware file past the reader's bounds (an alias, a depth, an
    integer's length)."""


def shown(value, room: int = 60) -> str:
    """`value` as a message shows it: its repr, cut short where it is long (a value read
    from a file may be as long as the file)."""
    if isinstance(value, (list, tuple, dict, set)) and len(value) > room:
        return f"a {type(value).__name__} of {len(value)} items"
    text = repr(value)
    return text if len(text) <= room else text[:room - 4] + " ..."


# ---- regular files ------------------------------------------------------------------------

def open_regular(path: str):
    """`path` opened for reading in binary, when it is a regular file once a link is
    followed: opened without waiting (a FIFO opened for reading waits for a writer), and
    OSError naming the path and what stands there otherwise. FileNotFoundError and the
    other OSErrors as `open` raises them."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(21, "Is a directory", path)
        if not stat.S_ISREG(mode):
            raise OSError(f"{path!r} is {_kind_of(mode)}, not a regular file: only a file's "
                          "own bytes are read")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _kind_of(mode) -> str:
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "no file of data"


def read_within(path: str, limit: int) -> bytes | None:
    """The bytes of the regular file at `path` (see `open_regular`), or None when it holds
    more than `limit`; OSError naming it where it grows while it is read. What is read is
    sized from the file, never from `limit`: a bound that a count in a file or on a command
    line gives may lie far past memory."""
    with open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        if size > limit:
            return None
        data = f.read(size + 1)  # one byte more: a file grown since is seen
    if len(data) > size:
        raise OSError(f"{path!r} grew while it was read")
    return data


def read_bounded(path: str, what: str, limit: int) -> bytes:
    """The bytes of the regular file at `path` (see `open_regular`); ValueError naming it
    when it holds more than `limit` (`what` it is, for the message)."""
    data = read_within(path, limit)
    if data is None:
        raise ValueError(f"{path} holds more than {limit} bytes: too long for a {what}, "
                         "which is read whole")
    return data


# ---- run descriptions ---------------------------------------------------------------------

class _BoundedLoader(yaml.SafeLoader):
    """The safe loader with aliases refused, the depth and integers' lengths bounded; each
    refusal names where in the file it is (`path`, `what` it is for the messages)."""

    def __init__(self, text, path, what):
        super().__init__(text)
        self.name = path  # the marks of the parser's own errors name the file
        self._path, self._what = path, what
        self._where = []

    def _refuse(self, problem):
        where = "".join(self._where).strip() or "the document"
        raise DescriptionError(f"{self._path}: {where} {problem}")

    def _label(self, parent, index) -> str:
        """Where a node stands, after its parent's: 'nNeuron', then [0], ['a'], (a key)."""
        if isinstance(parent, yaml.MappingNode):
            if index is None:
                return " (a key)"
            label = shown(index.value, 30) if isinstance(index, yaml.ScalarNode) else "a key"
            # A top key reads as itself: 'nNeuron', not ['nNeuron'].
            return label if len(self._where) == 1 else f"[{label}]"
        return f"[{index}]" if isinstance(index, int) else ""  # "": the document itself

    def compose_node(self, parent, index):
        self._where.append(self._label(parent, index))
        try:
            if self.check_event(yaml.AliasEvent):
                self._refuse(f"holds an alias (*{self.peek_event().anchor}) of another value: a "
                             f"{self._what} writes each value out, since an alias can stand "
                             "for far more values than the file holds")
            if len(self._where) > DESCRIPTION_DEPTH + 1:
                self._refuse(f"is nested deeper than {DESCRIPTION_DEPTH} levels, more than a "
                             f"{self._what} holds")
            node = super().compose_node(parent, index)
            # Refused before it is made a number: past 4300 digits Python refuses it
            # without naming the file.
            if isinstance(node, yaml.ScalarNode) and node.tag == _INT_TAG and \
                    len(node.value) > INTEGER_DIGITS:
                self._refuse(f"is an integer of {len(node.value)} characters; a {self._what} "
                             f"holds integers of at most {INTEGER_DIGITS}")
            return node
        finally:
            self._where.pop()

    def construct_object(self, node, deep=False):
        # A value its tag cannot make (!!int 1e5, !!timestamp 2001-13-45) raises the
        # constructor's own ValueError or TypeError, which names no file.
        try:
            return super().construct_object(node, deep)
        except DescriptionError:
            raise
        except (ValueError, TypeError, OverflowError) as e:
            mark, tag = node.start_mark, node.tag.rsplit(":", 1)[-1]
            value = shown(node.value) if isinstance(node, yaml.ScalarNode) else "a value"
            raise DescriptionError(f"{self._path}: {value} at line {mark.line + 1} column "
                                   f"{mark.column + 1} is no {tag} ({e}); a {self._what} "
                                   "holds plain numbers and texts") from None


_INT_TAG = "tag:yaml.org,2002:int"


def _bounded_json(text: str, path: str, what: str):
    """The JSON value of `text`, bounded as the YAML reader bounds its values."""
    def integer(digits):
        if len(digits) > INTEGER_DIGITS:
            raise DescriptionError(f"{path} holds an integer of {len(digits)} digits; a "
                                   f"{what} holds integers of at most {INTEGER_DIGITS}")
        return int(digits)

    too_deep = DescriptionError(f"{path} is nested deeper than {DESCRIPTION_DEPTH} levels, "
                                f"more than a {what} holds")
    try:
        value = json.loads(text, parse_int=integer)
    except RecursionError:
        raise too_deep from None
    # Iteratively, as the value may be nested as deep as the decoder allowed.
    level = [value]
    for _ in range(DESCRIPTION_DEPTH + 1):
        level = [v for c in level if isinstance(c, (list, dict))
                 for v in (c.values() if isinstance(c, dict) else c)]
    if level:
        raise too_deep
    return value


def load_description_text(data: bytes, path: str, what: str):
    """The value of a run description's (or hardware file's) bytes read as YAML, bounded
    (DescriptionError: an alias, a depth, an integer's length); yaml.YAMLError for text
    that is no YAML, UnicodeDecodeError for bytes that are no UTF-8. An empty text gives
    None, as YAML's loader does."""
    text = data.decode("utf8")
    loader = _BoundedLoader(text, path, what)
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


def read_description(path: str, what: str = "run description") -> dict:
    """The mapping of the run description at `path`, read within the bounds of the module
    text (DescriptionError, a ValueError, past them); FileNotFoundError when it is missing,
    OSError when it is no regular file, ValueError when it is empty, no UTF-8 text or
    neither YAML nor JSON, TypeError when it holds no mapping."""
    data = read_bounded(path, what, DESCRIPTION_BYTES)
    if not data.strip():
        raise ValueError(f"{path} is empty: no {what} (a build writes config.json "
                         "last; build the directory again)")
    try:
        config = load_description_text(data, path, what)
    except UnicodeDecodeError as e:
        raise ValueError(f"{path} is no UTF-8 text (byte {e.start}): no {what}") from None
    except DescriptionError:
        raise
    except yaml.YAMLError as e:
        try:
            config = _bounded_json(data.decode("utf8"), path, what)
        except DescriptionError:
            raise
        except ValueError:
            raise ValueError(f"{path} is no YAML or JSON ({_yaml_problem(e)}): no {what}") \
                from None
    if not isinstance(config, dict):
        raise TypeError(f"{path} holds {_kind(config)}, not the mapping of a {what}")
    return config


def read_run_description(download_dir) -> tuple[str, dict]:
    """(path, mapping) of the image directory's config.json (see `read_description`)."""
    path = os.path.join(os.fspath(download_dir), "config.json")
    return path, read_description(path)


def _yaml_problem(error: yaml.YAMLError) -> str:
    problem = getattr(error, "problem", None) or str(error).splitlines()[0]
    mark = getattr(error, "problem_mark", None)
    return problem if mark is None else \
        f"{problem} at line {mark.line + 1} column {mark.column + 1}"


def _kind(value) -> str:
    return {list: "a list", str: "a text", bool: "a truth value", type(None): "a null value",
            int: "a number", float: "a number"}.get(type(value), f"a {type(value).__name__}")


def integer_value(config: dict, path: str, key: str, minimum: int | None = None,
                  maximum: int = INT64_MAX) -> int:
    """config[key] as an integer from `minimum` to `maximum`: KeyError naming the file when
    it is missing, TypeError when it is of another kind (a text, a real, a truth value),
    ValueError out of the range."""
    if key not in config:
        raise KeyError(f"{path} has no {key!r}, which the run description holds")
    value = config[key]
    if minimum is None:
        bound, of = ("", "") if maximum == INT64_MAX else (f"{maximum} or less", " of")
    else:
        bound, of = (f"{minimum} or more", " of") if maximum == INT64_MAX else \
            (f"from {minimum} to {maximum}", "")
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{path}: {key!r} must be an integer{of} {bound}".rstrip() +
                        f", not {shown(value)}")
    if (minimum is not None and value < minimum) or value > maximum:
        raise ValueError(f"{path}: {key!r} must be {bound or f'{maximum} or less'}, "
                         f"not {value}")
    return value


_INT32_MAX = 2**31 - 1
_DTYPE_CODES = (min(FORMAT_CODES), max(FORMAT_CODES))
# The config.json values a run of each chip takes, in the order they are checked (the
# first bad one is reported), and the values a build writes for each: zk2 records Base
# and Split less one. The run wrappers and the stand-in chip tool check them alike.
ZK2_RUN_VALUES = (("mode", 0, 3), ("nRow", 1, _INT32_MAX), ("nCol", 1, _INT32_MAX),
                  ("nTile", 1, _INT32_MAX), ("Is_Y_First", 0, 1), ("Dtype", *_DTYPE_CODES),
                  ("Base", 0, 1), ("Split", 0, 3), ("syn_calcu_tw", 0, INT64_MAX),
                  ("neu_calcu_len", 0, INT64_MAX), ("syn_calcu_len", 0, INT64_MAX))
ZK1_RUN_VALUES = (("nNeuron", 1, _INT32_MAX), ("nRow", 1, _INT32_MAX), ("nCol", 1, _INT32_MAX),
                  ("nTile", 1, _INT32_MAX), ("Is_Y_First", 0, 1), ("Dtype", *_DTYPE_CODES))


def run_values(config: dict, path: str, table) -> dict:
    """The values of `table` (ZK2_RUN_VALUES or ZK1_RUN_VALUES) in the run description
    `config` read from `path`, by key: each refused as `integer_value` refuses it, naming
    the file, the key and the values it takes. Is_Y_First may be written as true or
    false, a flag."""
    values = {}
    for key, low, high in table:
        value = config.get(key)
        if key == "Is_Y_First" and isinstance(value, (bool, np.bool_)):
            config = {**config, key: int(value)}
        values[key] = integer_value(config, path, key, low, high)
    return values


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


# ---- values a caller passes ---------------------------------------------------------------

def step_count(value, what: str = "nStep", minimum: int = 0) -> int:
    """`value` as a step count: an integer (not a truth value) from `minimum` to 2**63 - 1;
    TypeError or ValueError naming `what` otherwise."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an integer, not {shown(value)}")
    value = operator.index(value)
    if not minimum <= value <= INT64_MAX:
        raise ValueError(f"{what} must be an integer from {minimum} to {INT64_MAX}, not "
                         f"{value}")
    return value


def dump_float(v) -> float:
    """The IEEE-754 single whose little-endian bytes are v[0] to v[3] (v[0] least
    significant; what follows them is not read), as both checkers' bytes2float gives it:
    TypeError, IndexError or ValueError naming `v` or the byte otherwise."""
    try:
        count = len(v)
    except TypeError:
        raise TypeError(f"v must be a sequence of four dump bytes, not "
                        f"{type(v).__name__}") from None
    if count < 4:
        raise IndexError(f"v holds {count} item(s): bytes2float reads four dump bytes, v[0] "
                         "to v[3]")
    return _run.bytes_to_float(*(integer_arg(v[i], f"v[{i}]") for i in range(4)))


def tolerance(max_diff) -> float:
    """`max_diff` as the tolerance of the V and accumulator comparisons: a finite real
    number of 0 or more. A NaN would pass every difference (no comparison with it is
    true), a negative one fail equal values: TypeError or ValueError naming it."""
    if isinstance(max_diff, (bool, np.bool_)) or not isinstance(max_diff, numbers.Real):
        raise TypeError(f"max_diff must be a real number, not {type(max_diff).__name__}")
    try:
        value = float(max_diff)
    except OverflowError:  # an integer past every float
        value, max_diff = math.inf, shown(max_diff)
    else:
        max_diff = repr(value)
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"max_diff must be a finite number of 0 or more, not {max_diff}: the "
                         "tolerance of the V and accumulator comparisons")
    return value


# ---- memory -------------------------------------------------------------------------------

def _memory_bytes() -> int:
    """What the process may still take: the machine's memory, or less under an address
    space limit (ulimit -v), less what the process holds already."""
    have = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit != resource.RLIM_INFINITY:
        try:
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, ValueError, IndexError):
            used = 0
        have = min(have, max(limit - used, 0))
    return have


def _size(count: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if count < 1024 or unit == "PiB":
            return f"{count} bytes" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


def refuse_unheld_memory(what: str, need: int) -> None:
    """MemoryError, naming `what` (what would take the memory) and both sizes, when `need`
    bytes are more than the process may take."""
    have = _memory_bytes()
    if need > have:
        raise MemoryError(f"{what} take {_size(need)}, more than the memory this process "
                          f"may take ({_size(have)})")


def refuse_oversized_results(source: str, steps: int, columns: int, arrays: int) -> None:
    """MemoryError, naming `source` (the key and value the size comes from, such as
    "config.json: 'nNeuron' 1000000000000"), when `arrays` result arrays of steps 0 to
    `steps` and `columns` 64-bit columns need more memory than the process may take."""
    need = arrays * (steps + 1) * columns * 8
    have = _memory_bytes()
    if need > have:
        raise MemoryError(
            f"{source} cannot be decoded here: its {arrays} result arrays of {steps + 1} "
            f"rows (steps 0 to {steps}) and {columns} columns of 64-bit values need "
            f"{_size(need)}, more than the memory this process may take ({_size(have)})")


# ---- saved arrays -------------------------------------------------------------------------

def _array_header(f, path: str, what: str, needed: str):
    """(shape, fortran order, dtype) of the saved array `f` reads, at its data."""
    try:
        version = np.lib.format.read_magic(f)
        read = {(1, 0): np.lib.format.read_array_header_1_0,
                (2, 0): np.lib.format.read_array_header_2_0}.get(version)
        if read is None:
            raise ValueError(f"format version {version}")
        return read(f, max_header_size=_HEADER_BYTES)
    except (ValueError, OSError, SyntaxError, TypeError) as e:
        f.seek(0)
        if f.read(4) == b"PK\x03\x04":
            raise ValueError(f"{what} {path} is an archive of several arrays, not one saved "
                             f"array; {needed}") from None
        raise ValueError(f"{what} {path} is no saved array ({e}); {needed}") from None


class _SavedArray:
    """A saved array opened and its header read (see `load_array`)."""

    def __init__(self, path: str, what: str, needed: str):
        try:
            self.file = open_regular(path)
        except FileNotFoundError:
            raise FileNotFoundError(f"no {what} {path}: {needed}") from None
        try:
            self.shape, self.fortran, self.dtype = _array_header(self.file, path, what, needed)
            dtype = self.dtype
            if any(d < 0 for d in self.shape):
                raise ValueError(f"{what} {path} has a header whose shape {self.shape} holds a "
                                 f"negative dimension, which no array has; {needed}")
            if dtype.kind not in "biuf" or dtype.fields is not None or \
                    dtype.subdtype is not None:
                raise ValueError(f"{what} {path} holds values of type {dtype}, not numbers; "
                                 f"{needed}")
            self.count = math.prod(self.shape)
            self.offset = self.file.tell()
            data_bytes = self.count * dtype.itemsize
            size = os.fstat(self.file.fileno()).st_size
            if size - self.offset != data_bytes:
                raise ValueError(f"{what} {path} holds {size - self.offset} bytes of data "
                                 f"where its header's shape {self.shape} of {dtype} needs "
                                 f"{data_bytes}; {needed}")
        except BaseException:
            self.file.close()
            raise
        self.path, self.what, self.needed = path, what, needed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()

    def _shaped(self, flat):
        return flat.reshape(self.shape[::-1]).T if self.fortran else flat.reshape(self.shape)

    def read(self, converted=None) -> np.ndarray:
        copy = 0 if converted is None else self.count * np.dtype(converted).itemsize
        refuse_unheld_memory(f"{self.what} {self.path} of shape {self.shape} (read and "
                             "converted) would", self.count * self.dtype.itemsize + copy)
        flat = np.fromfile(self.file, dtype=self.dtype, count=self.count)
        if flat.size != self.count:
            raise ValueError(f"{self.what} {self.path} ended while it was read; {self.needed}")
        return self._shaped(flat)

    def mapped(self, private: bool = False) -> np.ndarray:
        if self.count == 0:
            return np.zeros(self.shape, self.dtype)
        # A mapping takes address space as a read does: counted with what the process
        # maps already (the arrays it compares side by side), refused naming the file.
        what = f"{self.what} {self.path} of shape {self.shape} (mapped) would"
        need = self.count * self.dtype.itemsize
        refuse_unheld_memory(what, need)
        try:
            flat = np.memmap(self.file, dtype=self.dtype, mode="c" if private else "r",
                             offset=self.offset, shape=(self.count,))
        except OSError as e:
            if e.errno != errno.ENOMEM:
                raise
            raise MemoryError(f"{what} take {_size(need)}, more than the memory this "
                              "process may take") from None
        return self._shaped(flat)


def load_array(path: str, what: str, needed: str, converted=None, mmap: bool = False,
               private: bool = False):
    """The array saved at `path` (`what` it is and what the run `needed` of it, for the
    messages), read for exactly the bytes its header gives. FileNotFoundError when there
    is none, OSError when it is no regular file, ValueError when the file holds no single
    saved array of numbers or another number of bytes than its header says, MemoryError
    when it (and its copy `converted` to that type) would not fit the memory the process
    may take. With `mmap`, the data is mapped, not read: read-only, or with `private`
    copy-on-write (a change stays in this process, the file is left as it is)."""
    with _SavedArray(path, what, needed) as saved:
        return saved.mapped(private) if mmap else saved.read(converted)


def load_steps(path: str, what: str, steps: int, neurons: int | None, dtype,
               one_column: bool = True, mapped: bool = False, whose=None) -> np.ndarray:
    """The [step x neuron] array saved at `path` (`what` it is, for the messages),
    converted for the comparison (integers cut toward zero). It must hold the rows of
    steps 0 to `steps` and `neurons` columns (None: any number from 1; `one_column`: a
    single column, paired with every neuron, fits too). FileNotFoundError when there is
    no such file, ValueError naming the shape found and the shape needed otherwise. With
    `mapped`, the array is mapped from its file as it is saved, neither read nor
    converted (for a comparison that converts what it reads). `whose`, where given, says
    where the neuron count comes from (called for a refusal of the neurons alone)."""
    rows = steps + 1
    need = f"({rows}, {'N' if neurons is None else neurons})"

    def needed(whose=None):
        count = "one or more columns" if neurons is None else f"{neurons} neurons"
        return (f"the run needs {rows} rows (steps 0 to {steps}) of {count}"
                f"{f' ({whose()})' if whose is not None else ''}: shape {need}")

    a = load_array(path, what, needed(), converted=None if mapped else dtype, mmap=mapped)
    fits = a.ndim == 2 and a.shape[0] >= rows and a.shape[1] >= 1 and (
        neurons is None or a.shape[1] == neurons or (one_column and a.shape[1] == 1))
    if not fits:
        other = a.ndim == 2 and a.shape[0] >= rows    # the neurons alone differ
        raise ValueError(f"{what} {path} holds an array of shape {a.shape}; "
                         f"{needed(whose if other else None)}")
    return a if mapped else compared(a, dtype, path, what)


def compared(a: np.ndarray, dtype, path: str, what: str, first_row: int = 0) -> np.ndarray:
    """`a` converted to `dtype` for the comparison (integers cut toward zero). A NaN or an
    infinity bound for integers (a spike array) is refused naming the file and its place
    (`a` being rows of the file's array from `first_row` on): converted, the same one on
    both sides would be an equal spike and pass the check."""
    if np.dtype(dtype).kind in "iu" and a.dtype.kind == "f":
        bad = ~np.isfinite(a)
        if bad.any():
            at = tuple(int(i) for i in np.argwhere(bad)[0])
            place = f"at row {at[0] + first_row}, column {at[1]}" if len(at) == 2 else \
                f"at {at}"
            raise ValueError(f"{what} {path} holds {a[at]} {place}: a spike array holds "
                             "finite numbers (nonzero: a spike)")
    return np.ascontiguousarray(a.astype(dtype))


def load_present(path: str, what: str) -> None:
    """Checks an array the checker never compares: it must be there and be one saved array
    of numbers, of the bytes its header gives, whatever its shape. FileNotFoundError when
    there is no such file, ValueError when it holds no such array."""
    with _SavedArray(path, what, "the run loads it (it is never compared)"):
        pass
