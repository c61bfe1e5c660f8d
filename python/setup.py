"""Builds the extension roverlink._native with the project's own CMake build
(the library, the host and the simulators are compiled into it) for the
interpreter that runs pip. Offline, with Debian's packages:

    pip install . --no-build-isolation

Environment: ROVERLINK_BUILD_JOBS (parallel jobs, default 4),
ROVERLINK_CMAKE_ARGS (extra arguments to the configure step).
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DROVERLINK_TESTS=OFF", "-DROVERLINK_BENCH=OFF",
            "-DROVERLINK_PYTHON_PACKAGE=ON",
            "-DROVERLINK_PYTHON=" + sys.executable,
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("ROVERLINK_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_native",
                        "-j", os.environ.get("ROVERLINK_BUILD_JOBS", "4")], check=True)
        built = sorted((build / "python" / "roverlink").glob("_native*.so"))
        if not built:
            raise RuntimeError("the CMake build made no roverlink/_native module")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        for stub in ("events.pyi", "devices.pyi"):  # written by the build from the description
            shutil.copyfile(build / "python" / "roverlink" / stub, target.parent / stub)


setup(ext_modules=[Extension("roverlink._native", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
