// The engine behind one kvengine object.
#pragma once

#include <cstdint>
#include <string>

#include "engine/CSliF1Board.h"
#include "os/win32.h"

class CEngineManager {
public:
    // filterBytes: the identity filter as given to kvengine, empty for any device.
    explicit CEngineManager(const std::string& filterBytes);
    ~CEngineManager() = default;
    CEngineManager(const CEngineManager&) = delete;
    CEngineManager& operator=(const CEngineManager&) = delete;

    WideString m_identityFilter;
    CSliF1Board m_board;
    bool m_initialised;
};

// Makes sure the kvengine and kvengine\cfg folders exist in the user's
// Documents folder. 0 on success, -1 when that folder cannot be found.
int32_t PrepareStorageFolders();

// 8-bit text in the system's ANSI code page to wide text.
WideString AnsiToWide(const std::string& text);
