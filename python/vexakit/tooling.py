"""The kit's host services, shared by every run wrapper and build driver.

- `directory_lock(path, shared=False, work=None, optional=False, wait=True)`: the one
  lock of a directory that processes and users share (the core's, `dir_lock.hpp`):
  builds, runs and removals hold it alone, checks side by side (`shared`). `with
  directory_lock(path) as lock:` waits while another holds it (a warning names the
  process and its user once), and `lock.fileno()` is the descriptor that holds it, for a
  tool that is to hold it too (`run_tool(..., pass_fds=[lock.fileno()])`); a second take
  in one thread is a RuntimeError, a child forked meanwhile holds none of it, and anything
  at the lock file's name that is not the kit's, or a lock file that cannot be opened or
  made, refuses with OSError naming it (and its owner). `optional`: where no lock file
  may be made (a parent only readable), go on without holding it (`lock.held` false).
  `wait=False`: where another holds the lock, go on at once without holding it
  (`lock.held` false), for work that passes over what others use.
  `lock.parent_fd` and `lock.name` are the directory that holds the locked one, held
  open, and its name there: what the holder makes or opens, it opens by descriptor there.
- `remove_directory(path, scope, lock=None)`: the one rule by which the kit removes a
  directory tree. It goes only when the kit made it (a `KIT_MARKER` file inside, written
  by `mark_directory`), when it is empty, or, with `scope="result"`, when it holds nothing
  but a chip run's result layout (`step<N>` directories, `hw_*.npy`, `spike_plot.png`,
  the run's mark `.vexakit-run`, and the scratch directories of checks: those that
  stopped checks left are named in a warning).
  The root, the home directory, the working directory and their ancestors are never
  removed, nor a directory of another user's, one holding a directory its owner made
  read-only, or a directory with a file system mounted inside; links are removed as
  links, never followed; the marker goes last, so that a removal stopped at any moment
  is finished by the next. A refusal raises ValueError and changes nothing; a file or
  link standing at the path raises OSError / ValueError. It holds the directory's lock
  (waiting for a build, run or check of it), or uses `lock`, that lock held already.
- `replace_kit_tree(directory, name, files, work)`: the tree `name` in `directory`
  (a run's input spikes) replaced whole by `files` (relative path to bytes), under
  `directory`'s lock, written beside and exchanged in one step (see
  `vexakit/support/kit_tree.hpp`). `replace_kit_file(directory, name, data, work)` and
  `remove_kit_file(directory, name, work)`: a file of the kit's there (a spike log)
  replaced whole or removed the same way; what a stopped writer of it left goes with the
  next one.
- `tree_writer(path, make=False)` or `tree_writer(lock=held)`: a directory written file
  by file (a chip run's results), each file whole: the directory opened by descriptor in
  its parent (a link at its name followed only where the user made it; with `make`,
  made where missing) and refused where it is another user's or made read-only; the
  directories below made and opened by descriptor, never through a link; each file
  written in a scratch directory of the kit's inside and renamed into place (see
  `vexakit/support/tree_writer.hpp`). `write(relative, data)` takes bytes or a 1-D array
  of 32-bit words (little-endian); `make_directories(relative)`; `mark_as_kit_made()`.
  With `lock`, the directory that lock (held exclusively by this thread) is of.
- `staged_directory(path, replace)`: a build written beside its directory and moved in
  whole, in one exchange, when it ends: whatever stops it (a refusal, a full disk, a
  write error, a kill at any moment, a power cut), the directory holds the earlier build
  exactly or the new one complete. One build of a directory at a time: another build of
  it, from any process or thread, waits for this one (a warning names the process).
  `replace=True`: the build replaces the directory (under the removal rule above, asked
  before anything is made); `removed` then names what the earlier directory held at its
  top that the new one does not (such as a reference saved there). `replace=False`: the
  build writes into the directory as it stands (a mirror of it, made of hard links), so
  the user's own files in it stay, and what the user adds, replaces or removes there while
  the build runs holds; links inside it are never written through; with `mark_new` a
  directory the build makes (or finds empty) carries the kit's marker, as a replacing
  build's always does. Either way the directory keeps its mode, group and owner. A link
  put in the directory's place, or a file system mounted at it or inside it, refuses the
  build (OSError naming it). Stages that killed builds left go with the next build of the
  directory (and with `remove_directory`); errors name the directory, never the stage
  (see `vexakit/support/staged_dir.hpp`). A build goes where its path resolves (through
  linked parents; a link at the path stands for the directory it names).
- `check_build_directory(path, replace)`: the refusals a build of `path` makes before it
  writes anything, the same for every target: ValueError for an empty path and for the
  root, the home or working directory or one of their ancestors; OSError naming `path`
  for a link at it that names no directory (dangling, looping, to a file); with
  `replace`, the removal rule's refusals for the directory.
- `run_tool(argv, pass_fds)`: starts an outside tool from an argument vector (no shell),
  echoes its merged standard output and error line by line through `sys.stdout` and
  returns its exit status (127 when it cannot be found, -s when signal s ended it); the
  descriptors `pass_fds` stay open in the tool. `tool_path(path)`: a path as a tool's
  argument, never read as an option. `printable(text)`: a text holding a path that is no
  UTF-8 as print can show it, on one line (control characters escaped as repr escapes
  them). `run_tool_told(argv, pass_fds)`: the status and the tool's last line.
- `path_arg(value, what)`, `path_text(value, what)`: a path argument checked where it
  enters (a text or a path object; bytes too for `path_arg`), refused naming `what`: a
  value of another kind (TypeError) or one holding a NUL character (ValueError).
- `integer_arg(value, what)`: an integer argument as `operator.index` gives it, refused
  naming `what` when it is no integer (its range is the core's to check, by name too).
- `tool_words(tool, what)`: the words that start a tool given as one path (a text or a
  path object) or as an argument vector such as `[sys.executable, "-m",
  "vexakit.standin"]`; the run wrappers take their tools in either form.
"""

from __future__ import annotations

import operator
import os
import re
from collections.abc import Iterable
from pathlib import Path

from vexakit._core import tooling as _tooling
from vexakit.kit_warnings import raise_kept, warn

__all__ = ["KIT_MARKER", "directory_lock", "mark_directory", "check_removal",
           "remove_directory", "replace_kit_tree", "replace_kit_file", "remove_kit_file",
           "tree_writer",
           "check_build_directory", "staged_directory", "warn_removed", "run_tool", "tool_words",
           "run_tool_told", "integer_arg", "path_arg", "path_text", "tool_path", "printable",
           "one_line"]


KIT_MARKER: str = _tooling.KIT_MARKER


def mark_directory(path) -> None:
    """Mark `path` (created when missing) as made by the kit, so the kit may remove it."""
    _tooling.mark_as_kit_made(path_arg(path, "path"))


class directory_lock:  # noqa: N801
    """`with directory_lock(path, shared=False) as lock:` the directory's one lock held (see
    the module text)."""

    def __init__(self, path, shared: bool = False, work: str | None = None,
                 optional: bool = False, wait: bool = True):
        self.directory = path_arg(path, "path")
        self.shared = bool(shared)
        work = work or ("check" if self.shared else "run")
        self._lock = _tooling.DirLock(self.directory, self.shared, work, bool(optional),
                                      bool(wait))

    def __enter__(self):
        raise_kept()
        self._lock.take()
        try:
            raise_kept()  # the wait's warning, made an error
        except BaseException:
            self._lock.release()
            raise
        return self

    def __exit__(self, *exc):
        self._lock.release()
        return False

    def fileno(self) -> int:
        """The descriptor that holds the lock (-1 where it is not held)."""
        return self._lock.fd

    @property
    def held(self) -> bool:
        return self._lock.held

    @property
    def parent_fd(self) -> int:
        return self._lock.parent_fd

    @property
    def name(self) -> str:
        return self._lock.name


def remove_directory(path, scope: str = "kit", lock: directory_lock | None = None) -> bool:
    """Remove the tree at `path` if the kit's rule allows (`scope` "kit" or "result");
    False when nothing stands there. With `lock` (the directory's, held by this thread)
    the removal takes no lock of its own."""
    if lock is not None:
        return _tooling.remove_locked_directory(lock._lock, _scope(scope))
    return _tooling.remove_kit_directory(path_arg(path, "path"), _scope(scope))


def replace_kit_tree(directory, name: str, files: dict, work: str) -> None:
    """Replace the tree `name` in `directory` whole by `files` (each relative path to its
    bytes), holding the directory's lock as `work` (see the module text)."""
    _tooling.replace_kit_tree(path_arg(directory, "directory"), name,
                              [(path, bytes(data)) for path, data in files.items()], work)


def replace_kit_file(directory, name: str, data: bytes, work: str) -> None:
    """Replace the file `name` in `directory` whole by `data`, holding the directory's lock
    as `work` (see the module text)."""
    _tooling.replace_kit_file(path_arg(directory, "directory"), name, bytes(data), work)


def remove_kit_file(directory, name: str, work: str) -> bool:
    """Remove the file `name` in `directory` the same way; False where none stands there."""
    return _tooling.remove_kit_file(path_arg(directory, "directory"), name, work)


class tree_writer:  # noqa: N801
    """`with tree_writer(path, make=False) as tree:` the directory written file by file,
    each file whole (see the module text); `lock=held` for the directory of a lock this
    thread holds exclusively."""

    def __init__(self, path=None, make: bool = False, lock: directory_lock | None = None):
        if lock is not None:
            self._tree = _tooling.TreeWriter(lock._lock)
        else:
            self._tree = _tooling.TreeWriter(path_arg(path, "path"), bool(make))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def write(self, relative: str, data) -> None:
        """`data` (bytes, or a 1-D array of 32-bit words) as the whole file `relative`."""
        if isinstance(data, (bytes, bytearray, memoryview)):
            self._tree.write(relative, bytes(data))
        else:
            self._tree.write_words(relative, data)

    def make_directories(self, relative: str) -> None:
        self._tree.make_directories(relative)

    def mark_as_kit_made(self) -> None:
        self._tree.mark_as_kit_made()

    @property
    def core(self):
        """The core's writer, for core code that writes through it (a step writer)."""
        return self._tree

    def close(self) -> None:
        """The scratch directory removed, the directory let go."""
        self._tree.close()


def check_removal(path, scope: str = "kit") -> bool:
    """Raise what `remove_directory` would raise for `path`, removing nothing; True when it
    would remove the tree, False when nothing stands there."""
    return _tooling.check_kit_removal(path_arg(path, "path"), _scope(scope))


def check_build_directory(path, replace: bool) -> None:
    """Raise what a build of `path` (`replace`: one that replaces the directory whole)
    would raise before writing anything; nothing is made or changed."""
    _tooling.check_build_target(path_arg(path, "path"), bool(replace))


class staged_directory:  # noqa: N801
    """`with staged_directory(path, replace=...) as stage:` the build writes under
    `stage.path`; leaving the block normally moves it in whole, an error leaves `path` as
    it was (and the error goes on, naming `path` where it named the stage). Making it
    waits while another build of `path` runs."""

    def __init__(self, path, *, replace: bool, mark_new: bool = True):
        # A warning of the core made an error (in the work before this write) stops the
        # build before anything is staged.
        raise_kept()
        self._stage = _tooling.StagedDirectory(path_arg(path, "path"), bool(replace),
                                               bool(mark_new))
        self.path = Path(self._stage.path)
        self.removed: list[str] = []
        # The forms in which a message may name the stage, longest first.
        stage = os.fspath(self._stage.path)
        forms = {stage, os.path.normpath(stage), os.path.abspath(stage)}
        try:
            forms.add(os.path.realpath(stage))
        except OSError:
            pass  # a stage named by its descriptor whose own path is too long to read back
        self._stage_forms = sorted(forms, key=len, reverse=True)

    def discard(self, relative) -> None:
        """Remove `relative` (a file or tree under the stage) as the build's own act: an
        entry or link of that name in the directory does not come back with the build."""
        self._stage.discard(path_arg(relative, "relative"))

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not None:
            raise_kept(raising=False)
            self._stage.abandon()
            self._name_the_target(value)
            return False
        try:
            raise_kept()   # one made an error while the build was staged: not moved in
            self.removed = self._stage.commit()
        except BaseException as e:
            self._stage.abandon()
            self._name_the_target(e)
            raise
        raise_kept()   # one made an error while it moved in: raised, the build in place
        return False

    def _name_the_target(self, error) -> None:
        """The error's texts with the stage's path named as the directory the user gave."""
        target = os.fspath(self._stage.target)

        def named(text):
            if not isinstance(text, str):
                return text
            for form in self._stage_forms:
                # A whole form: "/proc/self/fd/7" is not the start of "/proc/self/fd/71".
                text = re.sub(re.escape(form) + r"(?![0-9])", lambda _: target, text)
            return text

        try:
            error.args = tuple(named(a) for a in error.args)
            if isinstance(error, OSError):
                for field in ("filename", "filename2"):
                    if getattr(error, field) is not None:
                        setattr(error, field, named(getattr(error, field)))
        except (AttributeError, TypeError):
            pass


def warn_removed(directory, names) -> None:
    """Say (a warning, by the kit's rule) what a build that replaced `directory` whole
    removed beside the earlier build's images: `names`, the earlier directory's entries
    the new build does not write."""
    if not names:
        return
    note = ""
    if "soft_data" in names:
        note = ("; soft_data held the software reference a run is checked against: save it "
                "there again for this build")
    warn("the build replaced %s whole; what the earlier directory held beside this build's "
         "images is gone with it: %s%s", os.fspath(directory), ", ".join(names), note)


def path_arg(value, what: str):
    """`value` (a text, bytes or a path object) as `os.fspath` gives it: TypeError naming
    `what` for a value of another kind, ValueError for one that holds a NUL character,
    which no file system path can (the core would not take it)."""
    try:
        path = os.fspath(value)
    except TypeError:
        raise TypeError(f"{what} must be a text or a path, not {type(value).__name__}") from None
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise ValueError(f"{what} must be a path without a NUL character, not {path!r}")
    return path


def path_text(value, what: str) -> str:
    """`value` (a text or a path object) as text, checked as `path_arg` checks it; a bytes
    path is refused too (TypeError naming `what`)."""
    try:
        text = os.fspath(value)
    except TypeError:
        text = None
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a text or a path, not {type(value).__name__}")
    return path_arg(text, what)


def integer_arg(value, what: str) -> int:
    """`value` as an int, as `operator.index` gives it (NumPy's integers too): TypeError
    naming `what` for a value of another kind. Its range is for the core to check, which
    names `what` too."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def _scope(scope) -> str:
    if not isinstance(scope, str):
        raise TypeError(f"scope must be 'kit' or 'result', not {type(scope).__name__}")
    return scope


def tool_words(tool, what: str) -> list[str]:
    """The words that start `tool`: one path (text or path object) or a non-empty
    sequence of words (texts or paths)."""
    if isinstance(tool, (str, os.PathLike)):
        return [path_text(tool, what)]
    if isinstance(tool, bytes):
        raise TypeError(f"{what} must be a text, a path or a list of words, not bytes")
    try:
        items = list(tool)
    except TypeError:
        raise TypeError(f"{what} must be a text, a path or a list of words, not "
                        f"{type(tool).__name__}") from None
    words = [path_text(w, f"each word of {what}") for w in items]
    if not words:
        raise ValueError(f"{what} is empty")
    return words


def run_tool(argv, pass_fds=()) -> int:
    """Run `argv` (a sequence of texts or paths), echoing its output; its exit status. The
    descriptors `pass_fds` stay open in the tool (one holding a lock: the tool holds it
    too)."""
    return run_tool_told(argv, pass_fds)[0]


def run_tool_told(argv, pass_fds=()) -> tuple[int, str]:
    """`run_tool`'s status, and the last line the tool wrote that holds more than blanks
    ("" where none): what a failed tool said of its failure."""
    if isinstance(argv, (str, bytes, os.PathLike)):
        raise TypeError("run_tool needs an argument vector (a list of texts), not one text")
    if not isinstance(argv, Iterable):
        raise TypeError(f"run_tool needs an argument vector (a list of texts), not "
                        f"{type(argv).__name__}")
    args = [path_text(a, "each tool argument") for a in argv]
    return tuple(_tooling.run_tool(args, [integer_arg(fd, "each of pass_fds")
                                          for fd in pass_fds]))


def tool_path(path: str) -> str:
    """`path` as a word of a tool's command line: a relative path that starts with "-" is
    given as "./-..." (the same path), so that no tool reads it as one of its options."""
    return "./" + path if path.startswith("-") else path


# Control characters as repr writes them: a name holding a line feed or an escape
# sequence prints on its one line, and moves no cursor.
_CONTROLS = {c: repr(chr(c))[1:-1] for c in (*range(0x20), 0x7f)}


def one_line(text: str) -> str:
    """`text` with its control characters escaped as repr escapes them."""
    return text.translate(_CONTROLS)


def printable(text: str) -> str:
    """`text` as a terminal or a captured output takes it, on one line: the bytes of a path
    that are no UTF-8 shown as U+FFFD, as the tools' echoed output shows them (print would
    fail on them), and control characters escaped (`one_line`)."""
    return one_line(text.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))
