"""The zk2 hardware configuration a build starts from (`zk2_config`) and its stage timer
(`Debug`)."""

from __future__ import annotations

from vexakit import stage_timer as _stage_timer
from vexakit._core import chip_sheet as _sheet
from vexakit.hw_settings import (NCU_STATE, ZK2_SETTINGS, check_given_back, check_names,
                                 check_zk2, given_back)


class zk2_config:  # noqa: N801
    """The zk2 hardware configuration: the user's mapping as `config`, and `hw_config`,
    every key a zk2 build reads with the user's value or its default."""

    # Keys taken from the user's mapping when present, in order, with their defaults.
    _GRID_DEFAULTS = (("nCol", 18), ("nRow", 6), ("Tile_NpuNum", _sheet.zk2.tile_npus),
                      ("Router_GroupNum", _sheet.zk2.router_group_neurons),
                      ("Base", 1), ("Split", 1), ("Dtype", "fp32"), ("Is_Y_First", True))
    _LATE_DEFAULTS = (("group_to_disable", 0), ("only_ncu", False), ("offset", 0))

    def __init__(self, config=None):
        self.config = {} if config is None else config
        self.hw_config = self.init_hw_config()

    def init_hw_config(self):
        """A new hardware configuration from `config` (thirteen keys; `Platform` and
        `Npu_NeuronNum` always computed). Any other key is dropped: a zk1 setting in
        silence, an unknown one with a warning naming the nearest setting the kit knows
        (`vexakit.hw_settings.check_names`); a computed key, or one a build writes, gives
        way to the value made, so that a hardware configuration given back makes one
        (`vexakit.hw_settings.check_given_back`). Every value is checked here, each
        refusal naming the setting and the values it takes
        (`vexakit.hw_settings.check_zk2`); a `Dtype` outside the four formats raises the
        key error that carries it. `Is_Y_First` and `only_ncu` keep the value given (True,
        False, 1 or 0), which every reader takes through `flag_setting` alike and the
        build log prints as given."""
        user = self.config
        check_names(user, "zk2_config", "zk2", takes=ZK2_SETTINGS,
                    passes=given_back("zk2"))
        hw = {}
        for key, default in self._GRID_DEFAULTS:
            hw[key] = user[key] if key in user else default
        hw["Platform"] = "ZK2"
        hw["Npu_NeuronNum"] = None
        for key, default in self._LATE_DEFAULTS:
            hw[key] = user[key] if key in user else default
        check_zk2(hw, derived=False)
        hw["Npu_NeuronNum"] = NCU_STATE[hw["Dtype"]]["scale"] * hw["Base"]
        check_given_back(user, hw, "zk2_config", "zk2")
        return hw


class Debug(_stage_timer.Debug):
    """The zk2 build's stage timer: seconds per stage label (`log_running_time`); a stage's
    time is logged only when the call asks for it (`printTime`)."""

    def __init__(self):
        super().__init__(always_print_time=False)
