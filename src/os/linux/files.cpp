// Handles, files, folders and the last-error code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "os/linux/platform.h"
#include "os/linux/udev.h"

namespace {

// Each thread keeps its own last error, so one thread's failed call never changes what
// GetLastError returns on another thread.
thread_local DWORD t_lastError = 0;

// Every handle we gave out and have not closed. A HANDLE is only ever looked
// at once it is found here, so a foreign pointer is refused, never read.
// Never destroyed: the instance marker closes during static destruction.
std::mutex& LiveHandlesLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::unordered_set<const void*>& LiveHandles() {
    static std::unordered_set<const void*>* handles = new std::unordered_set<const void*>();
    return *handles;
}

// The live handle behind a HANDLE; with remove, it is no longer live after.
kvlinux::Handle* FindLive(HANDLE handle, bool remove) {
    // The lookup and the erase run under one lock, so two threads closing the same HANDLE cannot
    // both find it live and both delete it.
    std::lock_guard<std::mutex> hold(LiveHandlesLock());
    auto found = LiveHandles().find(handle);
    if (found == LiveHandles().end()) return nullptr;
    if (remove) LiveHandles().erase(found);
    // The cast is reached only after the pointer was found in the live set, so the memory behind
    // it is a Handle that OpenHandle allocated.
    return static_cast<kvlinux::Handle*>(handle);
}
// SetLastError sets this to 0, so FormatMessageA uses it only when the current code came straight
// from an errno.
thread_local int t_lastErrno = 0;  // behind t_lastError when an errno set it

// For example, GENERIC_READ | GENERIC_WRITE gives O_RDWR, and an access of 0 gives O_PATH, an fd
// that can be stat'ed but not read or written.
int OpenFlags(DWORD access) {
    const bool read = (access & GENERIC_READ) != 0;
    const bool write = (access & GENERIC_WRITE) != 0;
    if (read && write) return O_RDWR;
    if (write) return O_WRONLY;
    if (read) return O_RDONLY;
    return O_PATH;  // metadata only: needs no permission on the node
}

}  // namespace

namespace kvlinux {

// Several errnos fold into one code: EACCES and EPERM both become ERROR_ACCESS_DENIED, and any
// unlisted errno becomes ERROR_GEN_FAILURE. The raw errno is kept so that FormatMessageA can still
// print its exact strerror text.
void SetLastErrorFromErrno(int error) {
    switch (error) {
        case 0: t_lastError = ERROR_SUCCESS; break;
        case ENOENT: t_lastError = ERROR_FILE_NOT_FOUND; break;
        case ENOTDIR: t_lastError = ERROR_PATH_NOT_FOUND; break;
        case EACCES:
        case EPERM: t_lastError = ERROR_ACCESS_DENIED; break;
        case EEXIST: t_lastError = ERROR_ALREADY_EXISTS; break;
        case EBADF: t_lastError = ERROR_INVALID_HANDLE; break;
        case ENOMEM: t_lastError = ERROR_NOT_ENOUGH_MEMORY; break;
        case EINVAL: t_lastError = ERROR_INVALID_PARAMETER; break;
        case EIO:
        case ENODEV:
        case ENXIO: t_lastError = ERROR_DEVICE_NOT_CONNECTED; break;
        default: t_lastError = ERROR_GEN_FAILURE; break;
    }
    t_lastErrno = error;
}

// Every failure path frees whatever it allocated and sets the last error. On success the Handle is
// in the live set, and the caller owns it until CloseHandle. pathOf converts the wide name and may
// throw bad_alloc.
Handle* OpenHandle(HandleKind kind, std::string (*pathOf)(const WCHAR*), const WCHAR* name,
                   int flags) {
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // fd stays -1 until open succeeds.
    Handle* handle = new (std::nothrow) Handle{kind, -1, std::string()};
    if (handle == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        handle->path = pathOf(name);
    } catch (const std::bad_alloc&) {
        delete handle;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // O_CLOEXEC keeps the fd out of programs started by exec. The 0600 mode is used only when the
    // flags make open create a file.
    handle->fd = open(handle->path.c_str(), flags | O_CLOEXEC, 0600);
    if (handle->fd < 0) {
        // errno is captured before delete runs, so nothing in between can overwrite it.
        SetLastErrorFromErrno(errno);
        delete handle;
        return nullptr;
    }
    // Registration comes last, so a handle is never live before its fd is open. If insertion
    // fails, the fd is closed here, because the caller gets nothing to close.
    try {
        std::lock_guard<std::mutex> hold(LiveHandlesLock());
        LiveHandles().insert(handle);
    } catch (const std::bad_alloc&) {
        close(handle->fd);
        delete handle;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

// The kind check keeps a mutex handle from being used where WriteFile or the HID calls expect a
// file.
Handle* FromHandle(HANDLE handle, HandleKind kind) {
    Handle* live = FindLive(handle, false);
    return live != nullptr && live->kind == kind ? live : nullptr;
}

// Converts UTF-16 to UTF-8 and turns backslashes into slashes, so L"a\\b" becomes "a/b". The pair
// D83D DE00 decodes to U+1F600 and is written as the bytes F0 9F 98 80.
std::string PathFromWide(const WCHAR* path) {
    std::string out;
    for (size_t i = 0; path != nullptr && path[i] != 0; ++i) {
        uint32_t c = path[i];
        // Reading path[i + 1] stays in bounds: after the last unit it is the terminator 0, which
        // fails the low-surrogate test.
        if (c >= 0xD800 && c <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD, written as EF BF BD.
            c = 0xFFFD;
        }
        // This test runs after decoding, so only a real backslash character becomes a slash.
        if (c == '\\') c = '/';
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Decodes UTF-8 to UTF-16. Each bad sequence yields one U+FFFD, and decoding restarts one byte
// later. For example, C3 A9 gives lead bits 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is é.
WideString Utf8ToWide(const std::string& text) {
    WideString out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t c;
        // Bare continuation bytes 80–BF, the leads C0 and C1 (always overlong) and F5 and above
        // (past U+10FFFF) all fall to the last branch.
        if (lead < 0x80) { extra = 0; c = lead; }
        else if (lead >= 0xC2 && lead < 0xE0) { extra = 1; c = lead & 0x1F; }
        else if (lead >= 0xE0 && lead < 0xF0) { extra = 2; c = lead & 0x0F; }
        else if (lead >= 0xF0 && lead < 0xF5) { extra = 3; c = lead & 0x07; }
        else { out.push_back(0xFFFD); ++i; continue; }
        // i + extra < size means the last continuation byte exists, so a sequence cut off at the
        // end of the text is rejected.
        bool valid = i + extra < text.size();
        for (size_t k = 1; valid && k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum for each length rejects overlong forms: E0 80 80 decodes to 0, which is
        // below 0x800. Encoded surrogates such as ED A0 80 (0xD800) are refused too.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // U+1F600 becomes c = 0xF600, then D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (c >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(c));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace kvlinux

using kvlinux::Handle;
using kvlinux::HandleKind;

DWORD GetLastError() {
    return t_lastError;
}

// Clearing the errno makes FormatMessageA describe this code rather than an older errno.
void SetLastError(DWORD code) {
    t_lastError = code;
    t_lastErrno = 0;
}

namespace {

// When the text and its terminator do not fit, the function writes nothing and returns 0 instead
// of truncating. The count it returns leaves out the terminator.
DWORD CopyMessage(const char* text, char* buffer, DWORD size) {
    const size_t length = std::strlen(text);
    if (length >= size) return 0;
    std::memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}

}  // namespace

// Only FORMAT_MESSAGE_FROM_SYSTEM is supported. The source, language and arguments are ignored,
// and any other use returns 0.
DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/,
                     char* buffer, DWORD size, void* /*arguments*/) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr || size == 0) return 0;
    // The errno behind the last error says most; other codes get the errno
    // they stand for.
    int error = 0;
    // When libudev could not be loaded, its own problem text says more than strerror would.
    if (messageId == ERROR_MOD_NOT_FOUND && !kvudev::Available()) {
        return CopyMessage(kvudev::Problem(), buffer, size);
    } else if (messageId == t_lastError && t_lastErrno != 0) {
        error = t_lastErrno;
    } else {
        switch (messageId) {
            case ERROR_FILE_NOT_FOUND: error = ENOENT; break;
            case ERROR_PATH_NOT_FOUND: error = ENOTDIR; break;
            case ERROR_ACCESS_DENIED: error = EACCES; break;
            case ERROR_INVALID_HANDLE: error = EBADF; break;
            case ERROR_NOT_ENOUGH_MEMORY: error = ENOMEM; break;
            case ERROR_INVALID_PARAMETER: error = EINVAL; break;
            case ERROR_ALREADY_EXISTS: error = EEXIST; break;
            case ERROR_DEVICE_NOT_CONNECTED: error = ENODEV; break;
            case ERROR_GEN_FAILURE: error = EIO; break;
            // A code with no errno here yields 0, meaning no message.
            default: return 0;
        }
    }
    return CopyMessage(strerror(error), buffer, size);
}

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*security*/, DWORD /*disposition*/, DWORD /*flags*/,
                   HANDLE /*templateFile*/) {
    // The disposition is ignored, and the flags never include O_CREAT, so CreateFileW only opens
    // existing nodes. O_NOCTTY keeps an opened terminal from becoming the controlling terminal.
    Handle* handle = kvlinux::OpenHandle(HandleKind::File, kvlinux::PathFromWide, path,
                                         OpenFlags(access) | O_NOCTTY);
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* written,
               LPOVERLAPPED /*overlapped*/) {
    // *written is cleared first, so every failure path reports 0 bytes, apart from a short write.
    if (written != nullptr) *written = 0;
    Handle* handle = kvlinux::FromHandle(file, HandleKind::File);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null buffer with 0 bytes is allowed and writes nothing.
    if (buffer == nullptr && bytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ssize_t result;
    // The write is retried on EINTR, so an arriving signal does not fail the call.
    do {
        result = write(handle->fd, buffer, bytes);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        kvlinux::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // On a short write, *written still holds the partial count even though the call returns FALSE.
    if (written != nullptr) *written = static_cast<DWORD>(result);
    if (static_cast<DWORD>(result) != bytes) {  // a report goes whole or not at all
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseHandle(HANDLE object) {
    // Files and mutexes both close here; anything else is not ours to delete.
    Handle* handle = FindLive(object, false);
    if (handle == nullptr ||
        (handle->kind != HandleKind::File && handle->kind != HandleKind::Mutex)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The handle leaves the live set before its fd is closed and its memory freed, so later
    // lookups of this pointer fail.
    FindLive(object, true);
    if (handle->fd >= 0) close(handle->fd);  // a mutex's flock goes with its fd
    delete handle;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Only directories are told apart; anything else is reported as normal. stat follows symbolic
// links.
DWORD GetFileAttributesW(const WCHAR* path) {
    struct stat info;
    if (path == nullptr || stat(kvlinux::PathFromWide(path).c_str(), &info) != 0) {
        // A null path is reported as EINVAL, which maps to ERROR_INVALID_PARAMETER.
        kvlinux::SetLastErrorFromErrno(path == nullptr ? EINVAL : errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(ERROR_SUCCESS);
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0x80u /* normal */;
}

BOOL CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES /*security*/) {
    // The process umask reduces the 0777 mode, as with any mkdir.
    if (path == nullptr || mkdir(kvlinux::PathFromWide(path).c_str(), 0777) != 0) {
        const int error = path == nullptr ? EINVAL : errno;
        // A missing parent is a missing path, as CreateDirectoryW reports it.
        if (error == ENOENT)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            kvlinux::SetLastErrorFromErrno(error);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
