"""The pooling operand store of the zk2 pooling workload: `zk2_subsample_store`.

For every NPU of a run (NPU n is NPU n % zk2.tile_npus of tile n // zk2.tile_npus) the
store writes a 16-word header (`block_dim`, `iMode`) and the NPU's operand cut into
square blocks of a memory line's words a side (zk2.memory_line_words) with their columns
reversed, padded with 0xFF bytes to the NPU memory (zk2.memory_words) and split into an
index file (the first zk2.index_region_words words) and a weight file (the rest). With
`utilize_index` the operand begins the index file; otherwise the index file is all 0xFF
and the operand begins the weight file.

`write_to_bin` checks every NPU before it writes anything: operands whose sides are not
multiples of the block side or whose values do not fit single precision, header values beyond 32 bits,
and streams larger than their target ("A+B exceed max_storage om npu") raise, and no
directory or file is touched.
"""

from __future__ import annotations

import operator

from vexakit.Mapping import _operand_blocks as _blocks

__all__ = ["zk2_subsample_store"]


class zk2_subsample_store:
    """The operand of the pooling program, per NPU."""

    def __init__(self, config, A_list):
        self.config = config
        self.A_list = A_list

    @staticmethod
    def matrix2flatten(matrix, transposed, row_first=True):
        """The matrix (transposed first when `transposed`) as its whole 8 x 8 blocks, block
        rows outer when `row_first`, each block row by row from its last column to its
        first; rows and columns past the last whole block are left out."""
        return _blocks.flatten_blocks(matrix, transposed, row_first, True)

    def create_path_list(self, download_dir):
        """Creates download_dir/index, prints nTile, creates download_dir/weight and returns
        [index paths, weight paths] of every NPU in NPU order."""
        return _blocks.path_list(download_dir, lambda: _blocks.tile_count(self.config), "index", "weight",
                                 "bin", announce=print)

    def addpadding(self, data, max_size):
        """The stream padded with 0xFF bytes up to max_size bytes; a bytearray grows in
        place. ValueError "A+B exceed max_storage om npu" when it is longer."""
        padded = _blocks.pad_pooling(bytes(data), operator.index(max_size))
        if isinstance(data, bytearray):
            data[len(data):] = padded[len(data):]
            return data
        return padded

    def write_to_bin(self, download_dir, utilize_index=True) -> None:
        """Writes the index and weight image of every NPU under download_dir/index and
        download_dir/weight."""
        split = utilize_index == True  # noqa: E712 -- only a true value (or 1) splits
        nTile = _blocks.tile_count(self.config)
        writer = _blocks.image_writer(self.config)
        limit = _blocks.NPU_IMAGE_BYTES if split else _blocks.WEIGHT_REGION_BYTES
        for n in range(_blocks.NPUS * nTile):
            a = _blocks.checked_operand(self.A_list, "A_list", n)
            if 4 * (_blocks.HEADER_WORDS + a.size) > limit:
                raise _blocks.too_large()
        index_paths, weight_paths = self.create_path_list(download_dir)
        for n in range(_blocks.NPUS * nTile):
            a = self.matrix2flatten(self.A_list[n], False)
            writer.write_pooling(index_paths[n], weight_paths[n], _blocks.as_words(a), split)
