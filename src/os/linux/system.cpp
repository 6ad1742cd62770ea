// Time, the instance marker, the Documents folder and 8-bit text.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "os/linux/platform.h"

using kvlinux::Handle;
using kvlinux::HandleKind;

void Sleep(DWORD milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

DWORD GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t milliseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(milliseconds);  // wraps like the Windows counter
}

MMRESULT timeBeginPeriod(UINT /*milliseconds*/) {
    return 0;  // nanosleep is already fine-grained
}

// ------------------------------------------------------------ instance marker

namespace {

// The marker file of a mutex name; suffix ".lock" for the marker itself,
// ".guard" for the lock around its probe.
std::string MarkerPath(const std::string& name, const char* suffix) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && runtimeDir[0] == '/')
        return std::string(runtimeDir) + "/" + name + suffix;
    return "/tmp/" + name + "-" + std::to_string(getuid()) + suffix;
}

std::string LockPath(const WCHAR* mutexName) {
    return MarkerPath(kvlinux::PathFromWide(mutexName), ".lock");
}

int Flock(int fd, int operation) {
    int result;
    while ((result = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES /*security*/, BOOL /*initialOwner*/, const WCHAR* name) {
    Handle* handle = kvlinux::OpenHandle(HandleKind::Mutex, LockPath, name,
                                         O_RDWR | O_CREAT | O_NOFOLLOW);
    if (handle == nullptr) return nullptr;
    // Every holder keeps a shared lock; an exclusive one is only to be had
    // when nobody else holds it. The kernel drops a dead holder's lock.
    // Turning the probe's exclusive lock into the shared one lets go of it
    // for a moment, so the probe and the switch run under a second lock:
    // two loaders at the same instant cannot both find the marker free.
    int guard = -1;
    try {
        guard = open(MarkerPath(kvlinux::PathFromWide(name), ".guard").c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } catch (const std::bad_alloc&) {
    }
    if (guard >= 0 && Flock(guard, LOCK_EX) != 0) {
        close(guard);
        guard = -1;  // no guard to be had: probe all the same
    }
    const int probe = Flock(handle->fd, LOCK_EX | LOCK_NB);
    const int probeError = errno;
    Flock(handle->fd, LOCK_SH);
    if (guard >= 0) close(guard);  // its lock goes with it
    // Only a lock held elsewhere means another copy; a probe that fails for
    // any other reason says nothing about one.
    SetLastError(probe != 0 && probeError == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// ------------------------------------------------------------ Documents folder

namespace {

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/..." or an absolute path.
std::string XdgDocumentsDir(const std::string& home) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const std::string config = configHome != nullptr && configHome[0] == '/'
                                   ? std::string(configHome)
                                   : home + "/.config";
    // stdio rather than a stream: streams would bring the C++ locale
    // machinery (half a megabyte) into the module with the runtime linked in.
    std::unique_ptr<FILE, int (*)(FILE*)> dirs(
        std::fopen((config + "/user-dirs.dirs").c_str(), "re"), std::fclose);
    if (!dirs) return std::string();
    std::unique_ptr<char, void (*)(void*)> buffer(nullptr, std::free);
    size_t room = 0;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    for (;;) {
        char* text = buffer.release();
        const ssize_t got = getline(&text, &room, dirs.get());
        buffer.reset(text);
        if (got < 0) break;
        std::string line(text, static_cast<size_t>(got));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() < 2 || value.front() != '"') continue;
        size_t close = value.find('"', 1);
        if (close == std::string::npos) continue;
        value = value.substr(1, close - 1);
        if (value.compare(0, 6, "$HOME/") == 0) value = home + value.substr(5);
        if (value.empty() || value[0] != '/') continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (value != home && value != "/") return value;  // a folder equal to $HOME means "unset"
    }
    return std::string();
}

}  // namespace

HRESULT SHGetFolderPathW(HWND /*owner*/, int folder, HANDLE /*token*/, DWORD /*flags*/,
                         WCHAR* path) {
    const HRESULT kFail = static_cast<HRESULT>(0x80004005u);
    const HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
    if (path == nullptr || folder != CSIDL_PERSONAL) return kInvalidArgument;
    try {
        const char* homeVariable = std::getenv("HOME");
        if (homeVariable == nullptr || homeVariable[0] != '/') return kFail;
        std::string home(homeVariable);
        while (!home.empty() && home.back() == '/') home.pop_back();  // "/" becomes ""
        std::string documents = XdgDocumentsDir(home);
        if (documents.empty()) documents = home + "/Documents";
        const WideString wide = kvlinux::Utf8ToWide(documents);
        if (wide.size() >= 260) return kFail;  // MAX_PATH
        std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return static_cast<HRESULT>(0x8007000Eu);  // out of memory
    }
}

// ------------------------------------------------------------ 8-bit text

size_t mbstowcs(WCHAR* wide, const char* text, size_t capacity) {
    const size_t length = std::strlen(text);
    if (wide == nullptr) return length;
    size_t i = 0;
    for (; i < length && i < capacity; ++i) wide[i] = static_cast<unsigned char>(text[i]);
    if (i < capacity) wide[i] = 0;
    return i;
}

// ------------------------------------------------------------ wsprintfW

namespace {

const size_t kWsprintfLimit = 1024;  // wsprintfW writes at most this many units

void AppendUnsigned(WCHAR* out, size_t& used, unsigned long long value, unsigned base,
                    bool upper, size_t width, bool zeroPad, bool leftAlign) {
    char digits[32];
    size_t count = 0;
    do {
        const unsigned digit = static_cast<unsigned>(value % base);
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
        value /= base;
    } while (value != 0);
    const size_t digitCount = count;
    if (!leftAlign) {
        for (size_t pad = digitCount; pad < width && used + 1 < kWsprintfLimit; ++pad)
            out[used++] = zeroPad ? u'0' : u' ';
    }
    while (count > 0 && used + 1 < kWsprintfLimit) out[used++] = static_cast<WCHAR>(digits[--count]);
    if (leftAlign) {
        for (size_t pad = digitCount; pad < width && used + 1 < kWsprintfLimit; ++pad)
            out[used++] = u' ';
    }
}

}  // namespace

int wsprintfW(WCHAR* out, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    size_t used = 0;
    for (size_t i = 0; format[i] != 0 && used + 1 < kWsprintfLimit; ++i) {
        if (format[i] != u'%') {
            out[used++] = format[i];
            continue;
        }
        ++i;
        bool zeroPad = false, leftAlign = false;
        for (; format[i] == u'0' || format[i] == u'-'; ++i) {
            if (format[i] == u'0') zeroPad = true; else leftAlign = true;
        }
        size_t width = 0;
        for (; format[i] >= u'0' && format[i] <= u'9'; ++i) width = width * 10 + (format[i] - u'0');
        if (leftAlign) zeroPad = false;
        switch (format[i]) {
            case u'x':
            case u'X':
                AppendUnsigned(out, used, va_arg(arguments, unsigned), 16, format[i] == u'X', width, zeroPad, leftAlign);
                break;
            case u'u':
                AppendUnsigned(out, used, va_arg(arguments, unsigned), 10, false, width, zeroPad, leftAlign);
                break;
            case u'd':
            case u'i': {
                const int value = va_arg(arguments, int);
                if (value < 0 && used + 1 < kWsprintfLimit) out[used++] = u'-';
                const unsigned long long magnitude =
                    value < 0 ? 0ull - static_cast<unsigned long long>(static_cast<long long>(value))
                              : static_cast<unsigned long long>(value);
                AppendUnsigned(out, used, magnitude, 10, false, width, zeroPad, leftAlign);
                break;
            }
            case u'%':
                out[used++] = u'%';
                break;
            case 0:
                --i;  // a lone % at the end
                break;
            default:
                out[used++] = format[i];
                break;
        }
    }
    out[used] = 0;
    va_end(arguments);
    return static_cast<int>(used);
}
