"""The chip engine's own readers and steps (`vexakit.interp`), on small hand-made inputs."""

import numpy as np
import pytest

from vexakit.interp import read_exact


@pytest.mark.parametrize("size", [8, 13, 16, 24])
def test_a_file_is_read_for_exactly_its_layouts_bytes(tmp_path, size):
    path = tmp_path / "words.bin"
    path.write_bytes(np.arange(3, dtype="<u4").tobytes())
    assert read_exact(path, "<u4", 3).tolist() == [0, 1, 2]
    path.write_bytes(bytes(size))
    with pytest.raises(ValueError, match=rf"words.bin: expected 12 bytes, found {size} bytes$"):
        read_exact(path, "<u4", 3)
    if size % 4:
        with pytest.raises(ValueError, match=r"expected whole 4-byte words, found 13 bytes$"):
            read_exact(path, "<u4")
    else:
        assert read_exact(path, "<u4").size == size // 4
