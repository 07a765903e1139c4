"""What a chip generation's command-line contract gives the stand-in."""

from __future__ import annotations

import contextlib
import os
import stat
import time
from dataclasses import dataclass

from vexakit._core import standin_steps as _steps
from vexakit._result_dir import DUMPS_NOTE  # noqa: F401  (the stand-in's contracts write it)
from vexakit._run_description import load_array, read_description, read_within, run_values
from vexakit.tooling import one_line

PROGRAM = "vexakit-chip-standin"


class StandinError(Exception):
    """A command line or image directory that the real tool would refuse."""


@dataclass(frozen=True)
class Options:
    corrupt: tuple[int, ...] = ()  # result columns whose values the stand-in changes
    from_reference: bool = False   # dumps from the software reference, not computed


def say(text: str) -> None:
    """A line of the stand-in's output, shown at once (the run wrapper echoes lines as
    they come)."""
    print(f"{PROGRAM}: {one_line(text)}", flush=True)


def source_line(run: str, why_not: str | None, reference_found: bool) -> str:
    """The stand-in's first line: the run and where its dumps come from. `why_not` says
    why they are not computed (None: they are)."""
    if why_not is None:
        return f"{run}, computed from the image directory by the kit's interpreter"
    source = "the reference in soft_data" if reference_found else "zeros (no reference)"
    return f"{run}, dumps from {source}, not computed: {why_not}"


def dumps_note(why_not: str | None, reference_found: bool) -> bytes:
    """What the stand-in leaves in DUMPS_NOTE: "computed ..." or "copied from ... (why)"."""
    if why_not is None:
        text = "computed from the image directory by the kit's interpreter"
    elif reference_found:
        text = f"copied from the reference in soft_data ({why_not})"
    else:
        text = f"copied from zeros, no reference in soft_data ({why_not})"
    return (text + "\n").encode("utf-8", "surrogateescape")


class Progress:
    """Shows a long run's progress: a line every few seconds once it has run that long."""

    EVERY = 5.0  # seconds

    def __init__(self, total: int):
        self.total = total
        self.start = self.shown = time.monotonic()

    def __call__(self, done: int) -> None:
        now = time.monotonic()
        if now - self.shown >= self.EVERY:
            self.shown = now
            say(f"step {done} of {self.total} ({now - self.start:.0f} s)")


@contextlib.contextmanager
def step_writer(tree):
    """The writer thread of `tree` (a `vexakit.tooling.tree_writer`) for a computed run's
    dumps: each step handed over (`zk2`, `zk1`) is formatted and written there while the
    engine computes the next, a few steps waiting at most; leaving the block waits for
    them all (and raises a write's error), so that a run stopped by an error still
    leaves every step it computed."""
    writer = _steps.StepWriter(tree.core)
    try:
        yield writer
    except BaseException:
        with contextlib.suppress(Exception):  # the error that stopped the run goes on
            writer.finish()
        raise
    else:
        writer.finish()
    finally:
        writer.close()


def computing_error(e: Exception) -> "StandinError":
    """What the interpreter refused in the image directory, as the stand-in's error."""
    return StandinError(f"the image directory cannot be run: {e}")


def corrupt_columns(corrupt, columns: int, what: str):
    """The result columns `--corrupt` names, as an index array; StandinError for one past
    the run's `columns` (`what` says whose), which would leave the run uncorrupted and its
    check passing where the user asked to see it fail."""
    import numpy as np
    past = [c for c in corrupt if c >= columns]
    if past:
        raise StandinError(f"--corrupt: neuron {past[0]} lies past the {columns} result "
                           f"columns of {what} (0 to {columns - 1})")
    return np.array(sorted(set(corrupt)), dtype=np.int64)


class Contract:
    """One chip tool's command line: subclass, then `vexakit.standin.register` it."""

    name: str = ""
    usage: str = ""

    def recognises(self, args: list[str]) -> bool:
        """Whether `args` (the arguments after the command) have this tool's shape."""
        raise NotImplementedError

    def run(self, args: list[str], options: Options) -> int:
        """Check `args` and the image directory, write the results; the exit status.
        Raise StandinError for anything the real tool would refuse."""
        raise NotImplementedError


def load_config(download_dir: str):
    """The image directory's config.json as (its path, the mapping it holds), read as the
    run wrappers and result checkers read it (bounded; a FIFO or device refused)."""
    path = os.path.join(download_dir, "config.json")
    try:
        config = read_description(path)
    except OSError as e:
        raise StandinError(f"cannot read {path}: {e.strerror or e}") from None
    except (ValueError, TypeError) as e:
        raise StandinError(str(e)) from None
    return path, config


def checked_config(download_dir: str, table):
    """The image directory's config.json (see `load_config`) with the values of `table`
    (`ZK2_RUN_VALUES` or `ZK1_RUN_VALUES`) checked as the run wrappers check them, before
    any work: each an integer of the values a build writes there, StandinError naming the
    file, the key and those values otherwise. Is_Y_First as the integer it stands for."""
    path, config = load_config(download_dir)
    try:
        config.update(run_values(config, path, table))
    except (KeyError, TypeError, ValueError) as e:
        raise StandinError(e.args[0]) from None
    return path, config


def load_reference(path: str):
    """The software reference array at `path`, mapped (not read), or None when there is
    none; StandinError when it is no saved array of numbers of its header's bytes."""
    try:
        return load_array(path, "reference", "a [step x neuron] array", mmap=True)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise StandinError(f"cannot read reference {path}: {e}") from None


def read_input(path: str, limit: int) -> bytes:
    """The bytes of the input file at `path`: a regular file of at most `limit` bytes
    (what the run can name), read for its own size; StandinError otherwise."""
    try:
        data = read_within(path, limit)
    except OSError as e:
        raise StandinError(f"cannot read {path}: {e.strerror or e}") from None
    if data is None:
        raise StandinError(f"input file {path} holds more than the {limit} bytes the run's "
                           "neurons and steps can name")
    return data


def hex_words(raw: bytes, path: str):
    """The words of an input spike text file, `raw` read from `path`: one a line, each line
    exactly 8 lower-case hexadecimal digits and a line feed, as the kit writes them (no
    prefix, sign, space or separator); StandinError naming the file and the first line
    that is not."""
    import numpy as np
    data = np.frombuffer(raw, dtype=np.uint8)
    whole = data.size - data.size % 9
    lines = data[:whole].reshape(-1, 9)
    digit = np.zeros(256, dtype=bool)
    digit[np.frombuffer(b"0123456789abcdef", dtype=np.uint8)] = True
    bad = np.flatnonzero(~digit[lines[:, :8]].all(axis=1) | (lines[:, 8] != ord("\n")))
    if bad.size or whole != data.size:
        k = int(bad[0]) if bad.size else len(lines)
        line = raw[9 * k:].split(b"\n", 1)[0][:20]
        raise StandinError(f"input spike file {path}: line {k} ({line!r}) is not 8 hexadecimal "
                           "digits (lower-case, as the kit writes them) and a line feed")
    # Each digit's value, most significant first.
    values = lines[:, :8].astype(np.uint32)
    values = np.where(values >= ord("a"), values - (ord("a") - 10), values - ord("0"))
    return (values << np.arange(28, -1, -4, dtype=np.uint32)).sum(axis=1, dtype=np.uint32)


def refuse_results_in_images(images: str, results: str, what: str) -> None:
    """StandinError where the result path `results` is the image directory `images` or
    resolves into it (through a link too): the dumps would be written among the images."""
    inside = os.path.realpath(images)
    if os.path.commonpath([inside, os.path.realpath(results)]) == inside:
        raise StandinError(f"{what} {results} is or lies in the image directory {images}: "
                           "the dumps would be written among the images; give a result "
                           "directory outside it")


def check_grid(chips: int, tiles: int, build: str, table_groups: int,
               path: str = "config.json", tiles_from: str = "") -> None:
    """Refuses, before any list of the build's files is made, a grid of `chips` chips
    holding `tiles` tiles that no build writes: a route table holds `table_groups` router
    groups (the chip sheet's route_table_words), at least one a chip, and the tiles lie on
    the grid. A crafted config.json would otherwise have the files of its grid listed (and
    memory taken) for every chip it claims. `path` names the config.json, `tiles_from`
    the key the tiles come from (its value), for the messages."""
    if not 1 <= chips <= table_groups:
        raise StandinError(f"{path} describes a grid of {chips} chips ({build}): a route "
                           f"table holds {table_groups} router groups, at least "
                           "one a chip, so no build has more chips")
    if not 0 <= tiles <= chips:
        raise StandinError(f"{path} describes {tiles} tiles"
                           + (f" ({tiles_from})" if tiles_from else "")
                           + f" on a grid of {chips} chips "
                           f"({build}): a build's tiles lie on its grid")


def check_build_files(root: str, files, image_dirs, image_name, build: str) -> None:
    """Checks the image directory `root` against `files` (the ImageFile list of the build
    its run description describes): each must be there with a size it allows, and no
    file named like an image (`image_name`) may stand in `image_dirs` that the build does
    not write. `build` names the configuration, for the messages."""

    def refuse(what, path, expected, found):
        raise StandinError(f"{what}{path}: expected {expected} (the build of config.json: "
                           f"{build}), found {found}")

    for f in files:
        path = os.path.join(root, f.path)
        try:
            info = os.stat(path)
        except FileNotFoundError:
            refuse(f"{f.kind} ", path, f.expected(), "no file")
        if not stat.S_ISREG(info.st_mode):
            refuse(f"{f.kind} ", path, f.expected(), "no regular file")
        if not f.accepts(info.st_size):
            refuse(f"{f.kind} ", path, f.expected(), f"{info.st_size} bytes")
        counted = f.counted_sizes(root)
        if counted and all(size != info.st_size for size, _ in counted):
            expected = " or ".join(how if size is None else f"{size} bytes: {how}"
                                   for size, how in counted)
            refuse(f"{f.kind} ", path, expected, f"{info.st_size} bytes")
    known = {os.path.normpath(f.path) for f in files}
    for directory in image_dirs:
        for folder, subfolders, names in os.walk(os.path.join(root, directory)):
            subfolders.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                if image_name.fullmatch(name) and os.path.relpath(path, root) not in known:
                    refuse("", path, "no such file", f"{os.path.getsize(path)} bytes")
