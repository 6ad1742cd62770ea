/* Configuration of the Python headers for an extension built with mingw-w64
 * for 64-bit Windows against the stable interface (python3.dll).
 *
 * Python.h includes "pyconfig.h" by quoted name, so the build puts this file
 * in a folder beside links to the host's other Python headers (see
 * cmake/Windows.cmake). Only what those headers ask for is set here; the data
 * model is Windows x64 (LLP64), not the host's.
 */
#ifndef KV_WINDOWS_PYCONFIG_H
#define KV_WINDOWS_PYCONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration is for x86-64 Windows only"
#endif
#ifndef Py_LIMITED_API
#error "extensions built with this configuration use the stable interface only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS

/* Python lives in a DLL: functions and data are imported with
   __declspec(dllimport), and PyMODINIT_FUNC is exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 4 bytes on 64-bit Windows, wchar_t is 2 (UTF-16). */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define HAVE_LONG_LONG 1
#define HAVE_USABLE_WCHAR_T 1
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* The compiler must agree with the sizes above. */
typedef char kv_check_long_size[sizeof(long) == SIZEOF_LONG ? 1 : -1];
typedef char kv_check_wchar_size[sizeof(wchar_t) == SIZEOF_WCHAR_T ? 1 : -1];
typedef char kv_check_pointer_size[sizeof(void*) == SIZEOF_VOID_P ? 1 : -1];

/* Py_ssize_t is taken from the pointer size (SIZEOF_VOID_P == SIZEOF_SIZE_T);
   no HAVE_SSIZE_T, so the headers do not depend on the toolchain's ssize_t. */

#endif /* KV_WINDOWS_PYCONFIG_H */
