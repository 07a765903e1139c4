"""The FPGA neuron-equation compiler, checked by running its programs.

The interpreter below is the tests' own reading of the FPGA unit, an assumption rather than
how the unit is known to behave: a CALCU computes s = a1 + a2 and p = m1 * m2 in float32; the sum
and the product stay readable in ADD_S and MUL_P until the next CALCU; results written to
NONE_REG are dropped; R5_NEG and R6_NEG read -R5 and -R6; statements run in order.
"""

import functools
import inspect

import jax.numpy as jnp
import numpy as np
import pytest

from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler.snn_compiler_FPGA.common import Operator
from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator import UOPCompiler

CV = dict(V_rest=-65.0, R=1.0, tau=10.0, dt=0.1, V_c=-50.0, c=0.07, a=0.02, tau_w=10.0,
          p1=0.04, p2=5.0, p3=140.0, b=0.2, V_reset=-68.0, V_th=-50.0, tau_ref=2.0,
          tau1=5.0, tau2=9.0, E1=0.0, E2=-80.0, I_input=0.7)
FPGA_MODELS = [m for m in eqbank.NEURON_MODELS if m.startswith(("Lif", "Izhikevich", "AdQuaIF"))]
PREDEFINED = {"g1": "R2", "g2": "R3"}
F32 = np.float32


# -- the tests' FPGA unit --------------------------------------------------------------------

def run(stream, registers):
    """Registers (index -> float32) when the stream reaches V_SET (or its end)."""
    R = {k: F32(v) for k, v in registers.items()}
    held = {12: F32(0), 13: F32(0)}

    def read(reg):
        i = reg.index
        if i in (10, 11):
            return -R[i - 5]
        if i in held:
            return held[i]
        return R[i]  # a KeyError here is a read of a register nothing wrote

    for u in stream:
        if u.op is Operator.V_SET:
            break
        if u.op is Operator.CALCU:
            s, p = F32(read(u.a1) + read(u.a2)), F32(read(u.m1) * read(u.m2))
            for reg, value in ((u.s, s), (u.p, p)):
                if reg.name != "NONE_REG":
                    R[reg.index] = value
            held = {12: s, 13: p}
    return R


def check_shape(stream, bits):
    """Every word builds; every CALCU has at least four NOP after it."""
    for k, u in enumerate(stream):
        assert u.result_bits == bits
        int(u.value.replace("_", ""), 2)
        for reg in (u.a1, u.a2, u.m1, u.m2, u.s, u.p):
            assert reg is None or (reg.index < 32 and not reg.name.startswith("DUMMY_"))
        if u.op is Operator.CALCU:
            assert all(n.op is Operator.NOP for n in stream[k + 1:k + 5]), k


def preloaded(*compilers):
    regs = {}
    for c in compilers:
        if c is not None:
            for r in c.preload_constants:
                if r.name != "SR1":  # loaded with tau_ref + 1, never read as a number
                    regs[r.index] = r.value
    return regs


def arg_registers(*compilers):
    out = {}
    for c in compilers:
        if c is not None:
            for r in c.func_args.values():
                out.setdefault(r.as_arg, r.index)
    return out


def call(f, values):
    names = list(inspect.signature(f).parameters)
    return f(*(jnp.float32(values[n]) for n in names))


def increment(f, name):
    names = list(inspect.signature(f).parameters)

    @functools.wraps(f)
    def inc(*args):
        return f(*args) - args[names.index(name)]
    return inc


def model(name, group=eqbank.g):
    (v,) = eqbank.v(name, CV)
    (g,) = group("Expon", CV)
    (i,) = eqbank.i("COBA", CV)
    return {**v, **g}, i["I"]


def start_values(rng, names):
    ranges = {"V": (-70.0, -52.0), "u": (-15.0, -5.0)}
    return {n: F32(rng.uniform(*ranges.get(n, (0.0, 1.0)))) for n in names}


def compile_and_run(func, i_func, bits, update_method, acc_names=(), seed=0):
    """Compiles, runs from random states and returns (expected, got) per output."""
    funcs = {k: increment(f, k) if k in acc_names else f for k, f in func.items()}
    i_c, v_c, stream = UOPCompiler.compile_all(
        func=funcs, preload_constants=CV, predefined_regs=PREDEFINED, i_func=i_func,
        update_method=update_method, result_bits=bits)
    check_shape(stream, bits)
    assert [u.op for u in stream[:3]] == [Operator.SRAM_LOAD, Operator.NOP, Operator.NOP]
    assert [u.op for u in stream[-4:]] == [Operator.V_SET, Operator.SPIKE, Operator.SRAM_SAVE,
                                          Operator.END]
    i_list = i_c.get_uop_result() if i_c is not None else []
    assert stream[3:] == i_list + v_c.get_uop_result()
    assert str(calcus(stream)[-1]) == "CALCU: R0 = V_thresh + V_NEG"
    v_set = stream[-4]
    assert v_set.a1.name == "R0" and v_set.a2.name == "SR0" and v_set.a2.value == CV["V_reset"]
    consts = {r.name: r.value for r in v_c.preload_constants}
    assert consts["SR0"] == CV["V_reset"] and consts["SR2"] == CV["V_th"]
    assert consts["SR3"] == CV["V_rest"]
    assert all(15 not in (r.index for r in (u.a1, u.a2, u.m1, u.m2) if r) for u in stream)
    args = arg_registers(i_c, v_c)
    rng = np.random.default_rng(seed)
    results = []
    for _ in range(3):
        values = start_values(rng, [n for n in args if n != "I" or i_func is None])
        regs = preloaded(i_c, v_c)
        regs.update({args[n]: v for n, v in values.items()})
        got = run(stream, regs)
        if i_func is not None:
            values["I"] = F32(call(i_func, values))
        for name, f in func.items():
            want = F32(call(f, values))
            results.append((name, want, got[args[name]]))
    return results


def assert_close(results):
    for name, want, got in results:
        assert np.isclose(got, want, rtol=2e-5, atol=2e-5 * max(1.0, abs(float(want)))), \
            (name, want, got)


# -- models --------------------------------------------------------------------------------

@pytest.mark.parametrize("bits", [3, 4])
@pytest.mark.parametrize("name", FPGA_MODELS)
def test_models_compute_their_equations(name, bits):
    func, i_func = model(name)
    coupled = len(func) > 3  # a second state variable (u, w) that V reads and that reads V
    if coupled and bits == 3:
        # 3-bit results leave R2, R3, R4 as the only argument registers that take a result:
        # g1, g2 and I hold them, and the second state variable finds none.
        with pytest.raises(RuntimeError, match="^找不到未被占用的可作为结果寄存器的函数参数寄存器$"):
            UOPCompiler.compile_all(func=func, preload_constants=CV, predefined_regs=PREDEFINED,
                                    i_func=i_func, update_method={"I": "update"}, result_bits=3)
        # One synapse group and the input current as a plain argument of V do fit.
        func, i_func = model(name, eqbank.g_single)[0], None
    inputs = {} if i_func is None else {"I": "update"}
    update = {**inputs, **{k: "update" for k in func}}
    if coupled:
        with pytest.raises(ValueError, match="still reads the value it held before$"):
            compile_and_run(func, i_func, bits, update)
    else:
        assert_close(compile_and_run(func, i_func, bits, update))
    assert_close(compile_and_run(func, i_func, bits, inputs, acc_names=tuple(func), seed=1))


@pytest.mark.parametrize("bits", [3, 4])
def test_synapses_in_the_neurons_first_order_compute_their_equations(bits):
    # The order the FPGA builds a network in: the current reads the decayed conductances.
    cv = dict(CV, syn_name="Expon", out_name="COBA")
    (v,) = eqbank.v("Lif", cv)
    (g,) = eqbank.g("Expon", cv, order=eqbank.NEURONS_FIRST)
    (i,) = eqbank.i("COBA", cv, order=eqbank.NEURONS_FIRST)
    func = {**v, **g}
    assert_close(compile_and_run(func, i["I"], bits,
                                 {"I": "update", **{k: "update" for k in func}}))


# -- handlers --------------------------------------------------------------------------------

def compile_v(f, bits=3, **kw):
    return UOPCompiler.compile_all(func={"V": f}, preload_constants=CV,
                                   update_method={"V": "update"}, result_bits=bits, **kw)


def run_v(f, bits=3, seed=0):
    """(compiler, stream) after checking V before V_SET against f in float32."""
    _, c, stream = compile_v(f, bits)
    check_shape(stream, bits)
    args = arg_registers(c)
    rng = np.random.default_rng(seed)
    for _ in range(3):
        values = {n: F32(rng.uniform(0.5, 2.0)) for n in args}
        regs = preloaded(c)
        regs.update({args[n]: v for n, v in values.items()})
        got = run(stream, regs)[args["V"]]
        want = F32(call(f, values))
        assert np.isclose(got, want, rtol=1e-5), (got, want)
    return c, stream


def calcus(stream):
    return [u for u in stream if u.op is Operator.CALCU]


def by_value(c, value):
    return [r for r in c.preload_constants if r.value == value]


def test_divide_by_constants():
    c, _ = run_v(lambda V, x: x / 4.0)
    (recip,) = by_value(c, 0.25)
    assert recip.alias == "1/4.0" and not by_value(c, 4.0)
    c, _ = run_v(lambda V, x: x / 4.0 + 4.0 * V)
    assert by_value(c, 0.25) and by_value(c, 4.0)
    c, _ = run_v(lambda V, x: x / 1.0)  # the reciprocal is the divisor's own register
    assert c.regs.ONE_REG in c.preload_constants
    c, _ = run_v(lambda V, x: x / -1.0)
    assert by_value(c, -1.0)


@pytest.mark.parametrize("f, cmds", [
    (lambda V, x: x ** 0.0 + V, 1),
    (lambda V, x: x ** 1.0 + V, 1),
    (lambda V, x: x ** 3.0 + V, 3),
])
def test_powers(f, cmds):
    c, stream = run_v(f)
    assert len(calcus(stream)) == cmds + 1  # and the threshold difference of the tail
    assert all(isinstance(r.value, int) or r.value != 3.0 for r in c.preload_constants)


@pytest.mark.parametrize("f, text", [
    (lambda V, x: x ** 2.5, "^暂不支持非整数次幂 2.5$"),
    (lambda V, x: x ** -1.0, "^暂不支持负数次幂 -1$"),
    (lambda V, x, y: x / y, "^暂只支持除以常数$"),
    (lambda V, x: V + jnp.exp(x), "^暂不支持指令 exponential$"),
])
def test_unsupported_operations(f, text):
    with pytest.raises(NotImplementedError, match=text):
        compile_v(f)


@pytest.mark.parametrize("f", [
    lambda V, x: -V + x,
    lambda V, x: x + jnp.negative(0.0),
    lambda V, x: x * jnp.negative(-1.0),
    lambda V, x: x + jnp.negative(-68.0),  # the constant also held by SR0 (V_reset)
    lambda V, a, b: (-a) * (-b),
    lambda V, a, b: -(a * b) + V,
    lambda V, a, b: -(a * b) + (a * b) * V,
    lambda V, x: x - V,
    lambda V, x: V - x,
    lambda V, x: x - x * x,
])
def test_negation_and_subtraction(f):
    c, _ = run_v(f)
    assert c.regs.SR0.alias == "V_reset" and c.regs.ZERO_REG in c.preload_constants


def test_negation_shapes():
    _, stream = run_v(lambda V, x: V - x)
    assert [str(u) for u in calcus(stream)][:3] == [
        "CALCU: R5 = x + ZERO_REG", "CALCU: NONE_REG = R5_NEG + ZERO_REG", "CALCU: V = V + ADD_S"]
    _, stream = run_v(lambda V, x: x - V)
    assert str(calcus(stream)[0]) == "CALCU: V = x + V_NEG"


# -- folding and merging -------------------------------------------------------------------

def test_folding_and_final_list():
    def f(V, x):
        a = x * 3.0
        return a + V

    i_c, c, stream = compile_v(f, bits=4)
    first, second = calcus(stream)[:2]
    assert first.p.name == "NONE_REG" and first.p.index == 15 and second.a1.name == "MUL_P"
    assert c.get_uop_result() is c.get_uop_result()
    assert c.uop_info_str.startswith("\n未合并的虚拟寄存器\n<DUMMY_")
    assert len(stream) == 3 + len(c.get_uop_result())


def test_folding_removes_only_a_nop():
    c = UOPCompiler(func={"V": lambda V, x: x * 3.0 + V})
    c.V_thresh, c.V_reset = c.regs.SR0, c.regs.SR0
    c.compile()
    product = next(lst for lst in c._uop_results.values() if lst and lst[0].operator == "mul")
    product[0].p = c.regs.MUL_P  # a product left in the unit's output register
    product[1].op = Operator.SPIKE  # and no NOP after it to drop
    with pytest.raises(RuntimeError, match="needs a NOP after it to remove, and there is none$"):
        c.get_uop_result()


def test_nothing_emitted_gives_an_empty_list_once():
    c = UOPCompiler(func={"V": lambda V: V * 0.5})
    c._compiled = True  # as if its statements had emitted nothing
    assert c.get_uop_result() == [] and c.get_uop_result() is c.get_uop_result()


def spans_compiler(spans, free):
    c = UOPCompiler(func={"V": lambda V: V * 2.0})
    regs = [c.regs.unused_dummy_reg for _ in spans]
    for r, (a, b) in zip(regs, spans):
        r.used_by = {a, b}
    c.regs.valid_result_regs = c.regs.valid_result_regs[:free]
    return c, regs


def test_merge_cases():
    c, regs = spans_compiler([(0, 2), (2, 4), (4, 6)], 2)
    m = c.merge_regs()
    assert {m[r].name for r in regs} == {"R0"} and {0, 2, 4, 6} <= set(c.regs.R0.used_by)
    c, regs = spans_compiler([(0, 3), (1, 2)], 2)
    assert sorted(c.merge_regs()[r].name for r in regs) == ["R0", "R1"]
    c, regs = spans_compiler([(0, 3), (1, 2)], 1)
    c.uop_info_str = "\nlisting"
    with pytest.raises(RuntimeError) as e:
        c.merge_regs()
    assert str(e.value) == ("求解失败: INFEASIBLE. The equations keep 2 values live at once, and "
                            "1 register is free for them.\n\nlisting\n函数输入:\n"
                            "{'reg_index': 0, 'cmd': 'convert', "
                            "'operands': [{'type': 'arg_index', 'value': 'V'}]}\n"
                            "{'reg_index': 1, 'cmd': 'constant', "
                            "'operands': [{'type': 'constant', 'value': 2.0}]}\n"
                            "{'reg_index': 2, 'cmd': 'multiply', 'operands': "
                            "[{'type': 'reg_index', 'value': 0}, {'type': 'reg_index', 'value': 1}]}")
    c, regs = spans_compiler([(1, 1), (0, 3)], 1)  # a value never read, inside another's span
    with pytest.raises(RuntimeError, match="INFEASIBLE"):
        c.merge_regs()


# -- the model entry -----------------------------------------------------------------------

def test_missing_model_constant_and_reset_register():
    consts = {k: v for k, v in CV.items() if k != "V_th"}
    with pytest.raises(KeyError, match="V_th"):
        UOPCompiler.compile_all(func={"V": lambda V: V * 0.5}, preload_constants=consts)
    i_c, c, stream = UOPCompiler.compile_all(func={"V": lambda V: V * 0.5}, preload_constants=CV)
    assert i_c is None and c.V_reset is c.regs.SR0 and c.V_thresh.name == "SR2"
    assert stream[-4].a2 is c.regs.SR0


def test_handlers_check_their_statement():
    c = UOPCompiler(func={"V": lambda V, x: x * 3.0 + V})
    with pytest.raises(IndexError, match="^there is no statement 99$"):
        c.cmd_add(99)
    product = next(s for s in c.ir_stmts if s.cmd == "multiply")
    product.operands = product.operands[:1]
    with pytest.raises(IndexError, match="^statement [0-9]+ has fewer than 2 operands$"):
        c.cmd_multiply(product.reg_index)
