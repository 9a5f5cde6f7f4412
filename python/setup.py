# SPDX-License-Identifier: MIT
"""Builds the package kvz with CMake, for pip:

    pip install --no-build-isolation ./python

It needs what a CMake build of kvz needs, plus Debian's pybind11-dev and the
interpreter's headers (python3-dev); it fetches nothing."""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent.parent
VERSION = re.search(r"project\(kvz VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DKVZ_BUILD_PYTHON=ON", "-DBUILD_TESTING=OFF", "-DKVZ_BUILD_TOOLS=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "kvz_python", "--parallel"], check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        # The module and its stub, which CMake writes from the library's list of codes.
        for name in (target.name, "_kvz.pyi"):
            shutil.copyfile(build / "python/package/kvz" / name, target.parent / name)


setup(
    name="kvz",
    version=VERSION,
    description="Read and write KV raster containers; a Pillow plugin",
    packages=["kvz"],
    package_data={"kvz": ["py.typed"]},
    ext_modules=[Extension("kvz._kvz", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
)
