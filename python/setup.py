"""Builds kn_tool with setuptools (pip install --no-build-isolation python/): the extension
with the library's sources from ../src compiled into it, on the limited API, so that the wheel
needs nothing beside it. The metadata is in pyproject.toml."""
import glob
import os
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
include = os.path.join(root, "include")
header = open(os.path.join(include, "KN_Tool.h")).read()
version = re.search(r'#define KN_TOOL_VERSION_STRING "([^"]+)"', header).group(1)
# Sources are named relative to this directory, as setuptools asks.
library = sorted(os.path.relpath(source, here) for source in
                 glob.glob(os.path.join(root, "src", "**", "*.cpp"), recursive=True))


class BuildExt(build_ext):
    """The C++ sources get C++17 and the C source C99: the flags of one language would be
    refused by the other's compiler."""

    def build_extension(self, ext):
        compiler = self.compiler
        original = compiler._compile

        def compile_one(obj, src, ext_name, cc_args, extra_postargs, pp_opts):
            extra = ["-std=c++17", "-fvisibility-inlines-hidden"] if src.endswith(".cpp") \
                else ["-std=c99"]
            original(obj, src, ext_name, cc_args, extra_postargs + extra, pp_opts)

        compiler._compile = compile_one
        try:
            super().build_extension(ext)
        finally:
            compiler._compile = original


extension = Extension(
    "kn_tool._kn_tool",
    sources=["ext/_kn_tool.c"] + library,
    include_dirs=[include, os.path.join(root, "src")],
    define_macros=[("Py_LIMITED_API", "0x030B0000"), ("_FILE_OFFSET_BITS", "64"),
                   ("KN_GLIBC_FAST_PATH", "1")],
    extra_compile_args=["-fvisibility=hidden", "-O2"],
    extra_link_args=["-lstdc++", "-Wl,--version-script=ext/exports.map"],
    py_limited_api=True,
)

setup(version=version, ext_modules=[extension], cmdclass={"build_ext": BuildExt},
      options={"bdist_wheel": {"py_limited_api": "cp311"},
               "build_ext": {"parallel": min(8, os.cpu_count() or 1)}})
