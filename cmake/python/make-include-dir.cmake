# Builds the folder of Python headers for the Windows build: a link to each
# of the host's Python headers except pyconfig.h, and our own pyconfig.h.
#   cmake -DPYTHON_HEADERS=<dir> -DPYCONFIG=<file> -DOUTPUT=<dir> -P make-include-dir.cmake
foreach(variable PYTHON_HEADERS PYCONFIG OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make-include-dir: ${variable} not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
file(GLOB entries RELATIVE "${PYTHON_HEADERS}" "${PYTHON_HEADERS}/*")
foreach(entry IN LISTS entries)
  # Python.h asks for "pyconfig.h" by quoted name, so ours must be the only one.
  if(entry STREQUAL "pyconfig.h")
    continue()
  endif()
  file(CREATE_LINK "${PYTHON_HEADERS}/${entry}" "${OUTPUT}/${entry}" SYMBOLIC)
endforeach()
configure_file("${PYCONFIG}" "${OUTPUT}/pyconfig.h" COPYONLY)
