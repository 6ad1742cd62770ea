"""Builds kvslif1_lite as one abi3 extension for CPython 3.7 and later.

The metadata lives in pyproject.toml; this file holds what cannot: the
extension itself, its platform sources and flags, and the type stubs that
travel beside it.
"""
import glob
import os
import struct
import sys

# Checked before anything else, so an unsupported interpreter fails at install
# time with a reason instead of at import time with a missing symbol.
if sys.version_info < (3, 7):
    sys.exit("kvslif1_lite needs CPython 3.7 or later; this is Python %d.%d."
             % sys.version_info[:2])
if struct.calcsize("P") != 8:
    sys.exit("kvslif1_lite is 64-bit only: this Python is a %d-bit build. "
             "Install a 64-bit CPython 3.7+ and build with it." % (8 * struct.calcsize("P")))

import setuptools  # noqa: E402

# pyproject.toml's [project] table needs setuptools 61; an older one (as
# --no-build-isolation may bring) would build a nameless "UNKNOWN".
if int(setuptools.__version__.split(".")[0]) < 61:
    sys.exit("building kvslif1_lite needs setuptools 61 or later; this is setuptools %s. "
             "Upgrade it (pip install -U \"setuptools>=61\" wheel), or build without "
             "--no-build-isolation." % setuptools.__version__)

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402
from setuptools.command.build_py import build_py  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join("src", "module", "kvslif1_lite.pyi")
UDEV_RULES = sorted(glob.glob(os.path.join("udev", "*.rules")))

with open(os.path.join(HERE, "VERSION")) as version_file:
    VERSION = version_file.read().strip()


def sources(*folders):
    found = []
    for folder in folders:
        found += sorted(glob.glob(os.path.join("src", folder, "*.cpp")))
    return found


if sys.platform == "win32":
    platform_sources = []  # the system itself
    libraries = ["setupapi", "hid", "winmm", "shell32", "user32"]
    # /MT: the C and C++ runtimes go inside the .pyd, so it needs no
    # vcruntime or msvcp140.dll, which a python.org install may lack.
    compile_args = ["/std:c++17", "/EHsc", "/W3", "/MT"]
    link_args = []
else:
    platform_sources = sources("os/linux")
    # libudev is opened at run time, so the module imports without it.
    libraries = ["dl"]
    compile_args = ["-std=c++17", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                    "-Wall", "-Wextra", "-O2"]
    # Export the entry point, BuildEx and the method implementations only.
    # The C++ runtime goes inside, so the module needs only the C library's
    # own files from the machine, whatever its compiler's age.
    link_args = ["-Wl,--version-script=" + os.path.join(HERE, "src", "module", "exports.map"),
                 "-static-libstdc++", "-static-libgcc"]

extension = Extension(
    "kvslif1_lite",
    sources=sources("module", "engine", "hid") + platform_sources,
    # Any header change rebuilds the whole module: setuptools tracks no includes.
    depends=sorted(glob.glob(os.path.join("src", "**", "*.h"), recursive=True))
    + [os.path.join("src", "module", "exports.map"), "VERSION"],
    include_dirs=["src"],
    define_macros=[("Py_LIMITED_API", "0x03070000"), ("KVSLIF1_VERSION", VERSION)],
    py_limited_api=True,
    libraries=libraries,
    extra_compile_args=compile_args,
    extra_link_args=link_args,
    language="c++",
)


class BuildExtension(build_ext):
    """Release builds are stripped; --debug keeps the symbols.

    --prebuilt=FILE packs a binary built elsewhere (the mingw .pyd) instead of
    compiling: the wheel around it then comes from this same configuration.
    """

    user_options = build_ext.user_options + [
        ("prebuilt=", None, "take this built module instead of compiling"),
    ]

    def initialize_options(self):
        super().initialize_options()
        self.prebuilt = None

    def get_ext_filename(self, fullname):
        if self.prebuilt:
            # The whole suffix: ".abi3.so" stays the stable-interface name.
            name = os.path.basename(self.prebuilt)
            return fullname + name[name.index("."):]
        return super().get_ext_filename(fullname)

    def build_extension(self, ext):
        if self.prebuilt:
            target = self.get_ext_fullpath(ext.name)
            self.mkpath(os.path.dirname(target))
            self.copy_file(self.prebuilt, target)
            return
        if not self.debug and self.compiler.compiler_type == "unix":
            ext.extra_link_args = ext.extra_link_args + ["-s"]
        super().build_extension(ext)


class BuildPython(build_py):
    """Puts the type stubs beside the module, and once more as the stub-only
    package kvslif1_lite-stubs, the form mypy looks for in site-packages."""

    STUB_TARGETS = ("kvslif1_lite.pyi", os.path.join("kvslif1_lite-stubs", "__init__.pyi"))

    def run(self):
        super().run()
        # The bridge reads its version from the one VERSION file, which sits
        # outside its package in the tree.
        with open(os.path.join(self.build_lib, "slif1dash", "VERSION"), "w") as stream:
            stream.write(VERSION + "\n")
        # And the udev rules, which 'slif1dash udev-rules' prints.
        self.mkpath(os.path.join(self.build_lib, "slif1dash", "udev"))
        for rule in UDEV_RULES:
            self.copy_file(rule, os.path.join(self.build_lib, "slif1dash", "udev",
                                              os.path.basename(rule)))
        for target in self.STUB_TARGETS:
            self.mkpath(os.path.dirname(os.path.join(self.build_lib, target)))
            self.copy_file(STUBS, os.path.join(self.build_lib, target))

    def get_outputs(self, include_bytecode=True):
        return super().get_outputs(include_bytecode) + [
            os.path.join(self.build_lib, target) for target in self.STUB_TARGETS] + [
            os.path.join(self.build_lib, "slif1dash", "VERSION")] + [
            os.path.join(self.build_lib, "slif1dash", "udev", os.path.basename(rule))
            for rule in UDEV_RULES]


setup(
    version=VERSION,
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExtension, "build_py": BuildPython},
)
