"""Integer enumerations that print as their member ("CTRL_PULSE.SPIKE") and format as
their number, as the zk1 control values and register indices do."""

import enum


class NamedIntEnum(enum.IntEnum):
    __str__ = enum.Enum.__str__

    def __format__(self, spec):
        return format(int(self), spec)
