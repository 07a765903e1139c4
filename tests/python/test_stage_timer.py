"""The build drivers' stage timer: one log line per stage, seconds kept per label."""

import logging

import pytest

from vexakit.stage_timer import Debug


def test_always_logs_the_time_and_keeps_labels_in_first_order(caplog):
    timer = Debug()
    with caplog.at_level(logging.INFO, logger="vexakit"):
        timer.record_running_time(1.2487, "Weight bin data")
        timer.record_running_time(0.004, "Route bin data")
        timer.record_running_time(2.5, label="Weight bin data")
    assert [r.getMessage() for r in caplog.records] == [
        "Weight bin data finished. Time cost: 1.25 s",
        "Route bin data finished. Time cost: 0.00 s",
        "Weight bin data finished. Time cost: 2.50 s"]
    assert all(r.levelno == logging.INFO and r.name == "vexakit" for r in caplog.records)
    assert list(timer.log_running_time.items()) == [("Weight bin data", 2.5),
                                                    ("Route bin data", 0.004)]


def test_timer_that_prints_times_only_when_asked(caplog):
    timer = Debug(always_print_time=False)
    with caplog.at_level(logging.INFO, logger="vexakit"):
        timer.record_running_time(0.5, "Compiler bin data")
        timer.record_running_time(0.5234, 7, printTime=True)
        with pytest.raises((TypeError, ValueError)):
            timer.record_running_time("soon", "Spike hex data", True)
    assert [r.getMessage() for r in caplog.records] == [
        "Compiler bin data finished.", "7 finished. Time cost: 0.52 s"]
    assert timer.log_running_time == {"Compiler bin data": 0.5, 7: 0.5234}
