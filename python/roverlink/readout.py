"""Console readout of the robot state record.

``display_pos``, ``display_sonars`` and ``display_irs`` print one line each,
exactly as the library's functions do: on the process's standard output
through the library itself, or on ``file`` when one is given. The ``*_line``
functions return the same line as a string (newline included).
"""

from typing import Optional, TextIO

from . import _native
from ._native import RobotState, irs_line, pos_line, sonars_line

__all__ = ["RobotState", "display_pos", "display_sonars", "display_irs",
           "pos_line", "sonars_line", "irs_line"]


def _display(state: RobotState, file: Optional[TextIO], line, through_library) -> None:
    if not isinstance(state, RobotState):
        raise TypeError("state: a RobotState, not %s" % type(state).__name__)
    if file is None:
        through_library(state)
    else:
        file.write(line(state))


def display_pos(state: RobotState, file: Optional[TextIO] = None) -> None:
    """Print ``X:<x>,Y:<y>,T:<t>`` (words 34, 35, 36) and a newline."""
    _display(state, file, pos_line, _native.display_pos_stdout)


def display_sonars(state: RobotState, file: Optional[TextIO] = None) -> None:
    """Print ``SN0:<v>, `` to ``SN15:<v>, `` (words 17 to 32) on one line."""
    _display(state, file, sonars_line, _native.display_sonars_stdout)


def display_irs(state: RobotState, file: Optional[TextIO] = None) -> None:
    """Print ``IR0:<v>, `` to ``IR15:<v>, `` (words 1 to 16) on one line."""
    _display(state, file, irs_line, _native.display_irs_stdout)
