"""The stage timer of the build drivers.

Every build driver (zk2, zk1, the 28nm drivers and the graph-convolution command line)
times its stages with one `Debug`: each recorded stage is logged at info level on the
kit's logger ("vexakit") and its seconds are kept per label for the build log.

The zk1 and 28nm drivers log every stage with its time: `Debug()`. The zk2 driver logs
the time only when a call asks for it (`printTime=True`) and otherwise the label alone:
`Debug(always_print_time=False)`.
"""

from __future__ import annotations

import logging

__all__ = ["Debug"]

_logger = logging.getLogger("vexakit")


class Debug:
    """Seconds per stage label, in the order the labels were first recorded."""

    def __init__(self, *, always_print_time: bool = True):
        self.log_running_time: dict = {}
        self.always_print_time = bool(always_print_time)

    def record_running_time(self, time_cost, label, printTime=False):
        """Log "<label> finished. Time cost: <seconds, two decimals> s" (or, for a timer
        that prints times only when asked, "<label> finished.") and keep `time_cost`
        under `label`, replacing an earlier value of that label in its first place."""
        if self.always_print_time or printTime:
            # Formatted before anything is stored, so a time that is no number records
            # nothing.
            line = f"{label!s} finished. Time cost: {format(time_cost, '.2f')} s"
        else:
            line = f"{label!s} finished."
        _logger.info(line)
        self.log_running_time[label] = time_cost
