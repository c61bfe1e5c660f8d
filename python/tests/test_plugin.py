"""A user's own test file with the package's pytest plugin: the fixtures
give a simulated controller and a robot open on it."""

import os
import subprocess
import sys
import textwrap

USER_TESTS = '''
def test_drive(robot, controller):
    robot.motion.set_dir(tag=1, first=2, v1=100, v2=0, v3=0, last=0)
    reply = robot.wait_for("setDirRpl", timeout=5)
    assert reply.retval == 0 and reply.tag == 1
    assert controller.requests()[-1].opcode == 7

def test_sims(camera_sim, command_device):
    assert camera_sim.path.startswith("/dev/") and command_device.received() == b""
'''


def test_the_plugin_runs_a_users_tests(tmp_path):
    (tmp_path / "test_user.py").write_text(textwrap.dedent(USER_TESTS))
    env = os.environ.copy()
    # the user's tests run in a directory of their own: the package's path must not be relative
    env["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "roverlink.testing",
                        "-p", "no:cacheprovider", str(tmp_path)],
                       capture_output=True, text=True, timeout=120, cwd=str(tmp_path), env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "2 passed" in r.stdout
