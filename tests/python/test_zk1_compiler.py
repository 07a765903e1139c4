"""The zk1 neuron-equation compiler as the zk1 program generators call it."""

import pytest

from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt import UOPzk1
from vexakit.SNNCompiler.snn_compiler_zk1.common.zk1_regfile import (RegisterCollection,
                                                                      Registerzk1)
from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator import (UOPzk1Compiler,
                                                                      UOPzk1CompilerBase)
from vexakit.SNNCompiler.snn_compiler_zk1.frontend import ir_intake as zk1_intake
from vexakit.SNNCompiler.snn_compiler_zk2.frontend import ir_intake as zk2_intake

PREDEFINED = {"neu_en": "R1", "tlastsp": "R2", "V": "R3", "g1": "R4", "g2": "R5",
              "w1": "R10", "w2": "R11", "u": "R6"}
UPDATE = {"g1": "update", "g2": "update"}


def izhikevich_funcs():
    """The functions of an Izhikevich model as the float32 generator hands them over."""
    (v,) = eqbank.v("Izhikevich", dict(p1=0.04, p2=5.0, p3=140.0, a=0.02, b=0.2, dt=0.1))
    (i,) = eqbank.i("COBA", dict(E1=0.0, E2=-80.0))
    (g,) = eqbank.g("Expon", dict(tau1=5.5, tau2=9.0, dt=0.1))
    funcs = dict(i)
    funcs["V_d"], funcs["u_d"] = v["V"], v["u"]
    funcs.update(g)
    return funcs


def constants():
    return {"V_th": 30.0, "I_x": 0.0, "neurons_params": ["u"], "V_rst": -65, "d": 8.0}


def test_compile_all_as_the_generators_call_it():
    consts = constants()
    i_comp, v_comp, body = UOPzk1Compiler.compile_all(
        funcs=izhikevich_funcs(), constants=consts, predefined_regs=PREDEFINED,
        update_method=UPDATE)
    assert isinstance(i_comp, UOPzk1Compiler) and isinstance(v_comp, UOPzk1CompilerBase)
    assert v_comp.constants is consts and i_comp.constants is consts
    assert all(isinstance(s, UOPzk1) for s in body)
    assert body[:len(i_comp.uopzk1_results)] == i_comp.uopzk1_results
    texts = [s.asm_value for s in body]
    # The V_d-u tail closes the list; the reset is loaded as the float -65.0.
    assert len(texts) - texts.index(texts[-19]) >= 19
    assert texts[-6].startswith("R_VRST_REG0 = -65.0000")
    # The generators assemble their template against the membrane compiler's registers.
    regs = v_comp.regs
    assert isinstance(regs, RegisterCollection) and regs is v_comp.uop_builder.regs
    v_reg = regs["V"]
    assert isinstance(v_reg, Registerzk1) and v_reg is regs[3] and v_reg.alias == "V"
    (copy,) = UOPzk1.create_from_expr("R_V = R_u_d", regs)
    assert copy.asm_value.startswith("R3 = R")
    assert {r.as_return for r in regs.used_regs} >= {"V_d", "u_d", "g1", "g2"}
    assert set(regs[13].used_by) == {-2}  # the tail's scratch register

    # update_method and an empty predefined map change nothing.
    again = UOPzk1Compiler.compile_all(funcs=izhikevich_funcs(), constants=constants(),
                                       predefined_regs=PREDEFINED)
    assert [s.bin_value_for_human for s in again[2]] == [s.bin_value_for_human for s in body]
    lif_like = {"V": lambda V, I: V + 0.1 * I}
    a = UOPzk1Compiler.compile_all(funcs=lif_like, constants={}, predefined_regs=None)
    b = UOPzk1Compiler.compile_all(funcs=lif_like, constants={}, predefined_regs={})
    assert a[0] is None and b[0] is None
    assert [s.asm_value for s in a[2]] == [s.asm_value for s in b[2]]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(constants=[]), TypeError, "constants"),
    (dict(predefined_regs=["V"]), TypeError, "predefined_regs"),
    (dict(update_method="update"), TypeError, "update_method"),
    (dict(predefined_regs={"V": "R99"}), KeyError, "R99"),
])
def test_compile_all_refusals(kwargs, error, text):
    args = dict(funcs={"V": lambda V, I: V + I}, constants={})
    args.update(kwargs)
    with pytest.raises(error, match=text):
        UOPzk1Compiler.compile_all(**args)


def test_operations_zk1_does_not_have():
    import jax.numpy as jnp

    with pytest.raises(NotImplementedError, match="暂不支持指令 exponential"):
        UOPzk1Compiler.compile_all(funcs={"V": lambda V: jnp.exp(V)}, constants={})
    with pytest.raises(ValueError, match="needs a division"):
        UOPzk1Compiler.compile_all(funcs={"V": lambda V: (V * 1.0) ** -2.0}, constants={})


def test_a_constant_power_without_a_real_value_is_refused_as_complex():
    import jax.numpy as jnp

    with pytest.raises(TypeError, match=r"^不支持 type\(new_item\) = <class 'complex'>$"):
        UOPzk1Compiler.compile_all(funcs={"V": lambda V: V + jnp.power(-8.0, 0.5)}, constants={})


def test_front_end_is_the_shared_one():
    assert zk1_intake.StableHLOProgram is zk2_intake.StableHLOProgram
    assert zk1_intake.StableHLOStatement is zk2_intake.StableHLOStatement
    assert zk1_intake.SupportedOP.negate == "negate"
