// The engine and the device connection on the system's own calls: built with
// mingw-w64 and run under Wine by scripts/check-windows (or on Windows).
// Prints one line per check and exits 1 when any failed.
//
//   kv_windows_checks          runs every check
//   kv_windows_checks marker   child mode: loads the process-wide globals once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/CEngineManager.h"
#include "engine/CMyGlobals.h"
#include "hid/CHidDevice.h"
#include "os/win32.h"

namespace {

// Counts failed checks across all sections; main turns any nonzero count into exit code 1.
int g_failures = 0;

// stdout is flushed after every line, so results already printed are not lost if a later check
// crashes or the process is ended.
void Report(bool passed, const std::string& what, const char* expression, int line) {
    if (passed) {
        std::printf("ok    %s\n", what.c_str());
    } else {
        ++g_failures;
        std::printf("FAIL  %s: %s (line %d)\n", what.c_str(), expression, line);
    }
    std::fflush(stdout);
}

// #condition turns the expression into text, so a failure line shows the source of the check that
// failed.
#define EXPECT(condition, what) Report((condition), (what), #condition, __LINE__)

// A code unit at or above 0x80 becomes '?'; the result only goes into printed text.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

std::string Narrow(const WideString& text) {
    return Narrow(text.c_str());
}

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

// The return value of GetProcessHandleCount is not checked, so when the call fails the count reads
// as 0.
DWORD HandleCount() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

// ---------------------------------------------------------------- marker

// Child mode: what a second loader of the library does, then an exit that
// skips the C runtime's own flushing, so only flushed output arrives.
int MarkerChild() {
    // Constructing the globals is all a loader does; exit code 0 means a mutex handle was obtained
    // and 3 means it was not.
    CMyGlobals globals;
    TerminateProcess(GetCurrentProcess(), globals.m_instanceMutex != nullptr ? 0 : 3);
    // Reached only if TerminateProcess returns, so a 4 means the process did not end itself.
    return 4;
}

struct ChildResult {
    bool ran;
    DWORD exitCode;
    std::string output;
};

// Runs this program with "marker" and collects everything it writes to stdout and stderr through
// one pipe; ran stays false if the path, the pipe or the process could not be made.
ChildResult RunMarkerChild() {
    ChildResult result = {false, 0, std::string()};
    WCHAR self[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return result;

    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    // The path is quoted in case it holds spaces, and the command line is passed as a writable
    // buffer because CreateProcessW may write into it.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" marker";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    // Closed before reading; while the parent still held a write end, ReadFile would never see the
    // end of the pipe.
    CloseHandle(writeEnd);
    if (started) {
        char buffer[256];
        DWORD got = 0;
        // Reads until every write end is closed, that is, until the child has exited, at which
        // point ReadFile fails or returns 0 bytes.
        while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            result.output.append(buffer, got);
        // Waits 10 seconds at most; a child still running then reports STILL_ACTIVE as its exit
        // code, so the check fails.
        WaitForSingleObject(process.hProcess, 10000);
        GetExitCodeProcess(process.hProcess, &result.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        result.ran = true;
    }
    CloseHandle(readEnd);
    return result;
}

// Every phase expects exit 0, so the second loader must also get a non-null handle; only what it
// prints tells the phases apart.
void CheckMarker() {
    const std::string message = "Korvel Engine already running!";
    struct Phase {
        const char* name;
        bool firstHoldsMarker;
        const std::string expected;
    };
    // The last phase also shows that destroying the globals released the marker.
    const Phase phases[] = {
        {"first loader", false, ""},
        {"second loader while the first is loaded", true, message},
        {"loader after the first has unloaded", false, ""},
    };
    CMyGlobals* first = nullptr;
    for (const Phase& phase : phases) {
        // The globals are created on entering the second phase and deleted on entering the third,
        // so they exist only during the child run they should affect.
        if (phase.firstHoldsMarker && first == nullptr) {
            first = new CMyGlobals();
            EXPECT(first->m_instanceMutex != nullptr, "marker: the first loader creates it");
        } else if (!phase.firstHoldsMarker && first != nullptr) {
            delete first;
            first = nullptr;
        }
        ChildResult child = RunMarkerChild();
        EXPECT(child.ran && child.exitCode == 0,
               std::string("marker: ") + phase.name + " runs with a marker handle");
        EXPECT(child.output == phase.expected,
               std::string("marker: ") + phase.name + " prints \"" + phase.expected + "\"" +
                   (child.output == phase.expected ? "" : " (printed \"" + child.output + "\")"));
    }
    // After the third phase first is already null, and deleting null does nothing.
    delete first;
}

// ---------------------------------------------------------------- storage

bool IsFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsPlainFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes only what the storage step or these checks make: empty folders and
// the plain file put in the way.
void RemoveStorage(const std::wstring& root) {
    // cfg goes first because RemoveDirectoryW removes only empty folders; a folder still holding
    // other files is left in place.
    RemoveDirectoryW((root + L"\\cfg").c_str());
    if (IsFolder(root))
        RemoveDirectoryW(root.c_str());
    else if (IsPlainFile(root))
        DeleteFileW(root.c_str());
}

// Runs against the real Documents folder: it starts clean, runs the storage step twice, then puts
// a plain file where the folder goes and runs it again, and cleans up at the end.
void CheckStorage() {
    WCHAR documents[MAX_PATH] = {};
    HRESULT found = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT,
                                     documents);
    EXPECT(found == S_OK && IsFolder(documents), "storage: the system has a Documents folder");
    // Without a Documents path, none of the later steps has a root to work in.
    if (found != S_OK) return;
    std::printf("      Documents: %s\n", Narrow(documents).c_str());
    const std::wstring root = std::wstring(documents) + L"\\kvengine";
    const std::wstring cfg = root + L"\\cfg";

    // If a leftover kvengine folder holds other files, RemoveStorage leaves it and the first
    // expectation fails.
    RemoveStorage(root);
    EXPECT(!Exists(root), "storage: starts without the folders");
    EXPECT(PrepareStorageFolders() == 0, "storage: the step succeeds");
    EXPECT(IsFolder(root) && IsFolder(cfg), "storage: kvengine and kvengine\\cfg appear");
    EXPECT(PrepareStorageFolders() == 0 && IsFolder(cfg), "storage: a second run finds them");

    RemoveStorage(root);
    // CREATE_NEW fails when anything named kvengine is still there, so a leftover folder shows up
    // as a failure of this step.
    HANDLE file = CreateFileW(root.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT(file != INVALID_HANDLE_VALUE, "storage: a plain file named kvengine is put in place");
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    EXPECT(PrepareStorageFolders() == 0, "storage: a plain file of that name does not fail it");
    EXPECT(IsPlainFile(root) && !Exists(cfg), "storage: the plain file is left as it was");
    RemoveStorage(root);
}

// ---------------------------------------------------------------- identity

void CheckFirmware() {
    struct Case {
        USHORT version;
        const wchar_t* text;
        USHORT number;
    };
    // Text is the high byte in hex without padding, a dot, then the low byte as two hex digits.
    // The number is the text's digits with the dot dropped, read up to the first letter: "1.00"
    // gives 100, "1.a0" gives 1, "a.05" gives 0.
    const Case cases[] = {
        {0x0100, L"1.00", 100}, {0x01A0, L"1.a0", 1},     {0x0A05, L"a.05", 0},
        {0x8081, L"80.81", 8081}, {0x0000, L"0.00", 0},
    };
    for (const Case& c : cases) {
        CHidDevice device;  // not open: the string reads fail and leave empty buffers
        device.ReadIdentity(c.version);
        const std::string what = "firmware " + Hex(c.version) + ": \"" + Narrow(c.text) + "\" / " +
                                 std::to_string(c.number);
        EXPECT(std::wcscmp(device.m_firmwareText, c.text) == 0 &&
                   device.m_firmwareNumber == c.number,
               what + " (got \"" + Narrow(device.m_firmwareText) + "\" / " +
                   std::to_string(device.m_firmwareNumber) + ")");
        // Also checks that, when every string read fails, the identity falls back to this fixed
        // text and both name buffers stay empty.
        EXPECT(device.m_manufacturer[0] == 0 && device.m_product[0] == 0 &&
                   device.m_identity == L"KVE100221964",
               "firmware " + Hex(c.version) + ": failed string reads leave identity KVE100221964");
    }
}

// ---------------------------------------------------------------- filter text

void CheckFilterConversion() {
    struct Case {
        std::string bytes;
        WideString expected;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"KVE100221A1B2964", L"KVE100221A1B2964", "ASCII converts unit for unit"},
        {"\xC5\x81" "B", L"AB", "a character above U+00FF keeps its low eight bits"},
        {"A\xC4\x80" "B", WideString(L"A\0B", 3), "a low byte of 0 cuts nothing"},
        {"", L"", "empty stays empty"},
    };
    for (const Case& c : cases) {
        WideString got = IdentityFilterFromText(c.bytes);
        EXPECT(got == c.expected, std::string("filter: ") + c.what);
    }
    // Whatever the locale makes of byte E9, the filter and the identity agree.
    EXPECT(IdentityFilterFromText("\xC3\xA9") == ReducedToEightBits(L"\u00E9"),
           "filter: reduced as the identity is");
}

// ---------------------------------------------------------------- discovery

struct Interface {
    std::wstring path;
    bool attributesRead;
    HIDD_ATTRIBUTES attributes;
};

// The system's HID interfaces, enumerated here independently of discovery.
std::vector<Interface> HidInterfaces() {
    std::vector<Interface> found;
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return found;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, index, &data)) break;
        DWORD size = 0;
        // The first call passes no buffer and only asks for the required size; its failure is
        // expected.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        // Zero-filled with one WCHAR to spare, so DevicePath always ends in a terminator.
        std::vector<unsigned char> buffer(size + sizeof(WCHAR), 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize must be the size of the fixed structure, not the size of the buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        Interface entry = {std::wstring(), false, HIDD_ATTRIBUTES()};
        if (size != 0 &&
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
            entry.path = detail->DevicePath;
            // Access 0 opens the device for queries only, which is enough for HidD_GetAttributes;
            // the share flags avoid clashing with others that have it open.
            HANDLE query = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
            if (query != INVALID_HANDLE_VALUE) {
                entry.attributes.Size = sizeof(HIDD_ATTRIBUTES);
                entry.attributesRead = HidD_GetAttributes(query, &entry.attributes) != FALSE;
                CloseHandle(query);
            }
        }
        found.push_back(entry);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

void CheckDiscovery() {
    const std::vector<Interface> interfaces = HidInterfaces();
    for (const Interface& entry : interfaces) {
        std::printf("      HID interface %s %s\n",
                    entry.attributesRead ? (Hex(entry.attributes.VendorID) + ":" +
                                            Hex(entry.attributes.ProductID)).c_str()
                                         : "(no attributes)",
                    Narrow(entry.path.c_str()).c_str());
    }
    EXPECT(!interfaces.empty(), "discovery: the system presents HID interfaces to pass over");

    // Every later handle check compares against this snapshot, so anything opened in between has
    // to be closed again.
    const DWORD handlesBefore = HandleCount();
    {
        CEngineManager engine("");
        CHidDevice& device = engine.m_board.m_device;
        EXPECT(engine.m_board.StartUp() == 0, "discovery: no SLI-F1 among them: start-up gives 0");
        // One step per interface plus one end step, compared with this function's own enumeration,
        // so both must see the same set of interfaces.
        EXPECT(device.m_moduleKey->m_stepCount == static_cast<int32_t>(interfaces.size()) + 1,
               "discovery: one step per interface and one for the end (" +
                   std::to_string(device.m_moduleKey->m_stepCount) + " steps, " +
                   std::to_string(interfaces.size()) + " interfaces)");
        EXPECT(device.m_moduleKey->m_found == 0 && !device.m_connected && device.m_state == 0,
               "discovery: nothing is taken");
        EXPECT(HandleCount() == handlesBefore, "discovery: no handle stays open");
    }
    EXPECT(HandleCount() == handlesBefore, "discovery: none after the engine is gone either");

    // The path that takes a device, on one the system does have: the ids of
    // its first interface, with and without an identity filter.
    size_t presentIndex = 0;
    // The first interface whose attributes could be read; Discover should take it at step
    // presentIndex + 1.
    while (presentIndex < interfaces.size() && !interfaces[presentIndex].attributesRead)
        ++presentIndex;
    // With no readable interface the remaining checks are skipped rather than failed.
    if (presentIndex == interfaces.size()) return;
    const Interface* present = &interfaces[presentIndex];
    const std::string ids = Hex(present->attributes.VendorID) + ":" +
                            Hex(present->attributes.ProductID);
    WideString identity;
    {
        CHidDevice device;
        device.SetDeviceIds(present->attributes.VendorID, present->attributes.ProductID);
        const int32_t state = device.Discover();
        std::printf("      %s: state %d, firmware \"%s\", identity \"%s\"\n", ids.c_str(), state,
                    Narrow(device.m_firmwareText).c_str(), Narrow(device.m_identity).c_str());
        EXPECT(state == 2 && device.m_connected && device.m_moduleKey->m_found == 1 &&
                   device.m_moduleKey->m_stepCount == static_cast<int32_t>(presentIndex) + 1,
               "discovery: " + ids + " is taken at its own step");
        EXPECT(device.m_devicePath == present->path && device.m_writeHandle != nullptr &&
                   device.m_readHandle != nullptr && device.m_queryHandle != nullptr,
               "discovery: the taken device keeps its path and its three handles");
        identity = device.m_identity;

        // A report the device does not take: the write fails and the device is
        // marked gone, so the next write does not reach the system.
        unsigned char report[54] = {};
        DWORD written = 0;
        const BOOL first = device.Write(report, sizeof(report), &written, nullptr);
        std::printf("      a 54-byte write to %s: %s\n", ids.c_str(), first ? "accepted" : "refused");
        if (!first) {
            // Last error is set to a sentinel first; FALSE with the sentinel still in place is
            // taken as the sign that Write returned before calling the system.
            const DWORD sentinel = 0x2BAD;
            SetLastError(sentinel);
            const BOOL second = device.Write(report, sizeof(report), &written, nullptr);
            EXPECT(!device.m_connected && second == FALSE && GetLastError() == sentinel,
                   "transport: after a failed write the device is marked gone and left alone");
        }
        device.Close();
        // Checked after Close but still inside the scope, so Close itself, not the destructor, has
        // to release the handles.
        EXPECT(HandleCount() == handlesBefore, "discovery: Close closes all three handles");
    }

    WideString otherCase = identity;
    // Only the ASCII capitals are lowered; any other character stays as it is.
    for (WCHAR& c : otherCase)
        if (c >= L'A' && c <= L'Z') c = static_cast<WCHAR>(c - L'A' + L'a');
    struct Filter {
        const char* what;
        WideString text;
        int32_t state;
    };
    // The exact text takes the device (state 2) and the lower-cased text must not (state 0), so
    // the filter compares letter case exactly; both expect the identity to be read.
    const Filter filters[] = {
        {"its own identity text", identity, 2},
        {"its identity in other letter case", otherCase, 0},
    };
    for (const Filter& filter : filters) {
        CHidDevice device;
        device.SetDeviceIds(present->attributes.VendorID, present->attributes.ProductID);
        device.m_identityFilter = filter.text;
        const int32_t state = device.Discover();
        EXPECT(state == filter.state && device.m_moduleKey->m_identity == identity,
               "discovery: filter with " + std::string(filter.what) + " gives state " +
                   std::to_string(filter.state));
        if (filter.state == 0)
            EXPECT(device.m_identity.empty() && HandleCount() == handlesBefore,
                   "discovery: the rejected device is closed again");
    }
    EXPECT(HandleCount() == handlesBefore, "discovery: no handle stays open");
}

// ---------------------------------------------------------------- transport

void CheckWriteWithoutDevice() {
    // A real, writable handle: had the system been called, the write would
    // have succeeded and filled in the count.
    HANDLE sink = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    EXPECT(sink != INVALID_HANDLE_VALUE, "write: the NUL device opens for the check");
    struct Case {
        const char* what;
        HANDLE writeHandle;
        uint8_t connected;
    };
    // The three ways Write has to refuse: no handle, a handle with the connected flag 0, and
    // INVALID_HANDLE_VALUE with the flag 1.
    const Case cases[] = {
        {"never opened", nullptr, 0},
        {"open but marked disconnected", sink, 0},
        {"failed open marked connected", INVALID_HANDLE_VALUE, 1},
    };
    for (const Case& c : cases) {
        CHidDevice device;
        device.m_writeHandle = c.writeHandle;
        device.m_connected = c.connected;
        unsigned char report[54] = {};
        // Both 12345 and the sentinel have to survive the call; the system would have changed them
        // had it been reached.
        DWORD written = 12345;
        const DWORD sentinel = 0x2BAD;
        SetLastError(sentinel);
        const BOOL result = device.Write(report, sizeof(report), &written, nullptr);
        const DWORD error = GetLastError();
        EXPECT(result == FALSE && error == sentinel && written == 12345,
               std::string("write: ") + c.what + ": false without a system call");
        device.m_writeHandle = nullptr;  // not the device's to close
    }
    if (sink != INVALID_HANDLE_VALUE) CloseHandle(sink);
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is decided before any check runs, so a child started by RunMarkerChild never runs
    // the checks itself.
    if (argc > 1 && std::strcmp(argv[1], "marker") == 0) return MarkerChild();

    CheckMarker();
    CheckStorage();
    CheckFirmware();
    CheckFilterConversion();
    CheckDiscovery();
    CheckWriteWithoutDevice();

    // The summary is the last line printed, and the exit code is 1 when any check failed.
    if (g_failures == 0)
        std::printf("windows checks: all passed\n");
    else
        std::printf("windows checks: %d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
