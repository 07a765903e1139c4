"""The kit's writers of a directory it owns (`vexakit.tooling.tree_writer`): what they refuse
to write, and where."""

import os

import pytest

from vexakit.tooling import directory_lock, tree_writer


@pytest.mark.parametrize("relative", ["../out", "a/../../out", "/tmp/out", ".", ""])
def test_a_tree_writer_writes_nothing_outside_its_tree(tmp_path, relative):
    tree = tmp_path / "tree"
    with tree_writer(tree, make=True) as writer:
        with pytest.raises(ValueError, match=r"must be a path inside it"):
            writer.write(relative, b"x")
    assert not (tmp_path / "out").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tree"]


def test_a_tree_writer_writes_into_no_directory_its_owner_made_read_only(tmp_path):
    tree = tmp_path / "tree"
    (tree / "kept").mkdir(parents=True)
    (tree / "kept").chmod(0o555)
    try:
        with tree_writer(tree) as writer:
            with pytest.raises(OSError, match=r"kept' is read-only \(mode 555\)"):
                writer.write("kept/file", b"x")
            with pytest.raises(OSError, match=r"kept' is read-only \(mode 555\)"):
                writer.make_directories("kept/below")
        assert os.listdir(tree / "kept") == []
    finally:
        (tree / "kept").chmod(0o755)


def test_a_tree_writer_needs_its_directory_held_whole(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    with directory_lock(str(tree), shared=True) as lock:
        with pytest.raises(RuntimeError, match=r"needs its lock held whole by this thread"):
            tree_writer(lock=lock)
    with directory_lock(str(tree)) as lock, tree_writer(lock=lock) as writer:
        writer.write("a/b", b"x")
    assert (tree / "a" / "b").read_bytes() == b"x"


@pytest.mark.parametrize("planted", ["link", "directory"])
def test_a_tree_is_marked_the_kits_by_a_file_of_its_own(tmp_path, planted):
    # Only a regular file marks a tree the kit's: a link or a directory at the mark's name
    # is refused, never taken for the mark (a later removal would not know the tree).
    tree, elsewhere = tmp_path / "tree", tmp_path / "elsewhere"
    tree.mkdir()
    elsewhere.write_bytes(b"the user's")
    mark = tree / ".vexakit-made"
    mark.symlink_to(elsewhere) if planted == "link" else mark.mkdir()
    with tree_writer(tree) as writer:
        with pytest.raises(OSError, match=r"\[Errno 17\] File exists: .*vexakit-made"):
            writer.mark_as_kit_made()
    assert elsewhere.read_bytes() == b"the user's"
    (tree / "plain").mkdir()
    with tree_writer(tree / "plain") as writer:
        writer.mark_as_kit_made()
        writer.mark_as_kit_made()  # once marked, marked
    assert (tree / "plain" / ".vexakit-made").is_file()
