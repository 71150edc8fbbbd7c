"""Builds the kzNEBU extension module with CMake.

setuptools knows the module only as a name; the `build_ext` command below
configures the CMake project for the interpreter that runs the build, builds
its `kzNEBU` target in Release and copies the resulting shared object to
where setuptools expects the extension. Metadata lives in pyproject.toml.

Environment:
  CMAKE                       the cmake program (default: cmake on PATH)
  CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: one per logical processor)
  KZNEBU_CMAKE_ARGS           extra configure arguments, split on blanks
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    """An extension whose sources CMake knows; setuptools compiles nothing."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)

        cmake = os.environ.get("CMAKE", "cmake")
        if shutil.which(cmake) is None:
            raise RuntimeError("cmake not found: install CMake 3.25 or newer (Debian: apt-get install cmake)")

        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            cmake,
            "-S", str(ROOT),
            "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKZNEBU_MODULE=ON",
            "-DKZNEBU_TESTS=OFF",
            "-DKZNEBU_BENCH=OFF",
            "-DKZNEBU_SANITIZE=OFF",
            "-DKZNEBU_FUZZ=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        configure += os.environ.get("KZNEBU_CMAKE_ARGS", "").split()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        build = [cmake, "--build", str(build_dir), "--target", ext.target, "-j", jobs]

        for command in (configure, build):
            print(" ".join(command), flush=True)
            subprocess.run(command, check=True)

        built = sorted((build_dir / "python").glob(ext.name + "*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one {ext.name}*.so in {build_dir / 'python'}, found {built}")
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], destination)
        os.chmod(destination, 0o755)
        print(f"copied {built[0]} -> {destination}", flush=True)


setup(
    ext_modules=[CMakeExtension("kzNEBU", target="kzNEBU")],
    cmdclass={"build_ext": CMakeBuild},
    # The module is the extension alone: no Python packages to discover.
    packages=[],
    py_modules=[],
    # Keep setuptools' own build tree apart from the CMake trees in build/.
    options={"build": {"build_base": str(ROOT / "build-pip")}},
    zip_safe=False,
)
