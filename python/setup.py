# SPDX-License-Identifier: MIT
"""Builds the package kvz with CMake (pyproject.toml has its metadata):

    pip install --no-build-isolation ./python
    python3 -m build --no-isolation python/     # sdist and wheel in python/dist/

It needs what a CMake build of kvz needs, plus pybind11 and the interpreter's
headers; it fetches nothing. The sdist carries the library's sources in
libkvz/, so that it builds on its own."""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = pathlib.Path(__file__).resolve().parent
# What the library's CMake build reads, from the source tree or the sdist's copy.
LIBRARY_PARTS = ("CMakeLists.txt", "LICENSE", "CHANGELOG.md", "cmake", "include", "src")
LIBRARY = HERE / "libkvz" if (HERE / "libkvz").is_dir() else HERE.parent
if not (LIBRARY / "CMakeLists.txt").is_file():
    sys.exit(f"kvz: {LIBRARY / 'CMakeLists.txt'} is missing: build from the source tree's python/ or from the sdist")
VERSION = re.search(r"project\(kvz VERSION ([0-9.]+)", (LIBRARY / "CMakeLists.txt").read_text()).group(1)


def pybind11_cmake_args():
    """pybind11's CMake package where its Python package says, as an isolated build installs it."""
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(LIBRARY), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DKVZ_BUILD_TOOLS=OFF", "-DKVZ_BUILD_GDK_PIXBUF=OFF",
                        "-DKVZ_BUILD_PYTHON=ON", f"-DKVZ_PYTHON_SOURCE_DIR={HERE}",
                        f"-DPython3_EXECUTABLE={sys.executable}", *pybind11_cmake_args()], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "kvz_python", "--parallel"], check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        # The module and its stub, which CMake writes from the library's list of codes.
        for name in (target.name, "_kvz.pyi"):
            shutil.copyfile(build / "python/package/kvz" / name, target.parent / name)


class SdistWithLibrary(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        bundled = pathlib.Path(base_dir) / "libkvz"
        bundled.mkdir(exist_ok=True)
        for part in LIBRARY_PARTS:
            if (LIBRARY / part).is_dir():
                shutil.copytree(LIBRARY / part, bundled / part, dirs_exist_ok=True)
            else:
                shutil.copyfile(LIBRARY / part, bundled / part)


setup(
    version=VERSION,
    packages=["kvz"],
    # The stub's template stays out of the wheel; CMake writes the stub.
    include_package_data=False,
    package_data={"kvz": ["py.typed"]},
    ext_modules=[Extension("kvz._kvz", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "sdist": SdistWithLibrary},
)
