"""The zk2 compiler drivers: one per workload, each running its program generator and
writing the program(s) as instruction images, one per NPU.

| driver               | program(s)                      | binary images        | text images              |
|----------------------|---------------------------------|----------------------|--------------------------|
| `Compiler_SNN`       | point-neuron program            | uop/                 | hex/uop_64bit/           |
| `Compiler_HHtemp`    | four step programs              | uop/step1 .. step4/  | uop_hex/step1 .. step4/  |
| `Compiler_HHChannel` | four step programs              | uop/step1 .. step4/  | uop_hex/step1 .. step4/  |
| `Compiler_matrix`    | matrix-multiply program         | uop/                 | hex/uop_GEMM/            |
| `Compiler_pool`      | pooling program                 | uop/                 | hex/uop_Pool/            |

A binary image is an NPU's instruction memory (the chip sheet's zk2.program_words) of
little-endian 64-bit words; a text image the same words as 16
upper-case hexadecimal digits a line. Every NPU of a workload gets the same image.

Every program is checked and turned into its image before the first file is written: a
program longer than the instruction memory of an NPU, or an element that gives no 64-digit word,
raises and writes nothing. Each file is replaced whole, so a failed build never leaves a
partly written image behind.
"""

import operator
import os
from pathlib import Path

from vexakit import _core
from vexakit.BrainpyLib.Common import Fake  # noqa: F401
from vexakit.SNNCompiler._compiler28nm import NetworkCompiler28nm
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_kinetic_gen import UOP_zk2_HHChannel
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_matmul_gen import UOP_zk2_GEMM
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_neuron_gen import UOP_zk2_SNN
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_subsample_gen import UOP_zk2_Pool
from vexakit.SNNCompiler.snn_compiler_zk2.zk2_thermal_gen import UOP_zk2_HHtemp
from vexakit.tooling import path_arg

__all__ = ["Compiler_SNN", "Compiler_HHtemp", "Compiler_HHChannel", "Compiler_matrix",
           "Compiler_pool", "Compiler28nmSNN"]

_io = _core.zk2_progwriter
_NPUS_PER_TILE = _io.NPUS_PER_TILE


def _images(programs, npu_num):
    """The images of `programs`, all built before anything is written; none are needed
    (and no element is read) when no NPU receives an image."""
    if npu_num <= 0:
        return [None] * len(programs)
    return [_io.instruction_image(program) for program in programs]


def _directory(save_dir) -> Path:
    """The directory a writer is given, refused by name when it is no path."""
    return Path(path_arg(save_dir, "save_dir"))


def _write(image, output_dir, npu_num, form, prefix):
    output_dir.mkdir(parents=True, exist_ok=True)
    if image is not None:
        _io.write_npu_images(image, os.fspath(output_dir), npu_num, form, prefix)


def _single_image(driver, getter):
    """The image of a single-program driver: its program compiled by `getter`."""
    getter()
    return _images([driver.uop_result], operator.index(driver.npu_num))


def _write_single(driver, getter, output_dir, form, prefix, images=None):
    """The writers of the single-program drivers: the directory, the program (unless
    `images` holds it compiled already), the images."""
    output_dir.mkdir(parents=True, exist_ok=True)
    (image,) = _single_image(driver, getter) if images is None else images
    _write(image, output_dir, operator.index(driver.npu_num), form, prefix)


# --- the four-step drivers share these methods -----------------------------------------

def _get_uop_result(self):
    """Runs the generator's four steps in order; each step's program and lengths are kept
    as uop_result_step<k>, syn_calcu_len<k>, neu_calcu_len<k> as soon as it returns.
    Returns the four programs."""
    for k in range(1, 5):
        program, syn_len, neu_len = getattr(self.compiler, f"func_to_zk2_uop_step{k}")()
        setattr(self, f"uop_result_step{k}", program)
        setattr(self, f"syn_calcu_len{k}", syn_len)
        setattr(self, f"neu_calcu_len{k}", neu_len)
    return (self.uop_result_step1, self.uop_result_step2, self.uop_result_step3,
            self.uop_result_step4)


def _steps_compiled_images(self):
    """Compiles the four step programs and makes their images, writing nothing: what
    refuses the build refuses it here. Hand the result to write_to_bin or write_to_hex."""
    step1, step2, step3, step4 = self.get_uop_result()
    return _images([step1, step2, step3, step4], operator.index(self.npu_num))


def _write_steps(driver, save_dir, base, form, prefix, images):
    if images is None:
        images = driver.compiled_images()
    npu_num = operator.index(driver.npu_num)
    for k, image in enumerate(images, start=1):
        _write(image, _directory(save_dir) / base / f"step{k}", npu_num, form, prefix)


def _steps_write_to_bin(self, save_dir, images=None):
    """Binary images of the four steps: save_dir/uop/step<k>/tile<T>_npu<N>.bin."""
    _write_steps(self, save_dir, "uop", _io.ImageForm.BINARY, "tile", images)


def _steps_write_to_hex(self, save_dir, images=None):
    """Text images of the four steps: save_dir/uop_hex/step<k>/tile<T>_npu<N>.hex."""
    _write_steps(self, save_dir, "uop_hex", _io.ImageForm.TEXT, "tile", images)


# --- the drivers -----------------------------------------------------------------------

class Compiler_SNN:  # noqa: N801
    """Point-neuron networks: one program for every NPU of the nRow x nCol tile grid.
    `page_plan`: the build's page plan, which the generator then need not make again."""

    def __init__(self, hw_config, CompilerInput, page_plan=None):  # noqa: N803
        self.config = hw_config
        self.CompilerInput = CompilerInput
        self.NodeNumOfNpu = self.config["Npu_NeuronNum"]
        self.npu_num = self.config["nRow"] * self.config["nCol"] * _NPUS_PER_TILE
        self.compiler = UOP_zk2_SNN(self.CompilerInput, self.config)
        self.compiler.plan = page_plan

    def get_uop_zk2_result(self):
        """Compiles the program anew; keeps and returns (uop_result, syn_calcu_len,
        neu_calcu_len)."""
        program, syn_len, neu_len = self.compiler.func_to_zk2_uop()
        self.uop_result, self.syn_calcu_len, self.neu_calcu_len = program, syn_len, neu_len
        return (self.uop_result, self.syn_calcu_len, self.neu_calcu_len)

    def compiled_images(self):
        """Compiles the program and makes its image, writing nothing: what refuses the
        build refuses it here. Hand the result to write_to_bin or write_to_hex."""
        return _single_image(self, self.get_uop_zk2_result)

    def write_to_bin(self, save_dir, images=None):
        """save_dir/uop/tile<T>_npu<N>.bin"""
        _write_single(self, self.get_uop_zk2_result, _directory(save_dir) / "uop",
                      _io.ImageForm.BINARY, "tile", images)

    def write_to_hex(self, save_dir, images=None):
        """save_dir/hex/uop_64bit/uop_tile<T>_npu<N>.hex"""
        _write_single(self, self.get_uop_zk2_result, _directory(save_dir) / "hex" / "uop_64bit",
                      _io.ImageForm.TEXT, "uop_tile", images)


class Compiler_HHtemp:  # noqa: N801
    """The temperature-conductance model "HHtemp": four step programs for every NPU of
    the nTile tiles in use."""

    def __init__(self, config, CompilerInput):  # noqa: N803
        self.config = config
        self.npu_num = self.config["nTile"] * _NPUS_PER_TILE
        self.compiler = UOP_zk2_HHtemp(CompilerInput, config)

    get_uop_result = _get_uop_result
    compiled_images = _steps_compiled_images
    write_to_bin = _steps_write_to_bin
    write_to_hex = _steps_write_to_hex


class Compiler_HHChannel:  # noqa: N801
    """The channel-conductance models: four step programs for every NPU of the nTile
    tiles in use."""

    def __init__(self, config, CompilerInput):  # noqa: N803
        self.config = config
        self.npu_num = self.config["nTile"] * _NPUS_PER_TILE
        self.compiler = UOP_zk2_HHChannel(CompilerInput, config)

    get_uop_result = _get_uop_result
    compiled_images = _steps_compiled_images
    write_to_bin = _steps_write_to_bin
    write_to_hex = _steps_write_to_hex


class Compiler_matrix:  # noqa: N801
    """Matrix multiplication: the fixed program for every NPU of the nTile tiles in use."""

    def __init__(self, config):
        self.config = config
        self.npu_num = self.config["nTile"] * _NPUS_PER_TILE
        self.GEMM_compiler = UOP_zk2_GEMM()

    def get_GEMM_uop_result(self):  # noqa: N802
        self.uop_result = self.GEMM_compiler.func_to_bin()
        return self.uop_result

    def write_to_bin(self, save_dir):
        """save_dir/uop/tile<T>_npu<N>.bin"""
        _write_single(self, self.get_GEMM_uop_result, _directory(save_dir) / "uop",
                      _io.ImageForm.BINARY, "tile")

    def write_to_hex(self, save_dir):
        """save_dir/hex/uop_GEMM/uop_tile<T>_npu<N>.hex"""
        _write_single(self, self.get_GEMM_uop_result, _directory(save_dir) / "hex" / "uop_GEMM",
                      _io.ImageForm.TEXT, "uop_tile")


class Compiler_pool:  # noqa: N801
    """Pooling: the fixed program for every NPU of the nTile tiles in use."""

    def __init__(self, config):
        self.config = config
        self.npu_num = self.config["nTile"] * _NPUS_PER_TILE
        self.compiler = UOP_zk2_Pool()

    def get_Pool_uop_result(self):  # noqa: N802
        self.uop_result = self.compiler.func_to_bin()
        return self.uop_result

    def write_to_bin(self, save_dir):
        """save_dir/uop/tile<T>_npu<N>.bin"""
        _write_single(self, self.get_Pool_uop_result, _directory(save_dir) / "uop",
                      _io.ImageForm.BINARY, "tile")

    def write_to_hex(self, save_dir):
        """save_dir/hex/uop_Pool/uop_tile<T>_npu<N>.hex"""
        _write_single(self, self.get_Pool_uop_result, _directory(save_dir) / "hex" / "uop_Pool",
                      _io.ImageForm.TEXT, "uop_tile")


class Compiler28nmSNN(NetworkCompiler28nm):  # noqa: N801
    """The instruction stage of the 28nm build driver: `Compiler_SNN` on the compiler
    input of the network it is given; binary images under save_dir/uop/."""

    driver_class = Compiler_SNN
