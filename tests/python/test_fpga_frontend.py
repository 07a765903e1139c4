"""The FPGA compiler's front end and compiler record: merged programs, constant registers,
argument binding and statement binding."""

import brainpy as bp
import pytest

from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator_core import UOPCompilerBase
from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator_ops import (
    UOPCompilerBaseWithMethods as Compiler)
from vexakit.SNNCompiler.snn_compiler_FPGA.frontend.ir_intake import ir_intake
from vexakit.SNNCompiler.snn_compiler_FPGA.frontend.proto_ir_intake import (
    AttrDict, Func, FuncGroup, IRCmd, ParsedIR)
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import StableHLOProgram
from vexakit.lowering import lower_update

CV = dict(V_rest=-65.0, R=1.0, tau=10.0, dt=0.1, V_c=-50.0, c=0.07, a=0.02, tau_w=10.0,
          p1=0.04, p2=5.0, p3=140.0, b=0.2, V_reset=-68.0, V_th=-50.0, tau_ref=2.0,
          tau1=5.0, tau2=9.0, E1=0.0, E2=-80.0, I_input=0.7)
# The models the FPGA unit can take: no exponential.
FPGA_MODELS = [m for m in eqbank.NEURON_MODELS if m.startswith(("Lif", "Izhikevich", "AdQuaIF"))]


def three(V, I):  # three integer statements (the example arguments are integers)
    a = V + I
    b = a * I
    return b * V


def two(u, V):
    a = u * V
    return a + u


# -- merge ---------------------------------------------------------------------------------

def test_worked_merge_names_arguments_and_renumbers():
    p = ParsedIR.load({"V": three, "u": two})
    assert isinstance(p, AttrDict) and isinstance(p.func_group, FuncGroup)
    assert [(d.index, d.info[0].value) for d in p.func_head.arg_defs] == [(0, "V"), (1, "I"), (2, "u")]
    stmts = p.func_body.statements
    assert [s.reg_index for s in stmts] == list(range(5))
    assert stmts[4].operands[0] == {"type": "reg_index", "value": 3}
    assert [o.value for o in stmts[3].operands] == ["u", "V"]
    ret = p.func_body.return_statement
    assert [(o.value, o.name) for o in ret.operands] == [(2, "V"), (4, "u")]
    assert "dtype" not in ret
    assert p.module_head.at_identifier == "@jit_V_u" and p.func_head.name == "@main"
    assert p.func_arg_names == {0: "V", 1: "I", 2: "u"}
    assert p.func_group.args == ["V", "I", "u"] and p.func_group.returns == ["V", "u"]


def test_input_currents_share_I_and_a_single_function_keeps_its_numbers():
    def f(V, I_ext):
        return V * I_ext

    def g(g, Isyn):
        return g + Isyn

    assert list(ParsedIR.load({"V": f, "g": g}).func_arg_names.values()) == ["V", "I", "g"]
    one = ParsedIR.load({"V": three})
    assert [s.reg_index for s in one.func_body.statements] == [0, 1, 2]
    assert one.module_head.at_identifier == "@jit_V"
    assert one.func_body.return_statement.operands[0].name == "V"
    assert Func.load({"V": f}) == FuncGroup([Func(["V", "I"], f, "V")])


@pytest.mark.parametrize("funcs, kind, text", [
    ({}, ValueError, "the function mapping is empty"),
    ({"V": lambda V, I_ext, Isyn: V * I_ext + Isyn}, ValueError, "I_ext and Isyn both begin with I"),
    ({"V": three, "u": lambda u, V: V}, ValueError, "it returns an argument or a constant directly"),
    ({"V": lambda V, *rest: V}, TypeError, "函数参数没有名字"),
])
def test_merge_refuses(funcs, kind, text):
    with pytest.raises(kind, match=text):
        ParsedIR.load(funcs)


def test_parameters_come_from_the_signature_and_none_is_lowered_with_none():
    def f(V=-65.0, I=0.0):
        return V * I

    assert list(ParsedIR.load_one_func(f).func_arg_names.values()) == ["V", "I"]
    empty = ParsedIR.load_one_func(lambda: 1.5)
    assert empty.func_head.arg_defs == [] and empty.func_arg_names == {}


def test_grammar_object_and_func_group_errors():
    tree = ir_intake.parse_string(lower_update(three).stablehlo).as_dict()
    assert [s.cmd for s in tree.func_body.statements] == ["add", "multiply", "multiply"]
    assert IRCmd.multiply == "multiply" and len(IRCmd) == 7
    with pytest.raises(RuntimeError, match=r"^3 is NOT Func but <class 'int'>$"):
        FuncGroup([Func([], three, "V"), 3]).returns


def test_joint_eq_gives_one_func_per_equation():
    (funcs,) = eqbank.v("Izhikevich", CV)

    def dV(V, t, u, I_ext):
        return 0.04 * V * V + 5 * V + 140 - u + I_ext

    def du(u, t, V):
        return 0.02 * (0.2 * V - u)

    eq = bp.JointEq(dV, du)
    group = Func.load({"whatever": eq})
    assert [(f.args, f.returns) for f in group] == [
        (list(eq.args_in_eqs[0]), "V"), (list(eq.args_in_eqs[1]), "u")]
    assert group[0].args[-1] == "I_ext"
    p = ParsedIR.load({"whatever": eq})
    assert p.func_group.returns == ["V", "u"] and "I" in p.func_arg_names.values()


def fpga_functions(model):
    (v,) = eqbank.v(model, CV)
    (g,) = eqbank.g("Expon", CV)
    (i,) = eqbank.i("COBA", CV)
    return {**v, **g}, i


@pytest.mark.parametrize("model", FPGA_MODELS)
def test_model_programs_match_the_zk2_front_end(model):
    func, i_func = fpga_functions(model)
    for funcs in (func, i_func):
        fpga = ParsedIR.load(funcs)
        zk2 = StableHLOProgram.load(funcs)
        ours = [(s.cmd, [o.value for o in s.operands if o.type != "arg_index"])
                for s in fpga.func_body.statements]
        theirs = [(s.cmd, [o.value for o in s.operands if o.type != "arg_index"])
                  for s in zk2.func_body.to_python().statements]
        assert ours == theirs
        names = zk2.func_arg_names
        for a, b in zip(fpga.func_body.statements, zk2.func_body.to_python().statements):
            for oa, ob in zip(a.operands, b.operands):
                if oa.type == "arg_index":
                    assert oa.value == ("I" if names[ob.value].startswith("I") else names[ob.value])


# -- compiler record -----------------------------------------------------------------------

@pytest.mark.parametrize("bits", [3, 4])
def test_construction_preloads_reset_refractory_and_zero(bits):
    c = UOPCompilerBase(func={}, result_bits=bits)
    assert c.regs.result_bits == bits and c.update_method == {}
    assert {(r.name, r.alias, r.value) for r in c.preload_constants} == {
        ("SR0", "V_reset", None), ("SR1", "T_refrac", None), ("SR17", "ZERO_REG", 0)}
    assert all(set(r.used_by) == {-2} for r in c.preload_constants)


def test_add_constant_reg():
    c = UOPCompilerBase(func={})
    assert c.add_constant_reg(0) is c.regs.SR17
    one = c.add_constant_reg(1)
    assert one is c.add_constant_reg(1) and one.name == "SR2"
    half = c.add_constant_reg(0.5)
    assert half is c.add_constant_reg(0.5)
    assert c.add_constant_reg(2) is c.add_constant_reg(2.0)
    c.regs.SR0.value = 10.0
    assert c.add_constant_reg(10) is c.regs.SR0
    c.regs.SR1.value = 3
    three_reg = c.add_constant_reg(3)
    assert three_reg is not c.regs.SR1 and three_reg in c.preload_constants
    while True:
        try:
            c.add_constant_reg(100.0 + len(c.preload_constants))
        except RuntimeError as e:
            assert str(e) == "找不到没有使用过的共享寄存器."
            break
    before = set(c.preload_constants)
    assert c.add_constant_reg(0.5) is half and set(c.preload_constants) == before


# -- binding -------------------------------------------------------------------------------

def mul3(V, a, b):
    return V * a * b


@pytest.mark.parametrize("bits, update_method, expect", [
    (3, None, ["R6", "R9", "R8"]),
    (3, {"a": "update"}, ["R6", "R4", "R9"]),
    (4, {"a": "update"}, ["R6", "R9", "R8"]),
])
def test_func_args(bits, update_method, expect):
    c = Compiler(func={"V": mul3}, result_bits=bits, update_method=update_method)
    args = c.func_args
    assert [r.name for r in args.values()] == expect
    assert [(r.alias, r.as_arg, set(r.used_by)) for r in args.values()] == [
        (n, n, {-1}) for n in ("V", "a", "b")]
    for r in args.values():
        assert r not in c.regs.valid_func_arg_regs and r not in c.regs.valid_result_regs


def test_predefined_and_input_current_registers():
    def f(V, g1, g2, x, I_syn):
        return V * g1 * g2 * x * I_syn

    c = Compiler(func={"V": f}, used_arg_names={"g1": "R2", "g2": "R3", "other": "R8"},
                 i_reg_name="R4")
    c.regs.R4.used_by = {5}
    names = [(r.name, r.as_arg) for r in c.func_args.values()]
    assert names == [("R2", "g1"), ("R3", "g2"), ("R8", "other"), ("R6", "V"), ("R9", "x"),
                     ("R4", "I")]
    assert set(c.regs.R4.used_by) == {-1}
    same = Compiler(func={"V": f}, used_arg_names={"g1": "R2", "g2": "R2"})
    with pytest.raises(ValueError, match="^predefined arguments g1 and g2 are both placed in register R2; "):
        same.func_args


def test_statement_binding_and_output_users():
    def f(V, u):
        return V * 1.5 + u

    def g(u):
        return u * 2.0

    c = Compiler(func={"V": f, "u": g})
    stmts = c.ir_stmts
    n = len(stmts)
    assert [s.reg_index for s in stmts] == list(range(n))
    const = stmts[1].operands[0]
    assert stmts[1].cmd == "constant" and const.value == 1.5 and 1 in const.used_by
    ret = c.return_names
    assert list(ret.values()) == ["V", "u"]
    for k, (stmt_id, name) in enumerate(ret.items()):
        reg = c._reg_results[stmt_id]
        assert reg.as_return == name and {stmt_id, n + k} <= set(reg.used_by)
    reader = stmts[2]
    assert reader.operands[0] is c._reg_results[0] and 2 in c._reg_results[0].used_by
    with pytest.raises(RuntimeError, match=r"^结果寄存器 0 已经被占用\.$"):
        c.get_result_reg(0)
    assert c.ir_stmts[0] is stmts[0]


def test_update_result_reg_moves_every_use():
    def f(V):
        a = V * 2.0
        return a * a + a

    c = Compiler(func={"V": f})
    stmts = c.ir_stmts
    target = c.regs.R0
    old = c._reg_results[2]  # a, read twice by one statement and once by another
    users = set(old.used_by)
    c.update_result_reg(2, target)
    assert sum(op is target for s in stmts for op in s.operands) == 3
    assert users <= set(target.used_by) and old.used_by == set() and c._reg_results[2] is target
    last = max(c.return_names)
    out = c._reg_results[last]  # read by nobody: its output mark still moves
    c.update_result_reg(last, c.regs.R1)
    assert set(out.used_by) == set() and len(stmts) in c.regs.R1.used_by
