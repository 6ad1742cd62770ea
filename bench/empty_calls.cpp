// The floor under the module's hot path: a type whose setters parse their
// arguments exactly as kvslif1_lite's do (the same formats, the same calling
// conventions, the same stable interface) and then do nothing. Built by
// bench/interface_limit.py; not part of the module.
#include <Python.h>

namespace {

PyObject* Pair(PyObject*, PyObject* args) {
    int led, state;
    if (!PyArg_ParseTuple(args, "ii", &led, &state)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Text(PyObject*, PyObject* args) {
    const char* text;
    if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Gear(PyObject*, PyObject* args, PyObject*) {
    PyObject* gear;
    int point = 0;
    if (!PyArg_ParseTuple(args, "O|p", &gear, &point)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"set_gear", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Gear)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_rpm_led", Pair, METH_VARARGS, nullptr},
    {"set_warning_led", Pair, METH_VARARGS, nullptr},
    {"set_left_panel", Text, METH_VARARGS, nullptr},
    {"set_right_panel", Text, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {{Py_tp_methods, kMethods}, {0, nullptr}};
PyType_Spec kSpec = {"kv_empty_calls.empty", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kSlots};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "kv_empty_calls", nullptr, -1, nullptr,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_kv_empty_calls() {
    PyObject* module = PyModule_Create(&kModule);
    PyObject* type = module ? PyType_FromSpec(&kSpec) : nullptr;
    if (type == nullptr || PyModule_AddObject(module, "empty", type) < 0) {
        Py_XDECREF(type);
        Py_XDECREF(module);
        return nullptr;
    }
    return module;
}
