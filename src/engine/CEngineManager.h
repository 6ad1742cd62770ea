// The engine behind one kvengine object.
#pragma once

#include <cstdint>
#include <string>

#include "engine/CSliF1Board.h"
#include "os/win32.h"

class CEngineManager {
public:
    // filterBytes: the identity filter as given to kvengine (UTF-8), empty for any device.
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

// The identity filter from the text given to kvengine (UTF-8): its characters
// as UTF-16, reduced to eight bits as the identity is.
WideString IdentityFilterFromText(const std::string& utf8);
