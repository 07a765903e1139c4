"""Every target's images of a set of small networks, byte for byte as recorded in
tests/data/image_digests/digests.json: a change of the kit that is to leave the chips'
images as they were (a new arrangement of its tables, a moved function) shows here which
files it changed.

Which networks and builds, and how their files are digested, is the script beside the
digests (tests/data/image_digests/regen.py). A change meant to alter the images is
accepted by running that script and committing the new digests with the change:

    PYTHONPATH=python python3 tests/data/image_digests/regen.py [network ...]
"""

import hashlib
import json
import logging
import tarfile
import warnings
from pathlib import Path

import pytest
from chip_facts import changed_entries
from fixture_scripts import load_script
from image_words import first_difference

DATA = Path(__file__).resolve().parents[1] / "data" / "image_digests"
REGEN = load_script(DATA / "regen.py", "image_digests_regen")
GOLDEN = json.loads((DATA / "digests.json").read_text())


def test_the_digests_name_every_build():
    assert sorted(GOLDEN) == sorted(
        key for name, (_, targets) in REGEN.NETWORKS.items()
        for key in _build_names(name, targets))


def test_the_recorded_images_are_those_digested():
    # A failure shows words of the recorded files: they must be the files digested.
    seen = {}
    with tarfile.open(REGEN.IMAGES, "r:xz") as archive:
        for info in archive:
            network, target, path = info.name.split("/", 2)
            data = archive.extractfile(info).read()
            seen[(f"{network} / {target}", path)] = hashlib.sha256(data).hexdigest()
    assert seen == {(build, path): digest for build, files in GOLDEN.items()
                    for path, digest in files.items()}


def test_a_difference_shows_its_first_word_decoded():
    from vexakit._core.zk2_isa import disassemble

    build = "AdExIF COBA / zk2 mode 0"
    program, index = "uop/tile0_npu0.bin", "index/tile0_npu0.bin"
    recorded = REGEN.read_recorded({REGEN.member(build, p) for p in (program, index)})
    words = recorded[REGEN.member(build, program)]
    changed = bytearray(words)
    changed[8 * 5 + 2] ^= 0x10
    shown = first_difference(program, bytes(changed), words).splitlines()
    was = int.from_bytes(words[40:48], "little")
    assert shown[0] == "program word 5 (byte 40):"
    assert shown[2].split() == ["recorded", f"{was:016x}", *disassemble(was).split()]
    assert shown[1].split()[1] == f"{was ^ (0x10 << 16):016x}"
    counts = recorded[REGEN.member(build, index)]
    shown = first_difference(index, counts[:4] + bytes([counts[4] ^ 1]) + counts[5:], counts)
    assert shown.splitlines()[0] == "index word 1 (byte 4):"
    assert "(start " in shown and ", count " in shown
    # Sizes apart: where the shorter one ends.
    assert first_difference(program, words + bytes(8), words) == (
        f"{len(words) + 8} bytes built, {len(words)} recorded (the first {len(words)} alike)")


def _build_names(name, targets):
    for target in REGEN.ZK2_EVERY + tuple(targets):
        if target == "28nm":
            yield from (f"{name} / 28nm gcn_runner", f"{name} / 28nm zk2_gcnflow")
        else:
            yield f"{name} / {target}"


@pytest.mark.parametrize("name", list(REGEN.NETWORKS))
def test_images_as_recorded(name, tmp_path):
    targets = [t for _, n, t in REGEN.builds() if n == name]
    directories = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        logging.disable(logging.WARNING)
        try:
            built = REGEN.build_network(name, targets, tmp_path, directories)
        finally:
            logging.disable(logging.NOTSET)
    differences, differing = [], []
    for build, files in built.items():
        recorded = GOLDEN.get(build, {})
        for path in sorted(set(files) | set(recorded)):
            if path not in recorded:
                differences.append(f"{build}: {path} is new")
            elif path not in files:
                differences.append(f"{build}: {path} is no longer written")
            elif files[path] != recorded[path]:
                differences.append(f"{build}: {path} differs")
                differing.append((build, path))
    assert not differences, "\n".join(changed_entries() + differences + _first_words(
        differing[:_SHOWN], directories))


# Differing files shown word by word in a failure (each is read from images.tar.xz).
_SHOWN = 3


def _first_words(differing, directories) -> list[str]:
    """The first differing word of each file of `differing` ((build, path) pairs), built
    and recorded, decoded."""
    recorded = REGEN.read_recorded({REGEN.member(b, p) for b, p in differing})
    out = []
    for build, path in differing:
        old = recorded.get(REGEN.member(build, path))
        if old is None:
            out.append(f"{build}: {path}: not in {REGEN.IMAGES.name}")
            continue
        directory = directories[build]
        new = REGEN.recorded_bytes(directory, directory / path)
        out.append(f"{build}: {path}, {first_difference(path, new, old)}")
    return out
