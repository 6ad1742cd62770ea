/*
 * Builds the engine behind one kvengine object. The UTF-8 identity filter is turned into the same
 * eight-bit-reduced UTF-16 form that the device gives its read identity, so the two can be
 * compared directly. Initialise prepares the Documents storage folders, starts the board, and maps
 * what discovery recorded in the device's SearchFacts onto an InitOutcome. InitFailureMessage
 * turns that outcome into a report line, reading the same facts, so it describes the most recent
 * Initialise.
 */
#include "engine/CEngineManager.h"

#include <cstdio>

#include "engine/Console.h"

namespace {

// UTF-8 to UTF-16. Python hands over valid UTF-8; anything else becomes U+FFFD.
WideString Utf16FromUtf8(const std::string& text) {
    WideString wide;
    wide.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes comes from the lead byte; 4 marks a stray continuation
        // byte (0x80..0xBF), which can never be valid.
        size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 4;
        // Keeps the lead byte's payload bits. For C3 A9 ("é"), extra is 1 and C3 & 0x1F gives
        // 0x03; the loop then makes 0x03 << 6 | 0x29 = 0xE9.
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        size_t taken = 1;
        // Bytes 0xF8..0xFF and a sequence that runs past the end are rejected before any
        // continuation byte is read.
        bool valid = extra < 4 && lead < 0xF8 && i + extra < text.size();
        for (; valid && taken <= extra; ++taken) {
            const unsigned char next = static_cast<unsigned char>(text[i + taken]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // Because !valid is tested first, kSmallest is never indexed with extra 4. The lower
        // bounds reject overlong forms: C0 80 decodes to 0, which is below 0x80.
        if (!valid || code < kSmallest[extra] || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            wide.push_back(0xFFFD);
            // Only the lead byte is consumed on failure, so the bytes after it are decoded again
            // as fresh leads. C0 80 thus gives two U+FFFD.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // Split into a surrogate pair. U+1F600 minus 0x10000 is 0xF600, giving 0xD83D (0xF600
            // >> 10 = 0x3D) and 0xDE00 (0xF600 & 0x3FF = 0x200).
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
        // The board's device receives its own copy, because discovery compares against the
        // device's field and not the manager's.
        m_board.m_device.m_identityFilter = IdentityFilterFromText(filterBytes);
    }
}

// ---------------------------------------------------------------- init

InitOutcome CEngineManager::Initialise() {
    if (m_initialised) return InitOutcome::Ready;
    // This runs on every call that is not already initialised, so a retried init raises the timer
    // resolution again.
    timeBeginPeriod(1);
    const int32_t storage = PrepareStorageFolders();
    // The start-up runs whatever the storage step returned.
    const ConnectionState startUp = m_board.StartUp();
    // A device failure outranks a storage failure. Of the failure causes, CutShort is checked
    // first, then NotOpened, then IdentityFilteredOut.
    if (startUp != kDeviceTaken) {
        const SearchFacts& facts = m_board.m_device.m_lastSearch;
        // Discovery leaves this state only when an allocation failed after the interface was
        // opened and while its identity was being read.
        if (startUp == kReadingIdentity) return InitOutcome::CutShort;
        if (facts.notOpened > 0) return InitOutcome::NotOpened;
        if (facts.turnedDown > 0) return InitOutcome::IdentityFilteredOut;
        return InitOutcome::NoInterface;
    }
    // With StorageFailed, m_initialised stays false, so the next Initialise repeats the whole
    // sequence.
    if (storage != 0) return InitOutcome::StorageFailed;
    m_initialised = true;
    return InitOutcome::Ready;
}

// Every text init's report can carry lives here.
std::string CEngineManager::InitFailureMessage(InitOutcome outcome) const {
    const SearchFacts& facts = m_board.m_device.m_lastSearch;
    char text[256];
    switch (outcome) {
        case InitOutcome::Ready:
            return std::string();
        case InitOutcome::StorageFailed:
            return "error: device init failed!";
        case InitOutcome::NoInterface:
            if (facts.listError != 0) {
                std::snprintf(text, sizeof(text),
                              "error: no SLI-F1 device found! The HID interfaces could not be "
                              "listed: %s.",
                              facts.listReason);
                return text;
            }
            // The ids are printed as four hex digits: 7634 and 4368 show as 0x1DD2 and 0x1110.
            std::snprintf(text, sizeof(text),
                          "error: no SLI-F1 device found! No HID interface has its ids "
                          "(vendor 0x%04X, product 0x%04X).",
                          static_cast<unsigned>(CSliF1Board::kSliF1VendorId),
                          static_cast<unsigned>(CSliF1Board::kSliF1ProductId));
            return text;
        case InitOutcome::IdentityFilteredOut:
            std::snprintf(text, sizeof(text),
                          "error: no SLI-F1 device has the identity given to kvengine! "
                          "%d seen, each with another identity.",
                          static_cast<int>(facts.withIds));
            return text;
        case InitOutcome::NotOpened: {
            // Without access to the node the board is of no use to a desktop user.
#ifndef _WIN32
            const char* hint = facts.openError == ERROR_ACCESS_DENIED
                                   ? " The rule in udev/70-slif1.rules gives access to it."
                                   : "";
#else
            const char* hint = "";
#endif
            // openReason has its trailing dots and line breaks removed by ReasonText, so the
            // format's own '.' ends the sentence once.
            std::snprintf(text, sizeof(text), "error: SLI-F1 device could not be opened! %s.%s",
                          facts.openReason, hint);
            return text;
        }
        case InitOutcome::CutShort:
            return "error: no SLI-F1 device found! Out of memory while its identity was read.";
    }
    return std::string();
}

namespace {

// 260 characters, the buffer size that SHGetFolderPathW expects.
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
    // The catch covers allocation failures while the path strings are built; they give the same -1
    // as a missing Documents folder.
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
