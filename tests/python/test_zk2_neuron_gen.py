"""The point-neuron program `UOP_zk2_SNN`, the compiled steps 2 and 3 of the four-step
generators and the parameter module `hwparams`, from eqbank's models as a network's
compiler input carries them. The C++ tests run the compiled sections in the interpreter;
these check the road from Python: what the generators place where."""

import importlib.util
import itertools
import re
from pathlib import Path
from types import SimpleNamespace

import pytest

from vexakit.attrdict import AttrDict
from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler.snn_compiler_zk2 import hwparams, zk2_neuron_gen, zk2_thermal_gen
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import UOPzk2
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import OPType, UOP_RW
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_kinetic_gen import UOP_zk2_HHChannel
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_neuron_gen import UOP_zk2_SNN
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_thermal_gen import UOP_zk2_HHtemp

_spec = importlib.util.spec_from_file_location(
    "zk2_model_constants", Path(__file__).resolve().parents[1] / "data" / "zk2_models" / "regen.py")
_regen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_regen)

CONFIG = {"Base": 1, "Split": 1, "Dtype": "fp32"}
RESETS = {"V_reset": -60.0, "c": -65.0}
NOP_WORD = "0" * 64


def word(t):
    return UOP_RW(OP_TYPE=t).bin_value_for_uop


def compiler_input(name, remaining=(), syn=None, out=None, **extra):
    consts = dict(_regen.NEURON_CV[name], dt=0.1, I_input=0.7, V_th=-50.0, neuron_name=name)
    consts.update(extra)
    if syn:
        consts.update(_regen.SYN_CV)
    cv = AttrDict(consts)
    return SimpleNamespace(cv=cv, remaining_params=list(remaining), v_func=eqbank.v(name, cv),
                           i_func=eqbank.i(out, cv), g_func=eqbank.g_single(syn, cv),
                           neuron_num=4, nConn=0)


def bins(elements):
    return [e.bin_value_for_uop for e in elements]


# (model, extra states, synapse, output, constants): every eqbank point-neuron model, and
# the synapse and output models in front of one.
POINT_MODELS = [
    ("Lif", (), None, None, {"V_reset": -60.0}),
    ("ExpIF", (), None, None, {"V_reset": -60.0}),
    ("AdExIF", ("w",), None, None, {"V_reset": -60.0, "b": 1.5}),
    ("AdQuaIF", ("w",), None, None, {"V_reset": -60.0, "b": 1.5}),
    ("Izhikevich", ("u",), None, None, {"c": -65.0, "d": 8.0}),
    ("HH", ("m", "h", "n"), None, None, {}),
    ("Lif", (), "Expon", "COBA", {"V_reset": -60.0}),
    ("Lif", (), "NMDA", "CUBA", {"V_reset": -60.0}),
]


@pytest.mark.parametrize("name,remaining,syn,out,extra", POINT_MODELS,
                         ids=[f"{m[0]}-{m[2]}-{m[3]}" for m in POINT_MODELS])
def test_point_program_places_the_compiled_equations(name, remaining, syn, out, extra):
    comp_in = compiler_input(name, remaining, syn, out, **extra)
    gen = UOP_zk2_SNN(comp_in, CONFIG)
    assert (gen.compIn, gen.cv, gen.base, gen.split, gen._dtype) == (comp_in, comp_in.cv, 1, 1, "fp32")
    program, syn_len, neu_len = gen.func_to_zk2_uop()

    funcs, params = hwparams.get_funcs(1, 1, comp_in.cv, "fp32", comp_in)
    predefined, reg_var_list, reg_wacc_list = hwparams.get_predefined_regs(1, 1, comp_in)
    # No state where the tails (R0, R1, R13) or the synapse block's loads (R14, R15) write.
    assert not {int(r[1:]) for r in predefined.values()} & {0, 1, 13, 14, 15}
    constants = {"V_th": -50.0, **{k: extra[k] for k in ("b", "d") if k in extra}}
    if name == "HH":
        constants.update(m=0.5, h=1.1, n=3.3)
    statements = UOPzk2Compiler.compile_all(funcs=funcs, constants=constants,
                                            predefined_regs=predefined)[2]
    # Weight sums kept apart from a state (NMDA's, a bare input current) are cleared after.
    statements = list(statements) + hwparams.get_clears(1, 1, comp_in)
    S = len(statements)
    v = 1 if len(remaining) == 1 else 0
    E = 396 + S + v

    assert len(program) == max(E, 769) and syn_len == 128
    assert neu_len == (128 if E < 513 else E - 385 + 10)
    got = bins(program)
    assert got[0] == NOP_WORD and got[257] == word(OPType.BUS_LOAD)
    assert got[258] == word(OPType.SRAM_LOAD) and got[268] == word(OPType.SRAM_SAVE)
    assert got[262] == hwparams.get_w_acc(1, 1, reg_wacc_list).bin_value_for_uop
    assert got[385] == word(OPType.SRAM_LOAD) and got[386:389] == [NOP_WORD] * 3
    assert got[389:389 + S] == bins(statements)
    assert got[389 + S:392 + S] == [NOP_WORD] * 3
    assert got[392 + S] == hwparams.get_vset(1, reg_var_list).bin_value_for_uop
    if v:
        reg = int(predefined[remaining[0]][1:])
        assert got[393 + S] == hwparams.get_vset_v3(1, [reg]).bin_value_for_uop
    assert got[E - 3:E] == [word(OPType.SPIKE_GEN), NOP_WORD, word(OPType.SRAM_SAVE)]
    assert set(got[E:]) <= {NOP_WORD}
    # The SR loads carry the constant list, V_th in SR15 and the reset potential in SR14.
    consts = hwparams.get_const_list(params)
    assert consts[15] == -50.0 and consts[14] == extra.get("V_reset", extra.get("c", 0.0))


def test_every_layout_gives_one_program():
    comp_in = compiler_input("Izhikevich", ("u",), c=-65.0, d=8.0)
    programs = set()
    for split, dtype in itertools.product((1, 2, 4), ("fp32", "fp16", "int8")):
        base = 1
        program, syn_len, neu_len = UOP_zk2_SNN(
            comp_in, {"Base": base, "Split": split, "Dtype": dtype}).func_to_zk2_uop()
        assert (len(program), syn_len, neu_len) == (769, 128, 128)
        programs.add(tuple(bins(program)))
    assert len(programs) == 1
    for config in ({"Base": 3, "Split": 1, "Dtype": "fp32"}, {"Base": 1, "Split": 3, "Dtype": "fp32"},
                   {"Base": 1, "Split": 1, "Dtype": "fp64"}):
        with pytest.raises(ValueError):
            UOP_zk2_SNN(comp_in, config).func_to_zk2_uop()
    # A Base 2 line holds two neurons, which the one-neuron program cannot compute.
    with pytest.raises(ValueError, match="at Base 2 a line holds two neurons"):
        UOP_zk2_SNN(comp_in, {"Base": 2, "Split": 1, "Dtype": "fp32"}).func_to_zk2_uop()


def test_point_program_failures(monkeypatch):
    comp_in = compiler_input("Lif", **RESETS)
    with pytest.raises(KeyError, match="Dtype"):
        UOP_zk2_SNN(comp_in, {"Base": 1, "Split": 1})

    two = compiler_input("Lif", ("y", "z"), **RESETS)
    with pytest.raises(ValueError) as err:
        UOP_zk2_SNN(two, CONFIG).func_to_zk2_uop()
    assert str(err.value) == ("The number of neuron params is greater than 1," + " " * 24
                              + "which is not supported by the current version of the compiler.")

    # A record whose functions were made before a constant went bad: named, not assembled.
    bad = compiler_input("Lif", **RESETS)
    bad.cv["V_th"] = float("nan")
    with pytest.raises(ValueError, match="^model constant V_th must be a finite number"):
        UOP_zk2_SNN(bad, CONFIG).func_to_zk2_uop()

    monkeypatch.setattr(zk2_neuron_gen, "get_const_list", lambda params: [0.0] * 15)
    with pytest.raises(IndexError):
        UOP_zk2_SNN(comp_in, CONFIG).func_to_zk2_uop()


@pytest.mark.parametrize("registers, error, text", [
    ([2, 3], ValueError, "1 or 3 register numbers, not 2"),
    ([2, 3, 16 + 40], ValueError, "the refractory copy's source 56 names no register: a general "
     "register (0 to 15) or SRk as 16 + k (k 0 to 15)"),
    ([2, 3, -1], KeyError, "-1"), ([2, 99, 3], KeyError, "99")])
def test_reset_word_refuses_registers_that_do_not_exist(registers, error, text):
    with pytest.raises(error, match=re.escape(text)):
        hwparams.get_vset(1, registers)


@pytest.mark.parametrize("cls,name,maps", [
    (UOP_zk2_HHChannel, "HHChannel", hwparams.get_predefined_regs_HHChannel),
    (UOP_zk2_HHtemp, "HHtemp", hwparams.get_predefined_regs_HH),
])
def test_compiled_steps_place_the_equations(cls, name, maps):
    comp_in = compiler_input(name)
    gen = cls(comp_in, CONFIG)
    funcs, params = hwparams.get_funcs(1, 1, comp_in.cv, "fp32", comp_in)
    _, map_2, map_3 = maps()
    # The templates copy R6 into R2 and write R7; the tail writes R0.
    for m in (map_2, map_3):
        assert m["V"] == "R2"
        assert not {int(r[1:]) for k, r in m.items() if k != "V"} & {0, 1, 2, 6, 7, 13}
    const_words = [w.bin_value_for_uop[22:54] for w in gen.func_to_zk2_uop_step2()[0][1:17]]

    for step, key, m, at in ((2, "1", map_2, 170), (3, "0", map_3, 165)):
        program, syn_len, neu_len = getattr(gen, f"func_to_zk2_uop_step{step}")()
        statements = UOPzk2Compiler.compile_all(funcs=funcs[key], constants={"V_th": -50.0},
                                                predefined_regs=m)[2]
        S = len(statements)
        end = (184 if step == 2 else 181) + S  # words through SRAM_SAVE
        assert len(program) == max(end, 769) <= 1024 and syn_len == 0
        assert neu_len == end - 161 + 10
        got = bins(program)
        assert got[161] == word(OPType.SRAM_LOAD)
        assert got[at:at + S] == bins(statements)
        assert got[end - 3:end] == [word(OPType.SPIKE_GEN), NOP_WORD, word(OPType.SRAM_SAVE)]
        assert set(got[end:]) <= {NOP_WORD}
        assert [w[22:54] for w in got[1:17]] == const_words
    consts = hwparams.get_const_list(params)
    assert const_words[15] == format(0xC2480000, "032b") and len(consts) == 16  # V_th = -50.0


def test_temperature_steps_use_their_own_register_maps(monkeypatch):
    def refuse():
        raise RuntimeError("the channel maps are not the temperature model's")

    monkeypatch.setattr(zk2_thermal_gen, "get_predefined_regs_HHChannel", refuse)
    gen = UOP_zk2_HHtemp(compiler_input("HHtemp"), CONFIG)
    for step in (1, 2, 3, 4):
        getattr(gen, f"func_to_zk2_uop_step{step}")()
    monkeypatch.setattr(zk2_thermal_gen, "get_funcs", lambda *args: ({"0": {}}, {"V_th": 0.0}))
    with pytest.raises(KeyError):
        gen.func_to_zk2_uop_step2()


def test_assembler_takes_the_regs_mapping_of_a_collection():
    collection = RegisterCollection()
    text = "\n    1: R_3 = R_4 + 1.0\n    2: NOP\n"
    from_mapping = list(UOPzk2.create_from_expr(text, regs=collection.regs))
    from_collection = list(UOPzk2.create_from_expr(text, regs=collection))
    assert bins(from_mapping) == bins(from_collection) and len(from_mapping) == 2
    with pytest.raises(TypeError):
        list(UOPzk2.create_from_expr(text, regs={3: "R3"}))
    with pytest.raises(TypeError):
        list(UOPzk2.create_from_expr(text, regs=[collection]))
