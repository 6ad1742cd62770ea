"""Builds kvslif1_lite as one abi3 extension for CPython 3.7 and later."""
import glob
import os
import re
import sys

from setuptools import Extension, setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building without wheel: no abi3 tag to set
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))


def module_version():
    """The version the module reports, from its one place in the sources."""
    with open(os.path.join(HERE, "src", "module", "kvengine.h")) as header:
        return re.search(r'#define KV_VERSION "([^"]+)"', header.read()).group(1)


def sources(*folders):
    found = []
    for folder in folders:
        found += sorted(glob.glob(os.path.join("src", folder, "*.cpp")))
    return found


if sys.platform == "win32":
    platform_sources = []  # the system itself
    libraries = ["setupapi", "hid", "winmm", "shell32", "user32"]
    compile_args = ["/std:c++17", "/EHsc", "/W3"]
    link_args = []
else:
    platform_sources = sources("os/linux")
    libraries = ["udev"]
    compile_args = ["-std=c++17", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                    "-Wall", "-Wextra", "-O2"]
    # Export the entry point, BuildEx and the method implementations only.
    link_args = ["-Wl,--version-script=" + os.path.join(HERE, "src", "module", "exports.map")]

extension = Extension(
    "kvslif1_lite",
    sources=sources("module", "engine", "hid") + platform_sources,
    include_dirs=["src"],
    define_macros=[("Py_LIMITED_API", "0x03070000")],
    py_limited_api=True,
    libraries=libraries,
    extra_compile_args=compile_args,
    extra_link_args=link_args,
    language="c++",
)

commands = {}
if bdist_wheel is not None:
    class AbiThreeWheel(bdist_wheel):
        def finalize_options(self):
            self.py_limited_api = "cp37"
            super().finalize_options()

    commands["bdist_wheel"] = AbiThreeWheel

setup(
    name="kvslif1_lite",
    version=module_version(),
    description="Drives the SLI-F1 sim-racing display over USB HID",
    ext_modules=[extension],
    cmdclass=commands,
    zip_safe=False,
)
