// The names the library exports: its entry point, BuildEx and the
// implementations of the fifteen kvengine methods, with C linkage.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef _WIN32
#define KV_EXPORT __declspec(dllexport)
#else
#define KV_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Before 3.9, PyMODINIT_FUNC carries no visibility, and -fvisibility=hidden
// would hide the entry point; this declaration exports it with any headers.
KV_EXPORT PyObject* PyInit_kvslif1_lite(void);

KV_EXPORT PyObject* BuildEx(const char* message, int code, const char* function,
                            const char* parameter1, const char* parameter2,
                            const char* parameter3);

// Lifecycle
KV_EXPORT PyObject* PyInitMgr(PyObject* self, PyObject* unused);
KV_EXPORT PyObject* PyClose(PyObject* self, PyObject* unused);

// Display
KV_EXPORT PyObject* PyDev_set_gear(PyObject* self, PyObject* args, PyObject* keywords);
KV_EXPORT PyObject* PySendReport(PyObject* self, PyObject* unused);
KV_EXPORT PyObject* PySetOneRPMLed(PyObject* self, PyObject* args);
KV_EXPORT PyObject* PySetWarnLed(PyObject* self, PyObject* args);
KV_EXPORT PyObject* PySetExternalLed(PyObject* self, PyObject* args);
KV_EXPORT PyObject* PySetGlobalBrightness(PyObject* self, PyObject* args);
KV_EXPORT PyObject* PySetRightDigits(PyObject* self, PyObject* args);
KV_EXPORT PyObject* PySetLeftDigits(PyObject* self, PyObject* args);

// Information and reference
KV_EXPORT PyObject* PyGetModuleKey(PyObject* self, PyObject* unused);
KV_EXPORT PyObject* PyGetDeviceInfo(PyObject* self, PyObject* args);
KV_EXPORT PyObject* PyGetInputData(PyObject* self, PyObject* unused);
KV_EXPORT PyObject* PyStartInputListener(PyObject* self, PyObject* unused);
KV_EXPORT PyObject* PyStopInputListener(PyObject* self, PyObject* unused);

}  // extern "C"
