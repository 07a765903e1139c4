"""The jobs zk1 and zk2 share give one answer for the same input on both generations."""

import numpy as np
import pytest

from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config


def zk1_layout(flag):
    hw = zk1_config({"Is_Y_First": flag}).hw_config
    zk1_spiking([20000], {}, {}, "LifRef", None, hw)
    return hw["nRow"], hw["nCol"]


@pytest.mark.parametrize("flag, same_as", [
    (True, True), (False, False), (1, True), (0, False), (np.int64(1), True),
    (np.uint8(0), False), (np.bool_(True), True)])
def test_hardware_flags_read_alike(flag, same_as):
    assert zk2_config({"Is_Y_First": flag}).hw_config["Is_Y_First"] is same_as
    assert zk1_layout(flag) == zk1_layout(same_as)


@pytest.mark.parametrize("flag", ["yes", "", 2, -1, None, 1.0, np.float64(0.0)])
def test_hardware_flags_refused_alike(flag):
    with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
        zk2_config({"Is_Y_First": flag})
    with pytest.raises(TypeError, match="Is_Y_First must be a bool, 0 or 1"):
        zk1_layout(flag)
