#include "engine/CMyGlobals.h"

#include "engine/Console.h"

CMyGlobals::CMyGlobals() : m_instanceMutex(nullptr) {
    // Never owned or waited on: only its existence matters.
    m_instanceMutex = CreateMutexW(nullptr, FALSE, KV_WIDE("kvslif1engine"));
    if (GetLastError() == ERROR_ALREADY_EXISTS) ConsolePrint("Korvel Engine already running!");
}

CMyGlobals::~CMyGlobals() {
    if (m_instanceMutex != nullptr) {
        CloseHandle(m_instanceMutex);
        m_instanceMutex = nullptr;
    }
}
