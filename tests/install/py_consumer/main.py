"""A Python program using the installed package: asserts that it runs from
the install (not the source or build tree), drives a robot against the
package's simulated controller, and prints what it got."""

import os
import sys

import roverlink

where = os.path.realpath(roverlink.__file__)
expect = os.path.realpath(sys.argv[1])
assert where.startswith(expect + os.sep), "roverlink imported from %s, not %s" % (where, expect)
pkg = os.path.dirname(where)
for name in ("py.typed", "events.pyi", "devices.pyi"):
    assert os.path.exists(os.path.join(pkg, name)), "%s not installed" % name

with roverlink.sim.Controller() as ctl, roverlink.Robot(ctl.path) as robot:
    assert robot.motion.set_dir(tag=7, first=2, v1=1, v2=-1, v3=258, last=9) == 14
    reply = robot.wait_for("setDirRpl", timeout=5)
    assert (reply.tag, reply.value) == (7, 2), reply
    assert ctl.requests()[0].payload == bytes.fromhex("02 00000001 ffffffff 00000102 09")
    robot.sonar.update(tag=8, value=0)
    sonar = robot.wait_for("sonar.updateRpl", timeout=5)
    assert len(sonar.readings) == 16, sonar
state = roverlink.RobotState(x=1, y=2, t=3)
assert roverlink.pos_line(state) == "X:1,Y:2,T:3\n"
print("py_consumer: ok, from", pkg)
