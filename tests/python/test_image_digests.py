"""Every target's images of a set of small networks, byte for byte as recorded in
tests/data/image_digests/digests.json: a change of the kit that is to leave the chips'
images as they were (a new arrangement of its tables, a moved function) shows here which
files it changed.

Which networks and builds, and how their files are digested, is the script beside the
digests (tests/data/image_digests/regen.py). A change meant to alter the images is
accepted by running that script and committing the new digests with the change:

    PYTHONPATH=python python3 tests/data/image_digests/regen.py [network ...]
"""

import json
import logging
import warnings
from pathlib import Path

import pytest
from fixture_scripts import load_script

DATA = Path(__file__).resolve().parents[1] / "data" / "image_digests"
REGEN = load_script(DATA / "regen.py", "image_digests_regen")
GOLDEN = json.loads((DATA / "digests.json").read_text())


def test_the_digests_name_every_build():
    assert sorted(GOLDEN) == sorted(
        key for name, (_, targets) in REGEN.NETWORKS.items()
        for key in _build_names(name, targets))


def _build_names(name, targets):
    for target in REGEN.ZK2_EVERY + tuple(targets):
        if target == "28nm":
            yield from (f"{name} / 28nm gcn_runner", f"{name} / 28nm zk2_gcnflow")
        else:
            yield f"{name} / {target}"


@pytest.mark.parametrize("name", list(REGEN.NETWORKS))
def test_images_as_recorded(name, tmp_path):
    targets = [t for _, n, t in REGEN.builds() if n == name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        logging.disable(logging.WARNING)
        try:
            built = REGEN.build_network(name, targets, tmp_path)
        finally:
            logging.disable(logging.NOTSET)
    differences = []
    for build, files in built.items():
        recorded = GOLDEN.get(build, {})
        for path in sorted(set(files) | set(recorded)):
            if path not in recorded:
                differences.append(f"{build}: {path} is new")
            elif path not in files:
                differences.append(f"{build}: {path} is no longer written")
            elif files[path] != recorded[path]:
                differences.append(f"{build}: {path} differs")
    assert not differences, "\n".join(differences)
