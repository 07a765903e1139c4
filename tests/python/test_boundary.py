"""What the bound zk2 parts answer to bad arguments: the error kind and text a user sees,
never a crash, a wrapped width or a C++ library text."""

import pytest

from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import bitshift
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IBinary, IEEE754

BIG = 2**200
BIG_TEXT = str(BIG)

# (call, exception kind, exact message)
CASES = [
    (lambda: IBinary.dec2bin(5, 2**70), OverflowError,
     f"bin_width = {2**70} 太大, 二进制文本最多 65536 位"),
    (lambda: IBinary(5, 2**70).bin_value, OverflowError,
     f"bin_width = {2**70} 太大, 二进制文本最多 65536 位"),
    (lambda: IBinary.dec2bin(0, 2**64 + 5), OverflowError,
     f"bin_width = {2**64 + 5} 太大, 二进制文本最多 65536 位"),
    (lambda: IBinary.dec2bin(0, 2**62), OverflowError,
     f"bin_width = {2**62} 太大, 二进制文本最多 65536 位"),
    (lambda: IBinary.dec2bin(0, 2**63), OverflowError,
     f"bin_width = {2**63} 太大, 二进制文本最多 65536 位"),
    (lambda: IEEE754(None), TypeError, "value = None 不是 IEEE754, int, float 或 str 类型"),
    (lambda: IEEE754("0b"), ValueError, "invalid literal for int() with base 2: '0b'"),
    (lambda: IEEE754("0b2"), ValueError, "invalid literal for int() with base 2: '0b2'"),
    (lambda: IEEE754("0b 1"), ValueError, "invalid literal for int() with base 2: '0b 1'"),
    (lambda: IEEE754("b1"), ValueError, "value = 'b1' 不是二进制数值"),
    # Integers past the kit's 128 bits still get the message of the check they fail.
    (lambda: IBinary(BIG, 8), ValueError, f"self.dec_value = {BIG_TEXT} 太大. 位宽 self.bin_width = 8 不够"),
    (lambda: IBinary(-BIG), TypeError, f"dec_value 必须是正数 (self.dec_value = -{BIG_TEXT})"),
    (lambda: IBinary.dec2bin(BIG, 8), ValueError, f"dec_value = {BIG_TEXT} 太大. 位宽 bin_width = 8 不够"),
    (lambda: IEEE754(BIG), ValueError, f"self.dec_value = {BIG_TEXT} 太大. 位宽 self.bin_width = 32 不够"),
    (lambda: IEEE754(-BIG), ValueError, f"value = -{BIG_TEXT} 不是正数"),
    (lambda: IBinary.dec2bin(None), TypeError, "dec_value 必须是 int, 而不是 NoneType"),
    (lambda: IBinary.dec2bin(1, 2.0), TypeError, "bin_width 必须是 int, 而不是 float"),
    (lambda: IBinary.bin2dec(None), TypeError, "bin_value 必须是 str, 而不是 NoneType"),
    (lambda: IEEE754.ieee754_to_float(2**32), OverflowError, "x = 4294967296 超出范围 [0, 4294967295]"),
    (lambda: IEEE754.float_to_ieee754(2**2000), OverflowError, "int too large to convert to float"),
    (lambda: bitshift(1, 2**70), OverflowError, f"bitshift(num, k) 的结果超过 65536 位 (k = {2**70})"),
    (lambda: bitshift(1.0, 2), TypeError, "num 必须是 int, 而不是 float"),
]


@pytest.mark.parametrize("call,kind,message", CASES)
def test_bad_argument_gives_kind_and_text(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


def test_wide_widths_and_shifts_stay_exact():
    assert IBinary(5, 200).bin_value == "0" * 197 + "101"
    assert IBinary.dec2bin(0, 65536) == "0" * 65536
    assert bitshift(3, 200) == 3 << 200
    assert bitshift(-5, -(2**70)) == -1 and bitshift(0, 2**70) == 0
    assert bitshift(BIG, -190) == BIG >> 190
