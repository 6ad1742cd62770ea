// The display methods: convert and check Python arguments, then change the
// board's report image or send it.
#include <cstdint>

#include "engine/CEngineManager.h"
#include "engine/Console.h"
#include "module/kvengine.h"

// Null means RequireEngine has already printed the engine-missing message and set SystemError, so
// each caller just returns null.
static CSliF1Board* BoardOf(PyObject* self) {
    CEngineManager* engine = RequireEngine(self);
    return engine != nullptr ? &engine->m_board : nullptr;
}

// The gear as one character code: the first ASCII byte of a text ("0" when
// it has none), or an integer's value.
static bool GearCharacter(PyObject* gear, int32_t* character) {
    // A text yields its first character below 0x80, so "é5" gives '5' (53), and a text with none,
    // empty included, gives '0'. An integer passes its value unchanged, and any other type raises
    // TypeError.
    if (PyUnicode_Check(gear)) {
        // The first character ASCII can hold; read in place, nothing encoded.
        const Py_ssize_t length = PyUnicode_GetLength(gear);
        if (length < 0) return false;
        *character = '0';
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(gear, i);
            // PyUnicode_ReadChar reports failure as (Py_UCS4)-1 with an exception set; the
            // PyErr_Occurred check keeps that apart from a real character.
            if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return false;
            if (c < 0x80) {
                *character = static_cast<int32_t>(c);
                break;
            }
        }
        return true;
    }
    if (PyLong_Check(gear)) {
        // Values beyond long long raise OverflowError here; values within it but beyond 32 bits
        // get the explicit OverflowError below.
        long long value = PyLong_AsLongLong(gear);
        if (value == -1 && PyErr_Occurred()) return false;
        if (value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "set_gear - gear integer out of 32-bit range.");
            return false;
        }
        *character = static_cast<int32_t>(value);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "set_gear - First argument must be a string or integer.");
    return false;
}

PyObject* PyDev_set_gear(PyObject* self, PyObject* args, PyObject* /*keywords ignored*/) {
    PyObject* gear = nullptr;
    int decimalPoint = 0;
    // The optional second argument is read as a truth value ("p"), so any truthy object sets the
    // point; it defaults to no point.
    if (!PyArg_ParseTuple(args, "O|p", &gear, &decimalPoint)) return nullptr;
    int32_t character = 0;
    if (!GearCharacter(gear, &character)) return nullptr;
    // Only values above 128 are split: 128 itself passes unchanged. When a value is split, the
    // decimal point is forced on even if the second argument was false.
    if (character > 128) {  // one integer can carry the digit and its point: 133 is "5."
        decimalPoint = 1;
        character -= 128;
    }
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    board->SetGear(character, decimalPoint);
    Py_RETURN_NONE;
}

PyObject* PySendReport(PyObject* self, PyObject* /*unused*/) {
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    board->SendReport();
    Py_RETURN_NONE;
}

PyObject* PySetOneRPMLed(PyObject* self, PyObject* args) {
    int led = 0, state = 0;
    if (!PyArg_ParseTuple(args, "ii", &led, &state)) return nullptr;
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    // LED numbers are one-based from Python and passed on zero-based. Numbers outside
    // 1..m_maxRpmLed are ignored without an error, and the state passes through unclamped.
    if (led >= 1 && led <= board->m_maxRpmLed) board->SetLed(led - 1, state, true);
    Py_RETURN_NONE;
}

PyObject* PySetWarnLed(PyObject* self, PyObject* args) {
    int led = 0, state = 0;
    if (!PyArg_ParseTuple(args, "ii", &led, &state)) return nullptr;
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    // Unlike the RPM LEDs, a warning LED state is clamped to 0 or 1: 5 becomes 1 and -2 becomes 0.
    if (state < 0) state = 0;
    if (state > 1) state = 1;
    if (led >= 1 && led <= board->m_maxWarningLed) board->SetLed(led - 1, state, false);
    Py_RETURN_NONE;
}

PyObject* PySetExternalLed(PyObject* self, PyObject* args) {
    int led = 0, state = 0;
    if (!PyArg_ParseTuple(args, "ii", &led, &state)) return nullptr;
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    // External LEDs follow the six warning LEDs in the warning group.
    if (led >= 1 && led <= board->m_maxExternalLed) led += 6;
    // Nothing on the board changes here; the index only decides whether the lite-version notice
    // prints. External LED 2 becomes 8 and prints when the group holds at least 8, while an index
    // outside the group does nothing.
    if (led >= 7 && led <= board->m_warningGroupSize) ConsolePrint("%s", kNotImplemented);
    Py_RETURN_NONE;
}

PyObject* PySetGlobalBrightness(PyObject* self, PyObject* args) {
    int brightness = 0;
    if (!PyArg_ParseTuple(args, "i", &brightness)) return nullptr;
    // The engine is still checked, so a missing one raises as elsewhere; the brightness value is
    // parsed and then discarded.
    if (BoardOf(self) == nullptr) return nullptr;
    ConsolePrint("%s", kNotImplemented);
    Py_RETURN_NONE;
}

PyObject* PySetRightDigits(PyObject* self, PyObject* args) {
    const char* text = nullptr;
    // "s" rejects texts containing NUL and hands over UTF-8 owned by the argument, valid only for
    // the duration of the call.
    if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    board->SetRightText(text);
    Py_RETURN_NONE;
}

PyObject* PySetLeftDigits(PyObject* self, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
    CSliF1Board* board = BoardOf(self);
    if (board == nullptr) return nullptr;
    board->SetLeftText(text);
    Py_RETURN_NONE;
}
