"""FPGA compile time per neuron model: update functions (already lowered to StableHLO) to
the FPGA instruction stream, beside the JAX lowering of the same functions, in one run.

Each model is compiled as the FPGA adapter calls the compiler (membrane and synapse
functions, the input-current function, g1/g2 in R2/R3, 4-bit results).
"""

import os

os.environ.setdefault("JAX_PLATFORMS", "cpu")

from benchkit import median, seconds, table  # noqa: E402
from vexakit.BrainpyLib import eqbank  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator import UOPCompiler  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import lower_function  # noqa: E402

CV = dict(V_rest=-65.0, R=1.0, tau=10.0, dt=0.1, V_c=-50.0, c=0.07, a=0.02, tau_w=10.0,
          p1=0.04, p2=5.0, p3=140.0, b=0.2, V_reset=-68.0, V_th=-50.0, tau_ref=2.0,
          tau1=5.0, tau2=9.0, E1=0.0, E2=-80.0, I_input=0.7)
MODELS = ("Lif", "Izhikevich", "AdQuaIF")
REPEAT = 20


def main():
    rows = []
    for name in MODELS:
        (v,) = eqbank.v(name, CV)
        (g,) = eqbank.g("Expon", CV)
        (i,) = eqbank.i("COBA", CV)
        func = {**v, **g}
        lowering = seconds(lambda: ({k: lower_function(f) for k, f in func.items()},
                                    lower_function(i["I"])), REPEAT, median)
        low_func = {k: lower_function(f) for k, f in func.items()}
        low_i = {"I": lower_function(i["I"])}

        def compile_once():
            return UOPCompiler._compile_all(low_func, CV, {"g1": "R2", "g2": "R3"}, low_i,
                                            {"I": "update", "g1": "update", "g2": "update"}, 4)

        stream = compile_once()[2]
        compiling = seconds(compile_once, REPEAT, median)
        rows.append((name, len(stream), compiling * 1e3, lowering * 1e3,
                     f"{lowering / compiling:.1f}x"))
    table([("model", ""), ("stream", "d"), ("compile ms", ".2f"), ("lowering ms", ".2f"),
           ("ratio", "")], rows)


if __name__ == "__main__":
    main()
