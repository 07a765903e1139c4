"""The C++ number texts read exactly as Python and NumPy print the same values."""

import random
import struct

import numpy as np

from vexakit._core import support


def _random_doubles(n, seed):
    rng = random.Random(seed)
    out = [0.0, -0.0, 1.0, 0.1, 1e-5, 1e16, 1e15, 9999999999999998.0, 5e-324, 1.7976931348623157e308]
    for _ in range(n):
        out.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
        out.append(rng.uniform(-1e6, 1e6))
        out.append(10.0 ** rng.uniform(-20, 20))
    return out


def test_repr_matches_python():
    for x in _random_doubles(3000, 1):
        assert support.py_repr(x) == repr(x)


def test_fixed_matches_percent_format():
    for x in _random_doubles(1000, 2) + [float("nan"), float("-inf"), -float("nan")]:
        assert support.py_format_fixed(x, 2) == "%.2f" % x
    for x in _random_doubles(200, 3):
        if abs(x) < 1e30:
            assert support.py_format_fixed(x, 60) == "%.60f" % x


def test_general_matches_format():
    values = _random_doubles(1000, 5) + [0.5234, 12.7, 1.0, 153.2, 0.0001, 0.00001, 99.5, 9.95,
                                         float("nan"), -float("nan"), float("-inf")]
    for x in values:
        for precision in (0, 2, 6):
            assert support.py_format_general(x, precision) == format(x, f".{precision}g"), x


def test_float32_text_matches_numpy():
    rng = random.Random(4)
    values = [0.0, -0.0, 1e-4, 1e6, 999999.0, 1e-45, 3.4028235e38, float("inf"), float("nan")]
    for _ in range(3000):
        values.append(struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0])
        values.append(float(np.float32(10.0 ** rng.uniform(-8, 9))))
    for x in values:
        assert support.py_str_float32(x) == str(np.float32(x)), x


def test_quote_matches_repr():
    for s in ["abc", "it's", 'say "x"', "both ' and \"", "tab\there", "中文", "back\\slash"]:
        assert support.py_quote(s) == repr(s)


def test_int_array_text_matches_numpy():
    rng = np.random.default_rng(6)
    cases = [[], [0], [101, 4], [-5, 3], [2, 5], list(range(40)), list(range(1001)),
             list(range(998, 1003))]
    for size in (1, 7, 18, 30, 200, 1500):
        for scale in (10, 10**5, 10**12):
            cases.append(rng.integers(-scale, scale, size).tolist())
            cases.append(rng.integers(0, scale, size).tolist())
    for values in cases:
        assert support.numpy_int_array_text(values) == str(np.array(values, dtype=np.int64))
