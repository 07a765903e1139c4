"""The fixed whole-core program of a zk2 matrix-multiply core (897 words).

Run as a program, it builds the program once and keeps it in `result`; nothing is
printed or written.
"""

from vexakit._native import reexport

reexport(globals(), "zk2_generators", ["UOP_zk2_GEMM"])

if __name__ == "__main__":
    Gemm = UOP_zk2_GEMM()  # noqa: F821
    result = Gemm.func_to_bin()
