"""vexakit demo: the 32-bit immediates a zk2 program is built from."""

from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IBinary, IEEE754


def main() -> None:
    print("zk2 immediates (binary32 patterns, most significant bit first):")
    for value in [1.0, -65.0, 0.1, 21.3, 1e-5, float("inf")]:
        imm = IEEE754(value)
        print(f"  {value!r:>8}  {imm.bin_value}  {imm!r}")
    print("raw pattern 1 (an integer immediate):", repr(IEEE754(1)))
    print("negated 1.0:", repr(-IEEE754(1.0)))
    print("a 4-bit register number 13:", IBinary(13, 4).bin_value)


if __name__ == "__main__":
    main()
