"""A chip run's result directory shared by runs and checks: who may use it at a time, what
a run leaves in it, and whether its file system has room for a run.

`result_lock(upload_dir, shared)` is the directory's one lock (`vexakit.tooling.
directory_lock`, the core's), held by whatever changes the directory (a run wrapper's
removal of it, the result tree it makes and the chip tool's run into it: exclusive) and by
a check decoding its dumps (shared). So two runs into one result directory follow one
another, each whole, and no check decodes dumps that a run is writing or a removal is
taking away; checks run side by side. A run or check proceeds only holding it. A chip
tool started while the lock is held holds it too (`fileno()` is passed to the tool), so a
run whose wrapper was killed still holds the directory until its tool ends. A wait is said
once, naming the process waited for and its user. Anything at the lock file's name that is
not the kit's, a lock file the process may not open (another user's, named with its owner)
and a parent where none may be made refuse the run or check with OSError naming it and the
way on, before anything is removed. A run makes the missing parents of its result
directory, as the chip tool would; a check of a directory whose parent is missing is
refused naming the directory.

A run holding the lock makes the result directory itself (`begin_run`), by descriptor in
its parent and never through a link, after removing an earlier one under the kit's rule
where it starts afresh: no other process or user can put a directory or a link of its own
in its place between the removal and the run. The directory made has the mode bits and
the group (set-group-ID bit included) of the one removed, there or by the run wrapper
(`remove_results` says what they were), where the user may give that group. The
directory must be the user's own and writable as its owner left it (one of another
user's, or made read-only, is refused by name); root makes none, nor its missing parents,
in a folder of another user's, which that user could neither use nor remove. The run marks its start and its end in the directory (".vexakit-run": which
process ran, the steps, the tool's status, and where the dumps came from: "computed", or
"copied from the reference (why)" where the kit's stand-in tool filled them from the
software reference, as it says in `.vexakit-dumps` beside them, which the mark takes
in), the start before anything of the run is written, and a run that Ctrl-C stops
between its tools marked "stopped by SIGINT"; a check refuses the dumps of a run that did
not end (killed, or stopped, so that its dumps may be mixed with an earlier run's), of a
run whose tool ended by a signal or a nonzero status (whatever steps it asks for, before
it reads a dump; a tool that failed, with its last line) and steps past those the last run
wrote, naming the run and the way on. A mark that cannot be written fails in one line
naming it, nothing of it left; on a full disk the run's end is added in the room its file
holds. Anything but a regular file at the mark's name refuses the run or check, naming
the mark. `tell_dumps_source` gives a
check's words on where the dumps came from.

`check_room(directory, directories, files, size, what)` refuses a run whose directories,
files or bytes the file system holding `directory` cannot take, before anything is made;
`check_zk2_room` and `check_zk1_room` count them for a run of each chip, for the run
wrapper and the stand-in tool alike.
"""

from __future__ import annotations

import errno
import os
import pwd
import signal
import socket
import stat
import time

from vexakit._core import chip_sheet as _sheet
from vexakit.kit_warnings import VexakitWarning, warn
from vexakit.tooling import directory_lock, printable, remove_directory

__all__ = ["result_lock", "remove_results", "check_room", "check_zk2_room", "check_zk1_room",
           "read_mark_file", "DUMPS_NOTE", "dumps_source", "tell_dumps_source"]

# A zk2 NCU dump holds the NCU page's lines, whatever its layout.
_ZK2_NCU_DUMP_BYTES = _sheet.zk2.ncu_page_bytes
# A zk1 tile's dumps of one step: the weight-check lines, and at least the spike count word.
_ZK1_TILE_DUMP_BYTES = _sheet.zk1.memory_lines * _sheet.zk1.line_bytes + 4
_MARK = ".vexakit-run"
_MARK_HEAD = "vexakit run\n"
# Where the kit's stand-in tool says, beside its dumps, where they came from: "computed
# ..." or "copied from ... (why)". A run carries it into its mark; without it the dumps
# are the run tool's own.
DUMPS_NOTE = ".vexakit-dumps"
_TOOL_COMPUTED = "computed by the run tool"


def _user(uid: int) -> str:
    try:
        return f"user {pwd.getpwuid(uid).pw_name}"
    except KeyError:
        return f"user {uid}"


class result_lock(directory_lock):  # noqa: N801
    """`with result_lock(upload_dir, shared=False) as lock:` the result directory held (see
    the module text); waits while another process holds it in a way that excludes this
    one. `lock.fileno()` is the descriptor that holds it, for a tool started meanwhile."""

    def __init__(self, directory, shared: bool = False):
        super().__init__(directory, shared=shared, work="check" if shared else "run")
        self._mark = None  # the mark of the run begun and not yet ended

    def __exit__(self, kind=None, value=None, traceback=None):
        # Ctrl-C stops a run only between its tools (each is waited for to its end): the
        # mark says so, before the lock goes. A mark that cannot be written stays as it
        # was, the run not ended, which a check refuses as well.
        try:
            if self._mark is not None and kind is not None and issubclass(
                    kind, KeyboardInterrupt):
                try:
                    self._end("stopped by SIGINT")
                except OSError:
                    pass
        finally:
            self._mark = None
            super().__exit__(kind, value, traceback)
        return False

    def __enter__(self):
        parent = os.path.dirname(os.path.abspath(self.directory))
        if not os.path.isdir(parent):
            if self.shared:
                raise FileNotFoundError(errno.ENOENT, "no results to check: the result "
                                        "directory does not exist, nor the directory that "
                                        "would hold it", self.directory)
            # The missing parents, as the chip tool makes them; nothing is written into them
            # but the lock and the result directory, made by descriptor under the lock.
            _refuse_roots_in(_existing(parent), self.directory)
            os.makedirs(parent, exist_ok=True)
        return super().__enter__()

    # ---- the directory, held ---------------------------------------------------------------

    def results_fd(self, make: bool = False, kept: tuple | None = None) -> int:
        """The result directory opened in its held parent, never through a link (with
        `make`, made first where it is missing, and given the mode and group `kept` of
        the one it stands for); -1 where it is missing. OSError naming it where it is
        another user's or made read-only. The caller closes it."""
        made = False
        if make and folder_state(self.parent_fd, self.name) is None:
            _refuse_roots_in(os.path.dirname(os.path.abspath(self.directory)),
                             self.directory)
            try:
                os.mkdir(self.name, 0o777, dir_fd=self.parent_fd)
                made = True
            except FileExistsError:
                pass
            except OSError as e:
                raise OSError(e.errno, f"cannot make the result directory {self.directory!r}: "
                              f"{e.strerror}") from None
        try:
            fd = os.open(self.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW |
                         os.O_CLOEXEC, dir_fd=self.parent_fd)
        except FileNotFoundError:
            return -1
        except OSError as e:
            # O_NOFOLLOW with O_DIRECTORY says only "not a directory" for a link.
            if e.errno in (errno.ELOOP, errno.ENOTDIR) and stat.S_ISLNK(
                    os.stat(self.name, dir_fd=self.parent_fd, follow_symlinks=False).st_mode):
                raise OSError(f"{self.directory!r} is a symbolic link: vexakit writes no run "
                              "or check through a link; move it away") from None
            if e.errno == errno.ENOTDIR:
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR),
                                         self.directory) from None
            raise
        info = os.fstat(fd)
        try:
            if info.st_uid != os.geteuid():
                raise OSError(f"{self.directory!r} belongs to {_user(info.st_uid)}: vexakit "
                              "writes no run or check into a directory of another user's; "
                              "use a result directory of your own")
            if not info.st_mode & stat.S_IWUSR:
                raise PermissionError(errno.EACCES, f"Permission denied: {self.directory!r} "
                                      f"is read-only (mode {stat.S_IMODE(info.st_mode):03o}), "
                                      "as its owner made it: vexakit does not open it up; "
                                      "make it writable, or use another directory")
            if made and kept is not None:
                _give(fd, kept)
        except BaseException:
            os.close(fd)
            raise
        return fd

    def clear(self, kept: tuple | None = None) -> tuple | None:
        """Removes the result directory under the kit's rule (`tooling.remove_directory`,
        scope "result"); the mode and group of the one removed (`folder_state`), or `kept`
        where none stood there, for the directory made in its place."""
        state = folder_state(self.parent_fd, self.name) or kept
        remove_directory(self.directory, "result", lock=self)
        return state

    def begin_run(self, steps: int, fresh: bool, kept: tuple | None = None) -> None:
        """Makes the result directory for a run of `steps` steps (with `fresh`, an earlier
        one removed first under the kit's rule, its mode and group given to the new one, or
        `kept`, those of the one the run wrapper removed) and marks the run's start there,
        before anything of the run (its result tree, its first step) is written. A run
        stopped by Ctrl-C (KeyboardInterrupt) before `end_run` is marked as such when the
        lock goes."""
        if fresh:
            kept = self.clear(kept)
        fd = self.results_fd(make=True, kept=kept)
        try:
            _refuse_other_than_file(fd, self.directory)
            try:
                os.unlink(DUMPS_NOTE, dir_fd=fd)  # an earlier run's word on its dumps
            except FileNotFoundError:
                pass
            text = (f"{_MARK_HEAD}run: process {os.getpid()} of {_user(os.geteuid())} on "
                    f"{socket.gethostname()}, started {time.strftime('%Y-%m-%d %H:%M:%S')}\n"
                    f"steps: {steps}\n")
            _write_mark(fd, text, self.directory)
            self._mark = text
        finally:
            os.close(fd)

    def end_run(self, status: int, said: str = "") -> None:
        """Marks the run begun by `begin_run` as ended, with the tool's `status` (and, for a
        tool that failed, `said`, its last line); where the owner made the directory
        read-only while the run wrote into it, the run stays unmarked (a check refuses its
        dumps) and PermissionError says so. On a full disk the end is added to the mark in
        place, in the room its file holds; where that fails too, OSError names the mark."""
        self._end(f"status {status}", said if status > 0 else "")

    def _end(self, ended: str, said: str = "") -> None:
        mark, self._mark = self._mark, None
        try:
            fd = self.results_fd()
        except PermissionError:
            mode = os.stat(self.name, dir_fd=self.parent_fd, follow_symlinks=False).st_mode
            raise PermissionError(
                errno.EACCES, f"Permission denied: {self.directory!r} was made read-only (mode "
                f"{stat.S_IMODE(mode):03o}) while the run wrote into it: vexakit does not open "
                "it up, so the run's end is not marked and a check refuses its dumps; make it "
                "writable and run again") from None
        if fd < 0:
            return  # the tool removed it: there are no dumps to check
        try:
            _refuse_other_than_file(fd, self.directory)
            # A run stopped before its tool ended has only what the tool said of its
            # dumps, if anything.
            source = _note(fd) or (None if ended.startswith("stopped") else _TOOL_COMPUTED)
            end = ((f"dumps: {source}\n" if source else "") + f"ended: {ended}\n" +
                   (f"tool said: {printable(said)}\n" if said else ""))
            try:
                _write_mark(fd, mark + end, self.directory)
            except OSError as e:
                # No room for a new mark: the end goes into the room the start's file holds.
                if e.errno not in (errno.ENOSPC, errno.EDQUOT) or not _append_mark(fd, mark,
                                                                                   end):
                    raise
            try:
                os.unlink(DUMPS_NOTE, dir_fd=fd)  # said in the mark from here on
            except FileNotFoundError:
                pass
        finally:
            os.close(fd)

    def require_ended(self, steps: int, writes: bool = True) -> None:
        """Refuses (RuntimeError naming the run) the dumps of a run that did not end, or a
        check of more steps than the run wrote; with `writes`, a result directory a check
        may not write into (see `results_fd`)."""
        fd = self.results_fd() if writes else _open_dir(self.parent_fd, self.name)
        if fd < 0:
            return
        try:
            _refuse_other_than_file(fd, self.directory)
            mark = _read_mark(fd)
        finally:
            os.close(fd)
        if mark is None:
            return  # no run of the kit's wrote it: the dumps are as the tool left them
        run = mark.get("run", "an unknown process")
        if "ended" not in mark:
            raise RuntimeError(
                f"{self.directory!r} holds the dumps of a run that did not end (the run of "
                f"{run}): it was killed or stopped before its tool ended, so its dumps may "
                "be part of a run, or mixed with an earlier run's; run it again before "
                "checking it")
        if mark["ended"].startswith("stopped by "):
            raise RuntimeError(
                f"{self.directory!r} holds the dumps of a run that was {mark['ended']} "
                f"before it ended (the run of {run}): its dumps may be part of a run, or "
                "mixed with an earlier run's; run it again before checking it")
        if mark["ended"] != "status 0":
            said = f", saying: {mark['tool said']}" if mark.get("tool said") else ""
            raise RuntimeError(
                f"{self.directory!r} holds the dumps of the run of {run}, which ended with "
                f"{mark['ended']} ({_how_it_ended(mark['ended'])}{said}): its dumps may be "
                "part of a run, or an earlier run's; run it again before checking it")
        written = mark.get("steps", "")
        if written.lstrip("-").isdigit() and steps > int(written):
            raise RuntimeError(
                f"{self.directory!r} holds the dumps of a run of nStep {written} (the run of "
                f"{run}); a check of nStep {steps} would read the steps past it, which an "
                f"earlier run left: check nStep {written} or less, or run {steps} steps")


def _refuse_roots_in(folder: str, directory: str) -> None:
    """OSError where a process of root's would make `directory` (or the folders that hold
    it) in `folder`, which another user owns: they and what a run writes into them would
    be root's there, which that user could neither use nor remove."""
    if os.geteuid() != 0:
        return  # a user's own files, wherever the folder lets them be made
    owner = os.stat(folder).st_uid
    if owner != 0:
        raise OSError(f"{directory!r} would be made by root in {folder!r}, which belongs to "
                      f"{_user(owner)}: vexakit leaves nothing of root's in a folder of "
                      f"another user's, which that user could neither use nor remove; run "
                      f"it as {_user(owner)}, or use a result directory of root's own")


def _open_dir(parent_fd: int, name: str) -> int:
    try:
        return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                       dir_fd=parent_fd)
    except (FileNotFoundError, NotADirectoryError):
        return -1


def _how_it_ended(ended: str) -> str:
    """What the end a mark records ("status -9") says of the run's tool."""
    status = ended.removeprefix("status ")
    if status.startswith("-") and status[1:].isdigit():
        try:
            return f"its tool was killed by {signal.Signals(int(status[1:])).name}"
        except ValueError:
            return f"its tool was killed by signal {status[1:]}"
    return "its tool failed"


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISLNK, "a symbolic link"),
          (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"))


def _refuse_other_than_file(fd: int, directory: str) -> None:
    """OSError naming the run's mark in the result directory `fd` (`directory`) where
    anything but a regular file stands at its name: the kit neither reads nor replaces
    it."""
    try:
        mode = os.stat(_MARK, dir_fd=fd, follow_symlinks=False).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        what = next((name for kind, name in _KINDS if kind(mode)),
                    "a device or other special file")
        raise OSError(f"{os.path.join(directory, _MARK)!r} is {what}, not a file: it stands "
                      f"where vexakit marks the runs into {directory!r}; move it away")


def _write_mark(fd: int, text: str, directory: str) -> None:
    """The run's mark in the result directory `fd` (`directory`), replaced whole; OSError
    naming it where it cannot be written, with nothing of the attempt left."""
    new = _MARK + ".new"
    try:
        try:
            os.unlink(new, dir_fd=fd)  # a killed run's
        except FileNotFoundError:
            pass
        out = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                      os.O_CLOEXEC, 0o644, dir_fd=fd)
        try:
            with os.fdopen(out, "wb") as f:
                f.write(text.encode("utf-8", "surrogateescape"))
            os.rename(new, _MARK, src_dir_fd=fd, dst_dir_fd=fd)
        except BaseException:
            try:
                os.unlink(new, dir_fd=fd)
            except OSError:
                pass
            raise
    except OSError as e:
        raise OSError(e.errno, f"cannot write {os.path.join(directory, _MARK)!r}, the mark "
                      f"of the run: {e.strerror or e}; a check refuses the run's dumps until "
                      "a run marks them: make room for it (or let it be written) and run "
                      "again") from None


def _append_mark(fd: int, mark: str, end: str) -> bool:
    """`end` added to the run's mark in the result directory `fd` in one write, where the
    mark is still `mark`, as the run's start wrote it; False where it is not, or the write
    falls short (then taken back: a reader sees the start alone, or the whole end)."""
    try:
        out = os.open(_MARK, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC,
                      dir_fd=fd)
    except OSError:
        return False
    try:
        info = os.fstat(out)
        if not stat.S_ISREG(info.st_mode) or read_mark_file(fd, _MARK) != mark.encode(
                "utf-8", "surrogateescape"):
            return False
        data = end.encode("utf-8", "surrogateescape")
        try:
            written = os.write(out, data)
        except OSError:
            written = -1
        if written != len(data):
            os.ftruncate(out, info.st_size)
            return False
        return True
    finally:
        os.close(out)


def folder_state(parent_fd: int | None, name: str) -> tuple | None:
    """(mode bits, group) of the directory `name` in the directory open at `parent_fd`
    (None: `name` is a path), not following a link; None where no directory stands
    there."""
    try:
        info = (os.lstat(name) if parent_fd is None else
                os.stat(name, dir_fd=parent_fd, follow_symlinks=False))
    except OSError:
        return None
    return (stat.S_IMODE(info.st_mode), info.st_gid) if stat.S_ISDIR(info.st_mode) else None


def _give(fd: int, kept: tuple) -> None:
    """The directory open at `fd` given the mode bits and group `kept`: the group where
    this user may give it (a member of it, or root; else it keeps the one its folder gave
    it), then the mode, set-group-ID bit included (the system drops that bit where the
    group could not be given)."""
    mode, group = kept
    if os.fstat(fd).st_gid != group:
        try:
            os.fchown(fd, -1, group)
        except PermissionError:
            pass
    os.fchmod(fd, mode)


def read_mark_file(dir_fd: int, name: str) -> bytes | None:
    """The first 4 KiB of the regular file `name` in the directory open at `dir_fd`, read
    without following a link or waiting on a FIFO; None where no such file is there."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=dir_fd)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        return f.read(4096) if stat.S_ISREG(os.fstat(fd).st_mode) else None


def _read_mark(fd: int) -> dict | None:
    """The run's mark in the result directory `fd` by its keys; None where there is none
    (or something else stands at its name)."""
    raw = read_mark_file(fd, _MARK)
    if raw is None:
        return None
    text = raw.decode("utf-8", "replace")
    if not text.startswith(_MARK_HEAD):
        return None
    # Whole lines only: a line without its end is one a write did not finish.
    lines = (line.split(": ", 1) for line in text.split("\n")[1:-1] if ": " in line)
    return {key: value for key, value in lines}


def _note(fd: int) -> str | None:
    """The first line of the stand-in's word on its dumps in the directory `fd`, or None."""
    raw = read_mark_file(fd, DUMPS_NOTE)
    if raw is None:
        return None
    line = raw.decode("utf-8", "replace").split("\n", 1)[0].strip()
    return line or None


def dumps_source(directory: str) -> str | None:
    """Where the dumps of the result directory came from, as its run's mark says (or, for
    a stand-in run started without a run wrapper, the stand-in's word beside them); None
    where neither says."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        mark = _read_mark(fd)
        if mark is not None and mark.get("dumps"):
            return mark["dumps"]
        return _note(fd)
    finally:
        os.close(fd)


def tell_dumps_source(directory: str, print_log: bool) -> str | None:
    """A check's words on where the dumps of `directory` came from: the line "dumps: ..."
    (with `print_log`), and a warning where they were copied, not computed, for then a
    verdict on them shows only that the image directory got through and the dumps decode.
    Returns what it said (None where nothing says)."""
    source = dumps_source(directory)
    if source is None:
        return None
    if print_log:
        print(printable(f"dumps: {source}"))
    if source.startswith("copied"):
        warn("the dumps in %s were not computed: %s; a verdict on them shows only that the "
             "image directory gets through and the dumps decode, not that the chip computes "
             "the network", printable(directory), source, category=VexakitWarning)
    return source


def remove_results(directory: str) -> tuple | None:
    """The result directory removed under the kit's rule (`tooling.remove_directory`,
    scope "result"), holding its lock; where its parent is missing there is nothing to
    remove, and nothing is made. The mode and group of the directory removed (see
    `folder_state`), which a run gives the one it makes in its place; None where none
    stood there."""
    if not os.path.isdir(os.path.dirname(os.path.abspath(directory))):
        return None
    kept = folder_state(None, directory)
    remove_directory(directory, "result")
    return kept


def _existing(path: str) -> str:
    path = os.path.abspath(path)
    while not os.path.exists(path):
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return path


def check_room(directory: str, directories: int, files: int, size: int, what: str) -> None:
    """ValueError, naming `what` (such as "nStep 100000: a run of 2 tiles"), when the file
    system that holds (or would hold) `directory` has no room for `directories` more
    directories and `files` more files of `size` bytes in all, as an unprivileged process
    counts it. Where the file system counts no entries, a directory is counted as a block."""
    fs = os.statvfs(_existing(directory))
    free = fs.f_bavail * fs.f_frsize
    entries = directories + files
    if fs.f_files and entries > fs.f_favail:
        raise ValueError(f"{what} makes {entries} files and directories in {directory!r}, "
                         f"more than its file system has room for ({fs.f_favail})")
    need = size + (0 if fs.f_files else directories * fs.f_bsize)
    if need > free:
        raise ValueError(f"{what} writes {need} bytes into {directory!r}, more than its file "
                         f"system has free ({free})")


def check_zk2_room(directory: str, steps: int, tiles: int, mode: int, per_npu: int,
                   save_ncu: bool) -> None:
    """`check_room` for a zk2 run of steps 0 to `steps` into `directory`: every step's
    directories, and each tile's dumps (four NPUs, two halves in mode 2): a spike dump of
    `per_npu` bytes and, with `save_ncu`, an NCU dump."""
    rounds, ncu = steps + 1, bool(save_ncu)
    dumps = tiles * _sheet.zk2.tile_npus * (2 if mode == 2 else 1)
    check_room(directory, rounds * (2 + ncu), rounds * dumps * (1 + ncu),
               rounds * dumps * (per_npu + ncu * _ZK2_NCU_DUMP_BYTES),
               f"nStep {steps}: a run of {tiles} tile(s)")


def check_zk1_room(directory: str, steps: int, tiles: int, tree: bool, dumps: bool) -> None:
    """`check_room` for a zk1 run of steps 1 to `steps` into `directory`: with `tree`, the
    result tree (the directory, and step0 to step<steps> with their two dump directories);
    with `dumps`, each tile's two dumps of every step (the weight-check lines and at least
    the spike count word)."""
    rounds, dumped = max(steps + 1, 0), max(steps, 0) * tiles if dumps else 0
    check_room(directory, 1 + 3 * rounds if tree else 0, 2 * dumped,
               dumped * _ZK1_TILE_DUMP_BYTES,
               f"nStep {steps}: a run" if dumps else f"nStep {steps}: a result tree")
