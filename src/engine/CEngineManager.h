// The engine behind one kvengine object.
#pragma once

#include <cstdint>
#include <string>

#include "engine/CSliF1Board.h"
#include "os/win32.h"

// How an init attempt ended; init's result and report follow from it alone.
enum class InitOutcome {
    Ready,            // the device is taken and blank, the storage folders in place
    StorageFailed,    // the device is taken and blank, but the Documents folder was not found
    NoInterface,      // no HID interface carries the SLI-F1's ids
    NotOpened,        // a board is present, but it would not open
    IdentityFilteredOut,  // boards are present, but none has the filter's identity
    CutShort,         // discovery ran out of memory while it read an identity
};

// The report code and function name of every failed init.
const int kInitFailureCode = 1001;
const char kInitFunctionName[] = "init";

class CEngineManager {
public:
    // filterBytes: the identity filter as given to kvengine (UTF-8), empty for any device.
    explicit CEngineManager(const std::string& filterBytes);
    ~CEngineManager() = default;
    CEngineManager(const CEngineManager&) = delete;
    CEngineManager& operator=(const CEngineManager&) = delete;

    // init's work: at once Ready when initialised; otherwise the timer, the
    // storage step and the board's start-up, then the outcome.
    InitOutcome Initialise();
    // The one-line message of init's report for an outcome other than Ready,
    // from what the last discovery met. May throw std::bad_alloc.
    std::string InitFailureMessage(InitOutcome outcome) const;

    WideString m_identityFilter;
    CSliF1Board m_board;
    bool m_initialised;
};

// Makes sure the kvengine and kvengine\cfg folders exist in the user's
// Documents folder. 0 on success, -1 when that folder cannot be found.
int32_t PrepareStorageFolders();

// The identity filter from the text given to kvengine (UTF-8): its characters
// as UTF-16, reduced to eight bits as the identity is.
WideString IdentityFilterFromText(const std::string& utf8);
