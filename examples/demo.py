"""vexakit demo: the 32-bit immediates a zk2 program is built from, and the zk2
instruction images of a small BrainPy network and of the matrix and pooling workloads.

    python3 examples/demo.py [image directory]      (default: build/demo/zk2_images)
"""

import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IBinary, IEEE754  # noqa: E402
from vexakit.SNNCompiler.zk2_progwriter import Compiler_matrix, Compiler_pool  # noqa: E402


def immediates() -> None:
    print("zk2 immediates (binary32 patterns, most significant bit first):")
    for value in [1.0, -65.0, 0.1, 21.3, 1e-5, float("inf")]:
        imm = IEEE754(value)
        print(f"  {value!r:>8}  {imm.bin_value}  {imm!r}")
    print("raw pattern 1 (an integer immediate):", repr(IEEE754(1)))
    print("negated 1.0:", repr(-IEEE754(1.0)))
    print("a 4-bit register number 13:", IBinary(13, 4).bin_value)


def show_images(root: Path, directory: Path) -> None:
    files = sorted(p for p in directory.rglob("*") if p.is_file())
    print(f"  {directory}: {len(files)} images, e.g. {files[0].relative_to(root)}"
          f" ({files[0].stat().st_size} bytes)")


def workload_images(root: Path) -> None:
    print(f"\nmatrix-multiply and pooling images of one tile (4 NPUs) under {root}:")
    config = {"nTile": 1}
    Compiler_matrix(config).write_to_bin(root / "matrix")
    Compiler_matrix(config).write_to_hex(root / "matrix")
    Compiler_pool(config).write_to_bin(root / "pool")
    Compiler_pool(config).write_to_hex(root / "pool")
    for sub in ("matrix/uop", "matrix/hex/uop_GEMM", "pool/uop", "pool/hex/uop_Pool"):
        show_images(root, root / sub)


def main() -> None:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo/zk2_images").resolve()
    immediates()
    workload_images(root)


if __name__ == "__main__":
    main()
