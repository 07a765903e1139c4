"""A chip run's result directory shared by runs and checks: its lock, held only when it is
the kit's and never lost to a killed wrapper, the room a run needs, and what a killed
check leaves there."""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

from vexakit import VexakitWarning, _result_dir
from vexakit._result_dir import check_zk1_room, check_zk2_room, remove_results, result_lock
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from test_run_inputs import chip_run, checker, run_chip, verdict, zk1_image_dir  # noqa: F401
from zk2_run_helpers import PYTHON_DIR, image_dir

ENV = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}


def lock_file(ul):
    return ul.parent / f".{ul.name}.vexakit-run"


def results(tmp_path):
    """A result directory holding a run's layout."""
    ul = tmp_path / "ul"
    (ul / "step0" / "spike_check").mkdir(parents=True)
    return ul


def refusals(ul):
    """What the wrapper's removal and a check say of the result directory's lock."""
    said = []
    for take in (lambda: remove_results(str(ul)), lambda: result_lock(str(ul), shared=True)
                 .__enter__()):
        with pytest.raises(OSError) as raised:
            take()
        said.append(str(raised.value))
    return said


def unprivileged(code, *args):
    """`code` run by a new Python for which permission bits hold as for any user (as root:
    without the capabilities that pass them by)."""
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("root, with no setpriv to give up the capabilities that pass "
                        "permission bits by")
        prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
    return subprocess.run(prefix + [sys.executable, "-c", code, *map(str, args)], env=ENV,
                          capture_output=True, text=True, timeout=120)


# ---- the lock ------------------------------------------------------------------------------

def plain_file(lock, tmp_path):
    lock.write_text("my notes\n")


def hard_link(lock, tmp_path):
    (tmp_path / "notes.txt").write_text("my notes\n")
    os.link(tmp_path / "notes.txt", lock)


def empty_hard_link(lock, tmp_path):
    (tmp_path / "empty.txt").touch()
    os.link(tmp_path / "empty.txt", lock)


def unix_socket(lock, tmp_path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(lock))
    s.close()


@pytest.mark.parametrize("make, what", [
    (plain_file, "a file holding something else"),
    (hard_link, "a file with 1 other name(s) (a hard link)"),
    (empty_hard_link, "a file with 1 other name(s) (a hard link)"),
    (lambda lock, _: lock.mkdir(), "a directory"),
    (unix_socket, "a socket"),
    (lambda lock, _: os.mkfifo(lock), "a FIFO"),
    (lambda lock, _: lock.symlink_to("elsewhere"), "a symbolic link"),
])
def test_anything_at_the_locks_name_that_is_not_the_kits_refuses_by_name(tmp_path, make, what):
    ul = results(tmp_path)
    lock = lock_file(ul)
    make(lock, tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    says = (f"'{lock}' is no lock of vexakit's but {what}: it stands where vexakit keeps the "
            f"lock of the runs into '{ul}'; move it away")
    assert refusals(ul) == [says, says]
    # Nothing removed or written: the results, the thing at the name, the file it links.
    assert (ul / "step0").is_dir() and sorted(p.name for p in tmp_path.iterdir()) == before
    if make in (plain_file, hard_link):
        assert lock.read_text() == "my notes\n"


def test_a_lock_that_cannot_be_held_refuses_before_anything_goes(tmp_path):
    """Another user's lock file (here one no one may open) and a parent where none may be
    made: locking used to be turned off there, and a second run removed the dumps of the
    first."""
    code = ("import sys\nfrom vexakit._result_dir import remove_results, result_lock\n"
            "for take in (lambda: remove_results(sys.argv[1]),\n"
            "             lambda: result_lock(sys.argv[1], shared=True).__enter__()):\n"
            "    try:\n        take()\n    except OSError as e:\n        print(e)\n")
    ul = results(tmp_path / "mine")
    lock_file(ul).touch(mode=0o000)
    shared = results(tmp_path / "shared")
    shared.parent.chmod(0o555)
    try:
        told = unprivileged(code, ul).stdout.splitlines()
        assert len(told) == 2 and told[0] == told[1], told
        assert told[0].startswith(f"cannot take the lock of the runs into '{ul}': "
                                  f"'{lock_file(ul)}' (user ")
        assert ", mode 000) cannot be opened (Permission denied); once no run" in told[0]
        told = unprivileged(code, shared).stdout.splitlines()
        assert told == [f"cannot make the lock of the runs into '{shared}' in "
                        f"'{shared.parent}' (Permission denied): runs and checks of one result "
                        "directory take turns by a lock file beside it; put the results in a "
                        "directory whose parent you may write"] * 2
    finally:
        shared.parent.chmod(0o755)
    assert (ul / "step0").is_dir() and (shared / "step0").is_dir()


def test_a_check_that_ends_beside_another_leaves_the_lock_to_it(tmp_path):
    ul = tmp_path / "ul"
    with result_lock(str(ul), shared=True):
        with result_lock(str(ul), shared=True):
            pass
        # The first check to end keeps the file the other holds: a run taking a new file
        # there would not wait for the check still decoding.
        assert lock_file(ul).is_file()
        fd = os.open(lock_file(ul), os.O_RDONLY)
        try:
            with pytest.raises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
    assert not lock_file(ul).exists()  # the last holder takes it away


SLOW_TOOL = """import os, sys, time
flags = sys.argv[1]
open(os.path.join(flags, "started"), "w").close()
for _ in range(3000):  # until the test says go, a minute at most
    if os.path.exists(os.path.join(flags, "go")):
        break
    time.sleep(0.02)
"""

RUN = """import sys
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk2_launch import zk2_launch
chip, dl, ul, tool = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
if chip == "zk1":
    zk1_launch(dl, ul).run_from_driver(3, commands={"vexarun_file_v1_ori": tool})
else:
    zk2_launch(dl, ul).run_from_driver(3, command_name=tool)
"""


def wait_for(path):
    for _ in range(3000):
        if path.exists():
            return
        time.sleep(0.02)
    raise AssertionError(f"{path} never came")


@pytest.mark.parametrize("chip", ["zk1", "zk2"])
def test_a_run_whose_wrapper_is_killed_holds_the_directory_until_its_tool_ends(tmp_path, chip):
    dl, ul, flags, tool = tmp_path / "dl", tmp_path / "ul", tmp_path / "flags", tmp_path / "t.py"
    (zk1_image_dir if chip == "zk1" else image_dir)(dl)
    flags.mkdir()
    tool.write_text(SLOW_TOOL)
    wrapper = subprocess.Popen([sys.executable, "-c", RUN, chip, dl, ul, sys.executable, tool,
                                flags], env=ENV, stdout=subprocess.DEVNULL)
    wait_for(flags / "started")
    (ul / "step0").mkdir(parents=True, exist_ok=True)  # what the tool has written so far
    os.kill(wrapper.pid, signal.SIGKILL)
    wrapper.wait()
    done = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        launcher = zk1_launch if chip == "zk1" else zk2_launch
        # A daemon: a wait that never ends fails the test at join's time limit, and leaves
        # the test process free to end.
        following = threading.Thread(target=lambda: done.append(launcher(str(dl), str(ul))),
                                     daemon=True)
        following.start()
        time.sleep(0.5)
        # The next run waits for the tool still writing rather than removing its dumps.
        assert following.is_alive() and (ul / "step0").is_dir()
        (flags / "go").touch()
        following.join(60)
    assert len(done) == 1 and not ul.exists()
    said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
    assert any(f"is in use by a tool that process {wrapper.pid} started (that process has "
               "ended): this run waits" in m for m in said), said


def test_a_run_makes_the_missing_parents_of_its_results_and_a_check_names_them(chip_run):
    chip, dl, ul = chip_run
    deeper = ul.parent / "new" / "deeper" / "ul"
    assert run_chip(chip, dl, deeper) and verdict(chip, dl, deeper) is False
    gone = ul.parent / "gone" / "ul"
    with pytest.raises(FileNotFoundError) as raised:
        checker(chip, dl, gone).bin2npy(print_log=False)
    assert str(raised.value) == (f"[Errno 2] no results to check: the result directory does "
                                 f"not exist, nor the directory that would hold it: '{gone}'")
    assert not gone.parent.exists()


READ_ONLY_CHECK = """import sys
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
chip, dl, ul = sys.argv[1:]
try:
    (zk1_verdict if chip == "zk1" else zk2_verdict)(dl, ul, 3).bin2npy(print_log=False)
except OSError as e:
    print(e)
"""


def test_a_check_of_a_result_directory_it_may_not_write_names_the_directory(chip_run):
    chip, dl, ul = chip_run
    ul.chmod(0o555)
    try:
        told = unprivileged(READ_ONLY_CHECK, chip, dl, ul)
    finally:
        ul.chmod(0o755)
    # Not the temporary file it would have written there.
    assert told.stdout == f"[Errno 13] Permission denied: '{ul}'\n", told.stderr
    assert sorted(p.name for p in ul.iterdir()) == [f"step{k}" for k in range(4)]


# ---- what a killed check leaves ------------------------------------------------------------

def scratch(ul, name, held=False):
    """A check's scratch directory as a killed one leaves it (`held`: as a running one has
    it, locked; its descriptor is returned)."""
    d = ul / name
    d.mkdir()
    (d / ".vexakit-made").write_text("made by vexakit; removed with its directory\n")
    (d / ".hw_u.npy.part-999999-0").write_bytes(b"\x93NUMPY")
    if held:
        fd = os.open(d, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd
    return None


def test_what_a_killed_check_left_goes_with_the_next_check_or_run(chip_run):
    chip, dl, ul = chip_run
    dead, running = ".vexakit-scratch-999999-0", ".vexakit-scratch-999999-1"
    scratch(ul, dead)
    fd = scratch(ul, running, held=True)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert verdict(chip, dl, ul) is False
    finally:
        os.close(fd)
    said = [str(w.message) for w in caught]
    assert f"removed '{ul / dead}', the scratch files of a check of '{ul}' that stopped " \
           "before it ended" in said
    # A running check's stays; so does a directory of that name that is not the kit's.
    assert sorted(p.name for p in ul.iterdir() if p.name.startswith(".")) == [running]
    (ul / running / ".vexakit-made").unlink()
    with pytest.raises(ValueError, match="holds files that are no chip results"):
        (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(ul))
    (ul / running / ".vexakit-made").touch()  # now a stopped one's: the next run takes it
    with pytest.warns(VexakitWarning, match=f"removed '{ul / running}', the scratch files"):
        (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(ul))
    assert not ul.exists()


# ---- room ----------------------------------------------------------------------------------

@pytest.mark.parametrize("tight", ["entries", "bytes"])
def test_a_mode_2_run_needs_room_for_the_dumps_of_both_halves(tmp_path, monkeypatch, tight):
    counted = {}
    monkeypatch.setattr(_result_dir, "check_room",
                        lambda *a: counted.update(entries=a[1] + a[2], bytes=a[3]))
    check_zk2_room(str(tmp_path), 5, 3, 0, 4096, True)
    one_half = counted
    monkeypatch.undo()
    # A file system with room for exactly one half's directories and dumps.
    plenty = 10**15
    room = os.statvfs_result((4096, 1, plenty, plenty, plenty, plenty, plenty,
                              one_half["entries"], 0, 255))
    if tight == "bytes":
        room = os.statvfs_result((4096, 1, plenty, plenty, one_half["bytes"], plenty, plenty,
                                  plenty, 0, 255))
    monkeypatch.setattr(os, "statvfs", lambda path: room)
    check_zk2_room(str(tmp_path), 5, 3, 0, 4096, True)
    with pytest.raises(ValueError, match=r"^nStep 5: a run of 3 tile\(s\) (makes|writes)"):
        check_zk2_room(str(tmp_path), 5, 3, 2, 4096, True)


def test_a_zk1_run_needs_room_for_both_dumps_of_each_tile_and_step(tmp_path, monkeypatch):
    # nStep 5 on 3 tiles: the directory and step0 to step5 with their two dump directories
    # (19), and each tile's two dumps of steps 1 to 5 (30).
    plenty = 10**15
    for entries in (49, 48):
        room = os.statvfs_result((4096, 1, plenty, plenty, plenty, plenty, plenty, entries, 0,
                                  255))
        monkeypatch.setattr(os, "statvfs", lambda path: room)
        if entries == 49:
            check_zk1_room(str(tmp_path), 5, 3, tree=True, dumps=True)
            continue
        with pytest.raises(ValueError, match=r"^nStep 5: a run makes 49 files and directories"):
            check_zk1_room(str(tmp_path), 5, 3, tree=True, dumps=True)
