"""The four-step generator of the conductance models, shared by `zk2_kinetic_gen` and
`zk2_thermal_gen`.

Each module makes its own generator class with `four_step_generator`, naming the `hwparams`
service that gives the register maps its compiled steps use. The classes have no common
base: they are two plain classes made from one set of methods.
"""

import sys

from vexakit import _core
from vexakit._native import reexport
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler

reexport(globals(), "zk2_generators", ["expr_match", "replace_statements", "get_tmp_vset"])


def _init(self, compIn, config):
    """Keeps the compiler input and reads "Base", "Split" and "Dtype" of the configuration."""
    self.compIn = compIn
    self.cv = compIn.cv
    self.base = config["Base"]
    self.split = config["Split"]
    self._dtype = config["Dtype"]


def _step1(self):
    """Step 1: saves R3-R7 into R11-R15 and sets R7 to 10.0; (program, 0, 30)."""
    return _core.zk2_generators.conductance_step1()


def _compiled_step(self, step_key: str, map_index: int):
    """(constant list, compiled statements) of one compiled step. The parameter services
    are looked up in the generator's own module, which binds every name of `hwparams`."""
    module = sys.modules[type(self).__module__]
    funcs, params = module.get_funcs(self.base, self.split, self.cv, self._dtype, self.compIn)
    maps = getattr(module, self.register_maps)()
    _, map_2, map_3 = maps
    const_list = module.get_const_list(params)
    constants = {"V_th": self.compIn.cv.V_th}
    _, _, statements = UOPzk2Compiler.compile_all(
        funcs=funcs[step_key], constants=constants,
        predefined_regs=(map_2 if map_index == 2 else map_3))
    return const_list, statements


def _step2(self):
    """Step 2: V into R2, the gate equations (function set "1"), R7 = 11.0;
    (program, 0, 33 + S)."""
    return _core.zk2_neuron_gen.conductance_step2(*_compiled_step(self, "1", 2))


def _step3(self):
    """Step 3: the membrane equations (function set "0"), R6 = R2, R7 = 12.0;
    (program, 0, 30 + S)."""
    return _core.zk2_neuron_gen.conductance_step3(*_compiled_step(self, "0", 3))


def _step4(self):
    """Step 4: restores R3-R7 from R11-R15; (program, 0, 25)."""
    return _core.zk2_generators.conductance_step4()


def four_step_generator(name: str, module: str, register_maps: str) -> type:
    """A four-step generator class `name` of `module` whose compiled steps take their
    register maps from the `hwparams` service named `register_maps`."""
    namespace = {
        "__module__": module,
        "__qualname__": name,
        "__doc__": f"Four-step conductance program generator (register maps: {register_maps}).",
        "register_maps": register_maps,
        "__init__": _init,
        "func_to_zk2_uop_step1": _step1,
        "func_to_zk2_uop_step2": _step2,
        "func_to_zk2_uop_step3": _step3,
        "func_to_zk2_uop_step4": _step4,
    }
    return type(name, (), namespace)
