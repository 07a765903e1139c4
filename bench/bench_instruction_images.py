"""zk2 instruction images: words read in C++ against words read through their text.

For the 897-word matrix-multiply program, measured side by side in one run:
  - image: the words gathered in C++ from the bound elements (`instruction_image`);
  - text:  each element's `bin_value_for_uop` text read in Python with int(text, 2) into
           a NumPy array of 1024 little-endian words.
Then a whole `write_to_bin` of 256 NPUs (program, image, each file written under a
temporary name and renamed over the old one) against the text road removing and
rewriting the same files in place; the gap there is the price of never leaving a partly
written image. Prints the times and their ratios.
"""

import os
import tempfile
from pathlib import Path

import numpy as np

from benchkit import seconds
from vexakit import _core
from vexakit.SNNCompiler.zk2_progwriter import Compiler_matrix
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_matmul_gen import UOP_zk2_GEMM

REPEAT = 20
NPU_NUM = 256


def text_words(program):
    words = np.zeros(1024, dtype="<u8")
    for n, element in enumerate(program[:1024]):
        words[n] = int(element.bin_value_for_uop, 2)
    return words


def text_write(program, out_dir):
    out_dir.mkdir(parents=True, exist_ok=True)
    data = text_words(program).tobytes()
    for npu in range(NPU_NUM):
        path = out_dir / f"tile{npu // 4}_npu{npu % 4}.bin"
        if path.exists():
            os.remove(path)
        path.write_bytes(data)


def main():
    program = UOP_zk2_GEMM().func_to_bin()
    image = seconds(lambda: _core.zk2_progwriter.instruction_image(program), REPEAT)
    text = seconds(lambda: text_words(program), REPEAT)
    print(f"words of one program   image {image * 1e3:8.3f} ms   text {text * 1e3:8.3f} ms"
          f"   text/image {text / image:5.2f}")

    with tempfile.TemporaryDirectory() as tmp:
        driver = Compiler_matrix({"nTile": NPU_NUM // 4})
        write = seconds(lambda: driver.write_to_bin(Path(tmp) / "a"), 5)
        road = seconds(lambda: (driver.get_GEMM_uop_result(),
                                 text_write(driver.uop_result, Path(tmp) / "b" / "uop")), 5)
        same = all((Path(tmp) / "a" / "uop" / p.name).read_bytes() == p.read_bytes()
                   for p in (Path(tmp) / "b" / "uop").iterdir())
    print(f"write_to_bin, {NPU_NUM} NPUs  driver {write * 1e3:8.3f} ms   text {road * 1e3:8.3f} ms"
          f"   text/driver {road / write:5.2f}   same bytes: {same}")


if __name__ == "__main__":
    main()
