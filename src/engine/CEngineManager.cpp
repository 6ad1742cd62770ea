#include "engine/CEngineManager.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "engine/Console.h"

WideString AnsiToWide(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX - 1))
        throw std::length_error("identity filter too long");
    const int length = static_cast<int>(text.size());
    std::vector<WCHAR> wide(text.size() + 1, 0);
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), length);
    return WideString(wide.data());  // ends at the first zero unit
}

CEngineManager::CEngineManager(const std::string& filterBytes)
    : m_identityFilter(), m_board(), m_initialised(false) {
    // Should this throw, the board's destructor shuts it down again.
    if (!filterBytes.empty()) {
        m_identityFilter = AnsiToWide(filterBytes);
        m_board.m_device.m_identityFilter = AnsiToWide(filterBytes);
    }
}

namespace {

const size_t kFolderChars = 260;

void EnsureFolder(const WideString& path) {
    // Anything under the name counts as present, a plain file too.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryW(path.c_str(), nullptr);
}

}  // namespace

int32_t PrepareStorageFolders() {
    WCHAR documents[kFolderChars] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents) != 0) {
        ConsolePrint("Error: can't access the storage directory!");
        return -1;
    }
    try {
        WideString folder(documents);
        folder.append(KV_WIDE("\\kvengine"));
        EnsureFolder(folder);
        folder.append(KV_WIDE("\\cfg"));
        EnsureFolder(folder);
        return 0;
    } catch (...) {
        return -1;
    }
}
