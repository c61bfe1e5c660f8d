"""The example programs of examples/python, run against the simulators."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")


def run(name, *args, timeout=60):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name)] + list(args),
                          capture_output=True, text=True, timeout=timeout, errors="replace")


def test_read_loop_prints_every_event_and_a_summary():
    r = run("read_loop.py", "--sim", "--seconds", "1.5")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert any(l.startswith("MotionGetSystemRpl(") for l in lines)
    assert any(l.startswith("SonarUpdateRpl(") for l in lines)
    assert any(l.startswith("SonarSonarRpt(") for l in lines)  # the reports it asked for
    assert "read_loop: " in r.stderr and " packets, " in r.stderr


def test_sonar_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "sonar.png"
    r = run("sonar_plot.py", "--sim", "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert "16 readings written to" in r.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_camera_sweep_reaches_every_step():
    r = run("camera_sweep.py", "--sim", "--steps", "3")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "pan -1500: reached, position (1500, 0)",
        "pan     0: reached, position (0, 0)",
        "pan  1500: reached, position (-1500, 0)",
    ]


@pytest.mark.parametrize("name,args,status", [
    ("read_loop.py", ["--seconds", "-1"], 2),
    ("read_loop.py", ["--bogus"], 2),
    ("camera_sweep.py", ["--steps", "1"], 2),
    ("read_loop.py", ["--line", "/nonexistent/ttyUSB9", "--seconds", "1"], 1),
    ("sonar_plot.py", ["--line", "/nonexistent/ttyUSB9"], 1),
    ("camera_sweep.py", ["--line", "/nonexistent/ttyS9"], 1),
])
def test_examples_refuse_bad_usage_and_missing_lines(name, args, status):
    r = run(name, *args)
    assert r.returncode == status, r.stderr
    if status == 1:
        assert "/nonexistent/" in r.stderr and "No such file or directory" in r.stderr


def test_help():
    for name in ("read_loop.py", "sonar_plot.py", "camera_sweep.py"):
        r = run(name, "--help")
        assert r.returncode == 0 and "usage:" in r.stdout
