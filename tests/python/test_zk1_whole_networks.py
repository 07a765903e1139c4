"""zk1 fp32 runs whole networks as BrainPy does: the core program, run from its 96-bit
words by the kit's interpreter (weight phase, membrane phase, refractory counter) over
the memory lines of the weight file the build writes, its dumps decoded by zk1_verdict,
stepped against BrainPy's DSRunner run of the same E/I network (the networks written out
here, and one of every model the table says zk1 computes); and the refractory
settings and the weight refusals of the zk1 generators."""

from types import SimpleNamespace

import pytest
from zk1_network_run import CASES, TABLE_MODELS, compare, table_case

from vexakit.BrainpyLib import eqbank
from vexakit.interp.zk1 import decode
from vexakit.SNNCompiler.snn_compiler_zk1 import zk1_gen_byte, zk1_gen_float, zk1_gen_short


@pytest.mark.parametrize("word, decoded", [
    ("00000000_00_000000000000000000000000000000001111111111_00_"
     "000000000000000000000000000000001111111111", ("nop",)),
    # R3 = R1 + R2; the multiply slot holds its do-nothing form
    ("00000011_00_000000000000000000000000000000010001000011_01_"
     "000000000000000000000000000000001000011111",
     ("math", [("add", ("reg", 1), 2, 3), ("mul", ("imm", 0), 16, 31)])),
    # R3 = R1 * 0.5
    ("00000011_01_000000000000000000000000000000001000011111_01_"
     "001111110000000000000000000000000000100011",
     ("math", [("add", ("imm", 0), 16, 31), ("mul", ("imm", 0x3F000000), 1, 3)])),
    # JUMP 0, 0, -1: the jump word into NONE_REG, UOP_JUMP into CTRL_PULSE
    ("00000010_01_000000000000000000000001000000011111111111_01_"
     "000000000000000000000000000000101111011111", ("jump", 2, (0, 0, -1))),
    # R1 = SRAM[3], R2 = SRAM[4], R3 = SRAM[5]: registers by position, vacant slots R0
    ("00000001_00_" + "0" * 22 + "00001000100001100000_00_" + "0" * 42,
     ("load", [1, 2, 3, 0, 0, 0, 0, 0])),
])
def test_the_interpreter_reads_the_statement_encodings(word, decoded):
    assert decode(word) == decoded


@pytest.mark.parametrize("name", [*CASES, *(f"{m}, from the table" for m in TABLE_MODELS)])
def test_whole_network_runs_as_brainpy_does(name):
    case = CASES.get(name) or table_case(name.removesuffix(", from the table"))
    m = compare(case)
    assert (m.same_steps, m.first_difference) == (case.steps, None), m
    assert m.max_dV < 0.02, m  # float32 rounding in another order
    assert m.max_du is None or m.max_du < 1e-3, m
    assert m.brainpy_spikes >= 70, m  # every population fires and receives
    hold = eqbank.refractory_steps(case.params.get("tau_ref", 0.0), case.dt)
    assert m.chip_holds == m.brainpy_holds == [hold], m
    assert not m.reads_weights  # the weight phase alone adds the weights


def test_integer_programs_keep_their_builtin_refractory_setting():
    def record(**cv):
        return SimpleNamespace(neuron_num=100, cv=dict(neuron_name="LifRef", dt=0.1, **cv))

    # Whatever the network's tau_ref (none, 2.5 ms, 20 ms: 200 steps, more than an int8
    # lane counts): 5 in each 16-bit lane, 6 in each 8-bit lane.
    for cv in ({}, {"tau_ref": 2.5}, {"tau_ref": 20.0}):
        assert zk1_gen_short.UOP_zk1_SNN(record(**cv)).uop_result[3].asm_value == \
            f"R_TRST_REG1 = {5 * 0x10001}, R_TRST_REG0 = {5 * 0x10001}"
        assert zk1_gen_byte.UOP_zk1_SNN(record(**cv)).uop_result[3].asm_value == \
            f"R_TRST_REG1 = {6 * 0x1010101}, R_TRST_REG0 = {6 * 0x1010101}"


def test_an_update_function_reading_a_weight_is_refused():
    compIn = SimpleNamespace(
        v_func=({"V": lambda V, I: V + 0.1 * I},), i_func=({"I": lambda g1: g1},),
        g_func=({"g1": lambda g1, w1: (g1 + w1) * 0.9},), remaining_params=[],
        cv={"neuron_name": "Lif", "V_th": -50.0, "V_reset": -60.0}, neuron_num=10, nConn=3)
    with pytest.raises(ValueError, match="^Lif: the update function g1 reads the weight w1, "
                                         "which zk1's weight phase has already added into g1"):
        zk1_gen_float.UOP_zk1_SNN(compIn)
