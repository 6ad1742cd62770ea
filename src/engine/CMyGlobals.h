// Process-wide state: the marker that tells a later loader that a copy of
// the library is loaded elsewhere.
#pragma once

#include "os/win32.h"

class CMyGlobals {
public:
    CMyGlobals();
    virtual ~CMyGlobals();
    CMyGlobals(const CMyGlobals&) = delete;
    CMyGlobals& operator=(const CMyGlobals&) = delete;

    HANDLE m_instanceMutex;
};
