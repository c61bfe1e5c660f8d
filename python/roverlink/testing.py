"""pytest fixtures for testing robot code without hardware.

Use it as a plugin: ``pytest -p roverlink.testing``, or in a conftest.py::

    pytest_plugins = ["roverlink.testing"]

    def test_drive(robot, controller):
        robot.motion.set_dir(tag=1, first=2, v1=100, v2=0, v3=0, last=0)
        reply = robot.wait_for("setDirRpl", timeout=2)
        assert reply.retval == 0
        assert controller.requests()[-1].opcode == 7

Fixtures: ``controller`` (a ``roverlink.sim.Controller``), ``robot`` (a
``roverlink.Robot`` open on it), ``camera_sim`` and ``command_device`` (the
simulated camera and command-byte device; the clients themselves are one
per process, so open ``roverlink.Camera(camera_sim.path)`` in a process of
its own, or once per session).
"""

import pytest

from . import sim


@pytest.fixture
def controller():
    """A simulated base controller; its ``path`` is the line to open."""
    with sim.Controller() as c:
        yield c


@pytest.fixture
def robot(controller):
    """A ``roverlink.Robot`` open on the ``controller`` fixture's line."""
    from . import Robot
    with Robot(controller.path, ports=controller.ports) as r:
        yield r


@pytest.fixture
def camera_sim():
    """A simulated pan-tilt camera."""
    with sim.Camera() as c:
        yield c


@pytest.fixture
def command_device():
    """A simulated command-byte device that records what it receives."""
    with sim.CommandDevice() as d:
        yield d
