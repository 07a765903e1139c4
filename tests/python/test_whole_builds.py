"""A build is whole or not at all, on every target, in a directory others share.

A build of B over an earlier build A is stopped at each step of moving it in, by a kill
(everything left as a kill at that moment leaves it) or by a failed write, and the
directory then holds A exactly or B complete, the user's own files in it kept; what killed
builds leave beside the directory goes with the next build; links inside the directory are
never written through; messages name the user's directory, never the stage.

From outside: several processes build one target at once; a link is swapped in while a
build runs; a file system is mounted inside the directory or at it; a user without root's
powers builds where a parent, the directory or a directory inside it is not writable; the
user's own files carry names like the kit's stages; the directory's mode and owner are
set; the user writes into the directory while it is built.

Faults come through the stage's test hook (VEXAKIT_STAGE_FAULT, see
`vexakit/support/staged_dir.hpp`); some cases kill a process for real."""

import json
import logging
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest
from whole_build_helpers import (STAGE_TAG, TARGETS, add_user_files, leftovers, make_scans,
                                 run_workers, snapshot)
from zk2_run_helpers import PYTHON_DIR

from vexakit import tooling

FAULT = "VEXAKIT_STAGE_FAULT"
OVERLAY = [t for t, (_, replaces) in TARGETS.items() if not replaces]
WAITS = "this build waits until that ends"


@pytest.fixture(scope="module")
def scans():
    return make_scans()


def build_with_fault(build, scans, directory, fault):
    """Builds B into `directory` with `fault` (None: none); whether the build raised."""
    if fault:
        os.environ[FAULT] = fault
    try:
        build(scans, "B", directory)
        return False
    except RuntimeError as e:
        assert str(e).startswith("fault injected: "), e
        return True
    except OSError as e:
        assert "[Errno 5]" in str(e) and STAGE_TAG not in str(e), e
        return True
    finally:
        os.environ.pop(FAULT, None)


def fault_outcomes(target, scans, tmp_path):
    """For each kind of fault, the outcome of a build stopped at each step in turn:
    {kind: Counter(A=..., B=..., mixed=...)}, and the number of steps."""
    build, replaces = TARGETS[target]
    pristine, directory = tmp_path / "A", tmp_path / "images"
    build(scans, "A", pristine)
    if not replaces:
        add_user_files(pristine)
    shutil.copytree(pristine, directory, symlinks=True)  # as each fault finds it
    a = snapshot(directory)
    build(scans, "B", directory)
    b = snapshot(directory)
    assert a != b
    outcomes, steps = {}, None
    for kind in ("kill", "fail"):
        counts = Counter()
        k = 1
        while steps is None or k <= steps:
            if directory.exists():
                shutil.rmtree(directory)
            shutil.copytree(pristine, directory, symlinks=True)
            raised = build_with_fault(build, scans, directory, f"{kind}:{k}")
            now = snapshot(directory)
            outcome = "A" if now == a else "B" if now == b else "mixed"
            counts[outcome] += 1
            if kind == "fail":
                # A failed write ends a build that is not in place, and only such a build.
                assert raised == (outcome == "A"), (k, outcome)
            if not raised and kind == "kill":
                steps = k - 1  # the fault never came: the build has that many steps
                counts[outcome] -= 1
                break
            k += 1
        outcomes[kind] = +counts
    # Every kind of fault was tried at each step, and a build after them all is whole and
    # leaves no stage behind.
    assert build_with_fault(build, scans, directory, None) is False
    assert snapshot(directory) == b and not leftovers(directory)
    return outcomes, steps


@pytest.mark.parametrize("target", list(TARGETS))
def test_a_build_stopped_at_any_step_leaves_the_earlier_or_the_new_build(target, scans,
                                                                        tmp_path, caplog):
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        outcomes, steps = fault_outcomes(target, scans, tmp_path)
    assert steps >= 3
    assert set(outcomes) == {"kill", "fail"}
    for kind, counts in outcomes.items():
        assert sum(counts.values()) == steps, (kind, counts)
        assert counts["mixed"] == 0 and counts["A"] and counts["B"], (kind, counts)


def test_stages_of_killed_builds_go_with_the_next_build_and_the_removal_rule(scans, tmp_path):
    build = TARGETS["zk2 hex"][0]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    add_user_files(directory)
    a = snapshot(directory)
    left = []
    for k in (1, 3):  # killed with its stage made; killed at the exchange
        assert build_with_fault(build, scans, directory, f"kill:{k}")
        assert snapshot(directory) == a
        left.append(sorted(p.name for p in leftovers(directory)))
    # Each build took the stage the one before left (and its lock file), and left its own.
    assert [len(names) for names in left] == [2, 2] and left[0] != left[1]
    assert not build_with_fault(build, scans, directory, None)
    assert leftovers(directory) == []
    assert (directory / "notes.txt").read_text() == "mine"
    # The kit's removal rule takes the dead stages with the directory.
    assert build_with_fault(build, scans, directory, "kill:1")
    assert tooling.remove_directory(directory)
    assert not directory.exists() and leftovers(directory) == []


HOLD = """import sys, time
from pathlib import Path
from vexakit.tooling import staged_directory
with staged_directory(sys.argv[1], replace=False) as stage:
    (stage.path / "first.txt").write_text("first")
    Path(sys.argv[2]).touch()  # the build is open
    time.sleep(float(sys.argv[3]))
"""


def test_one_build_of_a_directory_at_a_time(scans, tmp_path, caplog):
    """A build of a directory that another process builds waits for it, saying for whom;
    so do threads of one process; one thread cannot open a second build of it."""
    build = TARGETS["zk2 hex"][0]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    flag = tmp_path / "open"
    other = subprocess.Popen([sys.executable, "-c", HOLD, str(directory), str(flag), "1.5"],
                             env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    try:
        while not flag.exists():
            assert other.poll() is None, "the other build ended early"
            time.sleep(0.01)
        assert len(leftovers(directory)) == 2  # its stage and its lock, both live
        with caplog.at_level(logging.WARNING, logger="vexakit"):
            build(scans, "B", directory)
        assert other.wait() == 0
    finally:
        other.kill()
        other.wait()
    assert [m for m in caplog.messages if WAITS in m] == [
        f"'{directory}' is in use by process {other.pid} of user "
        f"{pwd.getpwuid(os.geteuid()).pw_name}: {WAITS}"]
    # The other build moved in first; this one wrote over it.
    assert (directory / "first.txt").read_text() == "first"
    assert (directory / "hex").is_dir() and leftovers(directory) == []

    # Threads: the second waits for the first, which moves in meanwhile.
    opened = []

    def write(name, hold):
        with tooling.staged_directory(directory, replace=False) as stage:
            opened.append((name, (directory / "one.txt").exists()))
            (stage.path / f"{name}.txt").write_text(name)
            time.sleep(hold)

    first = threading.Thread(target=write, args=("one", 0.5))
    first.start()
    while not opened:
        time.sleep(0.005)
    write("two", 0)
    first.join()
    assert opened == [("one", False), ("two", True)]
    assert (directory / "one.txt").exists() and (directory / "two.txt").exists()
    with tooling.staged_directory(directory, replace=False):
        with pytest.raises(RuntimeError, match="this thread holds the lock of .* already"):
            tooling.staged_directory(directory, replace=False)
    assert leftovers(directory) == []


def test_several_processes_build_one_target_at_once(tmp_path):
    """Four processes build each target at once, a few rounds, into its directory and into
    a new one; every build ends whole, none fails, and nothing is left beside."""
    plan = []
    for n, target in enumerate(TARGETS):
        folder = tmp_path / f"t{n}"
        plan += [dict(target=target, directory=str(folder / "images"),
                      reference=str(folder / "reference"), fresh=False),
                 dict(target=target, directory=str(folder / "new"),
                      reference=str(folder / "new-reference"), fresh=True)]
    lines, failed = run_workers(plan, 2, 4, tmp_path / "sync")
    assert failed == []
    assert len(lines) == len(plan) * 2 * 4
    bad = [line for line in lines if line["error"] is not None or not line["whole"] or
           line["after"] is False]
    assert bad == []
    for n, target in enumerate(TARGETS):
        waited = sum(line["waited"] for line in lines if line["target"] == target)
        assert waited, f"{target}: no build waited for another"
        directory = tmp_path / f"t{n}" / "images"
        assert snapshot(directory) == snapshot(tmp_path / f"t{n}" / "reference")
        assert leftovers(directory) == []
        for k in range(2):
            assert leftovers(tmp_path / f"t{n}" / "new" / f"round-{k}") == []


@pytest.fixture
def during_commit(monkeypatch):
    """during_commit(action): `action` runs when a build has written everything, right
    before it moves in (as another process's act would come then)."""
    original = tooling.staged_directory.__exit__

    def install(action):
        def exit_(self, kind, value, tb):
            if kind is None:
                action()
            return original(self, kind, value, tb)
        monkeypatch.setattr(tooling.staged_directory, "__exit__", exit_)
    return install


@pytest.mark.parametrize("target", list(TARGETS))
def test_a_link_swapped_in_mid_build_is_never_followed(target, scans, tmp_path, during_commit):
    build, replaces = TARGETS[target]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    if not replaces:
        add_user_files(directory)
    a = snapshot(directory)
    mydata = tmp_path / "mydata"
    (mydata / "runs").mkdir(parents=True)
    (mydata / "runs" / "results.csv").write_text("precious")
    mine = snapshot(mydata)

    def swap():  # mv images images.old; ln -s mydata images
        os.rename(directory, tmp_path / "images.old")
        os.symlink(mydata, directory)

    during_commit(swap)
    with pytest.raises(OSError, match=re.escape(
            f"'{directory}' changed while the build ran (a symbolic link was put in its "
            f"place before it moved in): the build is not moved in")):
        build(scans, "B", directory)
    assert snapshot(mydata) == mine and os.readlink(directory) == str(mydata)
    os.unlink(directory)
    os.rename(tmp_path / "images.old", directory)
    assert snapshot(directory) == a
    assert [p for p in tmp_path.iterdir() if STAGE_TAG in p.name or "lock" in p.name] == []


@pytest.mark.parametrize("target", OVERLAY)
def test_what_the_user_writes_during_a_build_holds(target, scans, tmp_path, during_commit):
    build, _ = TARGETS[target]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    add_user_files(directory)
    (directory / "status.txt").write_text("started")

    def write():
        (directory / "status.tmp").write_text("done")
        os.replace(directory / "status.tmp", directory / "status.txt")  # replaced whole
        (directory / "soft_data" / "N_spike.npy").write_bytes(b"added")
        (directory / "soft_data" / "N_V.npy").unlink()

    during_commit(write)
    build(scans, "B", directory)
    assert (directory / "status.txt").read_text() == "done"
    assert sorted(p.name for p in (directory / "soft_data").iterdir()) == ["N_spike.npy"]
    assert not (directory / "status.tmp").exists()
    assert (directory / "notes.txt").read_text() == "mine" and leftovers(directory) == []


@pytest.mark.parametrize("target", list(TARGETS))
def test_names_like_the_kits_stages_are_the_users(target, scans, tmp_path, caplog):
    build, replaces = TARGETS[target]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    beside = tmp_path / f".images{STAGE_TAG}1-1"
    inside = directory / f"{STAGE_TAG}2-2"
    thesis = tmp_path / "thesis" / f"{STAGE_TAG}5-5" / "thesis.tex"
    for path in (beside / "keep.txt", inside / "keep.txt", thesis):
        path.parent.mkdir(parents=True)
        path.write_text("mine")
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        build(scans, "B", directory)
    assert (beside / "keep.txt").read_text() == "mine"
    if replaces:
        # It went with the directory the kit made, which the build replaced whole: said.
        assert any(f"{STAGE_TAG}2-2" in m and "is gone with it" in m for m in caplog.messages)
        with pytest.raises(ValueError, match="vexakit did not make it"):
            build(scans, "B", thesis.parent.parent)
    else:
        assert (inside / "keep.txt").read_text() == "mine"
        build(scans, "B", thesis.parent.parent)
    assert thesis.read_text() == "mine"
    with pytest.raises(ValueError, match="vexakit did not make it"):
        tooling.remove_directory(thesis.parent.parent)
    assert thesis.read_text() == "mine" and (beside / "keep.txt").read_text() == "mine"


@pytest.mark.parametrize("target", list(TARGETS))
def test_a_rebuild_keeps_the_directory_mode_and_owner(target, scans, tmp_path):
    build, replaces = TARGETS[target]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    root = os.geteuid() == 0
    for mode in (0o700, 0o2770):
        os.chmod(directory, mode)
        if root:
            os.chown(directory, 65534, 65534)  # another user's, shared through its group
        before = os.stat(directory)
        build(scans, "B", directory)
        after = os.stat(directory)
        assert stat.S_IMODE(after.st_mode) == mode, oct(after.st_mode)
        assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
        if replaces and mode & stat.S_ISGID:
            # What the build wrote takes the directory's group, as written in place.
            assert {p.lstat().st_gid for p in directory.rglob("*")} == {before.st_gid}


@pytest.fixture
def mount_tmpfs():
    """mount_tmpfs(path, size): a small tmpfs mounted at `path` (made), unmounted at the end;
    the test is skipped where the machine lets no test mount one."""
    mounted = []

    def mount(path, size="64m"):
        path.mkdir(parents=True, exist_ok=True)
        run = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "vexakit-test", str(path)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted here: {run.stderr.strip() or run.returncode}")
        mounted.append(path)
    yield mount
    for path in reversed(mounted):
        subprocess.run(["umount", "-l", str(path)], check=False)


@pytest.mark.parametrize("target", list(TARGETS))
def test_a_file_system_mounted_inside_or_at_the_directory(target, scans, tmp_path, mount_tmpfs):
    if not shutil.which("mount"):
        pytest.skip("no mount command")
    build, replaces = TARGETS[target]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    volume = directory / "data"
    mount_tmpfs(volume)
    (volume / "sample.bin").write_text("on the volume")
    a = snapshot(directory)
    # A replacing build asks the removal rule first, which refuses it (ValueError).
    with pytest.raises(ValueError if replaces else OSError, match=re.escape(
            f"a file system is mounted at '{volume}' inside ")):
        build(scans, "B", directory)
    assert snapshot(directory) == a and os.path.ismount(volume) and leftovers(directory) == []
    with pytest.raises(ValueError, match=re.escape(f"a file system is mounted at '{volume}'")):
        tooling.remove_directory(directory)
    assert (volume / "sample.bin").read_text() == "on the volume"

    point = tmp_path / "volume"
    mount_tmpfs(point)
    with pytest.raises(OSError, match=re.escape(
            f"'{point}' is a mount point (a file system is mounted there), which a build "
            f"cannot move in whole: build into a directory inside it, such as "
            f"'{point / 'images'}'")):
        build(scans, "A", point)
    assert list(point.iterdir()) == []
    build(scans, "A", point / "images")
    assert (point / "images").is_dir() and leftovers(point / "images") == []


PLAIN_BUILD = """import sys
from vexakit.tooling import staged_directory
try:
    with staged_directory(sys.argv[1], replace=sys.argv[2] == "replace") as stage:
        (stage.path / "image.bin").write_text("B")
    print("built")
except Exception as e:
    print(f"{type(e).__name__}: {e}")
"""


def build_as_plain_user(directory, form):
    """A staged build of `directory` by a process that permission bits bind (root's
    capabilities dropped); what it printed."""
    argv = [sys.executable, "-c", PLAIN_BUILD, str(directory), form]
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("setpriv is needed to build without root's capabilities")
        argv = ["setpriv", "--bounding-set=-all", *argv]
    run = subprocess.run(argv, env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


@pytest.mark.parametrize("form", ["replace", "overlay"])
def test_where_the_user_may_not_write(form, tmp_path):
    """Errors name what may not be written; nothing is left behind; a read-only directory
    of the user's own inside the directory is no obstacle."""
    parent = tmp_path / "shared"
    directory = parent / "images"
    directory.mkdir(parents=True)
    tooling.mark_directory(directory)
    (directory / "image.bin").write_text("A")
    os.chmod(tmp_path, 0o755)

    def state():
        return snapshot(tmp_path)

    os.chmod(parent, 0o555)
    try:
        before = state()
        assert build_as_plain_user(directory, form) == \
            f"OSError: [Errno 13] Permission denied: '{parent}'"
        assert state() == before
    finally:
        os.chmod(parent, 0o755)

    # A replacing build would remove a tree its owner made read-only: refused by name, never
    # opened up. One that writes into the directory keeps what the user made read-only.
    read_only = ("ValueError: refusing to remove '{}': '{}' is read-only, as its owner made "
                 "it: vexakit does not open up what was made read-only")
    os.chmod(directory, 0o555)
    before = state()
    told = build_as_plain_user(directory, form)
    if form == "replace":
        assert told.startswith(read_only.format(directory, directory)), told
    else:
        assert told == f"OSError: [Errno 13] Permission denied: '{directory}'"
    assert state() == before
    os.chmod(directory, 0o755)

    readonly = directory / "kept"
    readonly.mkdir()
    (readonly / "old.txt").write_text("kept")
    os.chmod(readonly, 0o555)
    before = state()
    if form == "replace":
        assert build_as_plain_user(directory, form).startswith(
            read_only.format(directory, readonly))
        assert state() == before
        os.chmod(readonly, 0o755)
    assert build_as_plain_user(directory, form) == "built"
    assert (directory / "image.bin").read_text() == "B"
    assert leftovers(directory) == []
    if form == "overlay":
        assert (readonly / "old.txt").read_text() == "kept"
        assert stat.S_IMODE(readonly.stat().st_mode) == 0o555
    else:
        readonly.mkdir()
        (readonly / "old.txt").write_text("kept")
    if os.geteuid() == 0:
        # Another user's directory, not writable: the earlier one could not be removed.
        os.chmod(readonly, 0o755)
        os.chown(readonly, 65534, 65534)
        os.chmod(readonly, 0o555)
        before = state()
        assert build_as_plain_user(directory, form).startswith(
            f"OSError: [Errno 13] Permission denied: '{readonly}': a build of '{directory}' "
            f"removes the earlier directories inside it")
        assert state() == before


def test_a_build_killed_between_the_renames_of_a_file_system_without_exchange(scans, tmp_path,
                                                                             caplog):
    build = TARGETS["zk2 hex"][0]
    directory = tmp_path / "images"
    build(scans, "A", directory)
    add_user_files(directory)
    a = snapshot(directory)
    # 1: the stage made, 2: the link carried across, 3: the exchange, 4: between the
    # renames that stand for it: the earlier build is set aside and the new not yet in.
    assert build_with_fault(build, scans, directory, "kill:4:rename")
    assert not directory.exists()
    # The next build puts the earlier one back before anything else.
    assert build_with_fault(build, scans, directory, "kill:1:rename")
    assert snapshot(directory) == a
    assert not build_with_fault(build, scans, directory, "kill:99:rename")
    assert (directory / "notes.txt").read_text() == "mine" and leftovers(directory) == []

    # Where the user's script made the directory again meanwhile, the earlier tree is kept
    # beside it, under a name a warning gives, never removed.
    shutil.rmtree(directory)
    build(scans, "A", directory)
    add_user_files(directory)
    a = snapshot(directory)
    assert build_with_fault(build, scans, directory, "kill:4:rename")
    directory.mkdir()
    (directory / "notes.txt").write_text("made again")
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        assert not build_with_fault(build, scans, directory, None)
    kept = [m for m in caplog.messages if "the earlier one is kept at" in m]
    assert len(kept) == 1
    where = Path(re.search(r"kept at '([^']+)'", kept[0]).group(1))
    assert where.parent == tmp_path and snapshot(where) == a
    assert (directory / "notes.txt").read_text() == "made again"


def test_a_real_kill_leaves_a_whole_directory_and_releases_its_stage(tmp_path):
    directory = tmp_path / "images"
    directory.mkdir()
    (directory / "image.bin").write_text("A")
    add_user_files(directory)
    a = snapshot(directory)
    code = ("import sys\nfrom vexakit.tooling import staged_directory\n"
            "with staged_directory(sys.argv[1], replace=False) as stage:\n"
            "    (stage.path / 'image.bin').unlink()\n"  # a writer replaces a file whole
            "    (stage.path / 'image.bin').write_text('B')\n")
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    outcomes = []
    for k in (1, 3, 4):  # the stage made, the exchange, the earlier tree's first entry
        run = subprocess.run([sys.executable, "-c", code, str(directory)],
                             env={**env, FAULT: f"sigkill:{k}"}, capture_output=True)
        assert run.returncode == -signal.SIGKILL, run.stderr
        now = snapshot(directory)
        outcomes.append("A" if now == a else "B" if now["image.bin"] != a["image.bin"] else "mixed")
        assert {**now, "image.bin": a["image.bin"]} == a  # the user's files as they were
    assert outcomes == ["A", "A", "B"]
    assert leftovers(directory)  # a dead process holds no stage: the next build clears them
    subprocess.run([sys.executable, "-c", code, str(directory)], env=env, check=True)
    assert leftovers(directory) == [] and (directory / "image.bin").read_text() == "B"


def test_links_inside_the_directory_are_never_written_through(scans, tmp_path, caplog):
    build = TARGETS["zk2 hex"][0]
    outside = tmp_path / "outside"
    (outside / "hex").mkdir(parents=True)
    (outside / "hex" / "mine.hex").write_text("mine")
    (outside / "keep.txt").write_text("kept")
    directory = tmp_path / "images"
    directory.mkdir()
    (directory / "notes.txt").write_text("mine")
    links = {"hex": str(outside / "hex"),  # absolute, where the build writes a directory
             "outside": "../outside/keep.txt",  # relative, out of the directory
             "latest": "notes.txt",  # relative, inside it
             "dangling": "no/such/file"}
    for name, says in links.items():
        os.symlink(says, directory / name)
    before = snapshot(outside)
    for fault in ("kill:1", "kill:3", None):  # killed before the exchange, at it, not at all
        with caplog.at_level(logging.WARNING, logger="vexakit"):
            build_with_fault(build, scans, directory, fault)
        assert snapshot(outside) == before, fault
    assert (directory / "hex").is_dir() and not (directory / "hex").is_symlink()
    assert {n: os.readlink(directory / n) for n in links if n != "hex"} == \
        {n: s for n, s in links.items() if n != "hex"}
    assert (directory / "outside").read_text() == "kept"
    assert (directory / "latest").read_text() == "mine"
    assert any(f"'{directory / 'hex'}' (to '{outside / 'hex'}')" in r.getMessage() and
               "the links were replaced, what they point to is untouched" in r.getMessage()
               for r in caplog.records)


def test_messages_name_the_directory_not_the_stage(scans, tmp_path):
    directory = tmp_path / "images"
    directory.mkdir()
    (directory / "hex").write_text("a file where the build writes a directory")
    with pytest.raises(OSError) as raised:
        TARGETS["zk2 hex"][0](scans, "A", directory)
    assert str(directory / "hex") in str(raised.value) and STAGE_TAG not in str(raised.value)
    assert (directory / "hex").is_file() and leftovers(directory) == []
    # So does the kit's own message of a fault at a step, for names as long as a file
    # system allows.
    for length in (3, 235, 255):
        zk1 = tmp_path / ("z" * length)
        build_with_fault(TARGETS["zk1"][0], scans, zk1, None)
        with pytest.raises(OSError, match=rf"^\[Errno 5\] Input/output error: '{zk1}'$"):
            os.environ[FAULT] = "fail:2"
            try:
                TARGETS["zk1"][0](scans, "B", zk1)
            finally:
                os.environ.pop(FAULT)
        assert not build_with_fault(TARGETS["zk1"][0], scans, zk1, None)
        hex_dir = tmp_path / ("h" * length)
        TARGETS["zk2 hex"][0](scans, "A", hex_dir)
        assert not build_with_fault(TARGETS["zk2 hex"][0], scans, hex_dir, None)
        assert leftovers(zk1) == [] and leftovers(hex_dir) == []


def deep_path(base, length):
    """A path of `length` bytes below `base`, its parents made (each step at most 200
    bytes), ending in a step named i...i that is not made."""
    path = str(base)
    while length - len(path) - 1 > 200:
        path += "/" + "d" * min(200, length - len(path) - 102)
    os.makedirs(path, exist_ok=True)
    return Path(path) / ("i" * (length - len(path) - 1))


def all_paths(folder):
    return {os.path.join(root, n) for root, dirs, files in os.walk(folder) for n in dirs + files}


PLACE = ("refusing to build into '{}': it is the root, the working or home directory or one "
         "of their ancestors, which a build cannot move in whole; name a directory below it")


@pytest.mark.parametrize("target", list(TARGETS))
def test_where_users_keep_their_directories(target, scans, tmp_path, monkeypatch):
    """Through a linked parent, through a link at the directory and at a path as long as
    the build's own files allow, a build goes where the path resolves; a link that names
    no directory, the empty path, the root, the home and the working directory are
    refused by one rule on every target, before anything is written."""
    build, _ = TARGETS[target]
    aux = tmp_path / "aux"
    reference = tmp_path / "reference"
    build(scans, "A", reference, aux)
    a = snapshot(reference)
    build(scans, "B", reference, aux)
    b = snapshot(reference)

    real = tmp_path / "real"
    real.mkdir()
    os.symlink(real, tmp_path / "linked")
    os.symlink(real / "images", tmp_path / "images")
    build(scans, "A", tmp_path / "linked" / "images", aux)
    assert snapshot(real / "images") == a
    build(scans, "B", tmp_path / "images", aux)
    assert snapshot(real / "images") == b
    assert os.readlink(tmp_path / "images") == str(real / "images")
    assert leftovers(real / "images") == [] and leftovers(tmp_path / "images") == []
    long = deep_path(tmp_path / "deep", 4060)  # the build's own files fit below it
    build(scans, "A", long, aux)
    assert snapshot(long) == a and leftovers(long) == []

    (tmp_path / "notes.txt").write_text("mine")
    links = {"dangling": (tmp_path / "nowhere", FileNotFoundError, 2,
                          "No such file or directory", "which names nothing"),
             "loop": ("loop", OSError, 40, "Too many levels of symbolic links",
                      "whose links go round without end"),
             "to-file": ("notes.txt", OSError, 20, "Not a directory", "which is no directory")}
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(home))
    refused = {"": (ValueError, "the directory path is empty")}
    for name, (says, kind, errno, text, what) in links.items():
        os.symlink(says, tmp_path / name)
        refused[str(tmp_path / name)] = (kind, f"[Errno {errno}] {text}: '{tmp_path / name}': it "
                                               f"is a symbolic link to '{says}', {what}; a build "
                                               f"goes where a link points")
    for place in ("/", ".", "..", str(home), str(work)):
        refused[place] = (ValueError, PLACE.format(place))
    refused[str(tmp_path / "notes.txt")] = (OSError, f"[Errno 20] Not a directory: "
                                                     f"'{tmp_path / 'notes.txt'}': it is a file, "
                                                     f"not a directory; a build writes")
    before = all_paths(tmp_path), sorted(os.listdir("/"))
    for place, (kind, message) in refused.items():
        with pytest.raises(kind) as raised:
            build(scans, "A", place, aux)
        assert str(raised.value).startswith(message), (place, str(raised.value))
        assert (all_paths(tmp_path), sorted(os.listdir("/"))) == before, place


def test_a_linked_parent_re_pointed_mid_build_takes_nothing_elsewhere(tmp_path):
    """The build looks up its directory (the removal rule, the stage, the lock) where the
    path resolved when it began: re-pointed then, the link sends none of it to the other
    folder, whose removal rule judged for the first (and the user's file written in the
    first removed with the earlier tree)."""
    first, other, linked = tmp_path / "first", tmp_path / "other", tmp_path / "linked"
    for replace, result in ((True, "refused"), (False, "built")):
        for folder in (first, other):
            shutil.rmtree(folder, ignore_errors=True)
            (folder / "images").mkdir(parents=True)
        if linked.is_symlink():
            linked.unlink()
        linked.symlink_to(first)
        try:
            with tooling.staged_directory(linked / "images", replace=replace) as stage:
                (stage.path / "new.bin").write_text("n")
                (first / "images" / "mine.txt").write_text("mine")
                linked.unlink()
                linked.symlink_to(other)
            outcome = "built"
        except ValueError as e:
            assert str(e).startswith(f"refusing to remove '{linked / 'images'}': vexakit did "
                                     "not make it"), e
            outcome = "refused"
        assert outcome == result
        assert sorted(os.listdir(first / "images")) == (
            ["mine.txt"] if replace else [tooling.KIT_MARKER, "mine.txt", "new.bin"])
        assert os.listdir(other / "images") == [] and leftovers(first / "images") == []


def test_a_build_refused_by_a_full_disk_leaves_no_lock(scans, tmp_path, mount_tmpfs):
    if not shutil.which("mount"):
        pytest.skip("no mount command")
    disk = tmp_path / "disk"
    mount_tmpfs(disk, "64k")
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, bytes(4096)):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    for target, (build, _) in TARGETS.items():
        with pytest.raises(OSError, match=re.escape("[Errno 28] No space left on device")):
            build(scans, "A", disk / "images", tmp_path / "aux")
        assert os.listdir(disk) == ["filler"], target


FORKED = """import json, os, sys, threading, time
from vexakit import tooling
root, rounds = sys.argv[1], int(sys.argv[2])

def ended(pid, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "never ended"

for k in range(rounds):
    # A thread holds a build; a child forked meanwhile builds the same directory itself.
    d = os.path.join(root, f"own-{k}")
    opened, done = threading.Event(), threading.Event()
    def hold():
        with tooling.staged_directory(d, replace=False) as stage:
            (stage.path / "parent.txt").write_text("p")
            opened.set()
            done.wait()
    holder = threading.Thread(target=hold)
    holder.start()
    opened.wait()
    pid = os.fork()
    if pid == 0:
        with tooling.staged_directory(d, replace=False) as stage:
            (stage.path / "child.txt").write_text("c")
        os._exit(0)
    time.sleep(0.05)
    done.set()
    holder.join()
    own = ended(pid)
    # A child forked in the build's own thread cannot move the build in, nor abandon it.
    d = os.path.join(root, f"theirs-{k}")
    with tooling.staged_directory(d, replace=False) as stage:
        (stage.path / "parent.txt").write_text("p")
        pid = os.fork()
        if pid == 0:
            try:
                stage._stage.commit()
                os._exit(2)
            except RuntimeError as e:
                stage._stage.abandon()
                os._exit(0 if "from which this process was forked" in str(e) else 3)
        theirs = ended(pid)
    print(json.dumps({"own": own, "both": sorted(os.listdir(os.path.join(root, f"own-{k}"))),
                      "theirs": theirs, "in": sorted(os.listdir(d))}), flush=True)
"""

FORKED_THEN_KILLED = """import os, sys, threading, time
from vexakit import tooling
opened = threading.Event()
def hold():
    with tooling.staged_directory(sys.argv[1], replace=False):
        opened.set()
        time.sleep(60)
threading.Thread(target=hold, daemon=True).start()
opened.wait()
pid = os.fork()
if pid == 0:
    time.sleep(60)
    os._exit(0)
print(pid, flush=True)
time.sleep(60)
"""


def test_a_forked_child_holds_none_of_its_parents_build(tmp_path):
    """A child forked while a build runs (a pool's worker) builds the directory itself
    once the parent's build is in; it can neither move in nor abandon the parent's build;
    and when the parent dies, the next build does not wait for the child."""
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    rounds = 3
    run = subprocess.run([sys.executable, "-c", FORKED, str(tmp_path), str(rounds)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert lines == [{"own": 0, "both": [tooling.KIT_MARKER, "child.txt", "parent.txt"],
                      "theirs": 0, "in": [tooling.KIT_MARKER, "parent.txt"]}] * rounds
    assert all(leftovers(tmp_path / f"own-{k}") == [] for k in range(rounds))

    directory = tmp_path / "images"
    for _ in range(rounds):
        holder = subprocess.Popen([sys.executable, "-c", FORKED_THEN_KILLED, str(directory)],
                                  env=env, stdout=subprocess.PIPE, text=True)
        child = int(holder.stdout.readline())
        try:
            holder.kill()
            holder.wait()
            after = subprocess.run([sys.executable, "-c", PLAIN_BUILD, str(directory), "overlay"],
                                   env=env, capture_output=True, text=True, timeout=60)
            assert after.stdout.strip() == "built" and WAITS not in after.stderr, after.stderr
        finally:
            os.kill(child, signal.SIGKILL)
    assert leftovers(directory) == []
