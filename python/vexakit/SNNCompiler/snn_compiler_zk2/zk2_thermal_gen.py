"""Programs of the temperature-conductance neuron model "HHtemp": `UOP_zk2_HHtemp` and the
statement utilities `expr_match`, `replace_statements` and `get_tmp_vset`."""

from vexakit.SNNCompiler.snn_compiler_zk2._conductance_gen import (  # noqa: F401
    expr_match, four_step_generator, get_tmp_vset, replace_statements)
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import NOP, UOPzk2  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import (  # noqa: F401
    ALU_OPType, OPType, RD_OPType, RS_OPType, UOP_ASSIGN_I, UOP_RC, UOP_RW)
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import *  # noqa: F401,F403

UOP_zk2_HHtemp = four_step_generator("UOP_zk2_HHtemp", __name__,
                                     register_maps="get_predefined_regs_HH")

__all__ = ["UOP_zk2_HHtemp", "expr_match", "replace_statements", "get_tmp_vset"]
