import json
import os
import subprocess
import sys
import textwrap

import pytest

pytest_plugins = ["roverlink.testing"]


def run_isolated(script, timeout=120):
    """Runs script in a fresh interpreter (the camera and the command-byte
    link are one per process) and returns what it printed as JSON on its
    last line of standard output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, errors="backslashreplace", timeout=timeout, env=os.environ.copy())
    assert proc.returncode == 0, "exit %d\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode, proc.stdout, proc.stderr)
    lines = proc.stdout.strip().splitlines()
    assert lines, "no output; stderr:\n" + proc.stderr
    return json.loads(lines[-1]), proc.stderr


@pytest.fixture
def isolated():
    return run_isolated
