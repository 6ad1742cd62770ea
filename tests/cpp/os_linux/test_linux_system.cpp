// The Linux platform calls besides HID: 8-bit and formatted wide text, the
// Documents folder from the environment, the instance marker, files and
// folders.
#include "os/linux/platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// A test may put itself between the marker and the kernel: the next flock
// call of the arming thread runs this first; a non-zero result stands in for
// the call's, with errno as the hook set it.
std::function<int(int fd, int operation)> g_flockHook;
std::thread::id g_flockHookThread;

}  // namespace

// Defines flock in the test binary so that it takes the place of libc's for every caller in the
// process. An armed hook runs only for the arming thread. A hook that returns zero falls through
// to the real call, and a non-zero result is returned in its place.
extern "C" int flock(int fd, int operation) {
    using Flock = int (*)(int, int);
    // Resolved once on the first call; RTLD_NEXT skips this definition and finds the next one,
    // which is libc's flock.
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (g_flockHook && std::this_thread::get_id() == g_flockHookThread) {
        std::function<int(int, int)> hook;
        // The hook is moved out before it runs, so it fires once. If it calls flock itself, that
        // call goes to the kernel. A BeforeFlock made inside the hook arms a fresh one that
        // survives, because the swap has already happened.
        hook.swap(g_flockHook);
        // Zero means "carry on": for example, the hook in TwoLoadersAtOnceAreNotBothAlone returns
        // 0, so the real LOCK_SH still runs after the gap it opened.
        if (const int result = hook(fd, operation)) return result;
    }
    return real(fd, operation);
}

namespace {

// Goes straight to libc, never through the interposer, so a hook can act on the descriptor without
// any chance of meeting an armed hook.
int RealFlock(int fd, int operation) {
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

// Arms the hook for the calling thread's next flock call that asks for operation.
void BeforeFlock(int wanted, std::function<int(int fd)> hook) {
    // Only calls from this thread see the hook. The second loader started on another thread by
    // std::async goes to the kernel untouched.
    g_flockHookThread = std::this_thread::get_id();
    g_flockHook = [wanted, hook](int fd, int operation) {
        // Operations are compared whole, so LOCK_EX | LOCK_NB does not match LOCK_EX. A
        // non-matching call re-arms the hook and returns 0, which lets the real flock run
        // unchanged.
        if (operation != wanted) {
            // Not yet: stay armed for the next call.
            BeforeFlock(wanted, hook);
            return 0;
        }
        // The hook's result becomes the interposer's: 0 lets the real call follow, and -1 with
        // errno set replaces it.
        return hook(fd);
    };
}

// Each char16_t unit is copied into one WideString element; nothing is transcoded.
WideString W(const std::u16string& text) {
    return WideString(text.begin(), text.end());
}

// Converts through the library's own PathFromWide, so comparisons with std::string literals test
// the same conversion the platform uses.
std::string Narrow(const WCHAR* text) {
    return kvlinux::PathFromWide(text);
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv, since the pointer getenv returned may not
    // outlive a change to the variable. A null value unsets the variable instead of setting it
    // empty.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    // Puts back exactly the earlier state: a variable that did not exist before is removed, not
    // left empty.
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1); else unsetenv(name_.c_str());
    }
private:
    std::string name_, old_;
    bool had_;
};

class TempFolder {
public:
    // mkdtemp fills in the XXXXXX of the local buffer, and the name is copied into path_ before
    // that buffer goes out of scope.
    TempFolder() {
        char pattern[] = "/tmp/kv-sys-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Removes the whole tree through the shell, including any folders that Write created.
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    void Write(const std::string& relative, const std::string& text) const {
        // Creates the parent folders of relative first, so that a nested name like
        // "home/.config/user-dirs.dirs" can be opened by ofstream.
        std::system(("mkdir -p \"$(dirname '" + path_ + "/" + relative + "')\"").c_str());
        std::ofstream(path_ + "/" + relative) << text;
    }
private:
    std::string path_;
};

// ---------------------------------------------------------------- wsprintfW

TEST(Wsprintf, FirmwareAndOtherFormats) {
    // Each case feeds the two unsigned values to the format. For example, "%-4x|%-04u" with 0xA
    // and 7 gives "a   |7   ": the minus flag pads on the right with spaces even where a 0 flag is
    // given.
    const struct { const char16_t* format; unsigned a, b; const char* expected; } cases[] = {
        {u"%x.%02x", 0x01, 0x00, "1.00"},
        {u"%x.%02x", 0x12, 0x34, "12.34"},
        {u"%x.%02x", 0x01, 0xA0, "1.a0"},
        {u"%x.%02x", 0x00, 0xFF, "0.ff"},
        {u"%x.%02x", 0x80, 0x81, "80.81"},
        {u"%x.%02x", 0x0A, 0x05, "a.05"},
        {u"%X-%u", 0xBEEF, 42, "BEEF-42"},
        {u"%4x|%04x", 0xA, 0xB, "   a|000b"},
        {u"%-4x|%-04u", 0xA, 7, "a   |7   "},
        {u"100%% %x", 7, 0, "100% 7"},
    };
    for (const auto& c : cases) {
        WCHAR out[64];
        // The 0x55 fill means a missing terminator would show up as stray characters in Narrow,
        // not as a lucky zero.
        std::memset(out, 0x55, sizeof(out));
        const int n = wsprintfW(out, reinterpret_cast<const WCHAR*>(c.format), c.a, c.b);
        EXPECT_EQ(Narrow(out), c.expected);
        // The returned count is the number of characters written, not counting the terminator.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
    }
    WCHAR out[16];
    // Signed conversions: %d with a negative value and %i with 2147483647, the largest int.
    wsprintfW(out, u"%d/%i", -12, 2147483647);
    EXPECT_EQ(Narrow(out), "-12/2147483647");
}

// ---------------------------------------------------------------- 8-bit text

TEST(EightBitText, MbstowcsBoundedByCapacity) {
    WCHAR wide[8];
    std::memset(wide, 0x55, sizeof(wide));
    // With a null destination and capacity 0, the call returns the number of units needed. Each
    // byte becomes one unit, so 0xC1 turns into U+00C1 and "KVE\xc1" counts 4.
    EXPECT_EQ(mbstowcs(static_cast<WCHAR*>(nullptr), "KVE\xc1", 0), 4u);
    EXPECT_EQ(mbstowcs(wide, "KVE\xc1", 8), 4u);
    EXPECT_EQ(WideString(wide), W(u"KVE\u00c1"));

    std::memset(wide, 0x55, sizeof(wide));
    // With capacity 3 and six input bytes, exactly three units are stored and returned. The fourth
    // slot keeps its fill because no terminator fits.
    EXPECT_EQ(mbstowcs(wide, "abcdef", 3), 3u);
    EXPECT_EQ(wide[2], u'c');
    EXPECT_EQ(wide[3], 0x5555);  // no terminator past the capacity
}

// ---------------------------------------------------------------- Documents folder

struct DocumentsCase {
    // Also becomes the suffix of the test's name, through the generator lambda at the end of
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    const char* home;         // "@" stands for the temporary folder
    const char* configHome;   // null: unset
    const char* userDirs;     // contents of <config>/user-dirs.dirs, null: no file
    const char* expected;     // null: the call fails; "@" as above
};

class DocumentsTest : public ::testing::TestWithParam<DocumentsCase> {};

// Replaces every '@' with folder. For example, "@/home" with folder "/tmp/kv-sys-ab12cd" becomes
// "/tmp/kv-sys-ab12cd/home".
std::string Expand(const char* text, const std::string& folder) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '@') out += folder; else out += *p;
    }
    return out;
}

TEST_P(DocumentsTest, Resolves) {
    const DocumentsCase& c = GetParam();
    TempFolder folder;
    // An empty string here only ever stands for "unset", because HOME is then removed. The
    // empty_home case passes "" and so really sets HOME to an empty value.
    const std::string home = c.home ? Expand(c.home, folder.path()) : std::string();
    ScopedEnv homeEnv("HOME", c.home ? home.c_str() : nullptr);
    const std::string config = c.configHome ? Expand(c.configHome, folder.path()) : std::string();
    ScopedEnv configEnv("XDG_CONFIG_HOME", c.configHome ? config.c_str() : nullptr);
    if (c.userDirs) {
        // An absolute XDG_CONFIG_HOME under the folder is made relative for Write by cutting off
        // the folder and its slash, so "@/cfg" becomes "cfg". When the variable is unset or
        // relative, the file goes to home/.config, the default under HOME "@/home".
        const std::string dir = c.configHome && config[0] == '/' ? config.substr(folder.path().size() + 1)
                                                                  : "home/.config";
        folder.Write(dir + "/user-dirs.dirs", c.userDirs);
    }
    WCHAR path[260];
    // Filled so that a result written without a terminator would fail the comparison.
    std::memset(path, 0x55, sizeof(path));
    const HRESULT result = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path);
    // Failing cases only require a result other than S_OK, not any particular HRESULT.
    if (c.expected == nullptr) {
        EXPECT_NE(result, S_OK);
    } else {
        ASSERT_EQ(result, S_OK);
        EXPECT_EQ(Narrow(path), Expand(c.expected, folder.path()));
    }
}

// What the cases pin down: trailing slashes are dropped, and an XDG value equal to $HOME or a
// relative one falls back to $HOME/Documents. A relative XDG_CONFIG_HOME falls back to
// $HOME/.config. An unset, empty or relative HOME fails even when user-dirs.dirs names an absolute
// folder.
INSTANTIATE_TEST_SUITE_P(Environments, DocumentsTest, ::testing::Values(
    DocumentsCase{"plain_home", "@/home", nullptr, nullptr, "@/home/Documents"},
    DocumentsCase{"trailing_slash", "@/home/", nullptr, nullptr, "@/home/Documents"},
    DocumentsCase{"xdg_under_home", "@/home", nullptr,
                  "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
                  "@/home/Docs"},
    DocumentsCase{"xdg_absolute", "@/home", nullptr, "XDG_DOCUMENTS_DIR=\"/srv/papers/\"\n",
                  "/srv/papers"},
    DocumentsCase{"xdg_equal_to_home_means_unset", "@/home", nullptr,
                  "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "@/home/Documents"},
    DocumentsCase{"xdg_relative_ignored", "@/home", nullptr, "XDG_DOCUMENTS_DIR=\"Docs\"\n",
                  "@/home/Documents"},
    DocumentsCase{"config_home_elsewhere", "@/home", "@/cfg", "XDG_DOCUMENTS_DIR=\"$HOME/Cfg\"\n",
                  "@/home/Cfg"},
    DocumentsCase{"relative_config_home_ignored", "@/home", "cfg",
                  "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "@/home/Docs"},
    DocumentsCase{"root_home", "/", "@/cfg", nullptr, "/Documents"},
    DocumentsCase{"no_home", nullptr, nullptr, nullptr, nullptr},
    DocumentsCase{"empty_home", "", nullptr, nullptr, nullptr},
    DocumentsCase{"relative_home", "home", nullptr, nullptr, nullptr},
    DocumentsCase{"no_home_whatever_xdg_says", nullptr, "@/cfg",
                  "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n", nullptr}),
    [](const ::testing::TestParamInfo<DocumentsCase>& info) { return std::string(info.param.name); });

// The temporary path is 18 characters, plus "/", 250 'h' and "/Documents": about 279 units in all,
// more than the 260 WCHARs offered.
TEST(Documents, PathTooLongForTheBufferFails) {
    TempFolder folder;
    const std::string home = folder.path() + "/" + std::string(250, 'h');
    ScopedEnv homeEnv("HOME", home.c_str());
    ScopedEnv configEnv("XDG_CONFIG_HOME", nullptr);
    WCHAR path[260];
    EXPECT_NE(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
}

// ---------------------------------------------------------------- instance marker

TEST(Marker, AlreadyExistsWhileAnotherHolderHasIt) {
    TempFolder folder;
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().c_str());
    // A last error of 0 means the name was not held before. A second create in the same process
    // still returns a handle but reports ERROR_ALREADY_EXISTS, and a different name is
    // independent.
    HANDLE first = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE second = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE other = CreateMutexW(nullptr, FALSE, u"kvothermarker");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    // Only once both first and second are closed does the name read as free again.
    HANDLE again = CreateMutexW(nullptr, FALSE, u"kvtestmarker");  // nobody holds it any more
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(other));

    // A null name fails with ERROR_INVALID_PARAMETER. An empty name also yields no handle, though
    // its error code is not checked.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u""), nullptr);
}

TEST(Marker, HeldByAnotherProcess) {
    TempFolder folder;
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().c_str());
    // ready carries one byte from the child once it holds the marker. release is never written;
    // the parent closing its end gives the child end-of-file, which ends it.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops its copy of the write end, otherwise its own read could never reach
        // end-of-file.
        close(release[1]);
        // The child never closes this handle, so its hold ends only when the process exits.
        CreateMutexW(nullptr, FALSE, u"kvtestmarker");
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte;
    // Blocks until the child holds the marker, so the probe below cannot run ahead of it.
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    HANDLE mine = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(mine);
    close(release[1]);  // the child ends; the kernel drops its lock
    int status;
    // Waiting for the exit makes sure the child's lock is gone before the name is probed again.
    waitpid(child, &status, 0);
    mine = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(mine);
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
}

// The kernel turns an exclusive flock into a shared one by dropping it and
// then taking the new one. A second loader that probes in that gap must
// still find the first one there.
TEST(Marker, TwoLoadersAtOnceAreNotBothAlone) {
    TempFolder folder;
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().c_str());
    std::future<DWORD> second;
    // Fires on the first loader's LOCK_SH call, made on this thread. It unlocks by hand to open
    // the gap, starts the second loader on another thread that the hook does not touch, and waits
    // at most 300 ms.
    BeforeFlock(LOCK_SH, [&second](int fd) {
        RealFlock(fd, LOCK_UN);  // the gap, made wide
        second = std::async(std::launch::async, [] {
            HANDLE handle = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
            const DWORD error = GetLastError();
            CloseHandle(handle);
            return error;
        });
        // Where the probe is guarded, the second loader waits for us.
        second.wait_for(std::chrono::milliseconds(300));
        // Returning 0 lets the real LOCK_SH go ahead once the second loader has had its chance.
        return 0;
    });
    HANDLE first = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
    const DWORD firstError = GetLastError();
    // Valid only if the hook actually ran, that is, if creating the marker asked flock for LOCK_SH
    // on this thread.
    ASSERT_TRUE(second.valid());
    // get blocks until the second loader is done, which may be only after the first one has
    // finished its own locking.
    const DWORD secondError = second.get();
    CloseHandle(first);

    EXPECT_EQ(firstError, 0u);
    EXPECT_EQ(secondError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

// Only a lock held elsewhere means "already exists".
TEST(Marker, ProbeThatFailsOtherwiseSaysNothing) {
    TempFolder folder;
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().c_str());
    // errno must be set before returning -1, because the interposer hands back the hook's result
    // and leaves errno as it is. ENOLCK is a failure other than the lock being held elsewhere.
    BeforeFlock(LOCK_EX | LOCK_NB, [](int) {
        errno = ENOLCK;
        return -1;
    });
    HANDLE handle = CreateMutexW(nullptr, FALSE, u"kvtestmarker");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(handle);
}

// ---------------------------------------------------------------- files and folders

TEST(Files, OpenWriteClose) {
    TempFolder folder;
    const std::string file = folder.path() + "/report";
    { std::ofstream(file) << ""; }
    const WideString path = kvlinux::Utf8ToWide(file);
    unsigned char report[54];
    // 54 bytes of spaces; the file's size after the write must match.
    std::memset(report, 0x20, sizeof(report));

    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(writer, report, sizeof(report), &written, nullptr));
    EXPECT_EQ(written, 54u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(CloseHandle(writer));
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 54);

    // Opened for metadata only: no writes through it.
    HANDLE query = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(query, INVALID_HANDLE_VALUE);
    written = 99;
    EXPECT_FALSE(WriteFile(query, report, sizeof(report), &written, nullptr));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(CloseHandle(query));

    const WideString missing = kvlinux::Utf8ToWide(folder.path() + "/missing");
    // OPEN_EXISTING never creates the file, so a missing path fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFileW(missing.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Null and INVALID_HANDLE_VALUE are refused by both CloseHandle and WriteFile.
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(WriteFile(nullptr, report, sizeof(report), &written, nullptr));
}

// A HANDLE we did not give out is refused unread, whatever it points to.
TEST(Files, ForeignHandlesAreRefused) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Built with a real pipe descriptor, so a write or close that went through would be visible
    // below.
    auto* forged = new kvlinux::Handle{kvlinux::HandleKind::File, pipeFds[1], "/dev/hidraw0"};
    const char report[4] = {0, 1, 2, 3};
    DWORD written = 7;

    EXPECT_FALSE(WriteFile(forged, report, sizeof(report), &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(CloseHandle(forged));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Neither written to nor closed.
    EXPECT_NE(fcntl(pipeFds[1], F_GETFD), -1);
    close(pipeFds[1]);
    char byte;
    // With the only write end closed, a read of 0 bytes is end-of-file with nothing buffered, so
    // WriteFile put nothing in the pipe.
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
    close(pipeFds[0]);
    // Freed here because CloseHandle refused the pointer.
    delete forged;

    // A handle once closed is foreign from then on.
    TempFolder folder;
    const std::string path = folder.path() + "/file";
    std::ofstream(path).put('x');
    const WideString wide(path.begin(), path.end());
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    // The same pointer, once closed, is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Files, FailedWriteIsReported) {
    // /dev/full refuses every write: the report is lost and the call says so.
    HANDLE full = CreateFileW(u"/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (full == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no /dev/full";
    unsigned char report[54] = {};
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(full, report, sizeof(report), &written, nullptr));
    EXPECT_NE(GetLastError(), 0u);
    // Must not be ERROR_IO_PENDING, the one failure the device layer treats as still connected.
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(written, 0u);
    // A null buffer with a non-zero length is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(WriteFile(full, nullptr, sizeof(report), &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(full);
}

TEST(Files, FoldersWithWindowsSeparators) {
    TempFolder folder;
    std::u16string base;
    // Every '/' becomes '\\', so "/tmp/kv-sys-ab12cd" is passed as "\\tmp\\kv-sys-ab12cd" and the
    // calls below must map the separators back.
    for (char c : folder.path()) base.push_back(static_cast<char16_t>(c == '/' ? '\\' : c));
    const WideString engine = W(base + u"\\kvengine");
    const WideString cfg = W(base + u"\\kvengine\\cfg");

    EXPECT_EQ(GetFileAttributesW(engine.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(CreateDirectoryW(cfg.c_str(), nullptr));  // one level at a time
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(CreateDirectoryW(engine.c_str(), nullptr));
    EXPECT_TRUE(CreateDirectoryW(cfg.c_str(), nullptr));
    // Only the directory bit is compared; other attribute bits may be set as well.
    EXPECT_EQ(GetFileAttributesW(cfg.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(CreateDirectoryW(engine.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    struct stat info;
    // The forward-slash path exists, so the backslashes were taken as separators and not as part
    // of a name.
    EXPECT_EQ(stat((folder.path() + "/kvengine/cfg").c_str(), &info), 0);
}

TEST(Time, TickCountAndSleep) {
    const DWORD before = GetTickCount();
    Sleep(20);
    const DWORD elapsed = GetTickCount() - before;  // unsigned: right across a wrap too
    // 19 rather than 20 leaves room for tick rounding; 2000 is only an outer bound for slow
    // machines.
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 2000u);
}

}  // namespace
