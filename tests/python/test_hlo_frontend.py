"""The compilers' front end as user scripts and the compilers see it."""

from pathlib import Path

import jax.numpy as jnp
import pytest

from fixture_scripts import load_script

from vexakit.attrdict import AttrDict
from vexakit.BrainpyLib.netscan import AttrDict as netscan_attr_dict
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.hloreader import StableHLOParser
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import (
    Func, FuncGroup, LoweredFunc, StableHLOProgram, StableHLOStatement, SupportedOP)

DATA = Path(__file__).resolve().parents[1] / "data" / "stablehlo"
REGEN = load_script(DATA / "regen.py", "stablehlo_regen")


def func_for_ir(V, V_rest):
    return 42 * (V - V_rest) + V_rest


# -- fixtures against the installed JAX --------------------------------------------------

@pytest.mark.parametrize("name", sorted(REGEN.FUNCTIONS))
def test_fixture_parses_as_lowering_now(name):
    func = REGEN.FUNCTIONS[name]
    now = StableHLOProgram.load_one_func(func)
    names = list(now.func_arg_names.values())
    for path in [DATA / f"{name}.mlir", DATA / f"{name}.debug.mlir"]:
        if path.exists():
            assert StableHLOProgram.from_text(path.read_text(), names).to_python() == \
                now.to_python(), path.name


def test_fixture_models_merge_as_groups():
    import brainpy as bp
    f = REGEN.FUNCTIONS
    program = StableHLOProgram.load({
        "HH": bp.JointEq(f["hh_V"], f["hh_m"], f["hh_h"], f["hh_n"]),
        "I": f["lif_V"],
    })
    assert program.module_head.at_identifier == "@jit_V_m_h_n_I"
    assert list(program.func_arg_names.values()) == ["V", "t", "m", "h", "n", "I"]
    sizes = [len(StableHLOProgram.load_one_func(f[k]).statement_list)
             for k in ("hh_V", "hh_m", "hh_h", "hh_n", "lif_V")]
    ends = [sum(sizes[:k + 1]) - 1 for k in range(len(sizes))]
    assert program.return_list == [f"reg_index: {e}" for e in ends]
    assert [op.name for op in program.func_body.return_statement.operands] == \
        ["V", "m", "h", "n", "I"]
    assert [s.reg_index for s in program.statement_list] == list(range(sum(sizes)))


# -- one function -------------------------------------------------------------------------

def test_one_function_worked_example():
    p = StableHLOProgram.load_one_func(func_for_ir)
    assert p.module_head.at_identifier == "@jit_func_for_ir"
    assert p.func_head.name == "@main"
    assert p.func_arg_names == {0: "V", 1: "V_rest"}
    first = p.statement_list[0]
    assert (first.reg_index, first.cmd, first.operands) == \
        (0, "subtract", ["arg_index: 0", "arg_index: 1"])
    assert p.statement_list[3].reg_index == 3
    assert p.return_list == ["reg_index: 3"]
    assert p.func_group == {}
    assert "dtype" not in p.func_body.return_statement


def test_argument_names_and_count():
    def lif(V, t, I_ext, V_rest=-65.0, tau=10.0):  # t unused; defaults not in the names
        return (-V + V_rest + I_ext) / tau
    p = StableHLOProgram.load_one_func(lif)
    assert list(p.func_arg_names.values()) == ["V", "t", "I_ext", "V_rest", "tau"]
    assert p.func_head.arg_defs[1].info == [{"name": ["jax", "arg_info"], "value": "t"}]
    text = (DATA / "older" / "named_args.mlir").read_text()
    with pytest.raises(ValueError, match="has 3 arguments"):
        StableHLOProgram.load_one_func(LoweredFunc("f", ["V", "V_rest", "I"], text))
    assert StableHLOProgram.load_one_func(LoweredFunc("f", ["a", "b"], text)).func_arg_names \
        == {0: "V", 1: "V_rest"}


def test_statement_list_is_kept_and_shared():
    p = StableHLOProgram.load_one_func(func_for_ir)
    first = p.statement_list
    first[0].operands = [1.5, "reg_index: 0", 0]
    assert p.statement_list is first and p.statement_list[0] is first[0]
    assert p.statement_list[0].operands == [1.5, "reg_index: 0", 0]
    assert p.statement_list[0] == StableHLOStatement(0, "subtract", [1.5, "reg_index: 0", 0])
    with pytest.raises(TypeError):
        first[0].operands = [object()]


def test_tree_reads_and_writes_in_place():
    p = StableHLOProgram.load_one_func(func_for_ir)
    absent = p.func_body.nothing_here
    assert isinstance(absent, AttrDict) and absent == {} and "nothing_here" not in p.func_body
    ops = p.func_body.statements[2].operands
    ops[0].value = 9
    ops.append({"type": "constant", "value": 2.5})
    assert p.func_body.statements[2].operands.to_python() == [
        {"type": "reg_index", "value": 9}, {"type": "reg_index", "value": 0},
        {"type": "constant", "value": 2.5}]
    p.raw_program = ["x"]
    p.extra = {"a": [1, {"b": None}]}
    assert p.extra.a[1].b is None and p.raw_program == ["x"]
    del p.func_body.statements[0]
    assert len(p.func_body.statements) == 3
    with pytest.raises(IndexError):
        p.func_body.statements[5]
    with pytest.raises(AttributeError):
        p.func_arg_names = {}


def test_supported_op_values_are_their_names():
    assert [m.value for m in SupportedOP] == [
        "negate", "convert", "constant", "add", "subtract", "multiply", "divide", "power"]
    assert SupportedOP("power") is SupportedOP.power and SupportedOP.add == "add"


# -- groups and merging ------------------------------------------------------------------

def test_hindmarsh_rose_group():
    import brainpy as bp
    derivative = bp.neurons.HindmarshRose(1).derivative
    group = Func.load({"HindmarshRose": derivative})
    assert [(f.args, f.returns) for f in group] == [
        (["V", "t", "y", "z", "I_ext"], "V"), (["y", "t", "V"], "y"), (["z", "t", "V"], "z")]
    program = StableHLOProgram.load({"HindmarshRose": derivative})
    assert program.module_head.at_identifier == "@jit_V_y_z"
    assert program.func_head.return_def == {}
    assert [op.name for op in program.func_body.return_statement.operands] == ["V", "y", "z"]
    assert list(program.func_group.returns) == ["V", "y", "z"]


def test_worked_merge_example():
    def dV(V, I):
        return V * I + V

    def du(u, V):
        return u * V - V

    p = StableHLOProgram.load({"V": dV, "u": du})
    assert p.func_arg_names == {0: "V", 1: "I", 2: "u"}
    assert [(s.reg_index, s.cmd, s.operands) for s in p.statement_list] == [
        (0, "multiply", ["arg_index: 0", "arg_index: 1"]),
        (1, "add", ["reg_index: 0", "arg_index: 0"]),
        (2, "multiply", ["arg_index: 2", "arg_index: 0"]),
        (3, "subtract", ["reg_index: 2", "arg_index: 0"])]
    assert p.return_list == ["reg_index: 1", "reg_index: 3"]
    assert p.module_head.at_identifier == "@jit_V_u"
    assert [d.index for d in p.func_head.arg_defs] == [0, 1, 2]


def test_result_that_is_an_argument_is_refused():
    def dV(V, I):
        return V * I

    with pytest.raises(ValueError, match="function u: its result arg_index: 1"):
        StableHLOProgram.load({"V": dV, "u": lambda u, V: V})
    with pytest.raises(ValueError, match="function u returns 2 values"):
        StableHLOProgram.load({"V": dV, "u": lambda u, V: (u * V, V)})


def test_group_construction_and_input_checks():
    assert FuncGroup().args == [] and FuncGroup().returns == [] and len(FuncGroup()) == 0
    with pytest.raises(RuntimeError) as info:
        FuncGroup([3, 4])
    assert str(info.value) == "3 不是 Func 类型而是 <class 'int'>"
    body = LoweredFunc("f", ["V"], "")
    g = FuncGroup([Func(["V", "t"], body, "V"), Func(["u", "V"], body, "u")])
    g.append(Func(["w"], body, "u"))
    assert g.args == ["V", "t", "u", "w"] and g.returns == ["V", "u"]
    assert g[-1].args == ["w"] and [f.returns for f in g[:2]] == ["V", "u"]
    for load in (Func.load, StableHLOProgram.load):
        with pytest.raises(TypeError):
            load([("V", func_for_ir)])
    with pytest.raises(ValueError):
        StableHLOProgram.load({})


# -- the reader ----------------------------------------------------------------------------

def test_reader_gives_attribute_dictionaries_and_typed_errors():
    tree = StableHLOParser.parse((DATA / "older" / "named_args.mlir").read_text())
    assert isinstance(tree, AttrDict) and isinstance(tree, netscan_attr_dict)  # one class
    assert tree.func_head.arg_defs[0].info[0].value == "V"
    assert tree.func_body.statements[1].operands == [{"type": "constant", "value": 42.0}]
    with pytest.raises(ValueError, match="^StableHLO text cannot be read at line"):
        StableHLOParser.parse("module @m { func.func @main(%a: tensor<f32>) -> tensor<f32> {")
    with pytest.raises(NotImplementedError, match="^暂不支持指令 compare$"):
        StableHLOProgram.load_one_func(lambda V, t: jnp.where(V > t, V, t))
