"""The shared register placement as the binding shows it."""

import json
import logging
from pathlib import Path

import pytest

from vexakit._core import regalloc


def test_two_live_values_take_the_two_lowest_registers():
    placed = regalloc.place_registers([(0, 3), (1, 2)], 4)
    assert placed.solved and placed.status == "OPTIMAL"
    assert sorted(placed.positions) == [0, 1] and placed.cost == 1


@pytest.mark.parametrize(
    "ranges,free_count,status,detail",
    [([(0, 3), (1, 3), (2, 3)], 2, "INFEASIBLE",
      " The equations keep 3 values live at once, and 2 registers are free for them."),
     ([(0, 1)], 0, "INFEASIBLE",
      " The equations keep 1 value live at once, and 0 registers are free for them."),
     ([(4, 2)], 3, "MODEL_INVALID", ""), ([], 0, "OPTIMAL", "")],
)
def test_status_names(ranges, free_count, status, detail):
    placed = regalloc.place_registers(ranges, free_count)
    assert placed.status == status
    if status != "OPTIMAL":
        assert not placed.solved and placed.positions == []
        assert regalloc.failure_message(placed) == f"求解失败: {status}.{detail}"


def test_free_count_must_be_an_int():
    with pytest.raises(TypeError):
        regalloc.place_registers([(0, 1)], 2.0)


def test_a_search_that_stops_keeps_its_best_placement_and_says_so(caplog):
    data = Path(__file__).resolve().parents[1] / "data" / "regalloc" / "long_searches.json"
    program = json.loads(data.read_text())["programs"][0]
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        placed = regalloc.place_registers([tuple(r) for r in program["ranges"]], program["free"])
    assert placed.status == "FEASIBLE" and placed.solved
    assert len(placed.positions) == len(program["ranges"])
    assert placed.cost >= program["least_sum"]
    (record,) = caplog.records
    assert record.levelno == logging.WARNING and f"sum {placed.cost}" in record.getMessage()
