"""Builds the extension modules with CMake and installs them in the package."""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def run(self):
        fetch = os.path.join(ROOT, "scripts", "fetch_pffft.sh")
        subprocess.check_call([fetch])
        tmp = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call(["cmake", "-S", ROOT, "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
                               "-DPython3_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", tmp, "-j", str(os.cpu_count() or 2)])
        dest = os.path.join(os.path.abspath(self.build_lib), "orvane")
        os.makedirs(dest, exist_ok=True)
        for so in glob.glob(os.path.join(tmp, "orvane", "*.so")):
            shutil.copy2(so, dest)


setup(
    packages=["orvane"],
    package_dir={"": "python"},
    ext_modules=[Extension("orvane._cmake", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
