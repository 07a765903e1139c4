"""The dense operand store of the zk2 matrix-multiply workload: `zk2_dense_store`.

For every NPU of a run (NPU n is NPU n % zk2.tile_npus of tile n // zk2.tile_npus) the
store writes a 16-word header (`block_dim`, `iMode`) and the NPU's operands A and B cut
into square blocks of a memory line's words a side (zk2.memory_line_words), padded with
the word 0x0000FFFF to the NPU memory (zk2.memory_words) and split into an index file
(the first zk2.index_region_words words) and a weight file, as binary images or as text.

`write_to_bin` checks every NPU before it writes anything: operands whose sides are not
multiples of the block side or whose values do not fit single precision, header values beyond 32 bits,
and streams larger than the NPU memory ("A+B exceed max_storage om npu") raise, and no
directory or file is touched.
"""

from __future__ import annotations

from vexakit.Mapping import _operand_blocks as _blocks

__all__ = ["zk2_dense_store"]


class zk2_dense_store:
    """Operands A and B of the matrix-multiply program, per NPU."""

    def __init__(self, config, A_list, B_list):
        self.config = config
        self.A_list = A_list
        self.B_list = B_list

    @staticmethod
    def matrix2flatten(matrix, transposed, row_first=True, flip=True):
        """The matrix (transposed first when `transposed`) as its whole 8 x 8 blocks, block
        rows outer when `row_first`, each block row by row with its columns reversed when
        `flip`; rows and columns past the last whole block are left out."""
        return _blocks.flatten_blocks(matrix, transposed, row_first, flip)

    def create_path_list(self, download_dir, binary):
        """Creates the index and weight directories (index/weight, or index_hex/weight_hex
        for text) and returns [index paths, weight paths] of every NPU in NPU order."""
        suffix, extension = ("", "bin") if binary else ("_hex", "hex")
        return _blocks.path_list(download_dir, lambda: _blocks.tile_count(self.config),
                                 "index" + suffix, "weight" + suffix, extension)

    def addpadding(self, data, max_num, binary):
        """The stream padded with 0x0000FFFF words up to max_num words (bytes, or text
        lines of eight words); a bytearray grows in place. ValueError "A+B exceed
        max_storage om npu" when it holds more."""
        padded = _blocks.pad_dense(bytes(data) if binary else data, float(max_num), bool(binary))
        if isinstance(data, bytearray):
            data[len(data):] = padded[len(data):]
            return data
        return padded

    def write_to_bin(self, download_dir, padding=True, binary=True):
        """Writes the index and weight image of every NPU under download_dir (binary:
        index/, weight/, .bin; text: index_hex/, weight_hex/, .hex)."""
        nTile = _blocks.tile_count(self.config)
        writer = _blocks.image_writer(self.config)
        transpose_b = self.config["iMode"] == 2
        for n in range(_blocks.NPUS * nTile):
            a = _blocks.checked_operand(self.A_list, "A_list", n)
            b = _blocks.checked_operand(self.B_list, "B_list", n)
            if padding and _blocks.HEADER_WORDS + a.size + b.size > _blocks.NPU_IMAGE_WORDS:
                raise _blocks.too_large()
        index_paths, weight_paths = self.create_path_list(download_dir, binary)
        flip = bool(binary)
        for n in range(_blocks.NPUS * nTile):
            a = self.matrix2flatten(self.A_list[n], False, flip=flip)
            b = self.matrix2flatten(self.B_list[n], transpose_b, flip=flip)
            writer.write_dense(index_paths[n], weight_paths[n], _blocks.as_words(a),
                               _blocks.as_words(b), bool(padding), flip)
