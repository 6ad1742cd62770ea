#include "engine/CEngineManager.h"

#include "engine/Console.h"

namespace {

// UTF-8 to UTF-16. Python hands over valid UTF-8; anything else becomes U+FFFD.
WideString Utf16FromUtf8(const std::string& text) {
    WideString wide;
    wide.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 4;
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        size_t taken = 1;
        bool valid = extra < 4 && lead < 0xF8 && i + extra < text.size();
        for (; valid && taken <= extra; ++taken) {
            const unsigned char next = static_cast<unsigned char>(text[i + taken]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || code < kSmallest[extra] || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            wide.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            wide.push_back(static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10)));
            wide.push_back(static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<WCHAR>(code));
        }
        i += extra + 1;
    }
    return wide;
}

}  // namespace

WideString IdentityFilterFromText(const std::string& utf8) {
    return ReducedToEightBits(Utf16FromUtf8(utf8));
}

CEngineManager::CEngineManager(const std::string& filterBytes)
    : m_identityFilter(), m_board(), m_initialised(false) {
    // Should this throw, the board's destructor shuts it down again.
    if (!filterBytes.empty()) {
        m_identityFilter = IdentityFilterFromText(filterBytes);
        m_board.m_device.m_identityFilter = IdentityFilterFromText(filterBytes);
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
