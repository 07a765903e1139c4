"""A chip run's result directory shared by runs and checks: who may use it at a time, and
whether its file system has room for a run.

`result_lock(upload_dir, shared)` is held by whatever changes the directory (a run
wrapper's removal of it, the result tree it makes and the chip tool's run into it:
exclusive) and by a check decoding its dumps (shared). So two runs into one result
directory follow one another, each whole, and no check decodes dumps that a run is
writing or a removal is taking away; checks run side by side. A run or check proceeds
only holding it. The lock is a file beside the directory without links
(".<name>.vexakit-run", the kit's mark and the number of the process that runs, where the
file system has room for them) locked with flock(); it goes when its holder ends it, and a
killed holder's lock is free with the process. A chip tool started while the lock is held
holds it too (`fileno` is passed to the tool), so a run whose wrapper was killed still
holds the directory until its tool ends. A wait is said once (a `VexakitWarning` naming
the process waited for, by the kit's rule for warnings: `vexakit.kit_warnings`).

The lock file is opened without following a link or truncating it, and is written or
removed only when it is the kit's (a file of one name that is empty or carries the mark).
Anything else at its name (a user's file, a hard link to one, a directory, a socket, a
link), a lock file the process may not open (another user's) and a parent where none may
be made refuse the run or check with OSError naming it and the way on, before anything is
removed. A run makes the missing parents of its result directory, as the chip tool would;
a check of a directory whose parent is missing is refused naming the directory.

`check_room(directory, directories, files, size, what)` refuses a run whose directories,
files or bytes the file system holding `directory` cannot take, before anything is made;
`check_zk2_room` and `check_zk1_room` count them for a run of each chip, for the run
wrapper and the stand-in tool alike.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import os
import pwd
import stat

from vexakit.kit_warnings import VexakitWarning, warn
from vexakit.tooling import remove_directory

__all__ = ["result_lock", "remove_results", "check_room", "check_zk2_room", "check_zk1_room"]

_TAG = ".vexakit-run"
_MARK = b"vexakit run lock\n"
# A zk2 NCU dump holds 4096 lines of 32 bytes, whatever its layout.
_ZK2_NCU_DUMP_BYTES = 4096 * 32
# A zk1 tile's dumps of one step: the weight-check lines, and at least the spike count word.
_ZK1_TILE_DUMP_BYTES = 16384 * 32 + 4
_NAME_ROOM = 255 - 1 - len(_TAG)
_OPEN_FLAGS = os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY


def _lock_path(directory: str) -> str:
    # By the path without links: one result directory reached through a link and by its
    # own path has one lock.
    full = os.path.realpath(directory)
    parent, name = os.path.split(full.rstrip(os.sep) or os.sep)
    if len(name.encode("utf-8", "surrogateescape")) > _NAME_ROOM:
        digest = hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:16]
        name = name[:_NAME_ROOM // 4] + "-" + digest
    return os.path.join(parent, f".{name}{_TAG}")


def _holder(fd: int) -> str:
    try:
        text = os.pread(fd, 64, 0)
    except OSError:
        text = b""
    number = text[len(_MARK):].strip() if text.startswith(_MARK) else b""
    if not number.isdigit():
        return "another run or check"
    try:
        os.kill(int(number), 0)
    except ProcessLookupError:
        # The wrapper was killed; the chip tool it started holds the lock on.
        return f"a tool that process {int(number)} started (that process has ended)"
    except (OSError, OverflowError):
        pass
    return f"process {int(number)}"


def _owner(info: os.stat_result) -> str:
    try:
        return f"user {pwd.getpwuid(info.st_uid).pw_name}"
    except KeyError:
        return f"user {info.st_uid}"


class result_lock:  # noqa: N801
    """`with result_lock(upload_dir, shared=False) as lock:` the result directory held (see
    the module text); waits while another process holds it in a way that excludes this
    one. `lock.fileno()` is the descriptor that holds it, for a tool started meanwhile."""

    def __init__(self, directory: str, shared: bool = False):
        self.directory = os.fspath(directory)
        self.shared = shared
        self._fd = -1
        self._path = _lock_path(self.directory)

    def fileno(self) -> int:
        return self._fd

    def __enter__(self):
        self._make_parent()
        kind = fcntl.LOCK_SH if self.shared else fcntl.LOCK_EX
        told = False
        while True:
            fd, made = self._open()
            if fd < 0:
                continue  # its holder removed it meanwhile
            try:
                try:
                    fcntl.flock(fd, kind | fcntl.LOCK_NB)
                except BlockingIOError:
                    if not told:
                        warn("%r is in use by %s: this %s waits until that ends",
                             self.directory, _holder(fd), "check" if self.shared else "run",
                             category=VexakitWarning)
                        told = True
                    fcntl.flock(fd, kind)
                except OSError as e:
                    raise OSError(f"cannot lock {self._path!r} ({e.strerror}): runs and "
                                  f"checks of {self.directory!r} take turns by that lock "
                                  "(flock), which this file system does not take; put the "
                                  "results on another file system") from None
                # The file is still the lock's: a holder that ended removed the one it held.
                held = os.fstat(fd)
                try:
                    now = os.lstat(self._path)
                except FileNotFoundError:
                    now = None
                if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
                    break
            except BaseException:
                if made:  # a lock refused leaves no file of its own behind
                    try:
                        self._unlink_held(fd)
                    except OSError:
                        pass
                os.close(fd)
                raise
            os.close(fd)
        if not self.shared:
            # The number only names the holder to a waiter: a file system with no room for
            # it (a full disk, which removing the results may be meant to free) is no
            # reason to give the lock up, nor to keep it past this holder. The mark is
            # written first and never cut, so the file is the kit's at every moment.
            text = _MARK + f"{os.getpid()}\n".encode()
            try:
                os.pwrite(fd, text, 0)
                os.ftruncate(fd, len(text))
            except OSError:
                pass
        self._fd = fd
        return self

    def _make_parent(self) -> None:
        parent = os.path.dirname(self._path)
        if os.path.isdir(parent):
            return
        if self.shared:
            raise FileNotFoundError(errno.ENOENT, "no results to check: the result directory "
                                    "does not exist, nor the directory that would hold it",
                                    self.directory)
        os.makedirs(parent, exist_ok=True)  # as the chip tool makes the result directory

    def _open(self) -> tuple[int, bool]:
        """The lock file's descriptor and whether this call made it; -1 where the file went
        between two looks. OSError, naming the file and the way on, where it is no lock of
        the kit's or cannot be made or opened."""
        try:
            fd = os.open(self._path, os.O_RDWR | os.O_CREAT | os.O_EXCL | _OPEN_FLAGS, 0o666)
        except FileExistsError:
            pass
        except OSError as e:
            if e.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
                raise
            if not os.path.lexists(self._path):
                parent = os.path.dirname(self._path)
                raise OSError(f"cannot make the lock of the runs into {self.directory!r} in "
                              f"{parent!r} ({e.strerror}): runs and checks of one result "
                              "directory take turns by a lock file beside it; put the results "
                              "in a directory whose parent you may write") from None
        else:
            # Readable by every user whatever the umask: a lock another user may not open
            # would turn that user's runs into the directory away.
            os.fchmod(fd, stat.S_IMODE(os.fstat(fd).st_mode) | 0o444)
            try:
                os.write(fd, _MARK)
            except OSError:
                pass  # an empty lock file counts as the kit's
            return fd, True
        fd = -1
        for flags in (os.O_RDWR, os.O_RDONLY):  # another user's lock is held for reading
            try:
                fd = os.open(self._path, flags | _OPEN_FLAGS)
                break
            except FileNotFoundError:
                return -1, False
            except OSError as e:
                if e.errno == errno.ELOOP:
                    self._refuse("a symbolic link")
                if e.errno in (errno.EISDIR, errno.ENXIO):
                    self._refuse("a directory" if e.errno == errno.EISDIR else "a socket")
                if e.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
                    raise
                error = e
        if fd < 0:
            self._refuse_unopened(error)
        try:
            self._check_kit(fd)
        except BaseException:
            os.close(fd)
            raise
        return fd, False

    def _check_kit(self, fd: int) -> None:
        """OSError where the open file at the lock's name is not the kit's lock file."""
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            self._refuse("a FIFO" if stat.S_ISFIFO(info.st_mode) else "a device or other "
                         "special file")
        if info.st_nlink != 1:
            self._refuse(f"a file with {info.st_nlink - 1} other name(s) (a hard link)")
        # Empty, or part of the mark: a lock file its maker is writing the mark into.
        if not _MARK.startswith(os.pread(fd, len(_MARK), 0)):
            self._refuse("a file holding something else")

    def _refuse(self, what: str):
        raise OSError(f"{self._path!r} is no lock of vexakit's but {what}: it stands where "
                      f"vexakit keeps the lock of the runs into {self.directory!r}; move it "
                      "away")

    def _refuse_unopened(self, error: OSError):
        try:
            info = os.lstat(self._path)
            whose = f"{_owner(info)}'s, mode {stat.S_IMODE(info.st_mode):03o}"
        except OSError:
            whose = "no longer there"
        raise OSError(f"cannot take the lock of the runs into {self.directory!r}: "
                      f"{self._path!r} ({whose}) cannot be opened ({error.strerror}); once "
                      "no run or check of its owner uses the directory, its owner (or you, "
                      "where you may) removes it, and the next run makes its own") from None

    def _unlink_held(self, fd: int) -> None:
        """Removes the lock file when it is still the one `fd` holds."""
        held = os.fstat(fd)
        now = os.lstat(self._path)
        if (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
            os.unlink(self._path)

    def __exit__(self, *exc):
        fd, self._fd = self._fd, -1
        if fd < 0:
            return False
        try:
            # The file goes with its last holder (a shared holder is the last when it can
            # take the lock whole); a waiter then finds it gone and takes a new one.
            if self.shared:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self._unlink_held(fd)
        except OSError:
            pass
        finally:
            os.close(fd)
        return False


def remove_results(directory: str) -> None:
    """The result directory removed under the kit's rule (`tooling.remove_directory`,
    scope "result"), holding its lock; where its parent is missing there is nothing to
    remove, and nothing is made."""
    if os.path.isdir(os.path.dirname(_lock_path(directory))):
        with result_lock(directory):
            remove_directory(directory, "result")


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
    dumps = tiles * 4 * (2 if mode == 2 else 1)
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
