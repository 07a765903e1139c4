"""IBinary and IEEE754 as user scripts see them."""

import math
import random
import struct

import pytest

from vexakit.SNNCompiler.snn_compiler_zk2.common import zk2_numerics
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_basics import UOPzk2_FIELD_FORMAT
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IBinary, IEEE754


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def test_module_exports_exactly_the_two_types():
    assert sorted(zk2_numerics.__all__) == ["IBinary", "IEEE754"]


@pytest.mark.parametrize(
    "value,width,text",
    [(31, 32, "0" * 27 + "11111"), (32, 8, "00100000"), (16, 5, "10000"),
     (2**64 - 1, 64, "1" * 64), (0, 0, "0"), (0, 1, "0")],
)
def test_dec2bin_table(value, width, text):
    assert IBinary.dec2bin(value, width) == text


@pytest.mark.parametrize(
    "value,width,kind,message",
    [(32, 5, ValueError, "dec_value = 32 太大. 位宽 bin_width = 5 不够"),
     (-31, 32, TypeError, "dec_value 必须是正数 (dec_value = -31)"),
     (2**64, 64, ValueError, None), (1, 0, ValueError, None), (0, -1, ValueError, None)],
)
def test_dec2bin_refusals(value, width, kind, message):
    with pytest.raises(kind) as info:
        IBinary.dec2bin(value, width)
    if message:
        assert str(info.value) == message


def test_dec2bin_and_bin2dec_agree_with_python():
    rng = random.Random(7)
    for _ in range(2000):
        width = rng.randint(1, 64)
        v = rng.getrandbits(width)
        text = IBinary.dec2bin(v, width)
        assert text == format(v, f"0{width}b")
        assert IBinary.bin2dec(text) == int(text, 2) == v
    for text in ["0b101", "0B11", " 101 ", "-101", "+1_0_1", "0b_1"]:
        assert IBinary.bin2dec(text) == int(text, 2)
    for bad in ["", "0b", "012", "1__0", "_1", "1_", "abc"]:
        with pytest.raises(ValueError):
            int(bad, 2)
        with pytest.raises(ValueError):
            IBinary.bin2dec(bad)
    with pytest.raises(TypeError):
        IBinary.dec2bin(1.0, 8)


def test_ibinary_construction_and_forms():
    b = IBinary(31, 8)
    assert repr(b) == "<IBinary:31:00011111>" and str(b) == "31" and int(b) == 31
    assert IBinary(31).bin_value == "0" * 27 + "11111"
    assert IBinary(33, 8).bin_value == "00100001"
    assert IBinary(bin_width=64, dec_value=2**64 - 1).bin_value == "1" * 64
    with pytest.raises(TypeError, match=r"^dec_value 必须是正数 \(self.dec_value = -1\)$"):
        IBinary(-1)
    with pytest.raises(ValueError, match=r"^self.dec_value = 256 太大. 位宽 self.bin_width = 8 不够$"):
        IBinary(256, 8)
    assert IBinary("101101101", 4).dec_value == 365  # text is not checked at construction
    b.bin_value = "0b00000000000000000000000000011111"
    assert b.dec_value == 31
    b.bin_value = "100001"
    assert b.dec_value == 33
    b.bin_value = "111111111"  # stored without complaint, refused when read
    with pytest.raises(ValueError, match="dec_value = 511 太大. 位宽 bin_width = 8 不够"):
        b.bin_value
    with pytest.raises(TypeError):
        b.bin_value = 5
    assert IBinary(3, 8) == IBinary(3, 8) and IBinary(3, 8) != IBinary(3, 9)
    assert IBinary(1065353216) != IEEE754(1.0)
    assert IBinary(1) != None and not (IBinary(1) == 1)  # noqa: E711


@pytest.mark.parametrize(
    "value,pattern,printed",
    [(1.0, 1065353216, "<IEEE754:1065353216:1.00>"),
     (-1.0, 3212836864, "<IEEE754:3212836864:-1.00>"),
     (21.3, 1101686374, "<IEEE754:1101686374:21.30>"),
     (1, 1, "<IEEE754:1:0.00>"),
     ("101", 5, None), ("00111111100000000000000000000000", 1065353216, None),
     ("0b101", 5, None), (float("inf"), 0x7F800000, "<IEEE754:2139095040:inf>"),
     (float("-inf"), 0xFF800000, "<IEEE754:4286578688:-inf>")],
)
def test_ieee754_construction(value, pattern, printed):
    v = IEEE754(value)
    assert v.dec_value == pattern and v.bin_width == 32
    if printed:
        assert repr(v) == printed
    if isinstance(value, str):
        assert v.raw_value == int(value, 2)
    else:
        assert v.raw_value == value


def test_ieee754_patterns_equal_struct_pack():
    rng = random.Random(11)
    values = [0.0, -0.0, 1e-45, -1e-45, 1.17e-38, 3.4028234663852886e38, 1e-320, float("nan")]
    values += [rng.uniform(-1e30, 1e30) for _ in range(2000)]
    values += [struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0] for _ in range(2000)]
    for x in values:
        assert IEEE754(x).dec_value == f32_bits(x)
        assert IEEE754.float_to_ieee754(x) == f32_bits(x)
        if not math.isnan(x):
            assert IEEE754(x).float_value == struct.unpack("<f", struct.pack("<f", x))[0]
    for x in [1e39, -1e39, 3.4028235677973366e38]:
        with pytest.raises(OverflowError):
            IEEE754(x)
        with pytest.raises(OverflowError):
            struct.pack("<f", x)


def test_ieee754_refusals():
    with pytest.raises(ValueError, match=r"^value = -1 不是正数$"):
        IEEE754(-1)
    with pytest.raises(ValueError, match=r"^self.dec_value = 4294967296 太大. 位宽 self.bin_width = 32 不够$"):
        IEEE754(2**32)
    for text in [" 101", "abc"]:
        with pytest.raises(ValueError, match=f"^value = '{text}' 不是二进制数值$"):
            IEEE754(text)
    with pytest.raises(ValueError):
        IEEE754("012")
    with pytest.raises(TypeError, match=r"^value = \[1\] 不是 IEEE754, int, float 或 str 类型$"):
        IEEE754([1])
    with pytest.raises(TypeError):
        IEEE754.ieee754_to_float(1.0)


def test_ieee754_copy_negation_and_writes():
    one = IEEE754(1.0)
    copy = IEEE754(one)
    assert copy.dec_value == one.dec_value and copy.raw_value is one
    neg = -one
    assert repr(neg) == "<IEEE754:3212836864:-1.00>" and neg.raw_value == -1.0
    assert one.raw_value == -1.0 and one.dec_value == 1065353216
    assert repr(-neg) == "<IEEE754:1065353216:1.00>"
    tiny = IEEE754(1)
    n = -tiny
    assert repr(n) == "<IEEE754:2147483649:-0.00>"
    assert n.float_value == -1.401298464324817e-45 and n.raw_value == n.float_value
    assert tiny.raw_value == -1
    assert (-IEEE754(3)).dec_value == 2147483651
    assert (-IEEE754(0.0)).dec_value == 2**31
    -copy  # negating a copy negates the immediate it holds
    assert one.raw_value == 1.0
    w = IEEE754(0.0)
    w.float_value = 1
    assert w.dec_value == 1065353216 and w.raw_value == 1
    w.bin_value = "101"
    assert w.dec_value == 5 and w.raw_value == 1
    with pytest.raises(OverflowError):
        w.float_value = 1e39
    assert w.raw_value == 1e39 and w.dec_value == 5
    assert IEEE754.float_to_ieee754(1) == IEEE754.float_to_ieee754(1.0) == 1065353216
    assert IEEE754.ieee754_to_float(1065353216) == 1.0
    assert IEEE754(-0.0).dec_value == 2**31


def test_field_format_table():
    assert list(UOPzk2_FIELD_FORMAT) == ["NOP", "CALCU_REG", "CALCU_IMM"]
    for widths in UOPzk2_FIELD_FORMAT.values():
        assert sum(abs(w) for w in widths) == 54
    assert len([w for w in UOPzk2_FIELD_FORMAT["CALCU_REG"] if 0 < w <= 32]) == 12
    assert len([w for w in UOPzk2_FIELD_FORMAT["CALCU_IMM"] if 0 < w <= 32]) == 9
    assert "SPIKE_GEN" not in UOPzk2_FIELD_FORMAT
