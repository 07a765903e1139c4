"""The zk2 result checker (`zk2_verdict`): the dumps of a chip run decoded into result
arrays, the verdict against the software reference, the spike raster and firing-rate
plot, the identity test of replicated runs and small inspection utilities.

Decoding reads every dump once, in C++ (`vexakit._core.zk2_run`, with two threads where
the process may run on two cores); the layouts of the spike_check and ncu_check dumps are
described once there and shared with the kit's stand-in chip tool. A dump is read for the
bytes of its layout and no further, from a regular file only (a FIFO, a device or a link
to one is refused, naming it); a dump shorter than its layout and a (Base, Dtype) without
a layout raise before anything is saved.

The run description (config.json) and the arrays the verdict loads are read as
`vexakit._run_description` reads them for both checkers: a description that is
empty, past the reader's bounds (an alias, the depth, the size), neither YAML nor JSON, no
mapping or holds a key of the wrong kind or range (mode 0 to 3, Base code 0 or 1), and a
compared result or software reference that is no array of numbers of its header's bytes,
short of the steps compared or of another neuron count than the decoded results, are
refused naming the file and the key, or the shape found and needed. The arrays loaded and
never compared (hw_u, hw_wacc2, N_wacc2) must be there and be such an array, whatever its
shape. A compared spike array holding a NaN or an infinity is refused naming the file and
the place. A run whose result arrays would not fit the memory the process may take is refused
by `bin2npy` naming config.json, the key and its value; a step count or a tolerance
(`max_diff`: finite, 0 or more) out of range where it is passed.

The verdict (`npyVSnpy`, `npyVSnpy_multi_model`) loads the arrays with NumPy and
compares them in C++ (`vexakit._core.zk2_compare`: `npyVSnpy` reads each array once, with
two threads where it may), which also makes every report line;
`npyVSnpy` answers True when any compared step failed, not only the last.
"""

from __future__ import annotations

import io
import operator
import os

import numpy as np

from vexakit._core import chip_sheet as _sheet
from vexakit._core import common_io as _io
from vexakit._core import zk2_compare as _compare
from vexakit._core import zk2_run as _run
from vexakit._build_files import zk2_image_offset
from vexakit._image_state import zk2_state_lines
from vexakit._result_dir import result_lock, tell_dumps_source
from vexakit._run_description import (ZK2_RUN_VALUES, compared, dump_float, format_code,
                                      integer_value, load_array, load_present,
                                      load_steps, read_run_description,
                                      refuse_oversized_results, run_values, step_count,
                                      tolerance)
from vexakit.tooling import integer_arg, path_text

__all__ = ["zk2_verdict"]


_N_MODEL = 18  # copies of the model side by side in a multi-model run

# Zoom windows of the spike plot, chips 0 to 2: one step and 200000 neurons each.
_ZOOM_X = [(1.5, 2.5), (2.5, 3.5), (3.5, 4.5)]
_ZOOM_Y = [(0, 200000), (9438000, 9638000), (18875000, 19075000)]
# Connector lines from the zoom panels towards the raster panels, figure coordinates.
_CONNECTORS = [((0.168, 0.31), (0.945, 0.715)), ((0.168, 0.31), (0.707, 0.707)),
               ((0.168, 0.33), (0.622, 0.388)), ((0.168, 0.33), (0.38, 0.38)),
               ((0.168, 0.35), (0.2972, 0.063)), ((0.168, 0.35), (0.055, 0.055))]


def _ceil_div(a, b):
    return -(-a // b)


def _load(path, what, dtype=None):
    """A [step x neuron] array, converted for the comparison (integers cut toward zero)
    when `dtype` is given."""
    a = load_array(path, what, "a [step x neuron] array", converted=dtype)
    if a.ndim != 2:
        raise ValueError(f"{path} holds a {a.ndim}-dimensional array, not [step x neuron]")
    return a if dtype is None else compared(a, dtype, path, what)


def _saved_result(path):
    """The array bin2npy just saved at `path`, mapped copy-on-write from its file."""
    return np.asarray(load_array(path, "decoded result", "bin2npy saved it", mmap=True,
                                 private=True))


# The element types the comparison reads in place, converting a row at a time.
_READ_IN_PLACE = frozenset(np.dtype(t) for t in (
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
    np.uint64, np.float32, np.float64))


def _comparable(a, dtype, path, what):
    """A [step x neuron] array as the comparison takes it (`dtype`: int32 for spikes,
    float32 for values): mapped as it is saved where the comparison converts its rows as
    it reads them (no copy of it is made), otherwise converted whole (`compared`, which
    refuses a real spike array holding a value that is no finite number)."""
    if a.dtype not in _READ_IN_PLACE or not a.flags.c_contiguous:
        return compared(a, dtype, path, what)
    return a


def _spike_figure(hw_s, nStep, nNeuron_per_tile):
    """The spike raster and firing-rate figure of chips 0 to 2 (zoom, raster and rate
    panel per chip, six connector lines) from a [step x neuron] spike array."""
    import matplotlib.pyplot as plt
    from matplotlib import lines, ticker

    hw_s = np.asarray(hw_s).astype(np.int32)
    nNeuron_per_chip = nNeuron_per_tile * 36 * 2
    fig, axes = plt.subplots(3, 3, figsize=(15, 9), gridspec_kw={"width_ratios": [0.25, 1, 1]})

    def plain_y(ax):
        ax.yaxis.set_major_formatter(ticker.ScalarFormatter(useMathText=False))
        ax.ticklabel_format(style="plain", axis="y")

    for iChip in range(3):
        offset = int(iChip * nNeuron_per_chip)
        hw_s_local = hw_s[:, offset:offset + nNeuron_per_chip]
        steps, neurons = np.nonzero(hw_s_local)

        zoom = axes[iChip, 0]
        zoom.scatter(steps, neurons + offset, s=0.1, alpha=1)
        zoom.set_xlim(*_ZOOM_X[iChip])
        zoom.set_ylim(*_ZOOM_Y[iChip])
        plain_y(zoom)
        for side in ("top", "right", "bottom", "left"):
            zoom.spines[side].set_color("red")

        raster = axes[iChip, 1]
        raster.scatter(steps, neurons + offset, s=0.1, alpha=1)
        raster.set_xlim(0, nStep + 1)
        raster.set_ylim(offset, offset + nNeuron_per_chip)
        raster.set_title(f"Chip {iChip} Spike")
        plain_y(raster)
        raster.set_xticks(np.arange(0, 16, 1))

        rate = axes[iChip, 2]
        rate.plot(np.sum(hw_s_local, axis=1) / nNeuron_per_chip)
        rate.set_xlim(0, nStep + 1)
        rate.set_title(f"Chip {iChip} FireRate")
        plain_y(rate)
        rate.set_xticks(np.arange(0, 16, 1))

    for xs, ys in _CONNECTORS:
        fig.add_artist(lines.Line2D(xs, ys, transform=fig.transFigure, color="red", linewidth=1))
    fig.tight_layout()
    return fig


class zk2_verdict:
    """Result checker of a zk2 run: image directory `download_dir` (with config.json),
    result directory `upload_dir`, steps 0 to `nStep`."""

    def __init__(self, download_dir, upload_dir, nStep, single_neuron=False):
        # Held as text: the result and reference paths are formed by appending to them.
        self.download_dir = path_text(download_dir, "download_dir")
        self.upload_dir = path_text(upload_dir, "upload_dir")
        self.nStep = step_count(nStep)
        self.nNpu_per_tile = _sheet.zk2.tile_npus
        self.single_neuron = single_neuron
        path, self.config = read_run_description(download_dir)
        dType2scale = {code: _sheet.zk2.values_per_word[name]
                       for code, name in enumerate(_sheet.FORMATS)}
        self.nNeuron = 1 if single_neuron else integer_value(self.config, path, "nNeuron", 0)
        # config.json codes Base 1 and 2 as 0 and 1.
        self.base = integer_value(self.config, path, "Base", 0, 1)
        # The single-neuron layout reads no number format of its own.
        self.dType = format_code(self.config, path, None if single_neuron else dType2scale)
        if single_neuron:
            self.nNeuron_per_npu = 1
        else:
            self.nNeuron_per_npu = _run.neurons_per_npu(self.dType, self.base)
        self.nNeuron_per_tile = self.nNeuron_per_npu * self.nNpu_per_tile
        self.mode = integer_value(self.config, path, "mode", 0, 3)
        if self.mode in (0, 1, 3):
            self.nTile = _ceil_div(self.nNeuron, self.nNeuron_per_tile)
            self.nNpu = _ceil_div(self.nNeuron, self.nNeuron_per_npu)
        if self.mode == 2:
            self.nTile = _ceil_div(self.nNeuron, 2 * self.nNeuron_per_tile)
            self.nNpu = _ceil_div(self.nNeuron, 2 * self.nNeuron_per_npu)

    # ---- decoding -------------------------------------------------------------------------

    def bin2npy(self, spike_dump=True, v_dump=True, nChip=None, print_log=True, prefix="",
                nStep=None):
        """Decode the dumps of steps 0 to `nStep` (default the checker's) into hw_s, hw_v,
        hw_u, hw_wacc1 and hw_wacc2, save them as .npy files in upload_dir (first nNeuron
        columns) and return [hw_s] and/or [hw_v] as saved (mapped from their files,
        copy-on-write)."""
        spike_dump = bool(spike_dump == True)  # noqa: E712 -- 1 counts, 2 or "yes" do not
        v_dump = bool(v_dump == True)  # noqa: E712
        config = os.path.join(self.download_dir, "config.json")
        mode = operator.index(self.mode)
        if mode not in (0, 1, 2, 3):
            raise ValueError(f"{config}: 'mode' {mode} is no zk2 build mode: the dumps are "
                             f"laid out for modes 0, 1, 2 and 3")
        steps = step_count(self.nStep if nStep is None else nStep)
        if not isinstance(prefix, str):
            raise TypeError(f"prefix must be text, not {type(prefix).__name__}")
        neurons = self.nNeuron
        if nChip is None and not self.single_neuron:
            # A run has neurons: one of none would replace the saved arrays by empty ones.
            integer_value(self.config, config, "nNeuron", 1)
            # Nor more than its images: the columns past them would be another run's.
            state, described = self._image_state()
            if state is not None:
                state.check(config, described, False)
        if nChip is not None:
            nChip = integer_arg(nChip, "nChip")
            if nChip < 0:
                raise ValueError(f"nChip must be 0 or more, not {nChip}")
            neurons = nChip * 36 * self.nNpu_per_tile * self.nNeuron_per_npu
            if mode == 2:
                neurons *= 2
        if steps >= 0:
            tiles = self.nTile if nChip is None else nChip * 36
            columns = tiles * self.nNpu_per_tile * self.nNeuron_per_npu * (2 if mode == 2 else 1)
            refuse_oversized_results(
                f"{config}: 'nNeuron' {neurons} ({self.nNeuron_per_npu} an NPU)"
                if nChip is None else f"nChip {nChip}",
                steps, columns, spike_dump + v_dump)  # hw_u and the waccs go a row at a time
        # Decoded while no run writes into the result directory (checks side by side), and
        # only the dumps of a run that ended.
        with result_lock(self.upload_dir, shared=True) as lock:
            lock.require_ended(steps)
            tell_dumps_source(self.upload_dir, bool(print_log))
            _run.bin2npy(
                os.fspath(self.upload_dir), mode, operator.index(self.base),
                operator.index(self.dType), operator.index(self.nNeuron_per_npu),
                operator.index(self.nTile), spike_dump, v_dump, nChip, bool(print_log),
                prefix, steps, operator.index(neurons))
            # The arrays as saved, mapped from their files: the decoding holds none of
            # them, and a change made to one stays in this process.
            output = [_saved_result(f"{self.upload_dir}/{name}")
                      for name, asked in (("hw_s.npy", spike_dump), ("hw_v.npy", v_dump))
                      if asked]
        # The neurons of nChip chips stand for the run's from here on (what a later call
        # reads); a refused call leaves the checker as it was.
        self.nNeuron = neurons
        return output

    def _image_state(self):
        """(the lines of the NCU images that hold a neuron's state, config.json's values)
        (`vexakit._image_state`, the rule the stand-in holds nTile and nNeuron to before
        a run); (None, None) where config.json does not describe the images' layout."""
        path = os.path.join(self.download_dir, "config.json")
        try:
            config = {**self.config, **run_values(self.config, path, ZK2_RUN_VALUES)}
        except (KeyError, TypeError, ValueError):
            return None, None   # keys the decoding does not read
        return zk2_state_lines(self.download_dir, config,
                               zk2_image_offset(self.download_dir)), config

    def _neurons_told(self) -> str:
        """Where the decoded results' neuron count comes from, for a refusal of a
        reference of another: config.json's nNeuron, and the neurons the images hold."""
        told = f"{self.download_dir}/config.json's nNeuron"
        state, _ = self._image_state()
        if state is not None and state.last is not None:
            told += f", where {state.held()}: a build of the images writes {state.builds()}"
        return told

    def checkIdentity(self, target_upload_dir, nChip) -> bool:
        """Compare every dump (two-half naming) of tiles 0 .. 36 * nChip - 1 with tile 0's,
        steps 0 to nStep; print a report per failing tile and NPU; True when all agree."""
        target = path_text(target_upload_dir, "target_upload_dir")
        with result_lock(target, shared=True) as lock:
            lock.require_ended(operator.index(self.nStep), writes=False)
            return _run.check_identity(target, operator.index(self.nStep),
                                       integer_arg(nChip, "nChip"))

    # ---- inspection -----------------------------------------------------------------------

    @staticmethod
    def bytes2float(v) -> float:
        """Four dump bytes (v[0] least significant) as the single-precision value."""
        return dump_float(v)

    def ref_v(self, step) -> None:
        """Print the first six words of step<step>/ncu_check/tile0_npu0.bin as R7 to R2."""
        _run.ref_v(os.fspath(self.upload_dir), integer_arg(step, "step"))

    @staticmethod
    def receive_spike(data) -> list:
        """The indices i >= 1 at which data[i] > data[i - 1]."""
        n = len(data)
        return [i for i in range(1, n) if data[i] > data[i - 1]]

    # ---- verdict ---------------------------------------------------------------------------

    def npyVSnpy(self, max_diff=0.001, s_dump=True, v_dump=True, w_dump=True, print_log=True):
        """Compare steps 0 to nStep of the saved hardware arrays with the software
        reference under download_dir/soft_data: spikes, V and wacc1. Prints a line per
        step and quantity and red per-tile mismatch reports (with print_log); returns
        True when any compared step failed."""
        max_diff = tolerance(max_diff)
        last_step = operator.index(self.nStep)
        sw_output_path = self.download_dir + "/soft_data"
        # The single-neuron layout keeps its one neuron in column 0 of every reference.
        reduce = (lambda a: np.ascontiguousarray(a[:, [0]])) if self.single_neuron else (lambda a: a)

        def hw(name, dtype):
            path, what = f"{self.upload_dir}/{name}.npy", "decoded result"
            return _comparable(load_steps(path, what, last_step, None, dtype, mapped=True),
                               dtype, path, what)

        def sw(name, dtype, decoded):
            # A reference column for each decoded neuron (the single-neuron layout reads
            # column 0 of any).
            neurons = None if self.single_neuron else decoded.shape[1]
            path, what = f"{sw_output_path}/{name}.npy", "software reference"
            whose = self._neurons_told if neurons == self.config.get("nNeuron") else None
            return _comparable(reduce(load_steps(path, what, last_step, neurons, dtype,
                                                 mapped=True, whose=whose)),
                               dtype, path, what)

        arrays = dict.fromkeys(("hw_s", "sw_s", "hw_v", "sw_v", "hw_wacc1", "sw_wacc1"))
        spike_files = {"hw_s": (f"{self.upload_dir}/hw_s.npy", "decoded result"),
                       "sw_s": (f"{sw_output_path}/N_spike.npy", "software reference")}
        if s_dump:
            arrays["hw_s"] = hw("hw_s", np.int32)
            arrays["sw_s"] = sw("N_spike", np.int32, arrays["hw_s"])
        if v_dump:
            arrays["hw_v"] = hw("hw_v", np.float32)
            load_present(f"{self.upload_dir}/hw_u.npy", "decoded result")
            arrays["sw_v"] = sw("N_V", np.float32, arrays["hw_v"])
        if w_dump:
            arrays["hw_wacc1"] = hw("hw_wacc1", np.float32)
            load_present(f"{self.upload_dir}/hw_wacc2.npy", "decoded result")
            arrays["sw_wacc1"] = sw("N_wacc1", np.float32, arrays["hw_wacc1"])
            load_present(f"{sw_output_path}/N_wacc2.npy", "software reference")
        failed = _compare.compare_steps(**arrays, nStep=last_step, max_diff=max_diff,
                                        print_log=bool(print_log),
                                        neurons_per_npu=operator.index(self.nNeuron_per_npu))
        if failed is None:
            # A real spike array holds a value that is no number, which the comparison
            # found as it read it: named, with its place, as when the arrays are converted.
            for name, (path, what) in spike_files.items():
                compared(arrays[name], np.int32, path, what)
            raise RuntimeError("a spike array was found to hold a value that is no number, "
                               "and then was not")
        tell_dumps_source(self.upload_dir, bool(print_log))
        return failed

    def npyVSnpy_multi_model(self, max_diff=0.001, s_dump=False, v_dump=True, w_dump=True,
                             print_log=True):
        """Compare a run of one model laid out 18 times side by side with the reference's
        last row repeated 18 times: spikes of step 1, V of step 2 (w_dump is ignored).
        Prints "Test passed for <upload_dir>" when they agree, whatever print_log says;
        returns True on a mismatch."""
        max_diff = tolerance(max_diff)
        sw_output_path = self.download_dir + "/soft_data"
        rows = dict.fromkeys(("hw_s", "sw_s", "hw_v", "sw_v"))
        hw, sw = "decoded result", "software reference"
        if s_dump:
            hw_s = _load(self.upload_dir + "/hw_s.npy", hw, np.int32)
            sw_s = _load(sw_output_path + "/N_spike.npy", sw, np.int32)
        if v_dump:
            hw_v = _load(self.upload_dir + "/hw_v.npy", hw, np.float32)
            sw_v = _load(sw_output_path + "/N_V.npy", sw, np.float32)
        if s_dump:
            rows["sw_s"] = np.tile(sw_s[-1], _N_MODEL)
            rows["hw_s"] = np.ascontiguousarray(hw_s[1])
        if v_dump:
            rows["sw_v"] = np.tile(sw_v[-1], _N_MODEL)
            rows["hw_v"] = np.ascontiguousarray(hw_v[2])
        return _compare.compare_replicas(**rows, max_diff=max_diff, print_log=bool(print_log),
                                         neurons_per_npu=operator.index(self.nNeuron_per_npu),
                                         upload_dir=os.fspath(self.upload_dir))

    # ---- plot ------------------------------------------------------------------------------

    def npy2plot(self, save=True, nChip=None) -> None:
        """Draw the spike raster and firing rates of chips 0 to 2 from hw_s.npy and save
        them as upload_dir/spike_plot.png (4500 x 2700 pixels), or show them when save is
        not True. nChip is accepted and has no effect."""
        import matplotlib.pyplot as plt

        hw_s = _load(self.upload_dir + "/hw_s.npy", "decoded result")
        fig = _spike_figure(hw_s, self.nStep, self.nNeuron_per_tile)
        try:
            if save == True:  # noqa: E712 -- 1 counts, "yes" does not
                image = io.BytesIO()
                fig.savefig(image, format="png", dpi=300)
            else:
                plt.show()
                return
        finally:
            plt.close(fig)
        # Written whole beside its name and renamed in, holding the result directory as a
        # check does: whatever stood at the name (a link too) is replaced, never written
        # through.
        with result_lock(self.upload_dir, shared=True) as lock:
            fd = lock.results_fd()  # the user's own, not made read-only
            if fd >= 0:
                os.close(fd)
            _io.write_result_file(self.upload_dir + "/spike_plot.png", image.getvalue())

    # ---- list operations -------------------------------------------------------------------

    @staticmethod
    def removeCommon(list_a, list_b):
        """Each sequence without the values that also occur in the other, as arrays, in
        their order (the neurons that fired only on the chip, then only in software)."""
        common_elements = set(list_a) & set(list_b)
        kept_a = [x for x in list_a if x not in common_elements]
        kept_b = [x for x in list_b if x not in common_elements]
        return np.array(kept_a), np.array(kept_b)

    @staticmethod
    def returnMaxMin(x):
        """(largest, smallest) element of x over all its elements."""
        return np.max(x), np.min(x)
