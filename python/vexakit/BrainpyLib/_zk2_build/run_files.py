"""What a finished zk2 build describes itself with: the build log "log.txt" and the run
description "config.json", written last (`Zk2RunFiles`, a part of `zk2_spiking`)."""

from __future__ import annotations

import logging
import operator
import os
from pathlib import Path

from vexakit._core import zk2_build as _native
from vexakit.BrainpyLib.eqbank import build_log_warnings, build_section, warning_section
from vexakit.hw_settings import flag_setting


_logger = logging.getLogger("vexakit")


class Zk2RunFiles:
    """log.txt and config.json of the last binary build (see the module text)."""

    def write_log(self):
        """Writes log.txt and then config.json into the image directory of the last binary
        build; the store's log ends with the time window in milliseconds (one such piece,
        however often this runs)."""
        self._write_run_files(Path(str(self.download_dir)))

    def _write_run_files(self, into):
        """log.txt and config.json of the last binary build, written into `into` (the
        build's own directory, or where the build is written before it is moved in); the
        texts name the build's directory."""
        config = self.config
        mode = self.mode
        compiler_lengths = (0, 0) if mode == 3 else (self.compiler.neu_calcu_len,
                                                     self.compiler.syn_calcu_len)
        weight = self.weight
        params = _native.run_parameters(
            mode, operator.index(self.neuron_num), config["nRow"], config["nCol"],
            config["nTile"], flag_setting(config["Is_Y_First"], "Is_Y_First"),
            _text(config["Dtype"], "Dtype"), config["Base"], config["Split"],
            weight.syn_calcu_tw, *compiler_lengths, config["Router_GroupNum"])
        self._close_store_log(_native.time_window_piece(params.syn_calcu_tw))

        directory = Path(str(self.download_dir)).resolve()
        if not Path(into).is_dir():
            raise FileNotFoundError(f"No such file or directory: '{directory}'")
        labels = list(self.debug.log_running_time)
        for label in labels:
            _text(label, "a stage label")
        seconds = [float(v) for v in self.debug.log_running_time.values()]
        config_text, log_text = _native.run_texts(
            params, os.fsdecode(directory).encode("utf-8", "surrogatepass"), labels, seconds,
            [_text(p, "a log piece") for p in weight.log],
            [_text(p, "a log piece") for p in self.router.log] + self._warning_sections(mode))
        _native.write_run_files(Path(into), log_text, config_text)
        _logger.info("log generated.")
        _logger.info("All bin data finished.")

    def _warning_sections(self, mode) -> list[str]:
        """The warnings of log.txt: the scan's, the number format's, what a run cannot
        check, and every other warning the build gave."""
        sections = (build_log_warnings(self.compiler_input) + self._number_format_section()
                    + self._check_section(mode))
        return sections + build_section(sections, getattr(self, "_said", [])
                                         + getattr(self, "_said_building", []))

    def _number_format_section(self) -> list[str]:
        text = getattr(self, "_number_format_text", "")
        return warning_section("Number format", [text] if text else [])

    def _check_section(self, mode) -> list[str]:
        note = self._unchecked_note(mode)
        return warning_section("Check", [note] if note else [])

    def _close_store_log(self, piece):
        # A repeated write_log replaces its own piece rather than adding another.
        log = self.weight.log
        mine = getattr(self, "_tw_piece", None)
        if mine is not None and log and log[-1] is mine[0] and mine[1] is log:
            log[-1] = piece
        else:
            log.append(piece)
        self._tw_piece = (log[-1], log)


def _text(value, what):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a text, not {type(value).__name__}")
    return value
