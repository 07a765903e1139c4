"""What the bound parts, and the entry points users call in front of them, answer to bad
arguments: the error kind and text a user sees, never a crash, a wrapped width or a C++
library text."""

import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.uop_zk2 import UOPzk2
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import (
    ALU_OPType, CalField, OPType, RD_OPType, UOP_ASSIGN_I, UOP_ASSIGN_R, UOP_IC, UOP_RC, UOP_RW, bitshift)
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_numerics import IBinary, IEEE754
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection, Registerzk2

BIG = 2**200
BIG_TEXT = str(BIG)

# (call, exception kind, exact message)
CASES = [
    (lambda: IBinary.dec2bin(5, 2**70), OverflowError,
     f"bin_width = {2**70} is too large: a binary text holds at most 65536 digits"),
    (lambda: IBinary(5, 2**70).bin_value, OverflowError,
     f"bin_width = {2**70} is too large: a binary text holds at most 65536 digits"),
    (lambda: IBinary.dec2bin(0, 2**64 + 5), OverflowError,
     f"bin_width = {2**64 + 5} is too large: a binary text holds at most 65536 digits"),
    (lambda: IBinary.dec2bin(0, 2**62), OverflowError,
     f"bin_width = {2**62} is too large: a binary text holds at most 65536 digits"),
    (lambda: IBinary.dec2bin(0, 2**63), OverflowError,
     f"bin_width = {2**63} is too large: a binary text holds at most 65536 digits"),
    (lambda: IEEE754(None), TypeError, "value = None 不是 IEEE754, int, float 或 str 类型"),
    (lambda: IEEE754("0b"), ValueError, "invalid literal for int() with base 2: '0b'"),
    (lambda: IEEE754("0b2"), ValueError, "invalid literal for int() with base 2: '0b2'"),
    (lambda: IEEE754("0b 1"), ValueError, "invalid literal for int() with base 2: '0b 1'"),
    (lambda: IEEE754("b1"), ValueError, "value = 'b1' 不是二进制数值"),
    # Integers past the kit's 128 bits still get the message of the check they fail.
    (lambda: IBinary(BIG, 8), ValueError, f"self.dec_value = {BIG_TEXT} 太大. 位宽 self.bin_width = 8 不够"),
    (lambda: IBinary(-BIG), TypeError, f"dec_value 必须是正数 (self.dec_value = -{BIG_TEXT})"),
    (lambda: IBinary.dec2bin(BIG, 8), ValueError, f"dec_value = {BIG_TEXT} 太大. 位宽 bin_width = 8 不够"),
    (lambda: IEEE754(BIG), ValueError, f"self.dec_value = {BIG_TEXT} 太大. 位宽 self.bin_width = 32 不够"),
    (lambda: IEEE754(-BIG), ValueError, f"value = -{BIG_TEXT} 不是正数"),
    (lambda: IBinary.dec2bin(None), TypeError, "dec_value must be an int, not NoneType"),
    (lambda: IBinary.dec2bin(1, 2.0), TypeError, "bin_width must be an int, not float"),
    (lambda: IBinary.bin2dec(None), TypeError, "bin_value must be a str, not NoneType"),
    (lambda: IEEE754.ieee754_to_float(2**32), OverflowError, "x = 4294967296 lies outside [0, 4294967295]"),
    (lambda: IEEE754.float_to_ieee754(2**2000), OverflowError, "int too large to convert to float"),
    (lambda: bitshift(1, 2**70), OverflowError, f"the result of bitshift(num, k) has more than 65536 bits (k = {2**70})"),
    (lambda: bitshift(1.0, 2), TypeError, "num must be an int, not float"),
    # Statements and words: the system's own kinds and texts, no C++ or binding-layer text.
    (lambda: UOPzk2(OPType.NOP, field=5), TypeError, "field must be a CalField or None, not int"),
    (lambda: UOPzk2(op_type="x"), TypeError, "op_type must be an OPType, not str"),
    (lambda: UOPzk2(op_0=None), TypeError, "op_0 must be an ALU_OPType, not NoneType"),
    (lambda: UOP_RW("SRAM_LOAD").fields, TypeError,
     "field = 'SRAM_LOAD' (<class 'str'>) 类型不对, 只能是 OPType"),
    (lambda: UOP_RW("SRAM_LOAD").bin_value_for_uop, AttributeError, "'str' object has no attribute 'dec_value'"),
    (lambda: UOP_ASSIGN_R(RD1_REG=7).bin_value_for_uop, AttributeError, "'int' object has no attribute 'index'"),
    (lambda: UOP_ASSIGN_I(RD_REG_1=3).bin_value_for_uop, AttributeError, "'int' object has no attribute 'index'"),
    (lambda: UOP_RC(ALU1_OP=Registerzk2(1)).bin_value_for_uop, AttributeError,
     "'Registerzk2' object has no attribute 'dec_value'"),
    (lambda: UOP_IC(IMM=None).fields, TypeError,
     "field = None (<class 'NoneType'>) 类型不对, 只能是 OPType, ALU_OPType, RS_OPType, RD_OPType, float, IEEE754, int或者 Registerzk2"),
    (lambda: UOP_ASSIGN_I(NCU=None), TypeError, "NCU must be an int, not NoneType"),
    # Register numbers and users past 64 bits.
    (lambda: Registerzk2(2**70), OverflowError,
     f"index = {2**70} lies outside [-9223372036854775808, 9223372036854775807]"),
    (lambda: Registerzk2(1, used_by={2**70}), OverflowError,
     f"an entry of used_by = {2**70} lies outside [-9223372036854775808, 9223372036854775807]"),
    (lambda: RegisterCollection()[2**70], KeyError, str(2**70)),
    (lambda: RegisterCollection().release(None), AttributeError, "'NoneType' object has no attribute 'index'"),
    (lambda: Registerzk2(1).replace_by(3), AttributeError, "'int' object has no attribute 'index'"),
    (lambda: CalField("CALCU_REG"), TypeError, "op_code must be an OPType, not str"),
]


@pytest.mark.parametrize("call,kind,message", CASES)
def test_bad_argument_gives_kind_and_text(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


def test_wide_widths_and_shifts_stay_exact():
    assert IBinary(5, 200).bin_value == "0" * 197 + "101"
    assert IBinary.dec2bin(0, 65536) == "0" * 65536
    assert bitshift(3, 200) == 3 << 200
    assert bitshift(-5, -(2**70)) == -1 and bitshift(0, 2**70) == 0
    assert bitshift(BIG, -190) == BIG >> 190


def test_words_keep_any_argument_until_a_view_reads_it():
    word = UOP_RW("SRAM_LOAD")
    assert str(word) == "UOP_RW:SRAM_LOAD" and word.op_type == "SRAM_LOAD"
    marker = object()
    assert UOP_IC(IMM=marker).imm is marker
    word.op_type = OPType.SPIKE_GEN
    assert word.bin_value_for_uop == "1010" + "0" * 60
    # An integer destination register is a register number to the field views alone.
    assign = UOP_ASSIGN_R(RD1_REG=7)
    assert assign.fields["RD1_REG"].index == 7 and assign.bin_fields.rd_0 == "00111"


def test_used_by_answers_as_a_python_set():
    reg = Registerzk2(1, "R1", {1, 2})
    users = reg.used_by
    assert users | {3} == {1, 2, 3} and {5, 1} - users == {5} and users & {2, 9} == {2}
    assert users.union([9]) == {1, 2, 9} and users - {1} == {2} and users ^ {2, 4} == {1, 4}
    assert users <= {1, 2, 3} and not users.isdisjoint({2}) and sorted(users) == [1, 2]
    users |= {7}
    users -= {1}
    assert reg.used_by == {2, 7} and reg.used_by is users  # changed in place, still shared
    reg.used_by.intersection_update({7, 8})
    assert reg.used_by == {7} and reg.last == 7
    assert 2**70 not in users and None not in users


def test_bad_argument_sweep_never_crashes():
    """Every bound entry point, each in a child process, under a table of bad arguments:
    a Python exception every time, never a crash, a hang or a C++ library text."""
    script = Path(__file__).with_name("boundary_sweep.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    faults = [line for line in lines if "fault" in line]
    assert faults == []
    assert lines[-1]["entries"] > 200  # the sweep found the bound surface


def leak(V, I):
    return V + 0.5 * (I - V)


def test_kept_tables_are_the_compilers_own():
    """The tables a program and a compiler compute once and keep are one object for the
    life of their owner, and what a script changes through them is what the C++ side
    reads next."""
    from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
    from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import StableHLOStatement

    c = UOPzk2Compiler({"V": leak})
    table = c.stablehlo_statements
    for name in ("stablehlo_statements", "return_names", "func_args", "stmt_results"):
        assert getattr(c, name) is getattr(c, name), name
    assert table[0] is table[0] and isinstance(table[0][0], StableHLOStatement)
    c.return_names[99] = "W"  # the compiler names a result register from this table
    assert c.get_result_reg(99).as_return == "W" and c.stmt_results[99] is c.get_result_reg(99)
    c.stmt_results[98] = 2.5
    assert c.get_result_reg(98) == 2.5
    extra = StableHLOStatement(9, "constant", [1.0])
    table[2].append(extra)
    assert c.stablehlo_statements[2][-1] is extra and len(table[2]) == 2
    program = c.stablehlo_program
    statements = program.statement_list
    assert program.statement_list is statements and program.func_arg_names is program.func_arg_names
    program.func_arg_names[1] = "I_ext"
    assert dict(program.func_arg_names) == {0: "V", 1: "I_ext"}
    with pytest.raises(TypeError, match="^a value of the statement table must be a list, not str$"):
        table[0] = "x"
    with pytest.raises(TypeError, match="^a statement must be a StableHLOStatement, not int$"):
        table[0][0] = 5
    with pytest.raises(TypeError):
        statements.append(None)
    with pytest.raises(TypeError):
        del c.stmt_results[0]
    with pytest.raises(KeyError):
        c.func_args[7]
    # A view held alone keeps its owner; the pair is freed together.
    def compilers():
        gc.collect()
        return sum(type(o) is UOPzk2Compiler for o in gc.get_objects())

    view = c.stmt_results
    del c, table, program, statements
    alive = compilers()
    assert view[98] == 2.5
    del view
    assert compilers() == alive - 1


# --- build roads: a refused setting keeps the earlier build ----------------------------------

from boundary_sweep import MISSING, _Roads, road_cases, run_road_case  # noqa: E402


@pytest.fixture(scope="module")
def roads(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("roads")
    return workdir, _Roads(str(workdir))


def _case_id(case):
    road, key, value, where = case
    shown = "missing" if value is MISSING else repr(value)[:24]
    return f"{road}-{key}-{shown}-{where}"


ROAD_CASES = road_cases()


@pytest.mark.parametrize("road, key, value, where", ROAD_CASES, ids=map(_case_id, ROAD_CASES))
def test_refused_setting_keeps_the_earlier_build(roads, road, key, value, where):
    """Each road (zk2 binary and text, zk1, the FPGA target, both 28nm bindings, the graph
    convolution image) with one bad setting, given by the user or changed in the hardware
    configuration after the driver was made: a typed error naming the setting, the
    earlier build's tree byte for byte as it was, and no new directory."""
    workdir, r = roads
    case_dir = workdir / road.replace(" ", "_")
    case_dir.mkdir(exist_ok=True)
    seen = run_road_case(r, road, key, value, where, str(case_dir))
    assert seen["error"] is not None, "the build went through"
    kind, text = seen["error"]
    assert kind in ("TypeError", "ValueError", "KeyError", "DtypeError", "AssertionError",
                    "ChipConfigKeyError"), text
    assert key in text
    assert seen["kept"] and not seen["made_directory"]


def test_fpga_build_has_no_run_or_check(roads, tmp_path):
    from vexakit.BrainpyLib.zk1_launch import zk1_launch
    from vexakit.BrainpyLib.zk1_verdict import zk1_verdict

    _, r = roads
    fpga, zk1, results = tmp_path / "fpga", tmp_path / "zk1", tmp_path / "results"
    r.zk1(False, str(fpga))
    r.zk1(True, str(zk1))
    results.mkdir()
    (results / "notes.txt").write_text("mine")
    for check in (lambda: zk1_launch(fpga, results), lambda: zk1_verdict(fpga, results, 3)):
        with pytest.raises(NotImplementedError, match=r"holds a build for the FPGA target .*: "
                           r"vexakit builds the FPGA target's images only, with no run tool or "
                           r"result check for it"):
            check()
    assert [p.name for p in results.iterdir()] == ["notes.txt"]
    zk1_verdict(zk1, results, 3)                       # a zk1 build is taken


# --- arguments at the entry points users call -----------------------------------------------
#
# A path holding a NUL character, an integer past 64 bits (or past 128, where the core reads
# 128) and a value of another kind, at the builds, the directory services, the run wrappers,
# the spike feeders, the result checker, the numerics, the stores and the router: each is
# refused with the kit's own kind and text, naming the argument as the call names it.

from vexakit import tooling  # noqa: E402
from vexakit.BrainpyLib import Common  # noqa: E402
from vexakit.BrainpyLib.pulse_feeder import zk2_pulse_feeder  # noqa: E402
from vexakit.BrainpyLib.zk1_launch import zk1_launch  # noqa: E402
from vexakit.BrainpyLib.zk1_spiking import zk1_config  # noqa: E402
from vexakit.BrainpyLib.zk2_launch import zk2_launch  # noqa: E402
from vexakit.BrainpyLib.zk2_spiking import zk2_config  # noqa: E402
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict  # noqa: E402
from vexakit.Mapping.Router import zk1_Router, zk2_Router  # noqa: E402
from vexakit.Mapping.zk1_synstore import zk1_synstore  # noqa: E402
from vexakit.Mapping.zk2_synstore import zk2_synstore_mode0, zk2_synstore_mode1  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2 import hwparams  # noqa: E402

NUL = "a\x00b"
MESH = {"nCol": 2, "nRow": 2, "Tile_NpuNum": 4, "Npu_NeuronNum": 4096, "Router_GroupNum": 1024,
        "Is_Y_First": True}
FEED = {"nRow": 1, "nCol": 1, "nNeuron": 10, "Dtype": 0, "Base": 0}


def nul_path(name, shown=repr(NUL)):
    return f"{name} must be a path without a NUL character, not {shown}"


def outside(name, value):
    return f"{name} = {value} lies outside [-9223372036854775808, 9223372036854775807]"


def zk2_store(store=zk2_synstore_mode0, **settings):
    import numpy as np

    config = zk2_config({}).hw_config
    config.update({"nTile": 1, "nRow": 1, "nCol": 1, **settings})
    return store({0: {1: 0.5}}, 8, [6, 2], {"V": np.zeros(8)}, config)


def zk1_store(neuron_num=8):
    import numpy as np

    config = zk1_config({}).hw_config
    config.update({"nTile": 1, "nRow": 1, "nCol": 1})
    return zk1_synstore({0: {1: 0.5}}, neuron_num, [8], {"V": np.zeros(8)}, config)


def feeder(config):
    import numpy as np

    return zk2_pulse_feeder(np.ones((2, 10)), config)


def checker(at):
    return zk2_verdict(at.images, at.dir / "ul", 2)


# call (its directories and built drivers from the fixture `at`) -> (kind, exact message)
ENTRY_CASES = {
    # builds, each before it compiles anything
    "zk2 gen_bin_data": (lambda at: at.roads.zk2("bin", NUL), ValueError, nul_path("download_dir")),
    "zk2 gen_hex_data": (lambda at: at.roads.zk2("hex", NUL), ValueError, nul_path("download_dir")),
    "zk1 gen_bin_data": (lambda at: at.roads.zk1(True, NUL), ValueError, nul_path("download_dir")),
    "28nm gen_bin_data": (lambda at: at.roads.graph28("gcn_runner", NUL), ValueError,
                          nul_path("download_dir")),
    # the staged directory and removal services
    "staged_directory": (lambda at: tooling.staged_directory(NUL, replace=True), ValueError,
                         nul_path("path")),
    "remove_directory": (lambda at: tooling.remove_directory(NUL), ValueError, nul_path("path")),
    "check_build_directory bytes": (lambda at: tooling.check_build_directory(b"a\x00b", True),
                                    ValueError, nul_path("path", repr(b"a\x00b"))),
    "remove_directory scope None": (lambda at: tooling.remove_directory(at.dir / "x", None),
                                    TypeError, "scope must be 'kit' or 'result', not NoneType"),
    # run wrappers and spike feeders
    "zk2_launch download_dir": (lambda at: zk2_launch(NUL, at.dir / "ul"), ValueError,
                                nul_path("download_dir")),
    "zk1_launch download_dir": (lambda at: zk1_launch(NUL, at.dir / "ul"), ValueError,
                                nul_path("download_dir")),
    "zk2_launch run_from_host sender_path": (
        lambda at: zk2_launch(at.images, at.dir / "ul").run_from_host(2, NUL), ValueError,
        nul_path("sender_path")),
    "zk2_pulse_feeder write_to_bin": (lambda at: feeder(FEED).write_to_bin(NUL, True), ValueError,
                                      nul_path("download_dir")),
    "zk2_pulse_feeder Base": (lambda at: feeder({**FEED, "Base": 10**20}), OverflowError,
                              outside("Base", 10**20)),
    "pulse_feeder spike_data_to_bin": (
        lambda at: Common.pulse_feeder.spike_data_to_bin([[1, 0, 1]], 0, NUL), ValueError,
        nul_path("download_dir")),
    # the result checker
    "zk2_verdict download_dir": (lambda at: zk2_verdict(NUL, at.dir / "ul", 2), ValueError,
                                 nul_path("download_dir")),
    "checkIdentity target_upload_dir": (lambda at: checker(at).checkIdentity(NUL, 1), ValueError,
                                        nul_path("target_upload_dir")),
    "checkIdentity nChip": (lambda at: checker(at).checkIdentity(at.dir / "ul", 2**64),
                            OverflowError, outside("nChip", 2**64)),
    "ref_v step past 64 bits": (lambda at: checker(at).ref_v(10**20), OverflowError,
                                outside("step", 10**20)),
    "ref_v step float": (lambda at: checker(at).ref_v(1.5), TypeError,
                         "step must be an integer, not float"),
    "bytes2float past 64 bits": (lambda at: zk2_verdict.bytes2float([10**30, 0, 0, 0]), ValueError,
                                 f"v[0] = {10**30}: ubyte format requires 0 <= number <= 255"),
    "bytes2float None": (lambda at: zk2_verdict.bytes2float([0, 0, None, 0]), TypeError,
                         "v[2] must be an integer, not NoneType"),
    # numerics and writers of Common, the zk2 compiler's parameters
    "quantize zero_point": (lambda at: Common.quantize(1.0, 10**20), OverflowError,
                            outside("zero_point", 10**20)),
    "quantize _type": (lambda at: Common.quantize(1.0, 0, 2**70), OverflowError,
                       outside("_type", 2**70)),
    "reverse_by_group groupSize": (lambda at: Common.reverse_by_group([1.0, 2.0], 2**64),
                                   OverflowError, outside("groupSize", 2**64)),
    "save_hex_file file_path": (lambda at: Common.save_hex_file(NUL, ["00"]), ValueError,
                                nul_path("file_path")),
    "save_hex_file each_row_num": (
        lambda at: Common.save_hex_file(at.dir / "h.hex", ["00"], 10**20), OverflowError,
        outside("each_row_num", 10**20)),
    "get_w_acc base": (lambda at: hwparams.get_w_acc(10**20, 1, [15]), OverflowError,
                       outside("base", 10**20)),
    # stores
    "zk2 store nRow": (lambda at: zk2_store(nRow=10**20), OverflowError, outside("nRow", 10**20)),
    "zk2 store group_to_disable": (
        lambda at: zk2_store(group_to_disable=2**64).write_to_bin(at.dir / "s2", True),
        OverflowError, outside("group_to_disable", 2**64)),
    "zk2 store write_to_bin": (lambda at: zk2_store().write_to_bin(NUL, True), ValueError,
                               nul_path("download_dir")),
    "zk2 store determineRouting": (
        lambda at: zk2_store(zk2_synstore_mode1).determineRouting(10**20, 0, 10, 1),
        NotImplementedError, f"tiles {10**19} and 0 are not neighbours on the 1x1 tile grid"),
    "zk1 store neuron_num": (lambda at: zk1_store(2**200), OverflowError,
                             outside("neuron_num", 2**200)),
    "zk1 store write_to_bin": (lambda at: zk1_store().write_to_bin(NUL), ValueError,
                               nul_path("output_dir")),
    # the router
    "zk2_Router nRow": (lambda at: zk2_Router({**MESH, "nRow": 2**200}, 10), OverflowError,
                        outside("nRow", 2**200)),
    "zk2_Router write_to_bin": (lambda at: zk2_Router(MESH, 10).write_to_bin(NUL), ValueError,
                                nul_path("save_dir")),
    "zk1_Router get_bram_index": (lambda at: zk1_Router(MESH, 10).get_bram_index(2**200),
                                  OverflowError, outside("npu_id", 2**200)),
}


@pytest.fixture(scope="module")
def entry_args(roads, tmp_path_factory):
    from types import SimpleNamespace

    from zk2_run_helpers import write_config

    workdir = tmp_path_factory.mktemp("entries")
    write_config(workdir / "dl")
    return SimpleNamespace(roads=roads[1], images=workdir / "dl", dir=workdir)


@pytest.mark.parametrize("entry", ENTRY_CASES)
def test_entry_points_refuse_what_the_core_cannot_take_by_name(entry_args, entry):
    call, kind, message = ENTRY_CASES[entry]
    with pytest.raises(kind) as raised:
        call(entry_args)
    assert raised.type is kind and str(raised.value) == message
