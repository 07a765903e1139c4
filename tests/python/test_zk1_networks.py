"""zk1 compiler driver on real BrainPy networks: the fp32 file set of a LifRef E/I network
(exponential synapses, COBA output) and of an Izhikevich network, an int8 build with its
warning, and the FPGA file set."""

import logging
import re
import struct

import brainpy as bp
import pytest

from vexakit import _core
from vexakit.BrainpyLib.netscan import netscan
from vexakit.SNNCompiler.zk1_progwriter import Compiler_SNN

progs = _core.zk1_progs


def network(model, **params):
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    net.E = model(12, **params)
    net.I = model(4, **params)
    for name, pre, post, tau, E in (("E2I", net.E, net.I, 5.0, 0.0), ("I2E", net.I, net.E, 10.0, -80.0)):
        comm = bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.5, pre=pre.num, post=post.num, seed=2), 0.6)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=0.1, comm=comm, syn=bp.dyn.Expon.desc(size=post.num, tau=tau),
            out=bp.dyn.COBA.desc(E=E), post=post))
    return net


NETWORKS = {
    "LifRef": lambda: network(bp.dyn.LifRef, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0,
                              tau_ref=5.0),
    "Izhikevich": lambda: network(bp.dyn.Izhikevich),
}


def config(**kw):
    cfg = {"Npu_NeuronNum": 1024, "Tile_NpuNum": 16, "nRow": 6, "nCol": 6, "IsAsic": True,
           "cfg": 0, "Dtype": "fp32"}
    cfg.update(kw)
    return cfg


def tree(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*.bin"))}


@pytest.mark.parametrize("model", NETWORKS)
def test_fp32_file_set(tmp_path, model):
    scan = netscan(NETWORKS[model](), 1.0)
    builds = []
    for k in range(2):
        d = Compiler_SNN(config(), scan.compiler_input, seed=5)
        d.write_to_bin(tmp_path / str(k))
        builds.append(tree(tmp_path / str(k)))
    assert builds[0] == builds[1]
    assert sorted(builds[0]) == [
        "ndma_staddr/ndma_staddr_0.bin", "npu_ctrl/npu_after_0.bin", "npu_ctrl/npu_all0_0.bin",
        "npu_ctrl/npu_on_0.bin", "npu_ctrl/npu_spike_0.bin", "spdma/spdma_0.bin",
        "tile_id/tile_id_0.bin", "uop_96bit/uop_0.bin"]
    gen = d.proto_translator
    program = gen.uop_result
    assert len(program) == 256 and gen.neu_num == 16
    data = builds[0]["uop_96bit/uop_0.bin"]
    assert data == b"".join(struct.pack("<4I", *progs.record_words(s))
                            for s in gen.func_to_zk1_uop_cus(0))
    assert struct.unpack("<I", builds[0]["npu_ctrl/npu_on_0.bin"])[0] == 0x80000000 + 572
    if model == "LifRef":  # tau_ref 5 ms at dt 0.1 ms: 50 steps, T = 51; V_reset a float
        assert program[3].asm_value == "R_TRST_REG1 = 51, R_TRST_REG0 = 51"
        assert program[4].asm_value.startswith("R_VRST_REG1 = -60.000000")
    # R0 to R7 hold the neuron row: only the row variables use them.
    for reg in gen.v_compiler.regs.used_regs:
        if reg.index < 8:
            assert -2 in reg.used_by, reg


def test_int8_izhikevich_runs_the_builtin_model(tmp_path, caplog):
    scan = netscan(NETWORKS["Izhikevich"](), 1.0)
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        d = Compiler_SNN(config(cfg=3, Dtype="int8", Npu_NeuronNum=8192), scan.compiler_input)
    assert "Izhikevich" in caplog.text and "built-in" in caplog.text
    d.write_to_bin(tmp_path)
    assert len((tmp_path / "uop_96bit" / "uop_0.bin").read_bytes()) == 4096


def nmda_network():
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
    net.E, net.I = bp.dyn.LifRef(12, **lif), bp.dyn.LifRef(4, **lif)
    for name, pre, post in (("E2I", net.E, net.I), ("I2E", net.I, net.E)):
        comm = bp.dnn.CSRLinear(bp.conn.FixedProb(0.5, pre=pre.num, post=post.num, seed=2), 0.6)
        setattr(net, name, bp.dyn.FullProjAlignPreDSMg(
            pre=pre, delay=0.0, syn=bp.dyn.NMDA.desc(pre.num), comm=comm,
            out=bp.dyn.COBA(E=0.0), post=post))
    return net


# Why zk1 cannot run the model, with the compiler's fixed text.
@pytest.mark.parametrize("make, error, message", [
    (lambda: network(bp.dyn.HH), NotImplementedError,
     r"^HH keeps 3 state variables beside V \(m, h, n\) and a zk1 neuron row holds 2 \(Not "
     r"support more than 2 remaining params\); HH needs exponential, and zk1 has no exp or log "
     r"instruction: zk2 runs HH \(vexakit.BrainpyLib.zk2_spiking\)"),
    (lambda: network(bp.dyn.ExpIF), NotImplementedError,
     r"暂不支持指令 exponential: ExpIF needs exponential, and zk1 has no exp or log "
     r"instruction: zk2 runs ExpIF \(vexakit.BrainpyLib.zk2_spiking\)"),
    (nmda_network, NotImplementedError,
     r"synapse model NMDA takes the step's weights into its rise variable x1, and a weight "
     r"phase that adds them into g1 cannot feed it: use Expon synapses on this chip, or zk2 "
     r"\(vexakit.BrainpyLib.zk2_spiking\) for NMDA"),
])
def test_models_zk1_cannot_run_are_refused_with_the_reason(make, error, message):
    scan = netscan(make(), 1.0)
    with pytest.raises(error) as e:
        Compiler_SNN(config(), scan.compiler_input)
    assert re.fullmatch(message, str(e.value))


def test_fpga_lifref_file_set(tmp_path):
    scan = netscan(NETWORKS["LifRef"](), 1.0)
    d = Compiler_SNN(config(IsAsic=False), scan.compiler_input)
    d.write_to_bin(tmp_path)
    words = struct.unpack("<27I", (tmp_path / "property" / "property_0.bin").read_bytes())
    assert words[0] == 0 and words[5] == 51  # held 50 steps (5 ms of 0.1 ms), counted to 51
    assert len((tmp_path / "uop_32bit" / "uop_0.bin").read_bytes()) == 4096
    names = [r.name for r in d.register_constants]
    assert names[:4] == ["SR0", "SR1", "SR2", "SR3"] and "SR17" in names


def imm_word(stmt):
    """The 32-bit immediate at the top of field 0 of an assignment or arithmetic word."""
    w = progs.record_words(stmt)
    return (((w[2] & 0x3FFFFF) << 20) | (w[1] >> 12)) >> 10


def test_integer_programs_of_the_builtin_models(caplog):
    from types import SimpleNamespace

    from vexakit.SNNCompiler.snn_compiler_zk1 import zk1_gen_byte, zk1_gen_short

    compIn = SimpleNamespace(neuron_num=1022, cv={"neuron_name": "LifRef"})
    byte = zk1_gen_byte.UOP_zk1_SNN(compIn)
    assert byte.neu_num == 7166 and byte.weight_phase == 60558 and byte._body_size == 77
    assert list(byte.v_func_1) == ["V0", "V1", "g0", "g1", "I0", "I1"]
    stored = byte.uop_result
    # Each threshold one lane unit below the model's (100; NPU k's 20 + 6k): the chip spikes
    # where immediate - V is negative, the model at V >= its threshold.
    assert imm_word(stored[99]) == imm_word(stored[100]) == 0x63636363
    npu0, npu15 = byte.func_to_zk1_uop_cus(0), byte.func_to_zk1_uop_cus(15)
    assert imm_word(npu0[99]) == imm_word(npu0[100]) == 0x13131313
    assert imm_word(npu15[99]) == imm_word(npu15[100]) == 0x6D6D6D6D
    assert imm_word(npu15[94]) == imm_word(npu15[95]) == 0x01010101
    assert [i for i in range(256) if npu15[i] is not stored[i]] == [2, 94, 95, 99, 100]

    short = zk1_gen_short.UOP_zk1_SNN(compIn)
    assert short.neu_num == 5118 and short.weight_phase == 2**25
    npu15 = short.func_to_zk1_uop_cus(15)  # NPU 15 is selected by every draw
    changed = [i for i in range(256) if npu15[i] is not short.uop_result[i]]
    assert len(changed) == 3 and changed[0] == 2
    assert all(imm_word(npu15[i]) == 0x00020002 for i in changed[1:])
    assert all(imm_word(short.uop_result[i]) == 0 for i in changed[1:])  # the tail's I_x lines
    assert "LifRef" in caplog.text


def test_fp32_selected_npu_adds_its_input_current_on_line_74():
    from types import SimpleNamespace

    from vexakit.SNNCompiler.snn_compiler_zk1 import zk1_gen_float

    def delta_V(V, I):  # an increment model: the compiler's "delta_V" tail with line 74
        return (I - V) * 0.1

    compIn = SimpleNamespace(
        v_func=({"delta_V": delta_V},), i_func=(), g_func=(), remaining_params=[],
        cv={"neuron_name": "Lif", "V_th": -50.0, "V_reset": -65, "tau_ref": 2.0},
        neuron_num=5000, nConn=123)
    gen = zk1_gen_float.UOP_zk1_SNN(compIn)
    assert gen.neu_num == 1024 and gen.uop_result[4].asm_value.startswith("R_VRST_REG1 = -65.0")
    gen.Ix_npu_random = True
    gen.rng = SimpleNamespace(randrange=lambda n: 7)  # the draw selects NPU 7 only
    assert [i for i, (a, b) in enumerate(zip(gen.func_to_zk1_uop_cus(3), gen.uop_result))
            if a is not b] == [2]
    npu7 = gen.func_to_zk1_uop_cus(7)
    changed = [i for i in range(256) if npu7[i] is not gen.uop_result[i]]
    assert len(changed) == 2 and changed[0] == 2
    assert progs.record_words(npu7[changed[1]]) == progs.record_words(gen.uop_result[changed[1]])
