// The kvengine object and what its methods share.
#pragma once

#include "module/exports.h"

class CEngineManager;

struct KvEngineObject {
    PyObject_HEAD
    CEngineManager* engine;  // owned; null while the engine is missing
};

#define KV_ENGINE_MISSING "kvengine Not initialized!"
// Printed when a method needs the engine and the object has none.
const char kEngineMissing[] = "Error: " KV_ENGINE_MISSING;
const char kNotImplemented[] = "Not Implemented In Lite Version - Use The Full Version.\n";

// The module's version; setup.py takes the package version from this line.
#define KV_VERSION "0.2.0.1"
const char kVersionText[] = KV_VERSION " (Lite)";

// get_device_info ends the engine-missing message with a line end, the others not.
enum class LineEnd { No, Yes };

// The object's engine, or null after printing the engine-missing message
// and raising SystemError, so no call can end in a failure without an exception.
CEngineManager* RequireEngine(PyObject* self, LineEnd lineEnd = LineEnd::No);

// Turns the exception in flight into RuntimeError; call from a catch block.
void RaiseFromException(const char* method);
