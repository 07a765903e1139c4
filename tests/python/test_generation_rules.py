"""The jobs zk1 and zk2 share give one answer for the same input on both generations."""

import numpy as np
import pytest

from vexakit import _core, lowering
from vexakit.BrainpyLib.connection_matrix import (FLOAT32, UINT32, ZK1_WEIGHTS, ZK2_WEIGHTS,
                                                  ConnectionMapping, read_connections)
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config
from vexakit.hw_settings import flag_setting
from vexakit.Mapping.Router import zk2_Router
from vexakit.Mapping.synfold import Transform_Weight_Index
from vexakit.Mapping.zk1_synstore import zk1_synstore
from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator import UOPCompiler
from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator import UOPzk1Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import Func, LoweredFunc


def zk1_layout(flag):
    hw = zk1_config({"Is_Y_First": flag}).hw_config
    zk1_spiking([20000], {}, {}, "LifRef", None, hw)
    return hw["nRow"], hw["nCol"]


@pytest.mark.parametrize("flag, same_as", [
    (True, True), (False, False), (1, True), (0, False), (np.int64(1), True),
    (np.uint8(0), False), (np.bool_(True), True)])
def test_hardware_flags_read_alike(flag, same_as):
    hw = zk2_config({"Is_Y_First": flag}).hw_config
    assert hw["Is_Y_First"] is flag and flag_setting(hw["Is_Y_First"], "Is_Y_First") is same_as
    assert zk1_layout(flag) == zk1_layout(same_as)


@pytest.mark.parametrize("flag", ["yes", "", 2, -1, None, 1.0, np.float64(0.0)])
def test_hardware_flags_refused_alike(flag):
    with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
        zk2_config({"Is_Y_First": flag})
    with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
        zk1_layout(flag)


# ---- update functions ---------------------------------------------------------------------

def test_every_compiler_lowers_through_the_one_hook(monkeypatch):
    seen = []

    def hook(funcs):
        seen.append(list(funcs))
        return lowering_entries(funcs)

    lowering_entries = lowering.function_entries
    monkeypatch.setattr(lowering, "function_entries", hook)
    # zk2 and zk1 lower when the program is first needed, the FPGA compiler when it is made.
    for make in (lambda f: UOPzk2Compiler(f).stablehlo_program,
                 lambda f: UOPzk1Compiler(f).stablehlo_program, lambda f: UOPCompiler(func=f)):
        seen.clear()
        make({"V": lambda V, I: V * 0.5 + I})
        assert seen == [["V"]]


@pytest.mark.parametrize("load", [Func._load, _core.fpga_frontend._func_load])
@pytest.mark.parametrize("entries", [[("V", [3])], [("V", None)], [("V",)], [(1, [])]])
def test_a_bad_function_entry_is_a_type_error_on_every_front_end(load, entries):
    with pytest.raises(TypeError, match="entry"):
        load(entries)
    body = LoweredFunc("f", ["V"], "")
    assert len(load([("V", [Func(["V"], body, "V")])])) == 1


# ---- a plain connection mapping ------------------------------------------------------------

def zk2_store(matrix):
    config = {"Base": 1, "Split": 1, "Dtype": "int8", "nRow": 1, "nCol": 1, "Tile_NpuNum": 4}
    Transform_Weight_Index(3, 2, config)(matrix)


def zk1_store(matrix):
    config = {"cfg": 3, "Npu_NeuronNum": 8192, "Tile_NpuNum": 16, "group_to_disable": 0}
    zk1_synstore(matrix, 5, [5], {"V": np.zeros(5)}, config).weight_addr_int()


def router(matrix):
    config = {"nCol": 1, "nRow": 1, "Tile_NpuNum": 4, "Npu_NeuronNum": 4096,
              "Router_GroupNum": 1024, "Is_Y_First": True}
    zk2_Router(config, 5).gen_routing(matrix)


# (weight, zk2 word or error, zk1 word or error): the generations differ only where their
# stores read an integer word differently (zk2 unsigned, zk1 signed).
WEIGHTS = [
    (0.5, (0x3F000000, FLOAT32), (0x3F000000, FLOAT32)),
    (np.float32(-2.0), (0xC0000000, FLOAT32), (0xC0000000, FLOAT32)),
    (7, (7, UINT32), (7, UINT32)),
    (np.int8(-5), ValueError, (0xFFFFFFFB, UINT32)),
    (-5, ValueError, (0xFFFFFFFB, UINT32)),
    (2**32 - 1, (0xFFFFFFFF, UINT32), (0xFFFFFFFF, UINT32)),
    (2**32, ValueError, ValueError),
    (-2**31 - 1, ValueError, ValueError),
    (True, TypeError, TypeError),
    (np.bool_(False), TypeError, TypeError),
    ("0.5", TypeError, TypeError),
    (None, TypeError, TypeError),
    (1e39, OverflowError, OverflowError),
]


@pytest.mark.parametrize("weight, zk2, zk1", WEIGHTS)
def test_weights_of_a_plain_mapping(weight, zk2, zk1):
    for rule, want, store in ((ZK2_WEIGHTS, zk2, zk2_store), (ZK1_WEIGHTS, zk1, zk1_store)):
        matrix = {0: {1: 1.0}, 3: {4: weight}}
        if isinstance(want, type):
            with pytest.raises(want, match=r"synapse \(3, 4\)"):
                read_connections(matrix, rule)
            with pytest.raises(want, match=r"synapse \(3, 4\)"):
                store(matrix)
            continue
        csr = read_connections(matrix, rule)
        view = ConnectionMapping(csr)
        assert (int(csr.values[1]), csr.kinds[1]) == want and csr.neuron_num == 5
        assert list(view) == [0, 3] and list(view[3]) == [4]
        store(matrix)
        # The mapping view gives a matrix back that reads the same.
        again = read_connections({s: dict(row.items()) for s, row in view.items()}, rule)
        assert list(again.values) == list(csr.values) and list(again.kinds) == list(csr.kinds)
    router({0: {1: 1.0}, 3: {4: weight}})  # routing never reads a weight


@pytest.mark.parametrize("matrix, error", [
    ({0: {-1: 1.0}}, IndexError), ({2**32 - 1: {0: 1.0}}, IndexError),
    ({0: {1.0: 1.0}}, TypeError), ({"0": {1: 1.0}}, TypeError), ({0: [1]}, TypeError),
    ([(0, 1)], TypeError)])
def test_synapses_of_a_plain_mapping_refused_alike(matrix, error):
    for read in (lambda m: read_connections(m, ZK2_WEIGHTS),
                 lambda m: read_connections(m, ZK1_WEIGHTS), zk2_store, zk1_store):
        with pytest.raises(error):
            read(matrix)


def test_the_router_reads_synapses_only():
    for rows in ({0: [1, 4], 3: (4,)}, {0: {1: True, 4: "x"}, 3: {4: None}}):
        csr = read_connections(rows, None)
        assert csr.neuron_num == 5 and list(csr.indices) == [1, 4, 4]
        router(rows)
    for rows, error in (({0: [-1]}, IndexError), ({0: 1}, TypeError), ({0: ["1"]}, TypeError)):
        with pytest.raises(error):
            router(rows)
