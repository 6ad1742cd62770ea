// Device information, the module reference and the input stand-ins.
#include <cstring>
#include <string>

#include "engine/CEngineManager.h"
#include "engine/Console.h"
#include "module/kvengine.h"

// Decodes exactly length UTF-16 units rather than reading up to a terminator, so a buffer without
// its NUL still converts. "surrogatepass" lets lone surrogates through instead of raising.
static PyObject* WideToPython(const WCHAR* text, size_t length) {
    int byteOrder = -1;  // UTF-16 little-endian, as on Windows
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text),
                                 static_cast<Py_ssize_t>(length * sizeof(WCHAR)),
                                 "surrogatepass", &byteOrder);
}

static PyObject* WideToPython(const WideString& text) {
    return WideToPython(text.data(), text.size());
}

static PyObject* Int(int32_t value) {
    return PyLong_FromLong(value);
}

static PyObject* DeviceInfo(const CEngineManager& engine, const std::string& key) {
    const CSliF1Board& board = engine.m_board;
    const CHidDevice& device = board.m_device;
    if (key == "version") return PyUnicode_FromString(kVersionText);
    if (key == "name") return PyUnicode_FromString("kvslif1_lite");
    // GetTickCount's DWORD is cast to int32, so counts above 2147483647 ms come out negative.
    if (key == "ticks") return Int(static_cast<int32_t>(GetTickCount()));
    // Type codes of 1000 and up report their thousands only, so 3002 gives 3, while 999 gives 999.
    if (key == "type")
        return Int(board.m_typeCode >= 1000 ? board.m_typeCode / 1000 : board.m_typeCode);
    if (key == "vendor id") return Int(device.m_vendorId);
    if (key == "product id") return Int(device.m_productId);
    // The firmware buffer may fill all 16 units without a terminator, so its length is bounded by
    // the capacity.
    if (key == "firmware")
        return WideToPython(device.m_firmwareText,
                            BoundedLength(device.m_firmwareText, CHidDevice::kFirmwareChars));
    // The panel count and gear are fixed answers, not read from the board.
    if (key == "panel count") return Int(2);
    if (key == "serial number") return WideToPython(device.m_identity);
    if (key == "device path") return WideToPython(device.m_devicePath);
    if (key == "digits") return Int(board.m_digits);
    if (key == "gear") return Int(1);
    if (key == "max rpm led") return Int(board.m_maxRpmLed);
    if (key == "max warning led") return Int(board.m_maxWarningLed);
    if (key == "max external led") return Int(board.m_maxExternalLed);
    if (key == "brightness") return Int(board.m_brightness);
    if (key == "digital") return Int(device.m_buttonCount);
    if (key == "analog") return Int(board.m_hidCaps.NumberInputValueCaps);
    if (key == "rumble motor") return Int(board.m_rumbleMotors);
    // Any key not matched above raises ValueError, and an empty key does too.
    PyErr_SetString(PyExc_ValueError, "Unknown parameter for get_device_info");
    return nullptr;
}

PyObject* PyGetDeviceInfo(PyObject* self, PyObject* args) {
    CEngineManager* engine = RequireEngine(self, LineEnd::Yes);
    if (engine == nullptr) return nullptr;
    const char* key = nullptr;
    // Any parse failure, such as a non-text argument, is replaced by this one ValueError.
    if (!PyArg_ParseTuple(args, "s", &key)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Invalid parameter for get_device_info");
        return nullptr;
    }
    // Copying the key can throw std::bad_alloc, and the catch turns that into RuntimeError.
    try {
        std::string folded(key);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // ASCII only
        }
        return DeviceInfo(*engine, folded);
    } catch (...) {
        RaiseFromException("get_device_info");
        return nullptr;
    }
}

// The capsule wraps the ModuleKey block itself. TakeModuleKey carries that block over when the
// object is initialised again, so a capsule taken before re-initialisation still points at the
// block in use.
PyObject* PyGetModuleKey(PyObject* self, PyObject* /*unused*/) {
    CEngineManager* engine = RequireEngine(self);
    if (engine == nullptr) return nullptr;
    try {
        // No destructor: the block lives as long as the kvengine object.
        return PyCapsule_New(engine->m_board.m_device.m_moduleKey.get(), "module.key", nullptr);
    } catch (...) {
        RaiseFromException("get_module");
        return nullptr;
    }
}

PyObject* PyGetInputData(PyObject* /*self*/, PyObject* /*unused*/) {
    ConsolePrint("%s", kNotImplemented);
    // Always answers the fixed tuple (-3, 0, 0, 0, 0) after printing the notice.
    return Py_BuildValue("iiiii", -3, 0, 0, 0, 0);
}

PyObject* PyStartInputListener(PyObject* /*self*/, PyObject* /*unused*/) {
    ConsolePrint("%s", kNotImplemented);
    Py_RETURN_NONE;
}

// One implementation serves both listener methods.
PyObject* PyStopInputListener(PyObject* self, PyObject* unused) {
    return PyStartInputListener(self, unused);
}
