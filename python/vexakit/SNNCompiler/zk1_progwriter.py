"""The zk1 compiler driver `Compiler_SNN`: chip and NPU counts, the NPU control words,
the program generator of the target and number format, and the image files.

Files under the image directory, every one little-endian 32-bit words, chip c:

| directory     | file               | target | words                                       |
|---------------|--------------------|--------|---------------------------------------------|
| npu_ctrl      | npu_after_c.bin .. | both   | the chip's after / all0 / spike / on word   |
| uop_96bit     | uop_c.bin          | chip   | a slot (zk1.program_slot_bytes) an NPU in use |
| ndma_staddr   | ndma_staddr_c.bin  | chip   | the NDMA start address                      |
| tile_id       | tile_id_c.bin      | chip   | c                                           |
| spdma         | spdma_c.bin        | chip   | 0x000A0010                                  |
| property      | property_c.bin     | FPGA   | the chip's 27 property words                |
| uop_32bit     | uop_c.bin          | FPGA   | the instruction image (fpga_program_words)  |
| remote4       | remote4_t.bin      | FPGA   | 0 and the tile's partition number           |

Every file's bytes are made before the first file is written, so a refused build (an
FPGA program longer than the chip sheet's zk1.fpga_program_words, a program that cannot be encoded) leaves the
directory as it was; each file is then replaced whole.
"""

from __future__ import annotations

import importlib
import operator
import os
import random
from pathlib import Path

from vexakit import _core
from vexakit.BrainpyLib import eqbank
from vexakit.BrainpyLib.Common import Fake, div_round_up  # noqa: F401
from vexakit._build_files import (ZK1_CHIP_WORD_FILES, ZK1_CONTROL_FILES,
                                          zk1_chip_file_name)
from vexakit.SNNCompiler._compiler28nm import NetworkCompiler28nm
from vexakit.SNNCompiler._uop_base import UOPBase
from vexakit.tooling import path_arg

__all__ = ["Compiler_SNN", "Compiler28nmSNN"]

_progs = _core.zk1_progs
_write = _core.common_io.write_file_atomically

_GENERATORS = {0: "vexakit.SNNCompiler.snn_compiler_zk1.zk1_gen_float",
               2: "vexakit.SNNCompiler.snn_compiler_zk1.zk1_gen_short",
               3: "vexakit.SNNCompiler.snn_compiler_zk1.zk1_gen_byte"}
_FPGA_GENERATOR = "vexakit.SNNCompiler.snn_compiler_FPGA.proto_gen"


def _generator_class(asic: bool, code, config):
    """The generator of the target and number format, loaded when it is chosen."""
    if not asic:
        return importlib.import_module(_FPGA_GENERATOR).UOP_FPGA
    if code not in _GENERATORS:
        raise ValueError(f"zk1 has no neuron program generator for Dtype "
                         f"{config.get('Dtype')!r} (cfg = {code}): it builds fp32, int16 and "
                         f"int8")
    return importlib.import_module(_GENERATORS[code]).UOP_zk1_SNN


class Compiler_SNN:  # noqa: N801
    """zk1 compiler driver: made once per build with hw_config and the network's
    CompilerInput; writes neuron_num into hw_config."""

    def __init__(self, config, CompilerInput, seed=None):  # noqa: N803
        # The NPU enable mask of the control and property words has room for a chip's NPUs.
        _progs.check_chip_npus(config["Tile_NpuNum"])
        self.config = config
        self.CompilerInput = CompilerInput
        self.npu_neuron_num = config["Npu_NeuronNum"]
        self.chip_npu_num = config["Tile_NpuNum"]
        self.npu_num = div_round_up(CompilerInput.neuron_num, self.npu_neuron_num)
        self.chip_num = div_round_up(self.npu_num, self.chip_npu_num)
        self.row = config["nRow"]
        self.col = config["nCol"]
        self.para_num = self.col if self.col < 4 else 4
        self.neuron_num = CompilerInput.neuron_num
        self.netbase = CompilerInput
        self.asic_flag = config["IsAsic"]
        config["neuron_num"] = self.neuron_num
        self.ndma_staddr = _progs.ndma_start_address(self.chip_num, bool(self.asic_flag),
                                                     config["cfg"])
        self.spdma_thres = int("000a_0010", 16)
        code = config["cfg"]
        self.cfg = code << 6
        (self.npu_on_s, self.npu_after_s, self.npu_all0_s,
         self.npu_spike_s) = _progs.control_words(self.npu_num, self.chip_num, code)
        self.proto_translator = _generator_class(bool(self.asic_flag), code, config)(self.netbase)
        if self.asic_flag:
            # The per-NPU selections of fp32 (when enabled) and int16 draw from here.
            self.proto_translator.rng = random.Random(seed)

    def get_uop_zk1_result(self, npu_id):
        """The program of NPU `npu_id` of a chip (a new list each call); kept as uop_result."""
        self.uop_result = self.proto_translator.func_to_zk1_uop_cus(npu_id)
        return self.uop_result

    def get_uop_FPGA_result(self):  # noqa: N802
        """Compiles the FPGA program; (uop_result, property) with one 27-word property list
        per chip. Its SR1 word is the refractory count: the hold in steps plus one."""
        uop_result, register_constants = self.proto_translator.func_to_FPGA_uop()
        self.uop_result = uop_result
        self.register_constants = register_constants
        cv = self.netbase.cv
        # SR1 counts the refractory hold in steps, from the population's own tau_ref and dt
        # (0 for a model without a refractory period).
        shared = _progs.shared_property_words(
            float(cv["V_reset"]), eqbank.hold_steps(cv), float(cv["V_th"]), float(cv["V_rest"]),
            register_constants, uop_result, UOPBase.tw, UOPBase.step_max,
            UOPBase.neu_num_for32, UOPBase.rate)
        self.shared_property_23 = shared
        self.property = [[c, self.ndma_staddr, self.npu_on_s[c]] + shared
                         for c in range(self.chip_num)]
        return self.uop_result, self.property

    # --- files -----------------------------------------------------------------------------

    def _control_files(self, files):
        words = {"npu_after": self.npu_after_s, "npu_all0": self.npu_all0_s,
                 "npu_spike": self.npu_spike_s, "npu_on": self.npu_on_s}
        for directory, stem in ZK1_CONTROL_FILES:
            for chip in range(self.chip_num):
                files.append((directory, zk1_chip_file_name(stem, chip), [words[stem][chip]]))

    def _chip_files(self, files):
        slots = min(operator.index(self.npu_num), _progs.CHIP_NPUS)
        for chip in range(self.chip_num):
            image = _progs.InstructionFile()
            for p in range(slots):
                image.append(self.get_uop_zk1_result(p))
            files.append(("uop_96bit", zk1_chip_file_name("uop", chip), image.bytes))
        words = {"ndma_staddr": lambda chip: [self.ndma_staddr], "tile_id": lambda chip: [chip],
                 "spdma": lambda chip: [self.spdma_thres]}
        for directory, stem in ZK1_CHIP_WORD_FILES:
            for chip in range(self.chip_num):
                files.append((directory, zk1_chip_file_name(stem, chip), words[stem](chip)))

    def _fpga_files(self, files):
        self.get_uop_FPGA_result()
        image = _progs.fpga_image(self.uop_result)
        for chip in range(self.chip_num):
            files.append(("property", f"property_{chip}.bin", self.property[chip]))
        image_bytes = _progs.word_bytes(image)
        for chip in range(self.chip_num):
            files.append(("uop_32bit", f"uop_{chip}.bin", image_bytes))
        for tile, partition in _progs.remote4_partitions(self.row, self.col, self.para_num):
            files.append(("remote4", f"remote4_{tile}.bin", [0, partition]))

    def image_files(self):
        """Compiles the programs and encodes every file of the target: (directories, files),
        each file (directory, name, bytes) under the image directory. Nothing is written,
        so whatever refuses the build refuses it here."""
        files = []
        self._control_files(files)
        if self.asic_flag:
            dirs = ("npu_ctrl", "uop_96bit", "ndma_staddr", "tile_id", "spdma")
            self._chip_files(files)
        else:
            dirs = ("npu_ctrl", "property", "uop_32bit", "remote4")
            self._fpga_files(files)
        return dirs, [(d, name, data if isinstance(data, bytes) else _progs.word_bytes(data))
                      for d, name, data in files]

    def write_to_bin(self, save_dir, image_files=None):
        """Writes the control files and the target's files under `save_dir`; `image_files`,
        what `image_files()` returned, are written without compiling again."""
        save_dir = Path(path_arg(save_dir, "save_dir"))
        dirs, files = self.image_files() if image_files is None else image_files
        for d in dirs:
            (save_dir / d).mkdir(parents=True, exist_ok=True)
        for d, name, data in files:
            _write(os.fspath(save_dir / d / name), data)


class Compiler28nmSNN(NetworkCompiler28nm):  # noqa: N801
    """The instruction stage of the 28nm build driver: `Compiler_SNN` on the compiler
    input of the network it is given; the chip or FPGA files of `Compiler_SNN`."""

    driver_class = Compiler_SNN
