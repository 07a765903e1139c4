"""A build is whole or not at all, on every target: a build of B over an earlier build A
is stopped at each step of moving it in, by a kill (everything left as a kill at that
moment leaves it) or by a failed write, and the directory then holds A exactly or B
complete, the user's own files in it kept; what killed builds leave beside the directory
goes with the next build; links inside the directory are never written through; messages
name the user's directory, never the stage.

Faults come through the stage's test hook (VEXAKIT_STAGE_FAULT, see
`vexakit/support/staged_dir.hpp`); one case kills a process for real."""

import hashlib
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest
from test_gcn_runner import SPIKES, hw_file
from test_gcn_runner import network as gcn_network  # noqa: F401  (fixture)
from zk1_road_helpers import ei_network, scan_of
from zk2_run_helpers import lif_network

from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.GraphLib import gcn_runner

FAULT = "VEXAKIT_STAGE_FAULT"
STAGE_TAG = ".vexakit-stage-"


def changed(matrix):
    """The connections as plain mappings, the first weight doubled: a build of them
    differs from the original's."""
    plain = {s: dict(row.items()) for s, row in matrix.items()}
    first = next(s for s, row in plain.items() if row)
    d = next(iter(plain[first]))
    plain[first][d] = 2 * plain[first][d]
    return plain


@pytest.fixture(scope="module")
def scans():
    zk2 = netscan(lif_network(), 20.0)
    zk1 = scan_of(ei_network(20, 5))
    return {"zk2": (zk2, changed(zk2.connection_matrix)),
            "zk1": (zk1, changed(zk1.connection_matrix))}


def zk2_build(mode, binary):
    def build(scans, which, directory):
        scan, other = scans["zk2"]
        matrix = scan.connection_matrix if which == "A" else other
        sizes = [2 * 16384] if mode == 2 else [40]
        hw = zk2_config({"nRow": 6, "nCol": 1}).hw_config
        b = zk2_spiking(sizes, scan.parameterInit, matrix, scan.neuron_name,
                        scan.compiler_input, hw, mode=mode)
        (b.gen_bin_data if binary else b.gen_hex_data)(str(directory))
    return build


def zk1_build(asic):
    def build(scans, which, directory):
        scan, other = scans["zk1"]
        sizes = [end - start for start, end in scan.index_map.values()]
        hw = zk1_config({}).hw_config
        hw["IsAsic"] = asic
        zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix if which == "A" else other,
                    scan.neuron_name, scan.compiler_input, hw).gen_bin_data(directory)
    return build


def gcn_build(scans, which, directory):
    network = scans["gcn"]
    spikes = SPIKES if which == "A" else SPIKES[::-1]
    gcn_runner.gcn_runner(network, spikes, hw_file(directory.parent)).gen_bin_data(directory)


# target: (build, whether it replaces the directory whole)
TARGETS = {
    "zk2 bin mode 0": (zk2_build(0, True), True),
    "zk2 bin mode 2": (zk2_build(2, True), False),
    "zk2 hex": (zk2_build(0, False), False),
    "zk1": (zk1_build(True), True),
    "FPGA": (zk1_build(False), True),
    "28nm": (gcn_build, False),
}


def add_user_files(directory):
    """What a user keeps in an image directory that the build writes into as it stands."""
    (directory / "notes.txt").write_text("mine")
    (directory / "soft_data").mkdir(exist_ok=True)
    np.save(directory / "soft_data" / "N_V.npy", np.arange(6.0).reshape(3, 2))
    os.symlink("notes.txt", directory / "latest")


def snapshot(directory):
    """Every entry under `directory`: a file's digest, a link's text, a directory. The
    stage times in a build log are left out: two builds of the same take other times."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = Path(root) / name
            key = str(path.relative_to(directory))
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_dir():
                found[key] = ("dir",)
            else:
                data = path.read_bytes()
                if name == "log.txt":
                    data = re.sub(rb": [0-9.e+-]+ s\n", b": s\n", data)
                found[key] = hashlib.sha256(data).hexdigest()
    return found


def leftovers(directory):
    """Stage directories beside `directory` and inside it."""
    beside = [p for p in directory.parent.iterdir() if p.name.startswith(f".{directory.name}{STAGE_TAG}")]
    inside = [p for p in directory.iterdir() if STAGE_TAG in p.name] if directory.is_dir() else []
    return beside + inside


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
    a = snapshot(pristine)
    shutil.copytree(pristine, directory, symlinks=True)  # the texts name the directory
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
                                                                        gcn_network, tmp_path,
                                                                        caplog):
    scans = {**scans, "gcn": gcn_network}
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
    # A stage of an older kit, inside the directory, whose build is gone.
    (directory / f"{STAGE_TAG}99999-0" / "uop").mkdir(parents=True)
    left = []
    for k in (1, 3):  # killed with its stage made; killed at the exchange
        assert build_with_fault(build, scans, directory, f"kill:{k}")
        assert snapshot(directory) == a
        left.append([p.name.split(STAGE_TAG)[1] for p in leftovers(directory)])
    # Each build took what the one before left, and left its own stage.
    assert [len(names) for names in left] == [1, 1] and left[0] != left[1]
    assert not build_with_fault(build, scans, directory, None)
    assert leftovers(directory) == []
    assert (directory / "notes.txt").read_text() == "mine"

    # A running build's stage stays; the kit's removal rule takes the dead ones with the
    # directory.
    from vexakit import tooling
    live = tooling.staged_directory(directory, replace=False)
    assert build_with_fault(build, scans, directory, "kill:1")
    assert not build_with_fault(build, scans, directory, None)
    assert leftovers(directory) == [live.path]
    live._stage.abandon()
    tooling.mark_directory(directory)
    assert build_with_fault(build, scans, directory, "kill:1")
    assert tooling.remove_directory(directory)
    assert not directory.exists() and leftovers(directory) == []


def test_a_build_killed_between_the_renames_of_a_file_system_without_exchange(scans,
                                                                             tmp_path):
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


def test_a_real_kill_leaves_a_whole_directory_and_releases_its_stage(tmp_path):
    from zk2_run_helpers import PYTHON_DIR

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

    # A directory that replaces whole is refused as a link itself, naming it.
    alias = tmp_path / "alias"
    os.symlink(directory, alias)
    with pytest.raises(ValueError, match=f"refusing to remove '{alias}': it is a symbolic link"):
        TARGETS["zk1"][0](scans, "A", alias)


def test_messages_name_the_directory_not_the_stage(scans, tmp_path):
    directory = tmp_path / "images"
    directory.mkdir()
    (directory / "hex").write_text("a file where the build writes a directory")
    with pytest.raises(OSError) as raised:
        TARGETS["zk2 hex"][0](scans, "A", directory)
    assert str(directory / "hex") in str(raised.value) and STAGE_TAG not in str(raised.value)
    assert (directory / "hex").is_file() and leftovers(directory) == []
    # So does the kit's own message of a fault at a step.
    build_with_fault(TARGETS["zk1"][0], scans, tmp_path / "zk1", None)
    with pytest.raises(OSError, match=r"^\[Errno 5\] Input/output error: '.*/zk1'$"):
        os.environ[FAULT] = "fail:2"
        try:
            TARGETS["zk1"][0](scans, "B", tmp_path / "zk1")
        finally:
            os.environ.pop(FAULT)
