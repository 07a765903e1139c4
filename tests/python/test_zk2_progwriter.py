"""The zk2 compiler drivers and their instruction images, as user scripts and the network
build see them."""

import inspect
from pathlib import Path

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

from vexakit.BrainpyLib import eqbank
from vexakit.BrainpyLib.netscan import netscan
from vexakit.SNNCompiler import zk2_progwriter
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import NOP, UOPzk2
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import OPType, UOP_RW
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection
from vexakit.SNNCompiler.zk2_progwriter import (
    Compiler_HHChannel, Compiler_HHtemp, Compiler_matrix, Compiler_pool, Compiler_SNN)

DATA = Path(__file__).resolve().parents[1] / "data" / "zk2_programs"
GEN_CONFIG = {"Base": 1, "Split": 2, "Dtype": "fp32"}


def fixture_words(name):
    """The words of a golden program file: the first field of each line (the instruction
    it encodes follows)."""
    return [int(line.split()[0], 16) for line in (DATA / f"{name}.hex").read_text().splitlines()]


def padded(words):
    return list(words) + [0] * (1024 - len(words))


def element_words(program):
    return [int(e.bin_value_for_uop, 2) for e in program]


def bin_image(path):
    data = path.read_bytes()
    assert len(data) == 8192, path
    return np.frombuffer(data, dtype="<u8").tolist()


def hex_image(path):
    text = path.read_text()
    assert text.endswith("\n") and len(text) == 1024 * 17, path
    return [int(line, 16) for line in text.splitlines()]


def hex_lines(words):
    return "".join(f"{w:016X}\n" for w in padded(words))


def npu_files(prefix, npu_num, suffix):
    return {f"{prefix}{n // 4}_npu{n % 4}{suffix}" for n in range(npu_num)}


def names(directory):
    return {p.name for p in directory.iterdir()}


class CompilerInputStub:
    def __init__(self):
        self.cv = {"V_th": 20.0}


class Word:
    """A program element that is no bound class: only its text is read."""

    def __init__(self, bits):
        self.bin_value_for_uop = bits


class Program:
    """Stands in for a program generator: returns the given program."""

    def __init__(self, program):
        self.program = program
        self.calls = 0

    def func_to_bin(self):
        self.calls += 1
        return self.program

    def func_to_zk2_uop(self):
        self.calls += 1
        return self.program, 3, 40 + self.calls


def statements(text):
    return list(UOPzk2.create_from_expr(text, regs=RegisterCollection()))


# Steps 2 and 3 of a conductance model hold compiled equations; these stand in for them.
STEP2 = statements("R_3 = R_4 + 1.0\nNOP\nR_5 = exp (R_6)")
STEP3 = [UOP_RW(OP_TYPE=OPType.SPIKE_GEN), Word("01" * 32)] + statements("R_7 = R_7 - R_7")


class StandInSteps:
    """The real fixed steps 1 and 4 of a generator, and stand-in steps 2 and 3."""

    def __init__(self, generator, step2=STEP2, step3=STEP3):
        self.generator, self.step2, self.step3 = generator, step2, step3
        self.calls = []

    def func_to_zk2_uop_step1(self):
        self.calls.append(1)
        return self.generator.func_to_zk2_uop_step1()

    def func_to_zk2_uop_step2(self):
        self.calls.append(2)
        return self.step2, 0, 13

    def func_to_zk2_uop_step3(self):
        self.calls.append(3)
        return self.step3, 0, 12

    def func_to_zk2_uop_step4(self):
        self.calls.append(4)
        return self.generator.func_to_zk2_uop_step4()


@pytest.fixture
def snn_generator(monkeypatch):
    """Compiler_SNN's generator replaced by one that returns the pooling program."""
    made = []

    def make(compIn, config):
        made.append((compIn, config))
        return Program(zk2_progwriter.UOP_zk2_Pool().func_to_bin())

    monkeypatch.setattr(zk2_progwriter, "UOP_zk2_SNN", make)
    return made


# --- single-program drivers ------------------------------------------------------------

@pytest.mark.parametrize("driver, fixture, hex_dir", [
    (Compiler_matrix, "gemm", "uop_GEMM"),
    (Compiler_pool, "pool", "uop_Pool"),
])
def test_matrix_and_pool_images(tmp_path, driver, fixture, hex_dir):
    d = driver({"nTile": 2})
    d.write_to_bin(tmp_path)
    d.write_to_hex(str(tmp_path))
    expected = padded(fixture_words(fixture))
    assert padded(element_words(d.uop_result)) == expected

    uop = tmp_path / "uop"
    assert names(uop) == npu_files("tile", 8, ".bin")
    first = (uop / "tile0_npu0.bin").read_bytes()
    assert bin_image(uop / "tile0_npu0.bin") == expected
    assert all((uop / n).read_bytes() == first for n in names(uop))

    hexes = tmp_path / "hex" / hex_dir
    assert names(hexes) == npu_files("uop_tile", 8, ".hex")
    assert (hexes / "uop_tile1_npu3.hex").read_text() == hex_lines(fixture_words(fixture))

    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    d.write_to_bin(str(tmp_path))
    d.write_to_hex(tmp_path)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_point_neuron_driver(tmp_path, snn_generator):
    hw_config = {"Npu_NeuronNum": 1024, "nRow": 2, "nCol": 3, "nTile": 5, **GEN_CONFIG}
    kept = dict(hw_config)
    comp_in = CompilerInputStub()
    d = Compiler_SNN(hw_config, comp_in)
    assert (d.config, d.CompilerInput, d.NodeNumOfNpu, d.npu_num) == (hw_config, comp_in, 1024, 24)
    assert d.config is hw_config and snn_generator == [(comp_in, hw_config)]
    assert not hasattr(d, "uop_result")

    d.write_to_bin(str(tmp_path))
    assert (d.syn_calcu_len, d.neu_calcu_len) == (3, 41)
    d.write_to_hex(tmp_path)
    assert (d.syn_calcu_len, d.neu_calcu_len) == (3, 42)
    program, syn_len, neu_len = d.get_uop_zk2_result()
    assert (program is d.uop_result, syn_len, neu_len) == (True, 3, 43)
    assert hw_config == kept

    expected = padded(fixture_words("pool"))
    assert names(tmp_path / "uop") == npu_files("tile", 24, ".bin")
    assert bin_image(tmp_path / "uop" / "tile5_npu3.bin") == expected
    assert names(tmp_path / "hex" / "uop_64bit") == npu_files("uop_tile", 24, ".hex")
    assert hex_image(tmp_path / "hex" / "uop_64bit" / "uop_tile5_npu3.hex") == expected


def test_construction(snn_generator):
    layout = {"Npu_NeuronNum": 8, "nRow": 2, "nCol": 3, "nTile": 5, **GEN_CONFIG}
    counts = {cls: cls(layout, CompilerInputStub()).npu_num
              for cls in (Compiler_SNN, Compiler_HHtemp, Compiler_HHChannel)}
    counts.update({cls: cls(layout).npu_num for cls in (Compiler_matrix, Compiler_pool)})
    assert counts == {Compiler_SNN: 24, Compiler_HHtemp: 20, Compiler_HHChannel: 20,
                      Compiler_matrix: 20, Compiler_pool: 20}

    assert Compiler_matrix({"nTile": 1}).npu_num == 4  # reads nothing but nTile
    for make, missing in [(lambda c: Compiler_SNN(c, CompilerInputStub()), "nRow"),
                          (lambda c: Compiler_SNN(c, CompilerInputStub()), "Npu_NeuronNum"),
                          (lambda c: Compiler_HHChannel(c, CompilerInputStub()), "Base"),
                          (lambda c: Compiler_HHtemp(c, CompilerInputStub()), "nTile"),
                          (Compiler_pool, "nTile")]:
        config = {k: v for k, v in layout.items() if k != missing}
        with pytest.raises(KeyError, match=missing):
            make(config)
    with pytest.raises(TypeError):
        Compiler_matrix(layout, CompilerInputStub())
    with pytest.raises(TypeError):
        Compiler_HHtemp(layout)

    m = Compiler_matrix(layout)
    assert hasattr(m, "GEMM_compiler") and not hasattr(m, "compiler")
    assert not hasattr(Compiler_HHtemp(layout, CompilerInputStub()), "CompilerInput")
    program = m.get_GEMM_uop_result()
    assert isinstance(program, list) and program is m.uop_result


# --- four-step drivers -----------------------------------------------------------------

@pytest.mark.parametrize("driver", [Compiler_HHChannel, Compiler_HHtemp])
def test_four_step_images(tmp_path, driver):
    d = driver({"nTile": 2, **GEN_CONFIG}, CompilerInputStub())
    d.compiler = StandInSteps(d.compiler)
    (tmp_path / "uop").mkdir()
    (tmp_path / "uop" / "tile0_npu0.bin").write_bytes(b"point-neuron image")
    d.write_to_bin(tmp_path)
    d.write_to_hex(str(tmp_path))
    assert d.compiler.calls == [1, 2, 3, 4] * 2

    expected = {1: fixture_words("conductance_step1"), 2: element_words(STEP2),
                3: element_words(STEP3), 4: fixture_words("conductance_step4")}
    assert expected[3][:2] == [0xA << 60, int("01" * 32, 2)]
    assert names(tmp_path / "uop") == {"step1", "step2", "step3", "step4", "tile0_npu0.bin"}
    assert (tmp_path / "uop" / "tile0_npu0.bin").read_bytes() == b"point-neuron image"
    assert names(tmp_path / "uop_hex") == {"step1", "step2", "step3", "step4"}
    for k, words in expected.items():
        bins, hexes = tmp_path / "uop" / f"step{k}", tmp_path / "uop_hex" / f"step{k}"
        assert names(bins) == npu_files("tile", 8, ".bin")
        assert names(hexes) == npu_files("tile", 8, ".hex")
        assert all(bin_image(bins / n) == padded(words) for n in names(bins)), k
        assert all((hexes / n).read_text() == hex_lines(words) for n in names(hexes)), k

    assert [d.neu_calcu_len1, d.neu_calcu_len2, d.neu_calcu_len3, d.neu_calcu_len4] == [30, 13, 12, 25]
    assert [d.syn_calcu_len1, d.syn_calcu_len4] == [0, 0]
    assert d.uop_result_step2 is STEP2


def test_both_four_step_drivers_write_the_same_bytes_for_the_same_programs(tmp_path):
    trees = []
    for driver in (Compiler_HHChannel, Compiler_HHtemp):
        d = driver({"nTile": 1, **GEN_CONFIG}, CompilerInputStub())
        d.compiler = StandInSteps(d.compiler)
        d.write_to_bin(tmp_path / driver.__name__)
        root = tmp_path / driver.__name__
        trees.append({p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()})
    assert trees[0] == trees[1] and len(trees[0]) == 16


def test_a_failing_step_keeps_the_steps_before_it_and_writes_nothing(tmp_path):
    d = Compiler_HHChannel({"nTile": 1, **GEN_CONFIG}, CompilerInputStub())
    d.compiler = StandInSteps(d.compiler, step3=None)
    d.compiler.func_to_zk2_uop_step3 = lambda: ([], 0)
    with pytest.raises(ValueError):
        d.write_to_bin(tmp_path)
    assert d.neu_calcu_len2 == 13 and not hasattr(d, "uop_result_step3")
    assert list(tmp_path.iterdir()) == []

    d.get_uop_result = lambda: (STEP2, STEP2, STEP2)
    with pytest.raises(ValueError):
        d.write_to_hex(tmp_path)
    assert list(tmp_path.iterdir()) == []


# --- faults that write nothing ---------------------------------------------------------

LONG = [NOP() for _ in range(1025)]


@pytest.mark.parametrize("write", ["write_to_bin", "write_to_hex"])
def test_a_program_longer_than_the_memory_writes_no_image(tmp_path, write):
    d = Compiler_matrix({"nTile": 1})
    getattr(d, write)(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    d.GEMM_compiler = Program(LONG)
    with pytest.raises(ValueError, match="1025 words does not fit"):
        getattr(d, write)(tmp_path)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before

    full = Compiler_matrix({"nTile": 1})
    full.GEMM_compiler = Program(LONG[:1024])
    full.write_to_hex(tmp_path / "full")
    assert hex_image(tmp_path / "full" / "hex" / "uop_GEMM" / "uop_tile0_npu0.hex") == [0] * 1024


@pytest.mark.parametrize("write", ["write_to_bin", "write_to_hex"])
def test_a_bad_step_program_writes_no_step(tmp_path, write):
    for bad_step3 in (STEP3 + LONG, STEP3 + [Word("2" * 64)]):
        d = Compiler_HHtemp({"nTile": 1, **GEN_CONFIG}, CompilerInputStub())
        d.compiler = StandInSteps(d.compiler, step3=bad_step3)
        with pytest.raises(ValueError):
            getattr(d, write)(tmp_path)
        assert [p for p in tmp_path.rglob("*") if p.is_file()] == []


class OverridingNOP(NOP):
    """A Python statement class that gives its own word."""

    @property
    def bin_value_for_uop(self):
        return "1" * 64


class Unreadable:
    @property
    def bin_value_for_uop(self):
        raise AssertionError("read")


@pytest.mark.parametrize("element, error", [
    (Word("1" * 63), ValueError),
    (Word("0b" + "1" * 62), ValueError),
    (Word(int("1" * 64, 2)), TypeError),
    (object(), AttributeError),
])
def test_elements_are_read_as_64_binary_digits(tmp_path, element, error):
    d = Compiler_pool({"nTile": 1})
    d.compiler = Program([OverridingNOP(), NOP(), element])
    with pytest.raises(error):
        d.write_to_bin(tmp_path)
    d.compiler = Program([OverridingNOP(), NOP(), Word("0" * 63 + "1")])
    d.write_to_bin(tmp_path)
    assert bin_image(tmp_path / "uop" / "tile0_npu0.bin")[:4] == [2**64 - 1, 0, 1, 0]


def test_no_npu_reads_no_element_and_writes_no_file(tmp_path):
    d = Compiler_pool({"nTile": 0})
    d.compiler = Program([Unreadable()])
    d.write_to_bin(tmp_path)
    d.write_to_hex(tmp_path)
    s = Compiler_HHChannel({"nTile": 0, **GEN_CONFIG}, CompilerInputStub())
    s.compiler = StandInSteps(s.compiler, step3=[Unreadable()])
    s.write_to_bin(tmp_path)
    s.write_to_hex(tmp_path)
    assert [p for p in tmp_path.rglob("*") if p.is_file()] == []
    assert {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")} >= {
        "uop", "hex/uop_Pool", "uop/step4", "uop_hex/step1", "uop_hex/step4"}


# --- BrainPy networks ------------------------------------------------------------------

class ConductanceGroup(bp.dyn.NeuDyn):
    """A neuron group of one of the kit's own conductance models (BrainPy ships no class of
    them), as a user writes it: its constants, its states, an integrator naming them (and
    its method, forward Euler), and a step computing the model's own equations."""

    def __init__(self, size, model, gates, name):
        super().__init__(size, name=name)
        self.model = model
        for key, value in CONDUCTANCE_CONSTANTS[model].items():
            setattr(self, key, value)
        self.V = bm.Variable(bm.ones(self.varshape) * -65.0)
        for gate in gates:
            setattr(self, gate, bm.Variable(bm.ones(self.varshape) * 0.1))
        namespace = {}
        exec(f"def derivative({', '.join(['V', *gates, 't', 'I'])}):\n"
             f"    return ({', '.join(['0.0'] * (1 + len(gates)))})", namespace)
        self.integral = bp.odeint(namespace["derivative"])

    def update(self, x=None):
        cv = dict(CONDUCTANCE_CONSTANTS[self.model], dt=bp.share.load("dt"), method="euler")
        steps = eqbank.v(self.model, cv)[0]
        funcs = {**steps["0"], **steps["1"]}
        values = {name: getattr(self, name).value for name in funcs}
        values["I"] = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        for name, f in funcs.items():
            getattr(self, name).value = f(*(values[a] for a in inspect.signature(f).parameters))
        return self.V.value


CONDUCTANCE_CONSTANTS = {
    "HHChannel": dict(V_th=20.0, C=1.1, A=2e-3, g_max_Na=110.0, g_max_K=30.0, g_max_Ca=4.0,
                      g_max_Cl=0.4, g_max_Leak=0.1, E_Na=52.0, E_K=-75.0, E_Ca=120.0,
                      E_Cl=-68.0, E_Leak=-60.0),
    "HHtemp": dict(V_th=20.0, phi=1.8, C=1.4, A=2e-3, gNa17=60.0, gNa18=40.0, gK=20.0,
                   gKA=10.0, gL=0.1, E_Na=55.0, E_K=-80.0, E_l=-60.0, temp_gate=1.2),
}


def point_network(model, **params):
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    net.E = model(6, **params)
    net.I = model(3, **params)
    for name, pre, post, tau, E in (("E2I", net.E, net.I, 5.0, 0.0), ("I2E", net.I, net.E, 10.0, -80.0)):
        comm = bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.5, pre=pre.num, post=post.num, seed=2), 0.6)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=comm, syn=bp.dyn.Expon.desc(size=post.num, tau=tau),
            out=bp.dyn.COBA.desc(E=E), post=post))
    return net


def conductance_network(model, gates):
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    net.G = ConductanceGroup(5, model, gates, name=f"{model}_{len(gates)}")
    return net


POINT_NETWORKS = {
    "LifRef": lambda: point_network(bp.dyn.LifRef, V_rest=-60.0, V_th=-50.0, V_reset=-60.0,
                                    tau=20.0, tau_ref=5.0),
    "ExpIF": lambda: point_network(bp.dyn.ExpIF),
    "AdExIF": lambda: point_network(bp.dyn.AdExIF),
    "AdQuaIF": lambda: point_network(bp.dyn.AdQuaIF),
    "Izhikevich": lambda: point_network(bp.dyn.Izhikevich),
    "HH": lambda: point_network(bp.dyn.HH),
}
HW_CONFIG = {"Npu_NeuronNum": 4096, "nRow": 1, "nCol": 2, "nTile": 1, **GEN_CONFIG, "Split": 1}


def assert_images(directory, prefix, suffix, npu_num, program):
    """Every NPU's binary or text image holds the program's words, then zeros."""
    words = padded(element_words(program))
    assert names(directory) == npu_files(prefix, npu_num, suffix)
    read = bin_image if suffix == ".bin" else hex_image
    assert all(read(directory / n) == words for n in names(directory)), directory


@pytest.mark.parametrize("model", POINT_NETWORKS)
def test_point_neuron_network_images(tmp_path, model):
    scan = netscan(POINT_NETWORKS[model](), 1.0)
    assert scan.neuron_name == model
    hw_config = dict(HW_CONFIG)
    d = Compiler_SNN(hw_config, scan.compiler_input)
    d.write_to_bin(tmp_path)
    d.write_to_hex(tmp_path)
    assert 769 <= len(d.uop_result) <= 1024 and d.neu_calcu_len > 0
    assert_images(tmp_path / "uop", "tile", ".bin", 8, d.uop_result)
    assert_images(tmp_path / "hex" / "uop_64bit", "uop_tile", ".hex", 8, d.uop_result)
    assert hw_config == HW_CONFIG


@pytest.mark.parametrize("driver, gates", [
    (Compiler_HHChannel, ("m", "h", "n")),
    (Compiler_HHtemp, ("m17", "h17", "m18", "h18", "n", "a", "b")),
])
def test_conductance_network_images(tmp_path, driver, gates):
    model = driver.__name__.removeprefix("Compiler_")
    scan = netscan(conductance_network(model, gates), 1.0)
    assert scan.neuron_name == model
    d = driver(dict(HW_CONFIG, nTile=2), scan.compiler_input)
    d.write_to_bin(tmp_path)
    d.write_to_hex(tmp_path)
    assert names(tmp_path / "uop") == names(tmp_path / "uop_hex") == {
        "step1", "step2", "step3", "step4"}
    for k in range(1, 5):
        program = getattr(d, f"uop_result_step{k}")
        assert_images(tmp_path / "uop" / f"step{k}", "tile", ".bin", 8, program)
        assert_images(tmp_path / "uop_hex" / f"step{k}", "tile", ".hex", 8, program)
    assert element_words(d.uop_result_step1) == fixture_words("conductance_step1")
    assert d.neu_calcu_len2 > 30 and d.neu_calcu_len3 > 30
