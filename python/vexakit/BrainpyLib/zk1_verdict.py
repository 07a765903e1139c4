"""The zk1 result checker (`zk1_verdict`): decodes the per-step dumps of a zk1 run into
spike, V and u arrays ("hw_s.npy", "hw_v.npy", "hw_u.npy" in the result directory) and
compares them with the software reference under `soft_data` of the download directory.

Dumps, per step k and tile t, under the result directory:
- step<k>/spike_check/spike_check_<t>.bin: a count word, then that many neuron numbers
  (32-bit little-endian words; global numbers, no tile offset added);
- step<k>/weight_check/weight_check_<t>.bin: the tile's memory lines (the chip sheet's
  zk1.memory_lines of zk1.line_words 32-bit little-endian words), the core program's
  SRAM[k] in word 3 - k for k < 4 and word 11 - k for k >= 4. fp32: line j is neuron j of
  the tile, V (SRAM[3]) in word 0 and u, the first state beside V (SRAM[6]), in word 5
  (IEEE-754 single). int8: line n holds the n-th run of R neurons (R its zk1.row_neurons),
  V as signed bytes in word 1 (SRAM[2], the run's first half, lowest byte first) and
  word 5 (SRAM[6], its second half).

A tile holds the chip sheet's zk1.tile_npus NPUs of the build's neurons per NPU (its
zk1.neurons_per_npu of the format). Decoding reads every dump once,
in C++ (`vexakit._core.zk1_run`), and writes each array as it reads the dumps, a step's
row at a time at its place in its file: memory stays flat in the step count. A dump is
read for the bytes of its layout and no further (a spike dump naming more neurons than a
tile holds is refused), from a regular file only; a dump shorter than its layout is
refused with ValueError naming the file and step, and replaces no saved array; V of int16
runs has no known layout and is refused with NotImplementedError, as is a build for the
FPGA target, which has no run or check here. The run description and the arrays are read
and refused as `zk2_verdict` reads them (`vexakit._run_description`): config.json within
the reader's bounds, the compared arrays when they do not fit the run, the u arrays
(`u_dump`, loaded and never compared) only when they are missing or no array of numbers;
an `nNeuron` whose returned arrays would not fit the memory the process may take is
refused by `bin2npy` naming it. The decoded arrays are saved each replacing its file
whole, so that two checks of one result directory at once both read whole files.
"""

from __future__ import annotations

import math
import os

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import zk1_run as _run
from vexakit._result_dir import result_lock, tell_dumps_source
from vexakit._run_description import (ZK1_RUN_VALUES, compared, dump_float, format_code,
                                      integer_value, load_array, load_present, load_steps,
                                      read_run_description,
                                      refuse_oversized_results, step_count,
                                      tolerance)
from vexakit.BrainpyLib.zk1_launch import refuse_fpga_build
from vexakit.tooling import path_text, printable

__all__ = ["zk1_verdict"]

# Neurons of one NPU as the zk1 build lays them out, by number-format code.
_NEURONS_PER_NPU = {code: _sheet.zk1.neurons_per_npu[name]
                    for code, name in enumerate(_sheet.FORMATS)
                    if _sheet.zk1.neurons_per_npu[name] is not None}

_RED, _RESET = "\x1b[31m", "\x1b[0m"


def _banner(label):
    return f"{_RED}{'-' * 34}{label}{'-' * 53}{_RESET}"


def _report(quantity, neurons, per_tile):
    counts = {}
    for n in neurons:
        key = f"iTile{int(n) // per_tile}"
        counts[key] = counts.get(key, 0) + 1
    return (f"{_RED} iNeoron_{quantity}Diff_len = ({len(neurons)},),npu_check_{quantity} = "
            f"{counts}{_RESET}")


class zk1_verdict:  # noqa: N801
    """Decodes the dumps of one zk1 run (`bin2npy`) and compares them (`npyVSnpy`)."""

    def __init__(self, download_dir, upload_dir, nStep):
        # Held as text: the result and reference paths are formed by appending to them.
        self.download_dir = path_text(download_dir, "download_dir")
        self.upload_dir = path_text(upload_dir, "upload_dir")
        refuse_fpga_build(self.download_dir, "zk1_verdict checks")
        self.nStep = step_count(nStep)
        self.nNpu_per_tile = _sheet.zk1.tile_npus
        path, self.config = read_run_description(self.download_dir)
        self.nNeuron = integer_value(self.config, path, "nNeuron", 0)
        # Neurons a memory line holds, by format code (None: no zk1 layout).
        self.dType2scale = {code: _sheet.zk1.row_neurons[name]
                            for code, name in enumerate(_sheet.FORMATS)}
        self.dType = format_code(self.config, path, self.dType2scale)
        scale = self.dType2scale[self.dType]
        if scale is None:
            raise ValueError("Dtype 1 (fp16) results cannot be decoded: zk1 has no fp16 "
                             "layout")
        self.nNeuron_per_tile = _NEURONS_PER_NPU[self.dType] * self.nNpu_per_tile
        self.nTile = math.ceil(self.nNeuron / self.nNeuron_per_tile)

    # ---- decoding -----------------------------------------------------------------------

    def bin2npy(self, spike_dump=True, v_dump=True, print_log=True):
        """Decode the dumps of steps 1 .. nStep of every tile, save hw_s.npy (with
        `spike_dump`), hw_v.npy and hw_u.npy (with `v_dump`) and return [hw_s, hw_v] (the
        parts asked for) as saved: the first nNeuron columns, mapped copy-on-write from
        their files."""
        spikes, values = bool(spike_dump == True), bool(v_dump == True)  # noqa: E712  (1 counts, "x" not)
        if values and self.dType == 2:
            raise NotImplementedError("V of int16 (Dtype 2) dumps cannot be decoded: no "
                                      "layout of their weight-check lines is known; decode "
                                      "spikes alone with v_dump=False")
        steps = self.nStep
        if steps >= 0:
            # The arrays returned are mapped from their files; what a user reads of them
            # the process holds.
            refuse_oversized_results(
                f"{os.path.join(self.download_dir, 'config.json')}: 'nNeuron' {self.nNeuron}",
                steps, self.nNeuron, spikes + values)
        # The neuron count as the run wrapper and the tool take it, before anything is
        # decoded: a run of no neurons would replace the saved arrays by empty ones.
        integer_value(self.config, os.path.join(self.download_dir, "config.json"),
                      *next(entry for entry in ZK1_RUN_VALUES if entry[0] == "nNeuron"))
        # Decoded while no run writes into the result directory (checks side by side), and
        # only the dumps of a run that ended.
        with result_lock(self.upload_dir, shared=True) as lock:
            lock.require_ended(steps)
            tell_dumps_source(self.upload_dir, bool(print_log))
            # Each file is written as its dumps are read, and replaces the earlier file
            # whole once every dump is decoded: a check reading them meanwhile (another
            # process checking the same results) finds the earlier file or the new one.
            _run.bin2npy(self.upload_dir, self.dType, self.nNeuron_per_tile, self.nTile,
                         spikes, values, bool(print_log), steps, self.nNeuron)
            result = []
            for name, asked in (("hw_s", spikes), ("hw_v", values)):
                if not asked:
                    continue
                if print_log:
                    print(printable(f"{name}.npy files saved in {self.upload_dir}"))
                result.append(np.asarray(load_array(
                    f"{self.upload_dir}/{name}.npy", "decoded result", "bin2npy saved it",
                    mmap=True, private=True)))
        return result

    @staticmethod
    def bytes2float(v):
        """The IEEE-754 single whose little-endian bytes are v[0..3], as a float."""
        return dump_float(v)

    # ---- comparison ---------------------------------------------------------------------

    def npyVSnpy(self, max_diff=0.001, s_dump=True, v_dump=True, u_dump=False,
                 print_log=True):
        """Compare the decoded arrays with soft_data's N_spike.npy and N_V.npy step by
        step; True when any of steps 1 .. nStep mismatched. With `u_dump`, hw_u.npy and
        N_u.npy are loaded as well (they must be there and load) and never compared.

        The chip dumps steps 1 .. nStep only, step k its memory after k updates, so the
        hardware row 0 is zeros: step 0's lines are printed for the record, but step 0 is
        not judged and gets no red report (a reference recorded by BrainPy holds there the
        state the network starts from, and in row k its monitors' row k - 1)."""
        if self.nStep < 0:
            raise ValueError(f"nStep must be 0 or more to compare, not {self.nStep}")
        max_diff = tolerance(max_diff)
        ref = self.download_dir + "/soft_data"

        # The arrays are mapped from their files as they are saved and read once, a step's
        # row at a time, converted for the comparison as it is read (no copy of a whole
        # array is made).
        def pair(result, reference, dtype):
            # A reference column for each decoded neuron.
            hw_path, sw_path = f"{self.upload_dir}/{result}.npy", f"{ref}/{reference}.npy"
            decoded = load_steps(hw_path, "decoded result", self.nStep, None, dtype,
                                 mapped=True)
            software = load_steps(sw_path, "software reference", self.nStep,
                                  decoded.shape[1], dtype, mapped=True)

            def row(i):
                return tuple(compared(a[i:i + 1], dtype, path, what, i)[0]
                             for a, path, what in ((decoded, hw_path, "decoded result"),
                                                   (software, sw_path, "software reference")))
            return row

        spikes = pair("hw_s", "N_spike", np.int32) if s_dump else None
        values = pair("hw_v", "N_V", np.float32) if v_dump else None
        if u_dump:
            load_present(f"{self.upload_dir}/hw_u.npy", "decoded result")
            load_present(f"{ref}/N_u.npy", "software reference")
        # Every step is compared before a line is printed: an array refused at a later step
        # shows no line.
        lines = []
        any_failed = False
        per_tile = self.nNeuron_per_tile
        for i in range(self.nStep + 1):
            if s_dump:
                hs, ss = spikes(i)
                s_diff = np.abs(hs - ss)
                hw_count, sw_count = int(hs.sum()), int(ss.sum())
                s_comp = np.array_equal(np.flatnonzero(hs), np.flatnonzero(ss))
            v_flag = False
            if v_dump:
                hv, sv = values(i)
                v_diff = np.abs(hv - sv)
                at = int(np.argmax(v_diff))  # the first NaN when there is one
                m = v_diff[at]
                v_flag = bool(np.isnan(m) or float(m) > max_diff)
            spike_flag = False
            if s_dump:
                spike_flag = (not s_comp) or hw_count != sw_count
                if print_log:
                    lines.append(f"iStep = {i}, s_comp = {s_comp}, hw_count = {hw_count}, "
                                 f"sw_count = {sw_count}")
            if v_dump and print_log:
                lines.append(f"iStep = {i}, v_comp_max = {float(m)!r}, ii={at}")
            error_flag = i > 0 and (spike_flag or v_flag)
            any_failed = any_failed or error_flag
            if error_flag and print_log:
                if spike_flag:
                    lines.append(_banner("SPIKE ERROR"))
                    lines.append(_report("s", np.flatnonzero(s_diff), per_tile))
                if v_flag:
                    lines.append(_banner("V ERROR"))
                    lines.append(_report("v", np.flatnonzero(v_diff.astype(np.float64) >
                                                             max_diff), per_tile))
        for line in lines:
            print(line)
        tell_dumps_source(self.upload_dir, bool(print_log))
        return any_failed

    @staticmethod
    def returnMaxMin(x):
        """(largest, smallest) element of the array `x`."""
        a = np.asarray(x)
        return a.max(), a.min()

    @staticmethod
    def removeCommon(list_a, list_b):
        """Both lists without the values they have in common, each in its own order."""
        common = set(list_a) & set(list_b)
        return [v for v in list_a if v not in common], [v for v in list_b if v not in common]

    @staticmethod
    def receive_spike(data):
        """Every index i >= 1 where data[i] rises above data[i - 1]."""
        return [i for i in range(1, len(data)) if data[i] > data[i - 1]]
