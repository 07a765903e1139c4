"""The zk2 instruction set: code enumerations, the operand field and the 64-bit words."""

from vexakit._native import reexport

reexport(globals(), "zk2_isa", ["OPType", "ALU_OPType", "RS_OPType", "RD_OPType", "UOP_ASSIGN_I",
                                "UOP_ASSIGN_R", "UOP_RW", "UOP_RC", "UOP_IC", "CalField"])
# Public, though reached only by naming them.
reexport(globals(), "zk2_isa", ["ALUOUT_OPType", "bitshift"], listed=False)
