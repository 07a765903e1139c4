"""The fixed whole-core program of a zk2 pooling core (897 words).

Run as a program, it builds the program once and keeps it in `result`; nothing is
printed or written.
"""

from vexakit._native import reexport

reexport(globals(), "zk2_generators", ["UOP_zk2_Pool"])

if __name__ == "__main__":
    Pool = UOP_zk2_Pool()  # noqa: F821
    result = Pool.func_to_bin()
