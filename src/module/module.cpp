// The module kvslif1_lite, its type kvengine and the life of its objects.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "engine/CEngineManager.h"
#include "engine/CMyGlobals.h"
#include "engine/Console.h"
#include "module/kvengine.h"

// Built while the library loads, before the module can be imported.
static CMyGlobals g_globals;

/* ------------------------------------------------------------ shared rules */

CEngineManager* RequireEngine(PyObject* self, LineEnd lineEnd) {
    // The cast relies on self being a kvengine instance, which the methods receive because they
    // are bound through this type's method table.
    CEngineManager* engine = reinterpret_cast<KvEngineObject*>(self)->engine;
    if (engine == nullptr) {
        ConsolePrint("%s%s", kEngineMissing, lineEnd == LineEnd::Yes ? "\n" : "");
        PyErr_SetString(PyExc_SystemError, KV_ENGINE_MISSING);
    }
    return engine;
}

void RaiseFromException(const char* method) {
    // Rethrowing the exception in flight is how its type is recovered; outside a catch block this
    // throw would call std::terminate.
    try {
        throw;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        // Exceptions not derived from std::exception carry no text, so the method name stands in.
        PyErr_Format(PyExc_RuntimeError, "Unknown error in %s", method);
    }
}

/* ------------------------------------------------------------ BuildEx */

static char g_buildExText[256];  // process-wide; the interpreter lock serialises callers

static const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Returns False with a new reference rather than raising, and the error is only printed. The text
// is "message #code" on one line, followed by only the first non-null of function and the three
// parameters. For example ("Init failed", 5, "init", ...) gives "Init failed #5" and then "
// F:init" on the next line.
PyObject* BuildEx(const char* message, int code, const char* function, const char* parameter1,
                  const char* parameter2, const char* parameter3) {
    char firstLine[sizeof(g_buildExText)];
    // Each stage holds at most 255 characters; longer texts are cut.
    bool composed = std::snprintf(firstLine, sizeof(firstLine), "%s #%d\n", OrEmpty(message),
                                  code) >= 0;
    const char* const labels[] = {"%s F:%s\n", "%s P1:%s\n", "%s P2:%s\n", "%s P3:%s\n"};
    const char* const texts[] = {function, parameter1, parameter2, parameter3};
    // The first line is copied first so that, when all four texts are null, it stands alone.
    std::snprintf(g_buildExText, sizeof(g_buildExText), "%s", firstLine);
    for (size_t i = 0; composed && i < 4; ++i) {
        if (texts[i] == nullptr) continue;
        composed = std::snprintf(g_buildExText, sizeof(g_buildExText), labels[i], firstLine,
                                 texts[i]) >= 0;
        // The loop stops at the first non-null text, so a later parameter is not appended when an
        // earlier one is present.
        break;
    }
    // snprintf returns a negative value only on an encoding error, so truncation still counts as
    // composed.
    if (!composed) std::snprintf(g_buildExText, sizeof(g_buildExText), "Unknown error occurred.");
    ConsolePrint("Error %s\n", g_buildExText);
    // The caller receives an owned reference, hence the increment.
    Py_INCREF(Py_False);
    return Py_False;
}

/* ------------------------------------------------------------ lifecycle */

static void DestroyEngine(KvEngineObject* object) {
    // Returns at once when no engine is held, as after a failed or absent initialisation.
    if (object->engine == nullptr) return;
    object->engine->m_initialised = false;
    delete object->engine;  // blanks the display, closes and releases the device
    // Nulling the field makes later methods report the engine as missing instead of reaching freed
    // memory.
    object->engine = nullptr;
}

static int KvEngineInit(PyObject* self, PyObject* args, PyObject* /*keywords ignored*/) {
    const char* filter = nullptr;
    // The identity filter is optional; when omitted, it reaches the engine as an empty string.
    if (!PyArg_ParseTuple(args, "|s", &filter)) return -1;
    KvEngineObject* object = reinterpret_cast<KvEngineObject*>(self);
    try {
        // The new engine is built before the old one is touched, so a constructor that throws
        // leaves the object with its previous engine.
        CEngineManager* engine = new CEngineManager(std::string(filter != nullptr ? filter : ""));
        // A second initialiser run replaces the engine; the ModuleKey block
        // stays where capsules handed out earlier point.
        if (object->engine != nullptr)
            engine->m_board.m_device.TakeModuleKey(object->engine->m_board.m_device);
        // The block must be taken over before this line deletes the old engine, whose deletion
        // would otherwise free it.
        DestroyEngine(object);
        object->engine = engine;
        return 0;
    } catch (...) {
        RaiseFromException("kvengine");
        return -1;
    }
}

static void KvEngineDealloc(PyObject* self) {
    DestroyEngine(reinterpret_cast<KvEngineObject*>(self));
    // The type is read before the memory is freed, since self cannot be touched afterwards.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DecRef(reinterpret_cast<PyObject*>(type));  // instances of a heap type hold their type
}

PyObject* PyInitMgr(PyObject* self, PyObject* /*unused*/) {
    CEngineManager* engine = reinterpret_cast<KvEngineObject*>(self)->engine;
    // Unlike the other methods, init without an engine prints the message and returns False
    // without raising.
    if (engine == nullptr) {
        ConsolePrint("%s", kEngineMissing);
        Py_RETURN_FALSE;
    }
    try {
        const InitOutcome outcome = engine->Initialise();
        // Any outcome but Ready becomes BuildEx's printed report and a False result, not an
        // exception.
        if (outcome == InitOutcome::Ready) Py_RETURN_TRUE;
        const std::string message = engine->InitFailureMessage(outcome);
        return BuildEx(message.c_str(), kInitFailureCode, kInitFunctionName, nullptr, nullptr,
                       nullptr);
    } catch (...) {
        RaiseFromException("init");
        return nullptr;
    }
}

// terminate releases nothing. The engine stays until the object is deallocated or initialised
// again.
PyObject* PyClose(PyObject* /*self*/, PyObject* /*unused*/) {
    Py_RETURN_TRUE;
}

/* ------------------------------------------------------------ the type */

static PyMethodDef kvengine_methods[] = {
    {"set_gear",             (PyCFunction)(void (*)(void))PyDev_set_gear,
                             METH_VARARGS | METH_KEYWORDS, "Set gear"},
    {"init",                 PyInitMgr,             METH_NOARGS,  "Initialize the manager."},
    {"get_module",           PyGetModuleKey,        METH_NOARGS,  "Retrieve module Reference."},
    {"get_device_info",      PyGetDeviceInfo,       METH_VARARGS, "Retrieve device information."},
    {"get_input_data",       PyGetInputData,        METH_NOARGS,  "Retrieve input data."},
    {"start_input_listener", PyStartInputListener,  METH_NOARGS,  "Start Input Listener"},
    {"stop_input_listener",  PyStopInputListener,   METH_NOARGS,  "Stop Input Listener"},
    {"show_me",              PySendReport,          METH_NOARGS,  "Send report to board"},
    {"set_rpm_led",          PySetOneRPMLed,        METH_VARARGS, "Set one RPM LED state"},
    {"set_warning_led",      PySetWarnLed,          METH_VARARGS, "Set warning LED state"},
    {"set_external_led",     PySetExternalLed,      METH_VARARGS, "Set external LED state"},
    {"set_brightness",       PySetGlobalBrightness, METH_VARARGS, "Set global brightness"},
    {"set_right_panel",      PySetRightDigits,      METH_VARARGS, "Set right digits display"},
    {"set_left_panel",       PySetLeftDigits,       METH_VARARGS, "Set left digits display"},
    {"terminate",            PyClose,               METH_NOARGS,  "Close Python module"},
    {nullptr, nullptr, 0, nullptr}  /* sentinel */
};

static PyType_Slot kvengine_slots[] = {
    {Py_tp_init,    (void*)KvEngineInit},
    {Py_tp_dealloc, (void*)KvEngineDealloc},
    {Py_tp_methods, (void*)kvengine_methods},
    {0, nullptr}  /* sentinel */
};

// Instances hold only the engine pointer beyond the object header.
static PyType_Spec kvengine_spec = {
    "kvslif1_lite.kvengine",
    sizeof(KvEngineObject),
    0,
    Py_TPFLAGS_DEFAULT,  // not a base type, no garbage collection
    kvengine_slots,
};

/* ------------------------------------------------------------ the module */

static struct PyModuleDef kvslif1_lite_module = {
    PyModuleDef_HEAD_INIT,
    "kvslif1_lite",
    "Manages SLI-F1 device Lite Version",
    -1,  // process-wide state: no sub-interpreters
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMODINIT_FUNC PyInit_kvslif1_lite(void) {
    // When no interpreter is running, the module is not built; a message is printed instead of
    // raising.
    if (!Py_IsInitialized()) {
        ConsolePrint("Python interpreter not initialized");
        return nullptr;
    }
    // 3 is the API version that PyModule_Create passes under the limited API.
    PyObject* module = PyModule_Create2(&kvslif1_lite_module, 3);
    if (module == nullptr) return nullptr;
    PyObject* type = PyType_FromSpec(&kvengine_spec);
    if (type == nullptr) {
        Py_DecRef(module);
        return nullptr;
    }
    // PyModule_AddObject takes the type's reference only on success, so on failure it is dropped
    // here; the module is still returned.
    if (PyModule_AddObject(module, "kvengine", type) < 0) Py_DecRef(type);
    return module;
}
