# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake):
# kvslif1_lite.pyd from module/, engine/ and hid/ with the system as the
# platform, linked against python3.dll, and kv_windows_checks, which runs the
# engine and the device connection against the real system calls (under Wine).
# With MSVC, `pip install .` builds the module (setup.py).

if(NOT MINGW)
  message(STATUS "kvslif1_lite: the Windows module is built by setup.py with this compiler; "
                 "CMake builds the engine library only")
  return()
endif()

set(KV_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KV_WINDOWS_SYSTEM_LIBRARIES setupapi hid winmm shell32 user32 kernel32)

# ---------------------------------------------------------------- Python headers

# Any CPython 3.7+ headers serve: the limited API keeps the binary on 3.7's ABI.
set(KV_PYTHON_INCLUDE_DIR "" CACHE PATH "Python headers (pyconfig.h is replaced by ours)")
if(NOT KV_PYTHON_INCLUDE_DIR)
  file(GLOB kv_python_headers_found /usr/include/python3.*/Python.h)
  list(SORT kv_python_headers_found COMPARE NATURAL ORDER DESCENDING)
  list(GET kv_python_headers_found 0 kv_python_header)
  if(NOT kv_python_header)
    message(FATAL_ERROR "No Python headers found: install python3-dev or set KV_PYTHON_INCLUDE_DIR")
  endif()
  get_filename_component(kv_python_include "${kv_python_header}" DIRECTORY)
  set(KV_PYTHON_INCLUDE_DIR "${kv_python_include}" CACHE PATH
      "Python headers (pyconfig.h is replaced by ours)" FORCE)
endif()
message(STATUS "kvslif1_lite: Python headers from ${KV_PYTHON_INCLUDE_DIR}")

set(KV_PYTHON_HEADERS ${CMAKE_BINARY_DIR}/python-include)
add_custom_command(
  OUTPUT ${KV_PYTHON_HEADERS}/pyconfig.h
  COMMAND ${CMAKE_COMMAND} -DPYTHON_HEADERS=${KV_PYTHON_INCLUDE_DIR}
          -DPYCONFIG=${KV_WINDOWS_DIR}/python/pyconfig.h -DOUTPUT=${KV_PYTHON_HEADERS}
          -P ${KV_WINDOWS_DIR}/python/make-include-dir.cmake
  DEPENDS ${KV_WINDOWS_DIR}/python/pyconfig.h ${KV_WINDOWS_DIR}/python/make-include-dir.cmake
  COMMENT "Python headers with the Windows configuration")

# ---------------------------------------------------------------- python3.dll

# The import library of the stable interface, from our list of the symbols we use.
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()
set(KV_PYTHON3_IMPLIB ${CMAKE_BINARY_DIR}/libpython3.dll.a)
add_custom_command(
  OUTPUT ${KV_PYTHON3_IMPLIB}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${KV_WINDOWS_DIR}/python/python3.def
          --dllname python3.dll --output-lib ${KV_PYTHON3_IMPLIB}
  DEPENDS ${KV_WINDOWS_DIR}/python/python3.def
  COMMENT "Import library for python3.dll")

add_custom_target(kv_python_windows DEPENDS ${KV_PYTHON_HEADERS}/pyconfig.h ${KV_PYTHON3_IMPLIB})

# ---------------------------------------------------------------- the module

add_library(kvslif1_lite MODULE ${KV_MODULE_SOURCES})
add_dependencies(kvslif1_lite kv_python_windows)
set_target_properties(kvslif1_lite PROPERTIES PREFIX "" SUFFIX ".pyd")
target_include_directories(kvslif1_lite PRIVATE src ${KV_PYTHON_HEADERS})
target_compile_definitions(kvslif1_lite PRIVATE Py_LIMITED_API=0x03070000
                           KVSLIF1_VERSION=${KV_VERSION})
target_link_libraries(kvslif1_lite PRIVATE kv_engine ${KV_PYTHON3_IMPLIB}
                      ${KV_WINDOWS_SYSTEM_LIBRARIES})
# -static: the C++ runtime, libgcc and winpthread go inside the .pyd.
# --disable-auto-import: a Python data symbol reached without dllimport fails
# the link instead of being patched at load time.
# Release builds are stripped; debug builds keep their symbols.
target_link_options(kvslif1_lite PRIVATE -static -Wl,--disable-auto-import
                    -Wl,--no-undefined $<$<OR:$<CONFIG:Release>,$<CONFIG:MinSizeRel>>:-s>)

# ---------------------------------------------------------------- checks

file(GLOB KV_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS tests/windows/*.cpp)
if(KV_WINDOWS_TEST_SOURCES)
  add_executable(kv_windows_checks ${KV_WINDOWS_TEST_SOURCES})
  target_link_libraries(kv_windows_checks PRIVATE kv_engine ${KV_WINDOWS_SYSTEM_LIBRARIES})
  target_link_options(kv_windows_checks PRIVATE -static)
endif()

# ---------------------------------------------------------------- the wheel

# setup.py packs the .pyd, so the wheel carries the same metadata, stubs and
# bridge as the Linux one. It needs a Python with setuptools and wheel on the
# build machine (Debian's python3-setuptools and python3-wheel).
set(KV_HOST_PYTHON /usr/bin/python3 CACHE FILEPATH
    "The build machine's Python, with setuptools and wheel, that packs the Windows wheel")
if(EXISTS ${KV_HOST_PYTHON})
  set(KV_WHEEL ${CMAKE_BINARY_DIR}/kvslif1_lite-${KV_VERSION}-cp37-abi3-win_amd64.whl)
  file(GLOB_RECURSE kv_wheel_inputs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/slif1dash/*.py ${CMAKE_SOURCE_DIR}/slif1dash/*.rec.gz)
  add_custom_command(
    OUTPUT ${KV_WHEEL}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/wheel-build
    COMMAND ${KV_HOST_PYTHON} setup.py -q build --build-base ${CMAKE_BINARY_DIR}/wheel-build
            build_ext --prebuilt $<TARGET_FILE:kvslif1_lite>
            bdist_wheel --skip-build --plat-name win_amd64 --dist-dir ${CMAKE_BINARY_DIR}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS kvslif1_lite ${CMAKE_SOURCE_DIR}/setup.py ${CMAKE_SOURCE_DIR}/pyproject.toml
            ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/VERSION
            ${CMAKE_SOURCE_DIR}/src/module/kvslif1_lite.pyi ${kv_wheel_inputs}
    COMMENT "Windows wheel kvslif1_lite-${KV_VERSION}-cp37-abi3-win_amd64.whl")
  add_custom_target(kv_windows_wheel ALL DEPENDS ${KV_WHEEL})
else()
  message(STATUS "kvslif1_lite: no ${KV_HOST_PYTHON}: the Windows wheel is not packed")
endif()
