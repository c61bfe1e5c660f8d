"""roverlink: the robot's base controller, pan-tilt camera and command-byte
link from Python.

- ``Robot(path)``: the controller line; requests of the five devices as
  methods (``robot.motion.set_dir(...)``), replies and reports as typed
  events (``robot.poll()``, iteration, callbacks per message name).
- ``Camera(path)``, ``CommandLink(path)``: the two serial peripherals.
- ``RobotState`` and ``display_pos``/``display_sonars``/``display_irs``:
  the console readout.
- ``roverlink.recording``: recordings of ``roverd --record`` (MCAP or
  text) as the same events, and as one table per message.
- ``roverlink.sim``: simulated hardware to run all of it without a robot;
  ``roverlink.testing``: pytest fixtures on top.
"""

from . import events, recording, sim
from .events import Event, LineBack, LineLost, LinkEvent, Message
from .robot import Robot
from .peripherals import CAMERA_PATH, COMMAND_PATH, Camera, CommandLink
from .readout import (RobotState, display_irs, display_pos, display_sonars, irs_line, pos_line,
                      sonars_line)

__version__ = "0.1.0"

__all__ = ["Robot", "Event", "Message", "LinkEvent", "LineLost", "LineBack", "events", "Camera", "CommandLink", "CAMERA_PATH", "COMMAND_PATH", "RobotState",
           "display_pos", "display_sonars", "display_irs", "pos_line", "sonars_line",
           "irs_line", "sim", "recording"]
