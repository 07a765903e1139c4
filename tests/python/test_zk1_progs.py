"""zk1 hardware parameters, core and per-NPU programs over hand-written bodies, and the
zk1 compiler driver's files for the chip and the FPGA target."""

import logging
import struct
from types import SimpleNamespace

import numpy as np
import pytest

from vexakit import _core
from vexakit.SNNCompiler import zk1_progwriter
from vexakit.SNNCompiler.snn_compiler_FPGA.backend.uop import UOP, Operator, Register
from vexakit.SNNCompiler.snn_compiler_zk1 import _zk1_program
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt import UOPzk1
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_numerics import IBinary
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_regfile import RegisterCollection
from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_chipcfg import HardwareSpec
from vexakit.SNNCompiler.snn_compiler_zk1.hwparams import UOPBase
from vexakit.SNNCompiler.zk1_progwriter import Compiler_SNN

progs = _core.zk1_progs


# --- hardware parameters -------------------------------------------------------------------

@pytest.mark.parametrize("fields, word", [
    ({}, 1024), ({"cfg": 2}, 5120), ({"cfg": 3}, 7168),
    ({"rate": 32767, "rnd": 15, "cfg": 3, "_neu_num": 2047}, 4294967295),
])
def test_hardware_word(fields, word):
    assert UOPBase(**fields).neu_num == word


def test_neu_num_assignment():
    base = UOPBase(cfg=3)
    with pytest.raises(ValueError, match="dec_value = 2048 太大"):
        base.neu_num = 2048
    assert base.neu_num == 7168 and base._neu_num == 1024
    with pytest.raises(TypeError):
        base.neu_num = 500.0
    base.neu_num = 500
    assert base.neu_num == 6644
    late = UOPBase(_neu_num=2048)  # refused only when read
    with pytest.raises(ValueError, match="位宽 bin_width = 11"):
        late.neu_num
    with pytest.raises(TypeError, match="必须是正数"):
        UOPBase(rate=-1).neu_num
    assert (UOPBase.tw, UOPBase.step_max, UOPBase.neu_num_for32, UOPBase.rate) == (5000000, 0, 1023, 0)
    assert UOPBase(3, 1, 2).step_max == 2  # positional, in the table's order


def test_hardware_spec():
    assert HardwareSpec().cfg_bin == "0" * 32
    spec = HardwareSpec(neuron_number=IBinary(1024, 11), floating_fix_number_config=IBinary(3, 2))
    assert spec.cfg_bin == format(7168, "032b")
    spec.neuron_number.dec_value = 4096  # written after construction: refused when read
    with pytest.raises(ValueError):
        spec.cfg_bin


def test_lane_words():
    word, view, text = progs.lane_word(100, 8)
    assert word == 0x64646464 and text.startswith("16852366222828966510592.") and text.endswith("0" * 60)
    assert struct.unpack("<I", struct.pack("<f", float(text)))[0] == 0x64646464
    assert progs.lane_word(10, 16)[2] == "0.000000000000000000000000000000000000000918368974564555363771"
    with pytest.raises(ValueError, match="is no finite number"):
        progs.lane_word(255, 8)
    with pytest.raises(ValueError):
        progs.lane_word(256, 8)


# The chip spikes where the tail's immediate - V is negative, the model at V >= V_th: the
# immediate is the number just below the threshold in the format, so V == V_th spikes.
@pytest.mark.parametrize("V_th, below", [
    (-50.0, 0xC2480001), (-50, 0xC2480001), (30.0, 0x41EFFFFF), (0.0, 0x80000001),
    (1e-45, 0x00000000), (-50.1, 0xC2486667)])
def test_threshold_immediate_is_the_float32_below_V_th(V_th, below):
    immediate = progs.threshold_immediate(V_th)
    assert struct.unpack("<I", struct.pack("<f", immediate))[0] == below
    f32 = np.float32(V_th)
    for V in (np.nextafter(f32, np.float32(-np.inf)), f32, np.nextafter(f32, np.float32(np.inf))):
        assert (np.float32(immediate) - V < 0) == (V >= f32)


def test_threshold_lane_words_and_refusals():
    assert progs.threshold_lane_word(10, 16)[0] == 0x00090009
    assert progs.threshold_lane_word(100, 8)[0] == 0x63636363
    with pytest.raises(ValueError, match="lane value -1"):
        progs.threshold_lane_word(0, 8)
    for V_th in (float("inf"), float("nan"), 1e39, -3.4028234663852886e38):
        with pytest.raises(ValueError, match="no finite float32 number below it"):
            progs.threshold_immediate(V_th)


# --- programs over hand-written bodies -------------------------------------------------------

INT_ROW = {"neu_en1": 0, "tlastsp1": 1, "V1": 2, "g1": 3, "neu_en0": 4, "tlastsp0": 5, "V0": 6,
           "g0": 7, "w1": 10, "w2": 11}


def lane_regs():
    regs = RegisterCollection()
    for name, idx in INT_ROW.items():
        regs[idx].alias = name
        regs[idx].used_by = {-2}
    for idx, name in ((12, "V0"), (13, "V1")):
        regs[idx].as_return = name
        regs[idx].used_by = {1}
    return regs


def lane_tail(vth, ix, eight=True):
    lines = ["R12 = R_V0 + R12", "R13 = R_V1 + R13", "NOP", "NOP", "NOP", f"R12 = R12 + {ix}",
             f"R13 = R13 + {ix}", "NOP", "NOP", "NOP", f"R_V_DIFF_REG0 = {vth} - R12",
             f"R_V_DIFF_REG1 = {vth} - R13", "NOP", "NOP", "NOP",
             "R_V0 = R12, R_V1 = R13, R_CTRL_PULSE = V_SET"]
    lines += [f"R_CTRL_PULSE = {4096 + k * 131072}" for k in range(8 if eight else 4)]
    lines += ["R_CTRL_PULSE = T_SET", "R_V_DIFF_REG0 = 0, R_V_DIFF_REG1 = 0"]
    return "\n".join(lines)


class HandGenerator(_zk1_program.ZK1Generator):
    """An integer-format generator whose body is written by hand in the compiler's shape:
    `ahead` statements, then the two-lane tail."""

    CFG = 3
    IX_NPU_RANDOM = True
    AHEAD = 51

    def _gets_input_current(self, npu_id):
        if self.CFG == 3:
            return npu_id == 15
        return self._draw(npu_id, "npu_id >= draw", lambda n, d: n >= d)

    def func_to_zk1_uop_init(self):
        regs = lane_regs()
        eight = self.CFG == 3
        vth = progs.lane_word(100 if eight else 10, 8 if eight else 16)[2]
        ix = "0.0" if eight else progs.lane_word(0, 16)[2]
        body = list(UOPzk1.create_from_expr("NOP\n" * self.AHEAD + lane_tail(vth, ix, eight), regs=regs))
        v_compiler = SimpleNamespace(regs=regs)
        return self._assemble(v_compiler, body, progs.lane_word(6, 8)[0], "0", self.weight_phase, ix, vth)


class HandGenerator16(HandGenerator):
    CFG = 2
    AHEAD = 62


def words(stmt):
    return progs.record_words(stmt)


def imm_word(stmt):
    """The 32-bit immediate of an assignment/arithmetic field 0 (its top 32 bits)."""
    w = words(stmt)
    field0 = ((w[2] & 0x3FFFFF) << 20) | (w[1] >> 12)
    return field0 >> 10


def test_core_program_and_body_limit():
    regs = lane_regs()
    body = list(UOPzk1.create_from_expr("NOP\n" * 204, regs=regs))
    program = progs.core_program(3, 0, 7168, 101058054, "0", 32800, 60545, body, regs)
    assert len(program) == 256 and program[38] is body[0]
    with pytest.raises(ValueError, match="has 205 statements"):
        progs.core_program(3, 0, 7168, 0, "0", 32800, 1, body + body[:1], regs)
    with pytest.raises(TypeError, match="^item 1 of body must be a UOPzk1, not str$"):
        progs.core_program(3, 0, 7168, 0, "0", 32800, 1, [body[0], "NOP"], regs)
    with pytest.raises(ValueError, match="fp16"):
        progs.core_program(1, 0, 7168, 0, "0", 32800, 1, body[:3], regs)


def test_int8_npu_programs():
    gen = HandGenerator(SimpleNamespace(neuron_num=500, cv={"neuron_name": "Izhikevich"}))
    stored = list(gen.uop_result)
    npu0 = gen.func_to_zk1_uop_cus(0)
    npu15 = gen.func_to_zk1_uop_cus(15)
    # Each NPU's threshold 20 + 6 x npu_id, one lane unit below: V >= it spikes.
    assert imm_word(npu0[99]) == 0x13131313 and imm_word(npu0[100]) == 0x13131313
    assert imm_word(npu15[99]) == 0x6D6D6D6D and imm_word(npu15[100]) == 0x6D6D6D6D
    assert imm_word(npu15[94]) == 0x01010101 and imm_word(npu15[95]) == 0x01010101
    assert npu0[94] is stored[94]  # NPUs 0 to 14 keep the stored input-current lines
    assert [s is t for s, t in zip(gen.uop_result, stored)] == [True] * 256  # stored unchanged
    assert words(gen.func_to_zk1_uop_cus(0)[99]) == words(npu0[99])  # same NPU, same program
    assert "R_CHIP_NPU_ID = 15" in npu15[2].asm_value
    with pytest.raises(ValueError, match="npu_id = 16"):
        gen.func_to_zk1_uop_cus(16)


def test_int16_input_current_on_the_tail_lines():
    gen = HandGenerator16(SimpleNamespace(neuron_num=1022, cv={}))
    npu15 = gen.func_to_zk1_uop_cus(15)  # NPU 15 is always selected
    assert imm_word(npu15[105]) == 0x00020002 and imm_word(npu15[106]) == 0x00020002
    assert npu15[107] is gen.uop_result[107]
    assert gen.neu_num == 5118


def test_tail_not_found_is_refused():
    class Bare(HandGenerator):
        def func_to_zk1_uop_init(self):
            regs = lane_regs()
            body = list(UOPzk1.create_from_expr("NOP\n" * 77, regs=regs))
            return self._assemble(SimpleNamespace(regs=regs), body, 0, "0", 1, "0.0",
                                  progs.lane_word(100, 8)[2])

    gen = Bare(SimpleNamespace(neuron_num=10, cv={}))
    with pytest.raises(ValueError, match="tail line 79"):
        gen.func_to_zk1_uop_cus(0)


# --- the driver -------------------------------------------------------------------------------

def config(**kw):
    cfg = {"Npu_NeuronNum": 1024, "Tile_NpuNum": 16, "nRow": 6, "nCol": 6, "IsAsic": True,
           "cfg": 0, "Dtype": "fp32"}
    cfg.update(kw)
    return cfg


@pytest.fixture
def hand_generators(monkeypatch):
    def choose(asic, code, cfg):
        if not asic:
            return FakeFPGA
        if code not in (2, 3):
            return zk1_progwriter._generator_class.__wrapped__(asic, code, cfg)
        return HandGenerator16 if code == 2 else HandGenerator
    choose.__wrapped__ = zk1_progwriter._generator_class
    monkeypatch.setattr(zk1_progwriter, "_generator_class", choose)


def read_words(path):
    data = path.read_bytes()
    return list(struct.unpack(f"<{len(data) // 4}I", data))


def test_driver_counts_and_control_files(tmp_path, hand_generators):
    cfg = config(cfg=3, Npu_NeuronNum=1024)
    driver = Compiler_SNN(cfg, SimpleNamespace(neuron_num=20000, cv={}))
    assert (driver.npu_num, driver.chip_num, driver.cfg, cfg["neuron_num"]) == (20, 2, 192, 20000)
    assert driver.npu_on_s == [0xFFFF0000 + 192 + 572, 0xF0000000 + 192 + 572]
    assert driver.ndma_staddr == 8192
    (tmp_path / "npu_ctrl").mkdir()
    (tmp_path / "npu_ctrl" / "npu_on_0.bin").write_bytes(b"\xff" * 64)  # an earlier run's file
    driver.write_to_bin(tmp_path)
    assert read_words(tmp_path / "npu_ctrl" / "npu_on_0.bin") == [0xFFFF0000 + 192 + 572]
    assert read_words(tmp_path / "npu_ctrl" / "npu_spike_1.bin") == [0xF0000000 + 192 + 62]
    for chip in (0, 1):
        data = (tmp_path / "uop_96bit" / f"uop_{chip}.bin").read_bytes()
        assert len(data) == 65536
        # slot 15's program: its own line 03 and threshold, then the input-current lines
        slot = data[15 * 4096:16 * 4096]
        program = driver.proto_translator.func_to_zk1_uop_cus(15)
        assert slot == b"".join(struct.pack("<4I", *words(s)) for s in program)
    assert (tmp_path / "tile_id" / "tile_id_1.bin").read_bytes() == bytes([1, 0, 0, 0])
    assert (tmp_path / "spdma" / "spdma_0.bin").read_bytes() == bytes([0x10, 0, 0x0A, 0])
    assert read_words(tmp_path / "ndma_staddr" / "ndma_staddr_1.bin") == [8192]


def test_driver_refusals(tmp_path, hand_generators):
    cfg = config(Tile_NpuNum=32)
    with pytest.raises(ValueError, match="Tile_NpuNum must be 16 for zk1 programs, not 32"):
        Compiler_SNN(cfg, SimpleNamespace(neuron_num=100, cv={}))
    assert "neuron_num" not in cfg  # refused before the configuration changed
    cfg = config(cfg=1, Dtype="fp16")
    with pytest.raises(ValueError, match="'fp16'"):
        Compiler_SNN(cfg, SimpleNamespace(neuron_num=100, cv={}))


def test_driver_chip_zero_and_tile_ids(tmp_path, hand_generators):
    driver = Compiler_SNN(config(cfg=3, Npu_NeuronNum=8192), SimpleNamespace(neuron_num=0, cv={}))
    driver.write_to_bin(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ndma_staddr", "npu_ctrl", "spdma",
                                                         "tile_id", "uop_96bit"]
    assert not any(tmp_path.rglob("*.bin"))
    driver = Compiler_SNN(config(cfg=3, Npu_NeuronNum=8), SimpleNamespace(neuron_num=8 * 16 * 3 + 1, cv={}))
    driver.write_to_bin(tmp_path)
    assert (tmp_path / "tile_id" / "tile_id_3.bin").read_bytes() == bytes([3, 0, 0, 0])


def test_seeded_int16_builds_are_identical(tmp_path, hand_generators):
    files = []
    for k in range(2):
        driver = Compiler_SNN(config(cfg=2, Npu_NeuronNum=4094), SimpleNamespace(neuron_num=60000, cv={}),
                              seed=7)
        driver.write_to_bin(tmp_path / str(k))
        files.append((tmp_path / str(k) / "uop_96bit" / "uop_0.bin").read_bytes())
    assert files[0] == files[1]


def test_int16_selection_is_logged(caplog, hand_generators):
    driver = Compiler_SNN(config(cfg=2, Npu_NeuronNum=4094), SimpleNamespace(neuron_num=100, cv={}), seed=1)
    with caplog.at_level(logging.DEBUG, logger="vexakit"):
        driver.get_uop_zk1_result(0)
    assert "NPU 0, draw" in caplog.text


# --- FPGA target --------------------------------------------------------------------------------

def shared_reg(n, value):
    reg = Register(n, f"SR{n}")
    reg.value = value
    return reg


# A hold of 2 steps after a spike: the compiler records 2 in SR1, the chip counts to 3.
CV = {"V_reset": -65.0, "tau_ref": 0.2, "dt": 0.1, "V_th": -50.0, "V_rest": -60.0}


class FakeFPGA(UOPBase):
    """Stands for the FPGA adapter: a given program and constant registers."""

    program = [UOP()] * 3
    constants = [shared_reg(0, -65.0), shared_reg(1, 2), shared_reg(2, -50.0),
                 shared_reg(3, -60.0), shared_reg(4, 1.0), shared_reg(17, 0)]

    def __init__(self, compIn):
        super().__init__()
        self.compIn = compIn

    def func_to_FPGA_uop(self):
        return list(self.program), list(self.constants)


def test_fpga_files(tmp_path, hand_generators):
    driver = Compiler_SNN(config(IsAsic=False), SimpleNamespace(neuron_num=40000, cv=CV))
    assert (driver.chip_num, driver.ndma_staddr) == (3, 3 * 65536)
    driver.write_to_bin(tmp_path)
    lists = [read_words(tmp_path / "property" / f"property_{c}.bin") for c in range(3)]
    assert all(len(words) == 27 for words in lists)
    assert [w[0] for w in lists] == [0, 1, 2]
    assert [w[2] for w in lists] == driver.npu_on_s
    for w in lists:
        assert w[1] == 3 * 65536 and w[3:] == lists[0][3:]
    shared = lists[0][3:]
    assert shared[:6] == [0x000A0010, struct.unpack("<I", struct.pack("<f", -65.0))[0], 3,
                          struct.unpack("<I", struct.pack("<f", -50.0))[0],
                          struct.unpack("<I", struct.pack("<f", -60.0))[0], 0x3F800000]
    assert shared[18] == 0 and shared[19:] == [5000000, 0, 1023, 0, 16383]
    image = (tmp_path / "uop_32bit" / "uop_2.bin").read_bytes()
    assert len(image) == 4096 and image[12:] == bytes(4096 - 12)
    assert sorted(int(p.stem.split("_")[1]) for p in (tmp_path / "remote4").iterdir()) == list(range(24))
    assert read_words(tmp_path / "remote4" / "remote4_13.bin") == [0, 3]


def test_fpga_refusals_write_nothing(tmp_path, hand_generators, monkeypatch):
    driver = Compiler_SNN(config(IsAsic=False), SimpleNamespace(neuron_num=100, cv=CV))
    monkeypatch.setattr(FakeFPGA, "program", [UOP()] * 1025)
    with pytest.raises(ValueError, match="has 1025 statements"):
        driver.write_to_bin(tmp_path)
    assert list(tmp_path.iterdir()) == []
    monkeypatch.setattr(FakeFPGA, "program", [UOP()])
    shifted = list(FakeFPGA.constants)
    shifted[2] = shared_reg(2, -49.0)  # a constant sharing SR2 with another value
    monkeypatch.setattr(FakeFPGA, "constants", shifted)
    with pytest.raises(ValueError, match="SR2"):
        driver.write_to_bin(tmp_path)
    monkeypatch.setattr(FakeFPGA, "constants", FakeFPGA.constants[:1])
    reads_sr1 = UOP(op=Operator.CALCU, a1=shared_reg(1, 2))
    monkeypatch.setattr(FakeFPGA, "program", [reads_sr1])
    with pytest.raises(ValueError, match="reads SR1"):
        driver.write_to_bin(tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_builtin_lane_constants_survive_lowering():
    from vexakit.lowering import lower_update
    from vexakit.SNNCompiler.snn_compiler_zk1 import zk1_gen_byte, zk1_gen_short
    from vexakit.SNNCompiler.snn_compiler_zk2.frontend.hloreader import StableHLOParser

    one16, one8 = progs.lane_word(1, 16), progs.lane_word(1, 8)
    models = [(zk1_gen_short.builtin_functions(*[one16[1]] * 4), one16[0]),
              (zk1_gen_byte.builtin_functions(*[one8[1]] * 3), one8[0])]
    for mappings, lane in models:
        seen = 0
        for mapping in mappings:
            for func in mapping.values():
                parsed = StableHLOParser.parse(lower_update(func).stablehlo)
                for stmt in parsed.func_body.statements:
                    if stmt.cmd == "constant":
                        value = stmt.operands[0].value
                        assert struct.unpack("<I", struct.pack("<f", value))[0] == lane
                        seen += 1
        assert seen >= 6


# --- FPGA adapter arguments ---------------------------------------------------------------------

def _v(V, I):
    return V + I


def _i(V, g1):
    return g1 * (0.0 - V)


def _g(g1):
    return g1 * 0.5


@pytest.mark.parametrize("field, value, message", [
    ("v_func", (), "v_func has no item 0"),
    ("i_func", (), "i_func has no item 0"),
    ("g_func", (), "g_func has no item 0"),
    ("v_func", ({"u": _v},), "'V'"),
    ("i_func", ({"I": _i, "I2": _i},), "should hold one"),
    ("g_func", (_g,), "should map"),
])
def test_fpga_adapter_refuses_missing_elements(field, value, message):
    from vexakit.SNNCompiler.snn_compiler_FPGA import proto_gen

    compIn = SimpleNamespace(v_func=({"V": _v},), i_func=({"I": _i},), g_func=({"g1": _g},), cv=CV)
    setattr(compIn, field, value)
    with pytest.raises(ValueError, match=message):
        proto_gen.UOP_FPGA(compIn).func_to_FPGA_uop()


def test_fpga_adapter_takes_both_forms():
    from vexakit.SNNCompiler.snn_compiler_FPGA import proto_gen

    mapping = SimpleNamespace(v_func=({"V": _v},), i_func=({"I": _i},), g_func=({"g1": _g},),
                              cv=dict(CV))
    plain = SimpleNamespace(v_func=(_v,), i_func=(_i,), g_func=({"g1": _g},), cv=dict(CV))
    results = [proto_gen.UOP_FPGA(c).func_to_FPGA_uop() for c in (mapping, plain)]
    assert [u.value for u in results[0][0]] == [u.value for u in results[1][0]]
    names = [r.name for r in results[0][1]]
    assert names == sorted(set(names), key=lambda n: int(n[2:]))
    assert names[:4] == ["SR0", "SR1", "SR2", "SR3"] and names[-1] == "SR17"
