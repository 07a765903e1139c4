"""The zk2 neuron-equation compiler as user scripts and program generators see it."""

import json
from pathlib import Path

import brainpy as bp
import jax.numpy as jnp
import pytest

from fixture_scripts import load_script

from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import (RegisterCollection,
                                                                      Registerzk2)
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator_core import UOPzk2CompilerBase
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import (LoweredFunc,
                                                                      StableHLOStatement)
from vexakit.lowering import lower_update

MODELS = Path(__file__).resolve().parents[1] / "data" / "zk2_models"
REGEN = load_script(MODELS / "regen.py", "zk2_models_regen")


def words(statements):
    return [s.bin_value_for_uop for s in statements]


def leak(V, I):
    return V + 0.5 * (I - V)


# -- the record --------------------------------------------------------------------------

def test_record_fields_and_lazy_lowering():
    def unlowerable(*V):
        return V[0]

    funcs = {"V": unlowerable}
    c = UOPzk2Compiler(funcs)  # nothing is lowered yet
    assert isinstance(c, UOPzk2CompilerBase)
    assert c.funcs is funcs and c.constants == {} and c.update_method == {}
    assert c.uop_builder.regs is c.regs
    assert not c._compiled and not c._stablehlo_statements_updated and c.uopzk2_results == []
    other = UOPzk2Compiler(funcs)
    assert other.regs is not c.regs
    with pytest.raises(TypeError, match="函数参数没有名字"):
        c.stablehlo_program

    regs = RegisterCollection()
    kept = UOPzk2CompilerBase({"V": leak}, regs=regs)
    assert kept.regs is regs and kept.uop_builder.regs is regs


def test_brainpy_models_as_the_compiler_reads_them():
    lif = UOPzk2Compiler({"V": bp.dyn.Lif(1).derivative})
    args = lif.func_args
    assert [(r.name, r.alias, r.as_arg, set(r.used_by)) for r in args.values()] == [
        ("R0", "V", "V", {-1}), ("R1", "t", "t", {-1}), ("R2", "I", "I", {-1})]
    assert repr(lif.regs[3]) == "<R3 = 0, used by: []>"
    statements = lif.stablehlo_statements
    assert all(len(entry) == 1 for entry in statements.values())
    assert all(isinstance(op, (Registerzk2, float)) for entry in statements.values()
               for op in entry[0].operands)

    # A JointEq under one key: its first result takes the key, the others keep their names.
    hr = UOPzk2Compiler({"HindmarshRose": bp.neurons.HindmarshRose(1).derivative})
    assert list(hr.return_names.values()) == ["HindmarshRose", "y", "z"]
    # JAX writes the constant first (c * x, c - x); the model compiles all the same.
    assert len(hr.compile()) > 0


def test_tables_hold_the_compilers_own_objects():
    c = UOPzk2Compiler({"V": leak})  # 0: I - V, 1: convert, 2: 0.5, 3: multiply, ...
    table = c.stablehlo_statements
    assert isinstance(table[0][0], StableHLOStatement)
    r = c.get_result_reg(0)
    assert r.name == "DUMMY_1024" and c.get_result_reg(0) is r and c.stmt_results[0] is r
    assert table[1][0].operands[0] is r
    c.replace_result_reg(old_reg=r, new_item=1.5)
    assert table[1][0].operands == [1.5] and c.stmt_results[0] == 1.5
    assert 1024 not in c.regs.regs
    with pytest.raises(TypeError, match=r"不支持 type\(new_item\) = <class 'int'>"):
        c.replace_result_reg(old_reg=c.get_result_reg(1), new_item=0)


def test_compile_returns_one_list_and_checks_its_arguments():
    c = UOPzk2Compiler({"V": leak})
    with pytest.raises(TypeError, match="predefined_regs"):
        c.compile(predefined_regs=["V"])
    out = c.compile()
    assert c.compile({"V": "R3"}) is out and c.uopzk2_results is out
    assert c.get_return_reg("V").name.startswith("R")
    with pytest.raises(ValueError, match="没有找到函数结果寄存器 return_name = 'u'"):
        c.get_return_reg("u")
    with pytest.raises(TypeError, match="return_name"):
        c.get_return_reg(1)
    with pytest.raises(TypeError, match="negate: 不支持非 Registerzk2, type\\(operands\\[i\\]\\) = float"):
        c.check_type([1.0, c.regs[0]], [Registerzk2], "negate")
    c.check_type([c.regs[0], 2.0, "extra"], [Registerzk2, (Registerzk2, float)], "add")


def test_compile_all_splits_and_joins():
    funcs = {"V_d": leak, "I": lambda V, g: g * (2.0 - V), "i_lower": lambda V: V + V}
    i, v, statements = UOPzk2Compiler.compile_all(funcs, constants={"V_th": -50.0},
                                                  predefined_regs={"V": "R3"})
    assert type(v) is UOPzk2Compiler and list(i.return_names.values()) == ["I"]
    assert sorted(v.return_names.values()) == ["V_d", "i_lower"]
    assert [id(s) for s in statements] == [id(s) for s in i.compile() + v.compile()]
    assert v.constants == {"V_th": -50.0}
    assert {-3, -2} <= set(v.regs[3].used_by)

    _, only_v, joined = UOPzk2Compiler.compile_all({"V": leak})
    assert words(joined) == words(only_v.compile())
    for bad in ({"funcs": [leak]}, {"funcs": {"V": leak}, "constants": 3},
                {"funcs": {"V": leak}, "predefined_regs": "R3"}):
        with pytest.raises(TypeError):
            UOPzk2Compiler.compile_all(**bad)
    with pytest.raises(KeyError, match="找不到寄存器 key = 'R99'."):
        UOPzk2Compiler.compile_all({"V": leak}, predefined_regs={"V": "R99"})


def test_results_no_statement_computes_are_refused():
    (cuba,) = eqbank.i("CUBA", dict(tau1=5.0))  # I = g1: nothing computed
    with pytest.raises(ValueError, match="is no value its own statements compute"):
        UOPzk2Compiler.compile_all(cuba)
    with pytest.raises(ValueError, match="the result V became the constant 2.0"):
        UOPzk2Compiler.compile_all({"V": lambda V: jnp.float32(2.0)})


# -- the neuron models ---------------------------------------------------------------------

FIXTURES = {path.stem: path for path in sorted(MODELS.glob("*.json"))}


def test_every_fixture_has_its_model():
    assert sorted(name for name, _ in REGEN.models()) == sorted(FIXTURES)


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_models_compile_from_functions_as_from_their_fixture_texts(name):
    """The functions lower now as the fixture recorded, and compile to the same words."""
    fixture = json.loads(FIXTURES[name].read_text())
    funcs = dict(REGEN.models())[name]
    texts = {f["key"]: LoweredFunc(f["name"], f["args"], f["stablehlo"])
             for f in fixture["functions"]}
    assert list(texts) == list(funcs)
    for key, func in funcs.items():
        assert lower_update(func).stablehlo == texts[key].stablehlo, key
    assert words(UOPzk2Compiler.compile_all(funcs)[2]) == \
        words(UOPzk2Compiler.compile_all(texts)[2])


def test_model_variants_share_their_equations():
    """Ref and LTC variants update like their base model, so one fixture serves them."""
    consts = {k: v for cv in REGEN.NEURON_CV.values() for k, v in cv.items()}
    consts.update(dt=0.1, I_input=0.7)
    texts = {}
    for name in eqbank.NEURON_MODELS:
        (funcs,) = eqbank.v(name, consts)
        flat = {k: f for step in (funcs.values() if "0" in funcs else [funcs])
                for k, f in step.items()}
        texts[name] = {k: lower_update(f).stablehlo for k, f in flat.items()}
    for name, text in texts.items():
        base = name.replace("Ref", "").replace("LTC", "")
        assert text == texts[base], name
