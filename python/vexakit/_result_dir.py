"""A chip run's result directory shared by runs and checks: who may use it at a time, and
whether its file system has room for a run.

`result_lock(upload_dir, shared)` is held by whatever changes the directory (a run
wrapper's removal of it, the result tree it makes and the chip tool's run into it:
exclusive) and by a check decoding its dumps (shared). So two runs into one result
directory follow one another, each whole, and no check decodes dumps that a run is
writing or a removal is taking away; checks run side by side. The lock is a file beside
the directory without links (".<name>.vexakit-run", holding the number of the process
that runs, where the file system has room for it) locked with flock(); it goes when its
holder ends it, and a killed holder's lock is free with the process. A wait is said once
(a `VexakitWarning` naming the process waited for, by the kit's rule for warnings:
`vexakit.kit_warnings`). Where no lock file can be made beside the directory (a parent
the process may not write), the work goes on unlocked: a run could not remove or make
the directory there either.

`check_room(directory, directories, files, size, what)` refuses a run whose directories,
files or bytes the file system holding `directory` cannot take, before anything is made;
`check_zk2_room` counts them for a zk2 run, for the run wrapper and the stand-in tool alike.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import os
import stat

from vexakit.kit_warnings import VexakitWarning, warn

__all__ = ["result_lock", "check_room", "check_zk2_room"]

_TAG = ".vexakit-run"
# A zk2 NCU dump holds 4096 lines of 32 bytes, whatever its layout.
_ZK2_NCU_DUMP_BYTES = 4096 * 32
_NAME_ROOM = 255 - 1 - len(_TAG)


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
        text = os.pread(fd, 32, 0).decode("ascii").strip()
    except (OSError, UnicodeDecodeError):
        text = ""
    return f"process {text}" if text.isdigit() else "another run or check"


class result_lock:  # noqa: N801
    """`with result_lock(upload_dir, shared=False):` the result directory held (see the
    module text); waits while another process holds it in a way that excludes this one."""

    def __init__(self, directory: str, shared: bool = False):
        self.directory = os.fspath(directory)
        self.shared = shared
        self._fd = -1
        self._path = _lock_path(self.directory)

    def __enter__(self):
        kind = fcntl.LOCK_SH if self.shared else fcntl.LOCK_EX
        told = False
        while True:
            fd = self._open()
            if fd < 0:
                return self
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
                # The file is still the lock's: a holder that ended removed the one it held.
                now = os.lstat(self._path)
                held = os.fstat(fd)
                if (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
                    break
            except FileNotFoundError:
                pass
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        if not self.shared:
            # The number only names the holder to a waiter: a file system with no room for
            # it (a full disk, which removing the results may be meant to free) is no
            # reason to give the lock up, nor to keep it past this holder.
            try:
                os.ftruncate(fd, 0)
                os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
            except OSError:
                pass
        self._fd = fd
        return self

    def _open(self) -> int:
        """The lock file's descriptor; -1 where none can be made (the work goes unlocked)."""
        flags = os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
        try:
            fd = os.open(self._path, os.O_RDWR | os.O_CREAT | flags, 0o666)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise OSError(f"{self._path!r} is a symbolic link where vexakit keeps the lock "
                              f"of the runs into {self.directory!r}: move it away") from None
            if e.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
                raise
            try:  # a lock file another user made is taken for reading
                fd = os.open(self._path, os.O_RDONLY | flags)
            except OSError:
                return -1
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise OSError(f"{self._path!r} is no file of vexakit's: it stands where vexakit "
                          f"keeps the lock of the runs into {self.directory!r}; move it away")
        return fd

    def __exit__(self, *exc):
        fd, self._fd = self._fd, -1
        if fd < 0:
            return False
        try:
            # The file goes with its last holder (a shared holder is the last when it can
            # take the lock whole); a waiter then finds it gone and takes a new one.
            if self.shared:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(self._path)
        except OSError:
            pass
        finally:
            os.close(fd)
        return False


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
