"""Builds kn_tool with setuptools (pip install --no-build-isolation python/): the extension with
the library's sources from ../src compiled into it, on the limited API, so that the wheel needs
nothing beside it. The metadata is in pyproject.toml.

What is built, and with which standards and definitions, is read from ext/build.txt, which
python/CMakeLists.txt reads too (and checks against the library's own target). The library
goes first into a static archive of its own (build_clib), compiled as C++, then the extension's
C sources link it; whether the library reads glibc's FILE buffers directly is found as CMake
finds it, by compiling cmake/glibc_file.cpp."""
import glob
import os
import re
import shlex
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_clib import build_clib
from setuptools.errors import CompileError, LinkError

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
include = os.path.join(root, "include")


def read_build():
    """ext/build.txt as a dict of lists of words."""
    build = {}
    with open(os.path.join(here, "ext", "build.txt")) as lines:
        for line in lines:
            match = re.match(r"^([a-z_]+) *= *(.*)$", line)
            if match:
                build[match.group(1)] = shlex.split(match.group(2))
    return build


def macros(words):
    """NAME or NAME=VALUE words as setuptools' (name, value) pairs."""
    return [tuple(word.split("=", 1)) if "=" in word else (word, None) for word in words]


build = read_build()
with open(os.path.join(include, "KN_Tool.h")) as header:
    version = re.search(r'#define KN_TOOL_VERSION_STRING "([^"]+)"', header.read()).group(1)
# Sources are named relative to this directory, as setuptools asks.
library_sources = sorted(os.path.relpath(source, here) for source in
                         glob.glob(os.path.join(root, "src", "**", "*.cpp"), recursive=True))
cxx_flags = ["-std=" + build["cxx_standard"][0], "-fvisibility=hidden",
             "-fvisibility-inlines-hidden"]


class BuildLibrary(build_clib):
    """The library's archive, with KN_GLIBC_FAST_PATH set as the probe finds it."""

    def build_libraries(self, libraries):
        # The sources are named ../src/...: their objects' directories go through this one.
        os.makedirs(self.build_temp, exist_ok=True)
        fast_path = "1" if self._glibc_file() else "0"
        for _, info in libraries:
            info["macros"] = info.get("macros", []) + [("KN_GLIBC_FAST_PATH", fast_path)]
        super().build_libraries(libraries)

    def _glibc_file(self):
        with tempfile.TemporaryDirectory() as scratch:
            try:
                objects = self.compiler.compile(
                    [os.path.join(root, "cmake", "glibc_file.cpp")], output_dir=scratch,
                    extra_postargs=cxx_flags)
                self.compiler.link_executable(objects, "probe", output_dir=scratch,
                                              libraries=["stdc++"])
            except (CompileError, LinkError):
                return False
        return True


library = ("kn_tool_embedded", {
    "sources": library_sources,
    "include_dirs": [include, os.path.join(root, "src")],
    "macros": macros(build["library_definitions"]),
    "cflags": cxx_flags,
})

extension = Extension(
    "kn_tool._kn_tool",
    sources=build["sources"],
    include_dirs=[include],
    define_macros=macros(build["limited_api"]),
    extra_compile_args=["-std=" + build["c_standard"][0], "-fvisibility=hidden"],
    extra_link_args=["-lstdc++", "-Wl,--version-script=ext/exports.map"],
    py_limited_api=True,
)

setup(version=version, libraries=[library], ext_modules=[extension],
      cmdclass={"build_clib": BuildLibrary},
      options={"bdist_wheel": {"py_limited_api": "cp311"}})
