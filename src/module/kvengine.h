// The kvengine object and what its methods share.
#pragma once

#include "module/exports.h"

class CEngineManager;

struct KvEngineObject {
    PyObject_HEAD
    CEngineManager* engine;  // owned; null while the engine is missing
};

// The object's engine, or null after printing the engine-missing message
// (message as given) and raising SystemError, so no call can end in a
// failure without an exception.
CEngineManager* RequireEngine(PyObject* self, const char* message);

const char kEngineMissing[] = "Error: kvengine Not initialized!";
const char kNotImplemented[] = "Not Implemented In Lite Version - Use The Full Version.\n";

// Turns the exception in flight into RuntimeError; call from a catch block.
void RaiseFromException(const char* method);
