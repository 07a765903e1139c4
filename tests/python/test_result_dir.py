"""A directory others share, as runs, checks, spike writers and builds use it: its one lock
(held only when it is the kit's, never lost to a killed wrapper, naming whoever holds it),
result directories no other user can swap in, the run's start and end, trees made
read-only, what killed writers leave, and the room a run needs. Processes that wait on
each other are waited for with a limit: a test fails, never hangs, when one of them fails."""

import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

from vexakit import VexakitWarning, _result_dir, _run_description
from vexakit._result_dir import (DUMPS_NOTE, check_zk1_room, check_zk2_room, remove_results,
                                 result_lock, tell_dumps_source)
from vexakit.BrainpyLib.pulse_feeder import zk2_pulse_feeder
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib import zk2_launch as zk2_launch_module
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit.tooling import check_removal, directory_lock
from test_run_inputs import (STANDIN, STEPS, ZK1_TOOLS, checker, chip_run, first_dump,  # noqa: F401
                             run_chip, verdict, zk1_image_dir)
from zk2_run_helpers import PYTHON_DIR, image_dir

ENV = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
ME = pwd.getpwuid(os.geteuid()).pw_name
OTHER = 65534  # another user: the owner of what "B" leaves, and B's processes
LIMIT = 60  # seconds any wait of the tests may take


def lock_file(d):
    return d.parent / f".{d.name}.vexakit-lock"


def results(tmp_path):
    """A result directory holding a run's layout."""
    ul = tmp_path / "ul"
    (ul / "step0" / "spike_check").mkdir(parents=True)
    return ul


def within(work, seconds=LIMIT):
    """What `work()` returns (or raises), run in a thread given `seconds`: a take that
    spins or waits without end fails the test instead of hanging it."""
    done = []

    def run():
        try:
            done.append((True, work()))
        except BaseException as e:  # noqa: BLE001 -- handed to the test
            done.append((False, e))

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert done, f"still waiting after {seconds} s"
    ok, value = done[0]
    if not ok:
        raise value
    return value


def wait_for(path, *processes):
    """Waits for `path` to come, failing at once when one of `processes` (which makes it)
    ends first."""
    for _ in range(LIMIT * 50):
        if path.exists():
            return
        for p in processes:
            if p.poll() is not None:
                out = p.stdout.read() if p.stdout else ""
                raise AssertionError(f"{p.args[:3]} ended ({p.returncode}) before {path} "
                                     f"came: {out}")
        time.sleep(0.02)
    raise AssertionError(f"{path} never came")


def refusals(ul):
    """What the wrapper's removal and a check say of the result directory's lock."""
    said = []
    for take in (lambda: remove_results(str(ul)),
                 lambda: result_lock(str(ul), shared=True).__enter__()):
        with pytest.raises(OSError) as raised:
            within(take)
        said.append(str(raised.value))
    return said


def need_root_and_setpriv():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to act as two users")


def as_user(code, *args, env=None):
    """`code` run by a new Python for which permission bits and the sticky bit hold as for
    any user (as root: without the capabilities that pass them by); `env` adds to its
    environment."""
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("root, with no setpriv to give up the capabilities that pass "
                        "permission bits by")
        prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"]
    return subprocess.run(prefix + [sys.executable, "-c", code, *map(str, args)],
                          env={**ENV, **(env or {})}, capture_output=True, text=True,
                          timeout=LIMIT * 2)


def as_other(*argv):
    """A process of the other user, started."""
    return subprocess.Popen(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}",
                             "--clear-groups", *map(str, argv)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def others(path):
    """`path` and all below it given to the other user."""
    for p in [path, *(Path(path).rglob("*") if Path(path).is_dir() else [])]:
        os.lchown(p, OTHER, OTHER)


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
    (lambda lock, _: lock.symlink_to("elsewhere"), "a symbolic link"),  # dangling
    (lambda lock, tmp: lock.symlink_to(tmp / "notes.txt"), "a symbolic link"),
])
def test_anything_at_the_locks_name_that_is_not_the_kits_refuses_by_name(tmp_path, make, what):
    ul = results(tmp_path)
    lock = lock_file(ul)
    (tmp_path / "notes.txt").write_text("my notes\n")
    make(lock, tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    says = (f"'{lock}' is no lock of vexakit's but {what}: it stands where vexakit keeps the "
            f"lock of '{ul}'; move it away")
    assert refusals(ul) == [says, says]
    # Nothing removed or written: the results, the thing at the name, the file it links.
    assert (ul / "step0").is_dir() and sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "notes.txt").read_text() == "my notes\n"
    if make in (plain_file, hard_link):
        assert lock.read_text() == "my notes\n"


def test_a_lock_that_cannot_be_held_refuses_before_anything_goes(tmp_path):
    """Another user's lock file that no one may open, and a parent where none may be made:
    refused by name, with the owner, before anything is removed."""
    code = ("import sys\nfrom vexakit._result_dir import remove_results, result_lock\n"
            "for take in (lambda: remove_results(sys.argv[1]),\n"
            "             lambda: result_lock(sys.argv[1], shared=True).__enter__()):\n"
            "    try:\n        take()\n    except OSError as e:\n        print(e)\n")
    ul = results(tmp_path / "mine")
    lock_file(ul).touch(mode=0o000)
    if os.geteuid() == 0:
        os.chown(lock_file(ul), OTHER, OTHER)
    shared = results(tmp_path / "shared")
    shared.parent.chmod(0o555)
    try:
        told = as_user(code, ul).stdout.splitlines()
        assert len(told) == 2 and told[0] == told[1], told
        whose = "user nobody" if os.geteuid() == 0 else f"user {ME}"
        assert told[0] == (f"cannot take the lock of '{ul}': '{lock_file(ul)}' ({whose}'s, "
                           "mode 000) cannot be opened (Permission denied); once no work of "
                           "its owner uses the directory, its owner (or you, where you may) "
                           "removes it, and the next one makes its own")
        told = as_user(code, shared).stdout.splitlines()
        assert told == [f"cannot make the lock of '{shared}' in '{shared.parent}' (Permission "
                        "denied): builds, runs and checks of a directory take turns by a lock "
                        "file beside it; use a directory whose parent you may write"] * 2
    finally:
        shared.parent.chmod(0o755)
    assert (ul / "step0").is_dir() and (shared / "step0").is_dir()


# A run that waits for the directory's lock, saying first that it comes. Ctrl-C raises
# KeyboardInterrupt in it even where the test's own process was started with SIGINT ignored
# (a job started in the background by a shell), which its children would inherit.
WAIT = """import signal, sys, warnings
from vexakit._result_dir import result_lock
signal.signal(signal.SIGINT, signal.default_int_handler)
warnings.simplefilter("ignore")
open(sys.argv[2], "w").close()
with result_lock(sys.argv[1]):
    pass
"""

HOLD = """import os, sys, time
from vexakit.tooling import check_removal, directory_lock
with directory_lock(sys.argv[1], shared=sys.argv[2] == "shared"):
    open(sys.argv[3], "w").close()
    while not os.path.exists(sys.argv[4]):
        time.sleep(0.01)
"""


def test_one_lock_for_all_work_held_once_a_thread(tmp_path):
    """Checks side by side, the last to end taking the file; a second take in one thread
    refused (the run lock waited for itself for ever); a forked child holds none of its
    parent's lock; a waiter stopped while it waits leaves the holder its file."""
    d = tmp_path / "ul"
    with result_lock(str(d), shared=True):
        within(lambda: result_lock(str(d), shared=True).__enter__().__exit__())  # another thread
        assert lock_file(d).is_file()  # the first to end leaves the file the other holds
        with pytest.raises(RuntimeError, match=f"this thread holds the lock of '{d}' already"):
            within(lambda: [result_lock(str(d), shared=True).__enter__(),
                            result_lock(str(d), shared=True).__enter__()])
    assert not lock_file(d).exists()  # the last holder takes it away

    with directory_lock(str(d)):
        pid = os.fork()
        if pid == 0:  # the child's own take neither waits for itself nor frees the parent's
            try:
                with directory_lock(str(d), work="removal"):
                    os._exit(3)
            except BaseException:  # noqa: BLE001
                os._exit(4)
        time.sleep(0.3)
        assert os.waitpid(pid, os.WNOHANG) == (0, 0)  # it waits for the parent
    assert os.waitpid(pid, 0)[1] >> 8 == 3

    # A waiter interrupted (Ctrl-C) while another process holds the lock: the holder's file
    # stays, and a third process waits for the holder as well.
    flags = tmp_path / "flags"
    flags.mkdir()
    holder = subprocess.Popen([sys.executable, "-c", HOLD, d, "excl", flags / "held",
                               flags / "go"], env=ENV)
    try:
        wait_for(flags / "held", holder)
        held = os.stat(lock_file(d)).st_ino
        # Ctrl-C, pressed again until the waiter ends, so that one landing before its wait
        # began does not leave the test waiting with it.
        waiter = subprocess.Popen([sys.executable, "-c", WAIT, d, flags / "waiting"], env=ENV,
                                  stderr=subprocess.PIPE, text=True)
        wait_for(flags / "waiting", waiter)
        time.sleep(0.3)  # most often in its wait by then
        for _ in range(LIMIT * 5):
            if waiter.poll() is not None:
                break
            waiter.send_signal(signal.SIGINT)
            time.sleep(0.2)
        assert waiter.wait(LIMIT) == -signal.SIGINT, waiter.stderr.read()
        assert "KeyboardInterrupt" in waiter.stderr.read()
        assert os.stat(lock_file(d)).st_ino == held
        third = subprocess.Popen([sys.executable, "-c", HOLD, d, "excl", flags / "third",
                                  flags / "go"], env=ENV)
        time.sleep(0.5)
        assert not (flags / "third").exists()
        (flags / "go").touch()
        wait_for(flags / "third", third)
        assert third.wait(LIMIT) == 0 and holder.wait(LIMIT) == 0
    finally:
        holder.kill()


@pytest.fixture
def shared_folders():
    """Folders every user may write, reached by every user and owned by a third, made with
    the mode asked (sticky, as /tmp is: neither user may remove what the other made)."""
    need_root_and_setpriv()
    made = []

    def make(mode=0o1777):
        made.append(Path(tempfile.mkdtemp(prefix="vexakit-shared-")))
        made[-1].chmod(mode)
        os.chown(made[-1], OTHER - 1, OTHER - 1)
        return made[-1]

    yield make
    for shared in made:
        shutil.rmtree(shared, ignore_errors=True)


def test_another_users_stage_is_named_with_its_owner(shared_folders):
    """In a shared sticky folder a build killed as another user left its stage, which this
    user may not remove: the build goes on and names the stage's owner."""
    shared = shared_folders()
    images = shared / "images"
    stage = shared / ".images.vexakit-stage-999999-0"
    (stage / "tree").mkdir(parents=True)
    (stage / ".vexakit-stage").write_text("vexakit build stage of\nimages\n")
    others(stage)
    build = ("import sys, warnings\nfrom vexakit.tooling import staged_directory\n"
             "with warnings.catch_warnings(record=True) as said:\n"
             "    warnings.simplefilter('always')\n"
             "    with staged_directory(sys.argv[1], replace=False) as s:\n"
             "        (s.path / 'image.bin').write_text('A')\n"
             "print('built'); [print(w.message) for w in said]\n")
    told = as_user(build, images)
    assert told.stdout.splitlines()[0] == "built", told.stderr
    assert f"cannot remove '{stage}', which a stopped build of '{images}' left (user " \
           "nobody's): [Errno " in told.stdout, told.stdout
    assert (images / "image.bin").read_text() == "A" and stage.is_dir()


@pytest.mark.parametrize("mode, owner, refused", [
    (0o1777, OTHER, True),        # its owner alone may remove it there
    (0o1777, OTHER - 1, False),   # the folder's owner may remove this user's lock file too
    (0o777, OTHER, False),        # every user may remove every file there
])
def test_a_lock_file_another_user_may_swap_is_refused_by_name(shared_folders, mode, owner,
                                                               refused):
    """Another user's lock file, open to all, in a folder whose sticky bit lets that user
    alone remove it: that user could remove it while this user's process holds it and make
    another, which this user's next process would take at once. Refused by name, owner and
    mode, before anything is touched. Where the other user may remove this user's own lock
    file as well, refusing would keep nothing safe: the lock is waited for as before, its
    holder named."""
    shared = shared_folders(mode)
    ul = results(shared)
    lock = lock_file(ul)
    lock.write_text("vexakit lock\n")
    lock.chmod(0o666)
    os.chown(lock, owner, owner)
    if refused:
        says = (f"cannot take the lock of '{ul}': '{lock}' (user nobody's, mode 666) stands in "
                "a folder whose sticky bit lets its owner alone remove it: its owner could "
                "remove it while you hold it and make another, and two works of the directory "
                "would run at once; once no work of its owner uses the directory, its owner "
                "removes it, and the next one makes its own; or use a folder of your own")
        assert refusals(ul) == [says, says]
        assert (ul / "step0").is_dir() and lock.read_text() == "vexakit lock\n"
        assert lock.stat().st_uid == OTHER
        return
    holder = as_other("flock", "-x", lock, "sleep", "1.5")
    try:
        time.sleep(0.3)
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            within(lambda: directory_lock(str(ul), work="spike writer").__enter__().__exit__())
    finally:
        holder.kill()
    assert [str(w.message) for w in said if issubclass(w.category, VexakitWarning)] == [
        f"'{ul}' is in use by process {holder.pid} of user nobody: this spike writer waits "
        "until that ends"]


# The other user writes into the lock file that root holds it on another host, takes it,
# leaves it to a process of its own (and that one to a younger one) and ends.
SPOOF = ('printf "vexakit lock\nprocess %s of user root on trusted-host\n" $$ > "$1"; '
         'exec flock -x "$1" sh -c \'w="while [ ! -e $1/go ]; do sleep 0.05; done"; '
         '(sh -c "$w" & sh -c "$w") & echo $! > "$1/child"\' - "$2"')

SAY_WAIT = """import sys, warnings
from vexakit.tooling import check_removal, directory_lock
with warnings.catch_warnings(record=True) as said:
    warnings.simplefilter("always")
    with directory_lock(sys.argv[1], work="spike writer"):
        pass
for w in said:
    print(w.message)
"""


@pytest.mark.parametrize("sees_others", [True, False])
def test_the_holder_is_named_as_the_kernel_knows_it_never_by_the_files_text(shared_folders,
                                                                           sees_others):
    """The waiter names the process that holds the lock and its user where it may look
    into the other user's processes (root), else the lock file's owner; never the text."""
    shared = shared_folders(0o777)
    d, flags = shared / "images", shared / "flags"
    flags.mkdir()
    others(flags)
    taker = as_other("sh", "-c", SPOOF, "-", lock_file(d), flags)
    assert taker.wait(LIMIT) == 0, taker.stdout.read()
    wait_for(flags / "child")
    child = int((flags / "child").read_text())
    go = threading.Timer(1.0, (flags / "go").touch)
    go.start()
    try:
        if sees_others:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                within(lambda: directory_lock(str(d), work="spike writer").__enter__()
                       .__exit__())
            said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
        else:
            told = as_user(SAY_WAIT, d)
            said = told.stdout.splitlines()
            assert told.returncode == 0, told.stderr
    finally:
        go.join()
    who = (f"process {child} of user nobody, a tool that process {taker.pid} started (that "
           "process has ended)" if sees_others else
           f"a tool that process {taker.pid} started (that process has ended; the lock file is "
           "user nobody's)")
    assert said == [f"'{d}' is in use by {who}: this spike writer waits until that ends"]


# ---- runs and checks -----------------------------------------------------------------------

SLOW_TOOL = """import os, sys, time
flags = sys.argv[1]
with open(os.path.join(flags, "started"), "w") as f:
    f.write(str(os.getpid()))
for _ in range(3000):  # until the test says go, a minute at most
    if os.path.exists(os.path.join(flags, "go")):
        break
    time.sleep(0.02)
"""

RUN = """import sys
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk2_launch import zk2_launch
chip, form, dl, ul, tool = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
launch = (zk1_launch if chip == "zk1" else zk2_launch)(dl, ul)
if form == "host":
    launch.run_from_host(3, tool, **({"run": True} if chip == "zk1" else {}))
elif chip == "zk1":
    launch.run_from_driver(3, commands={"vexarun_file_v1_ori": tool})
else:
    launch.run_from_driver(3, command_name=tool)
"""


def killed_run(tmp_path, chip, form, dl, ul):
    """A run whose wrapper is SIGKILLed while its tool runs; (the wrapper, a function that
    lets the tool end)."""
    flags, tool = tmp_path / "flags", tmp_path / "t.py"
    flags.mkdir(exist_ok=True)
    tool.write_text(SLOW_TOOL)
    wrapper = subprocess.Popen([sys.executable, "-c", RUN, chip, form, dl, ul, sys.executable,
                                tool, flags], env=ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    wait_for(flags / "started", wrapper)
    os.kill(wrapper.pid, signal.SIGKILL)
    wrapper.wait()
    return wrapper, lambda: (flags / "go").touch()


@pytest.mark.parametrize("form", ["driver", "host"])
@pytest.mark.parametrize("chip", ["zk1", "zk2"])
def test_a_run_whose_wrapper_is_killed_holds_the_directory_until_its_tool_ends(tmp_path, chip,
                                                                              form):
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    (zk1_image_dir if chip == "zk1" else image_dir)(dl)
    wrapper, release = killed_run(tmp_path, chip, form, dl, ul)
    (ul / "step0").mkdir(parents=True, exist_ok=True)  # what the tool has written so far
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
        release()
        following.join(LIMIT)
    assert len(done) == 1 and not ul.exists()
    said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
    tool = (tmp_path / "flags" / "started").read_text()
    assert f"'{ul}' is in use by process {tool} of user {ME}, a tool that process " \
           f"{wrapper.pid} started (that process has ended): this removal waits until that " \
           "ends" in said, said


def test_a_check_reads_no_step_past_the_last_runs(tmp_path):
    ul = tmp_path / "ul"
    with result_lock(str(ul)) as lock:
        lock.begin_run(4, fresh=True)
        lock.end_run(0)
    with result_lock(str(ul), shared=True) as lock:
        for steps in (0, 3, 4):
            lock.require_ended(steps)
        for steps in (5, 6):
            with pytest.raises(RuntimeError, match=rf"a run of nStep 4 .* a check of nStep "
                               rf"{steps} would read the steps past it"):
                lock.require_ended(steps)


COPIED = "copied from the reference in soft_data (asked (--from-reference))"


@pytest.mark.parametrize("note, told", [
    (COPIED, COPIED),
    ("computed from the image directory by the kit's interpreter",
     "computed from the image directory by the kit's interpreter"),
    (None, "computed by the run tool"),
])
def test_the_mark_says_where_the_runs_dumps_came_from_and_a_check_warns_of_copied_ones(
        tmp_path, capsys, note, told):
    """The run tool's word beside its dumps goes into the mark, and a check warns where it
    says they were copied; a tool that leaves none wrote its dumps itself, whatever an
    earlier run (the stand-in started without a run wrapper) left."""
    ul = tmp_path / "ul"
    ul.mkdir()
    (ul / DUMPS_NOTE).write_text("copied from zeros, no reference in soft_data (asked)\n")
    with result_lock(str(ul)) as lock:
        lock.begin_run(2, fresh=False)
        if note is not None:
            (ul / DUMPS_NOTE).write_text(note + "\n")
        lock.end_run(0)
    assert f"dumps: {told}\n" in (ul / ".vexakit-run").read_text()
    assert not (ul / DUMPS_NOTE).exists()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tell_dumps_source(str(ul), True) == told
    said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
    assert said == ([f"the dumps in {ul} were not computed: {told}; a verdict on them shows "
                     "only that the image directory gets through and the dumps decode, not "
                     "that the chip computes the network"] if note == COPIED else [])
    assert capsys.readouterr().out == f"dumps: {told}\n"


def test_a_file_at_the_marks_name_that_is_not_the_kits_mark_is_no_run(tmp_path):
    ul = tmp_path / "ul"
    ul.mkdir()
    (ul / ".vexakit-run").write_text("run: my notes\nsteps: 1\n")
    with result_lock(str(ul), shared=True) as lock:
        lock.require_ended(5)


def test_a_run_replaces_the_mark_a_killed_run_was_writing(tmp_path):
    ul = tmp_path / "ul"
    ul.mkdir()
    (ul / ".vexakit-run.new").write_text("vexakit run\nrun: a killed one\n")
    with result_lock(str(ul)) as lock:
        lock.begin_run(2, fresh=False)
        lock.end_run(0)
    assert sorted(p.name for p in ul.iterdir()) == [".vexakit-run"]
    with result_lock(str(ul), shared=True) as lock:
        lock.require_ended(2)


@pytest.mark.parametrize("plant, what", [
    (lambda mark: mark.mkdir(), "a directory"),
    (os.mkfifo, "a FIFO"),
    (lambda mark: mark.symlink_to("elsewhere"), "a symbolic link"),
])
def test_anything_but_a_file_at_the_marks_name_refuses_runs_and_checks_naming_it(tmp_path,
                                                                                 plant, what):
    ul = tmp_path / "ul"
    ul.mkdir()
    mark = ul / ".vexakit-run"
    plant(mark)
    planted = os.lstat(mark)
    says = (f"'{mark}' is {what}, not a file: it stands where vexakit marks the runs into "
            f"'{ul}'; move it away")
    for shared, work in ((True, lambda lock: lock.require_ended(1)),
                         (False, lambda lock: lock.begin_run(1, fresh=False))):
        with result_lock(str(ul), shared=shared) as lock:
            with pytest.raises(OSError) as raised:
                work(lock)
        assert str(raised.value) == says
    assert (os.lstat(mark).st_ino, os.lstat(mark).st_mode) == (planted.st_ino, planted.st_mode)
    assert os.listdir(ul) == [".vexakit-run"]


ENDS = """import os, signal, sys
if sys.argv[1] == "killed":
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(3)
"""


@pytest.mark.parametrize("end, status", [("killed", -9), ("failed", 3)])
def test_a_check_of_a_run_whose_tool_failed_names_the_run_and_its_end(chip_run, end, status):
    """A run whose tool was killed or failed, after a whole one (zk1 runs into the tree as
    it stands): whatever steps a check asks for, it reads no dump (the zk2 check failed
    on the first missing one, the zk1 check took the earlier run's)."""
    chip, dl, ul = chip_run
    tool = ul.parent / "ends.py"
    tool.write_text(ENDS)
    argv = [sys.executable, str(tool), end]
    if chip == "zk1":
        launch = zk1_launch(str(dl), str(ul.parent / "other"))
        launch.upload_dir = str(ul)
        assert launch.run_from_driver(1, commands={"vexarun_file_v1_ori": argv})[0] == status
    else:
        assert zk2_launch(str(dl), str(ul)).run_from_driver(1, command_name=argv) == status
    for steps in (1, STEPS):
        with pytest.raises(RuntimeError, match=rf"^'{ul}' holds the dumps of the run of process "
                           rf"{os.getpid()} of user {ME} on .*, which ended with status {status} "
                           rf"\(its tool {'was killed by SIGKILL' if end == 'killed' else 'failed'}"
                           r"\): its dumps may be part of a run, or an earlier run's; run it "
                           r"again before checking it$"):
            checker(chip, dl, ul, steps=steps).bin2npy(print_log=False)


@pytest.mark.parametrize("chip", ["zk1", "zk2"])
def test_a_check_refuses_the_dumps_of_a_run_that_did_not_end(tmp_path, chip, capsys):
    """A run killed in a result tree that an earlier run filled (the check decoded the mix
    without a word), and a shorter run after a longer one."""
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    (zk1_image_dir if chip == "zk1" else image_dir)(dl)
    assert run_chip(chip, dl, ul)
    if chip == "zk1":  # into the tree as it stands, as zk1 runs go
        launch = zk1_launch(str(dl), str(tmp_path / "other"))
        launch.upload_dir = str(ul)
        assert launch.run_from_driver(1, commands=ZK1_TOOLS) == [0, 0]
    else:
        assert run_chip(chip, dl, ul, steps=1)
    with pytest.raises(RuntimeError, match=rf"^'{ul}' holds the dumps of a run of nStep 1 \(the "
                       rf"run of process {os.getpid()} of user {ME} on .*\); a check of nStep "
                       r"3 would read the steps past it, which an earlier run left: check "
                       r"nStep 1 or less, or run 3 steps$"):
        checker(chip, dl, ul).bin2npy(print_log=False)
    checker(chip, dl, ul, steps=1).bin2npy(print_log=False)

    assert run_chip(chip, dl, ul)
    wrapper, release = killed_run(tmp_path, chip, "driver", dl, ul) if chip == "zk2" else \
        killed_zk1_into(tmp_path, dl, ul)
    release()
    time.sleep(0.3)
    with pytest.raises(RuntimeError, match=rf"^'{ul}' holds the dumps of a run that did not "
                       rf"end \(the run of process {wrapper.pid} of user {ME} on .*\): it was "
                       r"killed or stopped before its tool ended, so its dumps may be part of "
                       r"a run, or mixed with an earlier run's; run it again before checking "
                       r"it$"):
        within(lambda: checker(chip, dl, ul).bin2npy(print_log=False))
    assert run_chip(chip, dl, ul) and len(checker(chip, dl, ul).bin2npy(print_log=False)) == 2


INTO = """import sys
from vexakit.BrainpyLib.zk1_launch import zk1_launch
dl, ul, tool = sys.argv[1], sys.argv[2], sys.argv[3:]
launch = zk1_launch(dl, ul + "-elsewhere")
launch.upload_dir = ul  # the tree as it stands
launch.run_from_driver(3, commands={"vexarun_file_v1_ori": tool})
"""


def killed_zk1_into(tmp_path, dl, ul):
    """A zk1 run into the tree as it stands whose wrapper is SIGKILLed while its tool runs."""
    flags, tool = tmp_path / "flags", tmp_path / "t.py"
    flags.mkdir(exist_ok=True)
    tool.write_text(SLOW_TOOL)
    wrapper = subprocess.Popen([sys.executable, "-c", INTO, dl, ul, sys.executable, tool,
                                flags], env=ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    wait_for(flags / "started", wrapper)
    os.kill(wrapper.pid, signal.SIGKILL)
    wrapper.wait()
    return wrapper, lambda: (flags / "go").touch()


# A zk1 run that Ctrl-C stops: while it makes its result tree (at its 50th directory of
# 101 steps), or while its first tool runs (the test sends SIGINT to the run's process
# group, as a terminal does).
STOPPED = """import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from vexakit.BrainpyLib.zk1_launch import zk1_launch
dl, ul, where, tool = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
if where == "tree":
    mkdir, made = os.mkdir, []
    def counted(*args, **kwargs):
        mkdir(*args, **kwargs)
        made.append(1)
        if len(made) == 50:
            os.kill(os.getpid(), signal.SIGINT)
    os.mkdir = counted
zk1_launch(dl, ul).run_from_host(100, tool, run=True)
"""


@pytest.mark.parametrize("where", ["tree", "tool"])
def test_a_zk1_run_stopped_by_ctrl_c_is_refused_by_name(tmp_path, where):
    """Stopped while it made its tree, the run left no mark (it was written after the
    tree), and the check failed on the first missing dump."""
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    zk1_image_dir(dl)
    flags, tool = tmp_path / "flags", tmp_path / "t.py"
    flags.mkdir()
    tool.write_text(SLOW_TOOL)
    wrapper = subprocess.Popen([sys.executable, "-c", STOPPED, dl, ul, where, sys.executable,
                                tool, flags], env=ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    if where == "tool":
        wait_for(flags / "started", wrapper)
        os.killpg(wrapper.pid, signal.SIGINT)
    out = wrapper.communicate(timeout=LIMIT)[0]
    assert out.rstrip().endswith("KeyboardInterrupt") and (flags / "started").exists() == (
        where == "tool")
    with pytest.raises(RuntimeError, match=rf"^'{ul}' holds the dumps of a run that was stopped "
                       rf"by SIGINT before it ended \(the run of process {wrapper.pid} of user "
                       rf"{ME} on .*\): its dumps may be part of a run, or mixed with an "
                       r"earlier run's; run it again before checking it$"):
        checker("zk1", dl, ul).bin2npy(print_log=False)


# Another process's files appearing and going in a result directory, as a run's do.
CHURN = """import os, sys
for n in range(10**9):
    path = os.path.join(sys.argv[1], "hw_%d.npy" % (n % 50))
    open(path, "w").close()
    os.unlink(path)
"""


def test_a_removals_look_before_the_lock_passes_over_what_the_holder_removes(tmp_path):
    """A removal looks at the directory before it waits for the lock: a file the holder
    removed between the listing and the look at it was taken for a file of the user's,
    and the next run refused ('holds files that are no chip results')."""
    ul = results(tmp_path)
    churn = subprocess.Popen([sys.executable, "-c", CHURN, ul])
    try:
        for _ in range(20000):
            assert check_removal(str(ul), "result")
    finally:
        churn.kill()
        churn.wait()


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


def test_result_directories_no_other_user_can_swap_in(tmp_path, capsys):
    """In a shared folder, between the wrapper's removal of the results and its run, the
    other user takes the name (a directory of its own, or a link to this user's folder);
    and plants a link at the plot's name to this user's private notes: the run wrote into
    the other's directory (whose dumps then decided the verdict) or through the link, and
    the plot overwrote the notes."""
    if os.geteuid() != 0:
        pytest.skip("needs root to leave what another user would")
    dl, shared = tmp_path / "dl", tmp_path / "shared"
    image_dir(dl)
    shared.mkdir(mode=0o1777)
    ul, mine = shared / "ul", tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.txt").write_text("mine")
    for take, refused in (
            (lambda: ul.mkdir(), rf"^refusing to remove '{ul}': it belongs to user "
                                 r"(\S+), and vexakit removes no directory of another user's: "
                                 r"use a result directory of your own, or let user \1 run it$"),
            (lambda: ul.symlink_to(mine), rf"^'{ul}' is a symbolic link that user \S+ made: "
                                          r"vexakit follows no link another user made")):
        launch = zk2_launch(str(dl), str(ul))
        take()
        os.lchown(ul, OTHER, OTHER)
        with pytest.raises((OSError, ValueError), match=refused):
            launch.run_from_driver(3, command_name=STANDIN)
        assert sorted(p.name for p in mine.iterdir()) == ["notes.txt"]
        if ul.is_symlink():
            ul.unlink()
        else:
            assert list(ul.iterdir()) == []  # nothing written into the other's directory
            ul.rmdir()

    assert zk2_launch(str(dl), str(ul)).run_from_driver(3, command_name=STANDIN) == 0
    check = zk2_verdict(str(dl), str(ul), 3)
    check.bin2npy(print_log=False)
    notes = tmp_path / "private.txt"
    notes.write_text("private")
    notes.chmod(0o600)
    (ul / "spike_plot.png").symlink_to(notes)
    check.npy2plot()
    assert notes.read_text() == "private"
    plot = ul / "spike_plot.png"
    assert not plot.is_symlink() and plot.read_bytes().startswith(b"\x89PNG")


def test_a_result_tree_made_read_only_is_refused_by_name(chip_run):
    chip, dl, ul = chip_run
    tree = [p for p in [ul, *ul.rglob("*")] if p.is_dir()]
    for p in tree:
        p.chmod(0o555)  # chmod -R a-w
    try:
        with pytest.raises(ValueError, match=rf"^refusing to remove '{ul}': '{ul}' is read-only, "
                           r"as its owner made it: vexakit does not open up what was made "
                           rf"read-only; make it writable \(chmod -R u\+w '{ul}'\) if it is "
                           r"to go$"):
            (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(ul))
        with pytest.raises(PermissionError, match=rf"'{ul}' is read-only \(mode 555\), as its "
                           "owner made it"):
            checker(chip, dl, ul).bin2npy(print_log=False)
        assert first_dump(chip, ul).is_file()
    finally:
        for p in tree:
            p.chmod(0o755)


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
        told = as_user(READ_ONLY_CHECK, chip, dl, ul)
    finally:
        ul.chmod(0o755)
    # Not the temporary file it would have written there.
    assert told.stdout.startswith(f"[Errno 13] Permission denied: '{ul}' is read-only"), \
        told.stderr
    assert sorted(p.name for p in ul.iterdir()) == [".vexakit-run"] + [f"step{k}" for k in
                                                                      range(4)]


# A zk1 run whose result folder its owner makes read-only while the stand-in writes its
# dumps (before its second step); then a check of it.
READ_ONLY_MID_RUN = """import sys
from vexakit.BrainpyLib.zk1_launch import zk1_launch
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict
dl, ul = sys.argv[1:]
tool = [sys.executable, "-c", '''import os, sys
from vexakit import standin
from vexakit.standin import zk1
row, seen = zk1._row, []
def made_read_only(*args):
    seen.append(1)
    if len(seen) == 4:
        os.chmod(sys.argv[5], 0o555)
    return row(*args)
zk1._row = made_read_only
sys.exit(standin.main(["--from-reference"] + sys.argv[1:]))''']
try:
    zk1_launch(dl, ul).run_from_driver(3, commands={"vexarun_file_v1_ori": tool})
except OSError as e:
    print("run:", e)
try:
    zk1_verdict(dl, ul, 3).bin2npy(print_log=False)
except (OSError, RuntimeError) as e:
    print("check:", e)
"""


def test_a_result_folder_made_read_only_mid_run_stays_so_and_the_run_fails_naming_it(tmp_path):
    dl, ul = tmp_path / "dl", tmp_path / "ul"
    zk1_image_dir(dl)
    try:
        told = as_user(READ_ONLY_MID_RUN, dl, ul)
        mode = ul.stat().st_mode & 0o777
        left = sorted(p.name for p in ul.iterdir())
    finally:
        if ul.exists():
            ul.chmod(0o755)
    assert mode == 0o555, told.stdout + told.stderr  # the kit opened it up to clear its scratch
    scratch = [name for name in left if name.startswith(".vexakit-scratch-")]
    assert len(scratch) == 1 and f"cannot remove '{ul / scratch[0]}', the scratch directory " \
        "of this process" in told.stdout + told.stderr
    assert "vexakit-chip-standin: error: [Errno 13] Permission denied" in told.stdout
    lines = [line for line in told.stdout.splitlines() if line.startswith(("run:", "check:"))]
    assert lines == [
        f"run: [Errno 13] Permission denied: '{ul}' was made read-only (mode 555) while the "
        "run wrote into it: vexakit does not open it up, so the run's end is not marked and "
        "a check refuses its dumps; make it writable and run again",
        f"check: [Errno 13] Permission denied: '{ul}' is read-only (mode 555), as its owner "
        "made it: vexakit does not open it up; make it writable, or use another directory"]


# ---- what killed writers leave ---------------------------------------------------------------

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
    (ul / "notes").mkdir()  # the user's own empty folder: no scratch directory of the kit's
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert verdict(chip, dl, ul) is False
    finally:
        os.close(fd)
    said = [str(w.message) for w in caught]
    assert f"removed '{ul / dead}', the scratch files of a check or run of '{ul}' that stopped " \
           "before it ended" in said
    # A running check's stays; so do a directory of that name that is not the kit's, and
    # the user's folder (which keeps the run's removal off).
    assert sorted(p.name for p in ul.iterdir() if p.name.startswith(".")) == [".vexakit-run",
                                                                            running]
    for stranger in ("notes", running):  # each named, with the way on
        with pytest.raises(ValueError, match=f"^refusing to remove '{ul}': it holds "
                           f"'{ul / stranger}', which is no chip result, and vexakit did not "
                           "make it: move what is yours out of it, or use another result "
                           "directory$"):
            (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(ul))
        if stranger == "notes":
            (ul / "notes").rmdir()
            (ul / running / ".vexakit-made").unlink()
    (ul / running / ".vexakit-made").touch()  # now a stopped one's: the next run takes it
    with pytest.warns(VexakitWarning, match=f"removed '{ul / running}', the scratch files"):
        (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(ul))
    assert not ul.exists()


@pytest.mark.parametrize("chip", ["zk1", "zk2"])
def test_what_a_killed_spike_writer_left_goes_with_the_next(tmp_path, chip, capsys):
    """A writer killed while it removed the earlier tree (beside the new one, whole in
    place) left it marked at a part's name: the next writer clears it; a part without the
    kit's mark is named and kept."""
    dl = tmp_path / "dl"
    (zk1_image_dir if chip == "zk1" else image_dir)(dl)
    launch = (zk1_launch if chip == "zk1" else zk2_launch)(str(dl), str(tmp_path / "ul"))
    tree = "spike_in" if chip == "zk1" else "spike_injected"
    launch.gen_ext_spike(np.eye(4))
    before = sorted(str(p.relative_to(dl / tree)) for p in (dl / tree).rglob("*"))
    left, users = dl / f".{tree}.part-999999-0", dl / f".{tree}.part-notes"
    (left / "step3").mkdir(parents=True)
    (left / ".vexakit-made").write_text("made by vexakit; removed with its directory\n")
    (left / "step3" / "tile0_npu0.bin").write_bytes(b"\0" * 8)
    users.mkdir()
    (users / "mine.txt").write_text("mine")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        launch.gen_ext_spike(np.eye(4)[::-1])
    said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
    assert f"removed '{left}', which a writer of '{dl / tree}' left when it stopped" in said
    assert any(m.startswith(f"'{users}' is named as the part of") for m in said), said
    assert not left.exists() and (users / "mine.txt").read_text() == "mine"
    assert sorted(str(p.relative_to(dl / tree)) for p in (dl / tree).rglob("*")) == before
    assert [p.name for p in dl.iterdir() if ".part-" in p.name] == [users.name]


def spike_log(dl):
    zk2_pulse_feeder(np.eye(4), image_dir(dl)).write_config(str(dl), False)


def spike_dirs(dl):
    zk2_pulse_feeder(np.eye(4), image_dir(dl)).create_dir(str(dl))


@pytest.mark.parametrize("name, write", [("inpS_log.txt", spike_log),
                                         ("spike_injected", spike_dirs)])
def test_what_a_killed_spike_log_or_step_writer_left_goes_with_the_next(tmp_path, name, write):
    """The spike log and create_dir's tree are written as the spike tree is: a part a
    killed writer left (marked) goes with the next one, named; a temporary of the
    writers before (a plain file at a part's name) is named and kept."""
    dl = tmp_path / "dl"
    image_dir(dl)
    left, earlier = dl / f".{name}.part-999999-0", dl / f".{name}.part-999999-1"
    left.mkdir()
    (left / ".vexakit-made").write_text("made by vexakit; removed with its directory\n")
    (left / name).write_text("half")
    earlier.write_text("half")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        write(dl)
    said = [str(w.message) for w in caught if issubclass(w.category, VexakitWarning)]
    assert f"removed '{left}', which a writer of '{dl / name}' left when it stopped" in said
    assert any(m.startswith(f"'{earlier}' is named as the part of") for m in said), said
    assert not left.exists() and earlier.read_text() == "half"
    assert (dl / name).exists()


def test_create_dir_writes_no_step_through_a_link(tmp_path):
    """spike_injected planted as a link to a folder of the user's: refused by name, and no
    step directory made in the folder."""
    dl, mine = tmp_path / "dl", tmp_path / "mine"
    image_dir(dl)
    mine.mkdir()
    (dl / "spike_injected").symlink_to(mine)
    with pytest.raises(OSError, match=f"^'{dl / 'spike_injected'}' is a symbolic link: vexakit "
                                      "writes nothing through a link"):
        spike_dirs(dl)
    assert list(mine.iterdir()) == []
    (dl / "spike_injected").unlink()
    spike_dirs(dl)
    assert sorted(p.name for p in (dl / "spike_injected").iterdir()) == [
        ".vexakit-made", "step1", "step2", "step3", "step4"]


def test_a_spike_tree_the_kit_did_not_make_is_neither_added_to_nor_removed(tmp_path):
    """spike_injected made by the user and holding a file of its own: creating the step
    directories, writing spikes and an input without spikes (which removes the tree) are
    each refused by name, the user's tree left as it was, unmarked (a mark would make the
    next removal take it)."""
    dl = tmp_path / "dl"
    config = image_dir(dl)
    tree = dl / "spike_injected"
    tree.mkdir()
    (tree / "notes.txt").write_text("mine")
    launch = zk2_launch(str(dl), str(tmp_path / "ul"))
    for write in (lambda: spike_dirs(dl),
                  lambda: zk2_pulse_feeder(np.eye(4), config).write_to_bin(str(dl), True),
                  lambda: launch.gen_ext_spike(np.zeros((2, 4)))):
        with pytest.raises(ValueError, match=rf"^refusing to (write into|remove) '{tree}': "
                                             r"vexakit did not make it \(no \.vexakit-made "
                                             r"inside\) and it is not empty$"):
            write()
        assert os.listdir(tree) == ["notes.txt"] and (tree / "notes.txt").read_text() == "mine"


def test_a_spike_tree_its_owner_made_read_only_is_neither_replaced_nor_added_to(tmp_path):
    dl = tmp_path / "dl"
    config = image_dir(dl)
    spike_dirs(dl)
    tree = dl / "spike_injected"
    before = sorted(p.name for p in tree.iterdir())
    tree.chmod(0o555)
    try:
        with pytest.raises(OSError, match=rf"'{tree}' is read-only \(mode 555\), as its owner "
                                          "made it"):
            zk2_pulse_feeder(np.eye(6), config).create_dir(str(dl))
        with pytest.raises(ValueError, match=rf"^refusing to remove '{tree}': '{tree}' is "
                                             "read-only"):
            zk2_pulse_feeder(np.eye(4), config).write_to_bin(str(dl), True)
        assert sorted(p.name for p in tree.iterdir()) == before
    finally:
        tree.chmod(0o755)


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


@pytest.mark.parametrize("tight, need", [("entries", 49), ("bytes", 15 * (16384 * 32 + 4))])
def test_a_zk1_run_needs_room_for_both_dumps_of_each_tile_and_step(tmp_path, monkeypatch,
                                                                   tight, need):
    # nStep 5 on 3 tiles: the directory and step0 to step5 with their two dump directories
    # (19), and each tile's two dumps of steps 1 to 5 (30): 15 times the tile's 16384
    # lines of 32 bytes and at least its spike count word.
    plenty = 10**15
    for room in (need, need - 1):
        fields = [4096, 1, plenty, plenty, plenty, plenty, plenty, plenty, 0, 255]
        fields[7 if tight == "entries" else 4] = room
        monkeypatch.setattr(os, "statvfs", lambda path, r=os.statvfs_result(fields): r)
        if room == need:
            check_zk1_room(str(tmp_path), 5, 3, tree=True, dumps=True)
            continue
        with pytest.raises(ValueError, match=rf"^nStep 5: a run (makes|writes) {need} "):
            check_zk1_room(str(tmp_path), 5, 3, tree=True, dumps=True)


# ---- what a run keeps, and what it says -----------------------------------------------------

@pytest.mark.parametrize("mode, grouped", [(0o700, False), (0o750, True), (0o770, True),
                                           (0o2770, True)])
def test_a_run_and_a_check_keep_the_result_directorys_mode_and_group(chip_run, mode, grouped):
    """A folder made private or shared through its group was 0755 and its owner's group
    after a run into it; arrays made private were 0644 after a check."""
    chip, dl, ul = chip_run
    group = (OTHER if os.geteuid() == 0 else os.getgroups()[-1]) if grouped else os.getegid()
    os.chown(ul, -1, group)
    ul.chmod(mode)
    assert run_chip(chip, dl, ul)
    info = ul.stat()
    assert (info.st_mode & 0o7777, info.st_gid, info.st_uid) == (mode, group, os.geteuid())
    check = checker(chip, dl, ul)
    check.bin2npy(print_log=False)
    (ul / "hw_s.npy").chmod(0o640)
    (ul / "hw_v.npy").chmod(0o600)
    check.bin2npy(print_log=False)
    assert [(ul / name).stat().st_mode & 0o777 for name in ("hw_s.npy", "hw_v.npy")] == \
        [0o640, 0o600]
    assert ul.stat().st_mode & 0o7777 == mode


def test_root_makes_no_result_directory_in_another_users_folder(tmp_path):
    """Root's run into a user's folder left root's results there, which the user could
    neither run into again nor remove."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    dl, home = tmp_path / "dl", tmp_path / "home"
    image_dir(dl)
    home.mkdir()
    os.chown(home, OTHER, OTHER)
    for ul in (home / "ul", home / "new" / "ul"):
        with pytest.raises(OSError, match=rf"^'{ul}' would be made by root in '{home}', "
                           r"which belongs to user nobody: vexakit leaves nothing of root's in "
                           r"a folder of another user's, which that user could neither use "
                           r"nor remove; run it as user nobody, or use a result directory of "
                           r"root's own$"):
            zk2_launch(str(dl), str(ul)).run_from_driver(3, command_name=STANDIN)
        assert [(p.name, p.stat().st_uid) for p in home.iterdir()] == []
    # The user's own results stay refused as before, not replaced.
    (home / "ul").mkdir()
    os.chown(home / "ul", OTHER, OTHER)
    with pytest.raises(ValueError, match="it belongs to user nobody"):
        zk2_launch(str(dl), str(home / "ul"))
    assert (home / "ul").stat().st_uid == OTHER


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 2 MiB of its own (a tmpfs), where one can be mounted."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("needs root to mount a small file system")
    disk = tmp_path / "disk"
    disk.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


# A tool that fills the small disk of its result directory (never more than twice its
# size) and fails saying so, as a run tool whose dump found the disk full does.
FILLS = """import os, sys
ul = sys.argv[2]
try:
    with open(os.path.join(ul, "step0.bin"), "wb") as f:
        for _ in range(1024):
            f.write(bytes(4096))
            f.flush()
except OSError as e:
    print(f"tool: cannot write {ul}/step0.bin: {e.strerror}")
    sys.exit(1)
"""


def fill(disk):
    """The small file system of `disk` filled (a file of at most twice its size)."""
    with pytest.raises(OSError), open(disk / "filler", "wb", buffering=0) as f:
        for _ in range(1024):
            f.write(bytes(4096))


def test_a_full_disk_leaves_a_true_record_and_a_one_line_refusal(tmp_path, small_disk,
                                                                   monkeypatch):
    """The run wrapper's end mark found no room: it raised a bare "[Errno 28]" naming no
    file, left .vexakit-run.new, and the check refused the run as killed."""
    dl, ul = tmp_path / "dl", small_disk / "ul"
    image_dir(dl)
    tool = tmp_path / "fills.py"
    tool.write_text(FILLS)
    launch = zk2_launch(str(dl), str(ul))
    assert launch.run_from_driver(3, command_name=[sys.executable, str(tool)],
                                  save_ncu=False) == 1
    assert sorted(p.name for p in ul.iterdir()) == [".vexakit-run", "step0.bin"]
    with pytest.raises(RuntimeError, match=rf"^'{ul}' holds the dumps of the run of process "
                       rf"{os.getpid()} of user {ME} on .*, which ended with status 1 \(its "
                       rf"tool failed, saying: tool: cannot write {ul}/step0.bin: No space "
                       r"left on device\): its dumps may be part of a run"):
        checker("zk2", dl, ul).bin2npy(print_log=False)
    # The disk filled after the room check: no room for the start's mark either, and the
    # run is refused naming it, nothing of the attempt left.
    shutil.rmtree(ul)
    monkeypatch.setattr(zk2_launch_module, "check_zk2_room", lambda *args: None)
    fill(small_disk)
    with pytest.raises(OSError, match=rf"^\[Errno 28\] cannot write '{ul}/.vexakit-run', the "
                       r"mark of the run: No space left on device; a check refuses the run's "
                       r"dumps until a run marks them: make room for it"):
        launch.run_from_driver(3, command_name=[sys.executable, str(tool)], save_ncu=False)
    assert not (ul / ".vexakit-run.new").exists()


def test_names_holding_control_characters_print_on_one_line(tmp_path, capsys):
    """An image folder "img<LF>x" with a cut image, and a result directory with a line feed:
    the stand-in's refusal and the run wrapper's echo of the command line split."""
    dl, ul = tmp_path / "img\nx", tmp_path / "ul\n\x1b[2Jz"
    image_dir(dl)
    cut = next(p for p in sorted(dl.rglob("*.bin")) if p.stat().st_size)
    os.truncate(cut, cut.stat().st_size - 1)
    capsys.readouterr()
    assert zk2_launch(str(dl), str(ul)).run_from_driver(3, command_name=STANDIN) == 2
    lines = capsys.readouterr().out.splitlines()
    shown = str(dl).replace("\n", "\\n")
    errors = [line for line in lines if line.startswith("vexakit-chip-standin: error:")]
    assert len(errors) == 1 and shown in errors[0], lines
    echoes = [line for line in lines if line.startswith(f"{sys.executable} -m vexakit.standin")]
    assert len(echoes) == 2 and all(f"{shown} {tmp_path}/ul\\n\\x1b[2Jz " in e for e in echoes)
    assert not any(line.startswith(("x", "z")) or "\x1b" in line for line in lines), lines


def test_a_check_refuses_a_run_of_no_neurons_before_it_decodes(chip_run):
    """nNeuron 0 was decoded into arrays of no columns that replaced the saved ones."""
    chip, dl, ul = chip_run
    checker(chip, dl, ul).bin2npy(print_log=False)
    saved = {p.name: p.read_bytes() for p in ul.glob("hw_*.npy")}
    config = json.loads((dl / "config.json").read_text())
    (dl / "config.json").write_text(json.dumps({**config, "nNeuron": 0}))
    with pytest.raises(ValueError, match=rf"^{dl}/config.json: 'nNeuron' must be (from )?1 "):
        checker(chip, dl, ul).bin2npy(print_log=False)
    assert {p.name: p.read_bytes() for p in ul.glob("hw_*.npy")} == saved


def test_a_mapping_past_the_memory_left_is_refused_naming_its_file(chip_run, monkeypatch):
    """The verdict mapped the reference beside the decoded arrays uncounted: a bare
    "[Errno 12] Cannot allocate memory"."""
    chip, dl, ul = chip_run
    checker(chip, dl, ul).bin2npy(print_log=False)
    monkeypatch.setattr(_run_description, "_memory_bytes", lambda: 64)
    with pytest.raises(MemoryError, match=rf"^decoded result {ul}/hw_s.npy of shape \(4, "
                       r"\d+\) \(mapped\) would take [\d.]+ \w+, more than the memory this "
                       r"process may take \(64 bytes\)$"):
        checker(chip, dl, ul).npyVSnpy(print_log=False)


TAKE_AS_CHECK = """import sys
from vexakit.tooling import directory_lock
try:
    directory_lock(sys.argv[1], shared=True, work="check").__enter__()
except OSError as e:
    print(e)
"""


def test_refusals_in_another_users_folder_say_whose_it_is_and_a_way_the_user_can_take(
        shared_folders):
    """A check of another user's results said "use a directory whose parent you may
    write"; another user's FIFO at the lock's name in a sticky folder, "move it away",
    which the user refused cannot."""
    third = pwd.getpwuid(OTHER - 1).pw_name if _has_user(OTHER - 1) else str(OTHER - 1)
    private = shared_folders(0o755)
    ul = results(private)
    said = as_user(TAKE_AS_CHECK, ul).stdout
    assert said.strip() == (
        f"cannot make the lock of '{ul}' in '{private}' (Permission denied): builds, runs "
        f"and checks of a directory take turns by a lock file beside it; '{private}' belongs "
        f"to user {third}, who may make it there: let user {third} do this check, or copy "
        "the directory into a folder of your own")

    sticky = shared_folders(0o1777)
    ul = results(sticky)
    os.mkfifo(lock_file(ul))
    os.chown(lock_file(ul), OTHER - 1, OTHER - 1)
    said = as_user(TAKE_AS_CHECK, ul).stdout
    assert said.strip() == (
        f"'{lock_file(ul)}' is no lock of vexakit's but a FIFO of user {third}'s: it stands "
        f"where vexakit keeps the lock of '{ul}'; this folder's sticky bit lets user {third} "
        "alone move it away: ask that user to, or use a folder of your own")


def _has_user(uid):
    try:
        pwd.getpwuid(uid)
    except KeyError:
        return False
    return True
