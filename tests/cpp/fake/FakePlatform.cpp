/*
 * Stands in for the SetupAPI, HID class, kernel, shell and multimedia calls declared in
 * os/win32.h, answering most of them from the process-wide World that TheWorld returns and that a
 * test scripts before the engine runs. Apart from GetLastError, SetLastError, FormatMessageA and
 * GetTickCount, each call opens a PlatformScope so its own allocations are neither counted nor
 * failed, and records its name and arguments as text before checking anything, so rejected calls
 * appear in World::calls too. Handles are entries in World::resources made by Issue; closing marks
 * an entry closed without removing it, so a later use is logged as misuse. The last-error code is
 * a thread-local shared by Finish, the calls, GetLastError and SetLastError.
 */
#include "fake/FakePlatform.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <sstream>

namespace fake {
namespace {

// Resources live at made-up addresses that nothing dereferences.
const uintptr_t kResourceBase = 0x7E570000;
// Returned by SHGetFolderPathW when the script has no Documents folder or another folder is asked
// for.
const HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// One last-error code per thread; Finish, the calls below, GetLastError and SetLastError all read
// or write it.
thread_local DWORD g_lastError = 0;
// Number of resources issued since the last Reset; Issue turns it into the handle address, so
// handles restart from the same values in each test.
uintptr_t g_issued = 0;

// Flags and access masks are recorded in hex, e.g. 255 gives "0xff".
std::string Hex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Names a handle in the call record by the label of its resource; handles Issue never gave out
// read "unknown", and closed ones keep their label because Find does not check whether they are
// open.
std::string Label(const void* handle) {
    if (handle == nullptr) return "null";
    if (handle == INVALID_HANDLE_VALUE) return "invalid";
    const Resource* resource = TheWorld().Find(handle);
    return resource != nullptr ? resource->label : "unknown";
}

// Records only whether a pointer is set, so the call text does not change with addresses from run
// to run.
std::string Pointer(const void* pointer) {
    return pointer == nullptr ? "null" : "ptr";
}

// The resource behind a handle the code hands back. Null and the invalid
// value are the code's own business; a closed or unknown handle is misuse.
Resource* Live(const void* handle, const char* call) {
    // Null and INVALID_HANDLE_VALUE return null without a misuse entry; callers decide what those
    // mean, and CloseHandle logs them itself.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    World& world = TheWorld();
    auto found = world.resources.find(const_cast<void*>(handle));
    // A closed resource stays in the map, which is how a second close or a use after close is told
    // apart from a handle never issued: only the former gets " (closed)" in the misuse text.
    if (found == world.resources.end() || !found->second.open) {
        world.misuse.push_back(std::string(call) + " on " + Label(handle) +
                               (found == world.resources.end() ? "" : " (closed)"));
        return nullptr;
    }
    return &found->second;
}

// Files and preparsed data carry the index of their device; sets and mutexes carry -1 and so yield
// null, which the HID calls treat as a bad handle. The pointer is into World::devices and is used
// only within the current call.
Device* DeviceOf(const Resource* resource) {
    World& world = TheWorld();
    if (resource == nullptr || resource->device < 0) return nullptr;
    return &world.devices[static_cast<size_t>(resource->device)];
}

// Applies a scripted outcome: leaves its last-error code, even on success, and turns succeeds into
// TRUE or FALSE.
BOOL Finish(Outcome outcome) {
    g_lastError = outcome.lastError;
    return outcome.succeeds ? TRUE : FALSE;
}

// The detail structure is a 4-byte cbSize followed by the path in UTF-16, plus one terminator unit
// when the script says the path is terminated; e.g. a 30-unit path needs 4 + 60 + 2 = 66 bytes.
DWORD DetailSizeNeeded(const Device& device) {
    const DWORD pathBytes = static_cast<DWORD>(device.path.size() * sizeof(WCHAR));
    return 4 + pathBytes + (device.terminatedPath ? sizeof(WCHAR) : 0);
}

// Copies a device string the way the HID class does: bounded by the
// caller's buffer, terminated when there is room.
BOOLEAN CopyString(const std::optional<std::u16string>& text, void* buffer, ULONG bytes) {
    // A device whose script removes the string fails the call with ERROR_INVALID_PARAMETER and
    // leaves the buffer untouched.
    if (!text) {
        g_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // The whole stated buffer is written, so a stated size beyond the real
    // one clobbers what follows it.
    std::memset(buffer, 0, bytes);
    // Only whole units that fit are copied, and the zero fill supplies the terminator only when
    // room is left: u"A1B2" into 10 bytes copies 4 units and the last 2 bytes stay zero; into 8
    // bytes it copies 4 units with no terminator.
    const size_t units = std::min<size_t>(text->size(), bytes / sizeof(WCHAR));
    std::memcpy(buffer, text->data(), units * sizeof(WCHAR));
    g_lastError = 0;
    return TRUE;
}

// Cuts at the last backslash, so a folder directly below Documents gives the Documents path; a
// path without a backslash gives an empty string, which CreateDirectoryW then finds absent.
std::u16string ParentOf(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------- world

HIDP_CAPS Device::DefaultCaps() {
    // The capabilities HidP_GetCaps hands out unless a test changes Device::caps; the one input
    // button cap matches the single range in the default buttonCaps, and Buttons can set the count
    // and the entries apart.
    HIDP_CAPS caps = {};
    caps.Usage = 0x04;
    caps.UsagePage = 0x01;
    caps.InputReportByteLength = 9;
    caps.OutputReportByteLength = 54;
    caps.NumberLinkCollectionNodes = 1;
    caps.NumberInputButtonCaps = 1;
    caps.NumberInputValueCaps = 2;
    return caps;
}

// An input button cap that covers usages min to max as one range; the default device uses 1 to 32.
HIDP_BUTTON_CAPS Device::ButtonRange(USAGE min, USAGE max) {
    HIDP_BUTTON_CAPS entry = {};
    entry.UsagePage = 0x09;
    entry.IsRange = 1;
    entry.Range.UsageMin = min;
    entry.Range.UsageMax = max;
    return entry;
}

Device& World::Add(Device device) {
    // An unnamed device gets a path ending in its index, e.g. the first one added ends in "#0";
    // narrow characters are widened one to one, and CreateFileW must be given exactly this path.
    if (device.path.empty()) {
        const std::string name = "\\\\?\\hid#vid_1dd2&pid_1110#" + std::to_string(devices.size());
        device.path.assign(name.begin(), name.end());
    }
    // The returned reference points into the vector, so a later Add may invalidate it.
    devices.push_back(std::move(device));
    return devices.back();
}

std::vector<std::string> World::CallsTo(const std::string& prefix) const {
    std::vector<std::string> matching;
    // A call matches when its text begins with prefix; an empty prefix matches every call, and a
    // call shorter than the prefix never matches.
    for (const std::string& call : calls)
        if (call.compare(0, prefix.size(), prefix) == 0) matching.push_back(call);
    return matching;
}

size_t World::CountCalls(const std::string& prefix) const {
    return CallsTo(prefix).size();
}

std::vector<std::string> World::OpenResources() const {
    std::vector<std::string> open;
    // The map is ordered by handle value and handles grow with each Issue, so the labels come out
    // in the order they were issued.
    for (const auto& entry : resources)
        if (entry.second.open) open.push_back(entry.second.label);
    return open;
}

const Resource* World::Find(const void* handle) const {
    // Closed resources are still found; only Live checks whether one is open.
    auto found = resources.find(const_cast<void*>(handle));
    return found == resources.end() ? nullptr : &found->second;
}

void* World::Issue(Resource resource) {
    // The counter is incremented first, so the first handle after Reset is kResourceBase + 0x10;
    // handles are never null and step 0x10 apart.
    void* handle = reinterpret_cast<void*>(kResourceBase + 0x10 * ++g_issued);
    // Handles do not repeat within a test because the counter only grows, so no entry is
    // overwritten.
    resources[handle] = std::move(resource);
    return handle;
}

void World::Record(std::string call) {
    // Recorded before any check, so rejected calls show up as well.
    calls.push_back(call);
    // A matching prefix arms a one-shot failure of the next counted allocation; every caller of
    // Record runs under PlatformScope, so the failure lands on the first allocation the engine
    // makes after the call returns. Clearing the prefix keeps later calls of the same name from
    // re-arming it.
    if (!failAllocationAfter.empty() && call.compare(0, failAllocationAfter.size(),
                                                     failAllocationAfter) == 0) {
        failAllocationAfter.clear();
        FailAllocation(1);
    }
}

// A function-local static built on first use; Reset empties it in place, so references fixtures
// hold stay valid.
World& TheWorld() {
    static World world;
    return world;
}

World& Reset() {
    // Assigning a fresh World allocates; the scope keeps that out of the count and away from any
    // armed failure, which StopFailingAllocations also disarms.
    PlatformScope scope;
    StopFailingAllocations();
    World& world = TheWorld();
    world = World();
    // The default Documents folder exists as a directory, so a folder directly beneath it can be
    // created without scripting its parent.
    world.paths[*world.documents] = true;
    g_lastError = 0;
    // Restarts handle numbering so each test sees the same handle values.
    g_issued = 0;
    return world;
}

std::string Narrow(const WCHAR* text) {
    return Narrow(std::u16string(text));
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            narrow.push_back(static_cast<char>(unit));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(unit));
            narrow += escaped;
        }
    }
    return narrow;
}

}  // namespace fake

using fake::Device;
using fake::PlatformScope;
using fake::Resource;
using fake::TheWorld;
using fake::World;

// ---------------------------------------------------------------- SetupAPI

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND parent,
                              DWORD flags) {
    PlatformScope scope;
    World& world = TheWorld();
    // Only the HID interface class GUID is answered; any other class, or a null one, fails below.
    const bool hid =
        classGuid != nullptr && std::memcmp(classGuid, &kHidInterfaceGuid, sizeof(GUID)) == 0;
    // enumerator and parent appear only as null or ptr, and flags in hex.
    world.Record("SetupDiGetClassDevsW(" + std::string(hid ? "hid" : "other") + ", " +
                 fake::Pointer(enumerator) + ", " + fake::Pointer(parent) + ", " +
                 fake::Hex(flags) + ")");
    // Failure returns INVALID_HANDLE_VALUE, not null, with ERROR_INVALID_PARAMETER.
    if (world.classSetFails || !hid) {
        fake::g_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    fake::g_lastError = 0;
    // The set has device -1, so HID calls given this handle fail as bad handles.
    return world.Issue({"set", 0, -1, true});
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                 const GUID* classGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
    PlatformScope scope;
    World& world = TheWorld();
    // interfaceData->cbSize is read while recording, so the caller's structure must be valid even
    // on calls that then fail.
    world.Record("SetupDiEnumDeviceInterfaces(" + fake::Label(set) + ", " +
                 fake::Pointer(deviceInfo) + ", " + std::to_string(memberIndex) +
                 ", cbSize=" + std::to_string(interfaceData->cbSize) + ")");
    if (fake::Live(set, "SetupDiEnumDeviceInterfaces") == nullptr) {
        fake::g_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // Checks run in order: live set, then class GUID and cbSize, then index; ERROR_NO_MORE_ITEMS
    // at the first index past the last device ends the enumeration.
    if (classGuid == nullptr || std::memcmp(classGuid, &kHidInterfaceGuid, sizeof(GUID)) != 0 ||
        interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        fake::g_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (memberIndex >= world.devices.size()) {
        fake::g_lastError = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    // The structure is filled even when the device's scripted enumeration outcome is a failure.
    interfaceData->InterfaceClassGuid = kHidInterfaceGuid;
    interfaceData->Flags = 1;
    interfaceData->Reserved = memberIndex;  // tells the detail query which device
    return fake::Finish(world.devices[memberIndex].enumeration);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                      DWORD detailSize, DWORD* requiredSize,
                                      PSP_DEVINFO_DATA deviceInfo) {
    PlatformScope scope;
    World& world = TheWorld();
    std::string call = "SetupDiGetDeviceInterfaceDetailW(" + fake::Label(set) + ", ";
    call += detail == nullptr ? "null" : "cbSize=" + std::to_string(detail->cbSize);
    call += ", " + std::to_string(detailSize) + ", " + fake::Pointer(requiredSize) + ", " +
            fake::Pointer(deviceInfo) + ")";
    world.Record(call);
    // A stale set, or interface data whose Reserved index names no device, fails with
    // ERROR_INVALID_PARAMETER.
    if (fake::Live(set, "SetupDiGetDeviceInterfaceDetailW") == nullptr ||
        interfaceData->Reserved >= world.devices.size()) {
        fake::g_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    Device& device = world.devices[interfaceData->Reserved];
    const DWORD needed = fake::DetailSizeNeeded(device);
    // The required size is written before any other check, so the size query and a failed fill
    // both report it; reportedDetailSize lets a test report a size that differs from what the path
    // needs.
    if (requiredSize != nullptr) *requiredSize = device.reportedDetailSize.value_or(needed);

    // A null detail is the size query; by default it fails with ERROR_INSUFFICIENT_BUFFER, as the
    // real call does.
    if (detail == nullptr) return fake::Finish(device.sizeQuery);
    // Only a cbSize of 8 is accepted.
    if (detail->cbSize != 8) return fake::Finish(fake::Failure(ERROR_INVALID_PARAMETER));
    // The check uses the true need, not reportedDetailSize, so a buffer sized from a too-small
    // reported size fails here.
    if (detailSize < needed) return fake::Finish(fake::Failure(ERROR_INSUFFICIENT_BUFFER));
    // A scripted detail failure leaves the buffer untouched.
    if (!device.detail.succeeds) return fake::Finish(device.detail);
    // Fills every byte the caller claims to have: AddressSanitizer sees a
    // buffer smaller than its stated size.
    std::memset(detail->DevicePath, 0, detailSize - 4);
    // The path is copied without a terminator; the zero fill supplies one whenever the buffer
    // extends past the path. detailSize - 4 cannot wrap, since detailSize is at least needed,
    // which is at least 4.
    std::memcpy(detail->DevicePath, device.path.data(), device.path.size() * sizeof(WCHAR));
    return fake::Finish(device.detail);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("SetupDiDestroyDeviceInfoList(" + fake::Label(set) + ")");
    Resource* resource = fake::Live(set, "SetupDiDestroyDeviceInfoList");
    if (resource == nullptr) {
        fake::g_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // The entry stays in the map marked closed, so OpenResources leaves it out and a later use is
    // logged as misuse.
    resource->open = false;
    fake::g_lastError = 0;
    return TRUE;
}

// ---------------------------------------------------------------- HID class

void HidD_GetHidGuid(LPGUID guid) {
    PlatformScope scope;
    TheWorld().Record("HidD_GetHidGuid(" + fake::Pointer(guid) + ")");
    *guid = kHidInterfaceGuid;
}

BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("HidD_GetAttributes(" + fake::Label(device) + ", Size=" +
                 std::to_string(attributes->Size) + ")");
    // A file handle of any access mode works here; handles without a device, such as sets and
    // mutexes, are refused with ERROR_INVALID_HANDLE.
    Device* script = fake::DeviceOf(fake::Live(device, "HidD_GetAttributes"));
    if (script == nullptr) return fake::Finish(fake::Failure(ERROR_INVALID_HANDLE));
    // On a scripted failure the caller's structure keeps what it had.
    if (script->attributes.succeeds) {
        attributes->VendorID = script->vendorId;
        attributes->ProductID = script->productId;
        attributes->VersionNumber = script->version;
    }
    return static_cast<BOOLEAN>(fake::Finish(script->attributes));
}

BOOLEAN HidD_SetNumInputBuffers(HANDLE device, ULONG count) {
    PlatformScope scope;
    TheWorld().Record("HidD_SetNumInputBuffers(" + fake::Label(device) + ", " +
                      std::to_string(count) + ")");
    // The count is only recorded; any live file handle succeeds.
    const bool live = fake::Live(device, "HidD_SetNumInputBuffers") != nullptr;
    return static_cast<BOOLEAN>(fake::Finish(live ? fake::Success()
                                                  : fake::Failure(ERROR_INVALID_HANDLE)));
}

namespace {

// Shared body of the three string getters; field picks, through a pointer to member, which
// optional string of the device is copied.
BOOLEAN GetString(const char* name, std::optional<std::u16string> Device::*field,
                  HANDLE device, void* buffer, ULONG bytes) {
    PlatformScope scope;
    TheWorld().Record(std::string(name) + "(" + fake::Label(device) + ", " + std::to_string(bytes) +
                      ")");
    // The call name doubles as the label of any misuse entry.
    Device* script = fake::DeviceOf(fake::Live(device, name));
    if (script == nullptr)
        return static_cast<BOOLEAN>(fake::Finish(fake::Failure(ERROR_INVALID_HANDLE)));
    // CopyString sets the last-error code itself, to 0 or ERROR_INVALID_PARAMETER.
    return fake::CopyString(script->*field, buffer, bytes);
}

}  // namespace

BOOLEAN HidD_GetManufacturerString(HANDLE device, void* buffer, ULONG bytes) {
    return GetString("HidD_GetManufacturerString", &Device::manufacturer, device, buffer, bytes);
}

BOOLEAN HidD_GetProductString(HANDLE device, void* buffer, ULONG bytes) {
    return GetString("HidD_GetProductString", &Device::product, device, buffer, bytes);
}

BOOLEAN HidD_GetSerialNumberString(HANDLE device, void* buffer, ULONG bytes) {
    return GetString("HidD_GetSerialNumberString", &Device::serial, device, buffer, bytes);
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsed) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("HidD_GetPreparsedData(" + fake::Label(device) + ")");
    const Resource* file = fake::Live(device, "HidD_GetPreparsedData");
    Device* script = fake::DeviceOf(file);
    // Handles without a device and devices scripted without preparsed data are both refused with
    // ERROR_INVALID_HANDLE, leaving *preparsed as it was.
    if (script == nullptr || !script->hasPreparsedData)
        return static_cast<BOOLEAN>(fake::Finish(fake::Failure(ERROR_INVALID_HANDLE)));
    *preparsed = static_cast<PHIDP_PREPARSED_DATA>(
        world.Issue({"preparsed#" + std::to_string(file->device), 0, file->device, true}));
    // The preparsed data is a resource of its own tied to the same device index, so HidP calls
    // reach the device script through it and a missing free leaves "preparsed#N" open.
    fake::g_lastError = 0;
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) {
    PlatformScope scope;
    TheWorld().Record("HidD_FreePreparsedData(" + fake::Label(preparsed) + ")");
    Resource* resource = fake::Live(preparsed, "HidD_FreePreparsedData");
    // No last-error code is set on either path.
    if (resource == nullptr) return FALSE;
    resource->open = false;
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, PHIDP_CAPS caps) {
    PlatformScope scope;
    TheWorld().Record("HidP_GetCaps(" + fake::Label(preparsed) + ")");
    Device* script = fake::DeviceOf(fake::Live(preparsed, "HidP_GetCaps"));
    // Stale or never-issued preparsed data yields HIDP_STATUS_INVALID_PREPARSED_DATA; otherwise
    // the caps are copied whole, even when NumberInputButtonCaps disagrees with buttonCaps.
    if (script == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    *caps = script->caps;
    return HIDP_STATUS_SUCCESS;
}

NTSTATUS HidP_GetSpecificButtonCaps(HIDP_REPORT_TYPE reportType, USAGE usagePage,
                                    USHORT linkCollection, USAGE usage,
                                    PHIDP_BUTTON_CAPS buttonCaps, USHORT* length,
                                    PHIDP_PREPARSED_DATA preparsed) {
    PlatformScope scope;
    // *length is read while recording, so it must point at a valid count; usagePage,
    // linkCollection and usage are recorded but do not filter the entries.
    TheWorld().Record("HidP_GetSpecificButtonCaps(" + std::to_string(reportType) + ", " +
                      std::to_string(usagePage) + ", " + std::to_string(linkCollection) + ", " +
                      std::to_string(usage) + ", length=" + std::to_string(*length) + ", " +
                      fake::Label(preparsed) + ")");
    Device* script = fake::DeviceOf(fake::Live(preparsed, "HidP_GetSpecificButtonCaps"));
    if (script == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    // Only input reports have button caps here.
    if (reportType != HidP_Input) return HIDP_STATUS_USAGE_NOT_FOUND;
    const size_t present = script->buttonCaps.size();
    // Writes as many entries as the caller says it has room for: a length
    // beyond the real array shows up as an overflow. The length comes back
    // as the number of entries present, as Windows answers.
    const size_t copied = std::min<size_t>(present, *length);
    // E.g. one entry present and *length 0: nothing is copied, *length becomes 1 and the status is
    // HIDP_STATUS_BUFFER_TOO_SMALL.
    std::copy_n(script->buttonCaps.begin(), copied, buttonCaps);
    *length = static_cast<USHORT>(present);
    // A scripted status is returned after the copy, so the entries and the length are still
    // written.
    if (script->buttonCapsStatus) return *script->buttonCapsStatus;
    // An empty list reports usage not found with a length of 0.
    if (present == 0) return HIDP_STATUS_USAGE_NOT_FOUND;
    return copied < present ? HIDP_STATUS_BUFFER_TOO_SMALL : HIDP_STATUS_SUCCESS;
}

NTSTATUS HidP_GetValueCaps(HIDP_REPORT_TYPE reportType, PHIDP_VALUE_CAPS valueCaps,
                           USHORT* length, PHIDP_PREPARSED_DATA preparsed) {
    PlatformScope scope;
    TheWorld().Record("HidP_GetValueCaps(" + std::to_string(reportType) + ", " +
                      fake::Pointer(valueCaps) + ", length=" + std::to_string(*length) + ", " +
                      fake::Label(preparsed) + ")");
    // Live preparsed data always answers usage not found with *length 0; valueCaps is never
    // written.
    if (fake::Live(preparsed, "HidP_GetValueCaps") == nullptr)
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    *length = 0;  // the scripted devices declare no values in detail
    return HIDP_STATUS_USAGE_NOT_FOUND;
}

// ---------------------------------------------------------------- kernel

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                   HANDLE templateFile) {
    PlatformScope scope;
    World& world = TheWorld();
    const std::u16string name(path);
    world.Record("CreateFileW(" + fake::Narrow(name) + ", " + fake::Hex(access) + ", " +
                 std::to_string(shareMode) + ", " + fake::Pointer(security) + ", " +
                 std::to_string(disposition) + ", " + fake::Hex(flags) + ", " +
                 fake::Pointer(templateFile) + ")");
    // Paths are compared unit by unit, so case and any trailing character must match.
    auto device = std::find_if(world.devices.begin(), world.devices.end(),
                               [&](const Device& d) { return d.path == name; });
    if (device == world.devices.end()) {
        fake::g_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Only exactly 0, GENERIC_WRITE or GENERIC_READ is accepted, so a combined read and write mask
    // fails with ERROR_INVALID_PARAMETER; the access picks which of the device's three scripted
    // open outcomes applies.
    fake::Access mode = fake::kQuery;
    const char* kind = "query";
    if (access == GENERIC_WRITE) {
        mode = fake::kWrite;
        kind = "write";
    } else if (access == GENERIC_READ) {
        mode = fake::kRead;
        kind = "read";
    } else if (access != 0) {
        fake::g_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    const fake::Outcome outcome = device->open[mode];
    // The scripted last-error code is left even when the open succeeds.
    fake::g_lastError = outcome.lastError;
    // A failed open returns null or INVALID_HANDLE_VALUE as the script chooses, so a test can
    // check that the engine handles both.
    if (!outcome.succeeds)
        return device->failedOpen[mode] == fake::FailedOpen::Null ? nullptr : INVALID_HANDLE_VALUE;
    // The resource keeps the access mask, which WriteFile checks, and the device index, which the
    // HID calls use; its label reads e.g. "write#0".
    const int index = static_cast<int>(device - world.devices.begin());
    return world.Issue({std::string(kind) + "#" + std::to_string(index), access, index, true});
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* written,
               LPOVERLAPPED overlapped) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("WriteFile(" + fake::Label(file) + ", " + std::to_string(bytes) + ", " +
                 fake::Pointer(written) + ", " + fake::Pointer(overlapped) + ")");
    const Resource* resource = fake::Live(file, "WriteFile");
    Device* script = fake::DeviceOf(resource);
    // Only a handle opened with GENERIC_WRITE can write; query and read handles fail with
    // ERROR_INVALID_HANDLE.
    if (script == nullptr || resource->access != GENERIC_WRITE)
        return fake::Finish(fake::Failure(ERROR_INVALID_HANDLE));
    // A scripted failure stores nothing.
    if (!script->write.succeeds) return fake::Finish(script->write);
    const uint8_t* bytesIn = static_cast<const uint8_t*>(buffer);
    // Each successful write is stored in order as one Bytes entry, and lastWriteSource keeps the
    // caller's buffer address so a test can check which buffer was passed.
    world.writes.emplace_back(bytesIn, bytesIn + bytes);
    world.lastWriteSource = buffer;
    // The whole length always counts as written.
    if (written != nullptr) *written = bytes;
    return fake::Finish(script->write);
}

BOOL CloseHandle(HANDLE handle) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("CloseHandle(" + fake::Label(handle) + ")");
    Resource* resource = fake::Live(handle, "CloseHandle");
    if (resource == nullptr) {
        // Live logs closed and unknown handles but not null or INVALID_HANDLE_VALUE, so closing
        // either of those is logged here.
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
            world.misuse.push_back("CloseHandle on " + fake::Label(handle));
        fake::g_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    resource->open = false;
    fake::g_lastError = 0;
    return TRUE;
}

// Returns this thread's code as the last fake call left it; the call is not recorded.
DWORD GetLastError() {
    return fake::g_lastError;
}

void SetLastError(DWORD code) {
    fake::g_lastError = code;
}

// Not recorded: it asks the system for a text, not the device for anything.
DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/,
                     char* buffer, DWORD size, void* /*arguments*/) {
    // Only system messages are produced, as "reason N.\r\n" with N the message id.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) return 0;
    const int length = std::snprintf(buffer, size, "reason %lu.\r\n",
                                     static_cast<unsigned long>(messageId));
    // Returns the length without the terminator, or 0 when truncated: id 5 gives "reason 5.\r\n",
    // 11 characters, so size must be at least 12.
    return length > 0 && static_cast<DWORD>(length) < size ? static_cast<DWORD>(length) : 0;
}

void Sleep(DWORD milliseconds) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("Sleep(" + std::to_string(milliseconds) + ")");
    // Time is virtual: nothing waits, and GetTickCount returns the sum of all sleeps since Reset,
    // e.g. Sleep(50) twice makes it 100.
    world.clock += milliseconds;
}

// Not recorded; it reads only the clock that Sleep advances.
DWORD GetTickCount() {
    return TheWorld().clock;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, const WCHAR* name) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("CreateMutexW(" + fake::Pointer(security) + ", " + std::to_string(initialOwner) +
                 ", " + (name == nullptr ? std::string("null") : fake::Narrow(name)) + ")");
    // mutexFails gives null with ERROR_ACCESS_DENIED; mutexExists still returns a handle but
    // leaves ERROR_ALREADY_EXISTS. Each success issues a new "mutex" resource that has to be
    // closed.
    if (world.mutexFails) {
        fake::g_lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    fake::g_lastError = world.mutexExists ? ERROR_ALREADY_EXISTS : 0;
    return world.Issue({"mutex", 0, -1, true});
}

DWORD GetFileAttributesW(const WCHAR* path) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("GetFileAttributesW(" + fake::Narrow(path) + ")");
    // Only paths in the map exist, matched exactly.
    auto found = world.paths.find(path);
    if (found == world.paths.end()) {
        fake::g_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    fake::g_lastError = 0;
    return found->second ? FILE_ATTRIBUTE_DIRECTORY : 0x80u;  // FILE_ATTRIBUTE_NORMAL
}

BOOL CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("CreateDirectoryW(" + fake::Narrow(path) + ", " + fake::Pointer(security) + ")");
    const std::u16string name(path);
    // Checks run in order: already present, parent missing or a file, then scripted denial; a
    // folder two levels below Documents fails with ERROR_PATH_NOT_FOUND until the one between
    // exists.
    if (world.paths.count(name) != 0) return fake::Finish(fake::Failure(ERROR_ALREADY_EXISTS));
    auto parent = world.paths.find(fake::ParentOf(name));
    if (parent == world.paths.end() || !parent->second)
        return fake::Finish(fake::Failure(ERROR_PATH_NOT_FOUND));
    if (world.folderCreationFails) return fake::Finish(fake::Failure(ERROR_ACCESS_DENIED));
    // A created folder is at once visible to GetFileAttributesW and usable as a parent by later
    // calls.
    world.paths[name] = true;
    return fake::Finish(fake::Success());
}

// 8-bit text is Latin-1 here, as in the Linux layer: each byte becomes the
// code unit of the same value.
size_t mbstowcs(WCHAR* wide, const char* text, size_t capacity) {
    PlatformScope scope;
    TheWorld().Record("mbstowcs(" + std::to_string(capacity) + ")");
    size_t count = 0;
    for (; text[count] != '\0'; ++count) {
        // With no output buffer the loop only counts the characters.
        if (wide == nullptr) continue;
        // Output stops at capacity without a terminator: "abc" with capacity 3 fills three units
        // and returns 3, while capacity 4 also writes the terminator.
        if (count == capacity) return count;
        wide[count] = static_cast<unsigned char>(text[count]);
    }
    if (wide != nullptr && count < capacity) wide[count] = 0;
    return count;
}

// ---------------------------------------------------------------- shell, user, multimedia

HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, WCHAR* path) {
    PlatformScope scope;
    World& world = TheWorld();
    world.Record("SHGetFolderPathW(" + fake::Pointer(owner) + ", " + std::to_string(folder) + ", " +
                 fake::Pointer(token) + ", " + std::to_string(flags) + ")");
    // Only CSIDL_PERSONAL is answered, and only while the script has a Documents folder.
    if (!world.documents || folder != CSIDL_PERSONAL) return fake::kFail;
    const std::u16string& documents = *world.documents;
    const size_t units = std::min<size_t>(documents.size(), 259);  // MAX_PATH with its terminator
    std::copy_n(documents.data(), units, path);
    // path must hold 260 units.
    path[units] = 0;
    return S_OK;
}

// The conversions the engine uses: %x %d %u %c %s (wide), with a zero flag
// and a width.
int wsprintfW(WCHAR* out, const WCHAR* format, ...) {
    PlatformScope scope;
    TheWorld().Record("wsprintfW(" + fake::Narrow(format) + ")");
    va_list arguments;
    va_start(arguments, format);
    std::u16string result;
    // Each % is followed by an optional 0 flag, a decimal width and one conversion letter, rebuilt
    // as a narrow format for snprintf: "%04X" with 26 gives "001A".
    for (const WCHAR* f = format; *f != 0; ++f) {
        if (*f != u'%') {
            result.push_back(*f);
            continue;
        }
        // A % at the very end stops the output.
        if (*++f == 0) break;
        const bool zero = *f == u'0';
        if (zero) ++f;
        int width = 0;
        while (*f >= u'0' && *f <= u'9') width = width * 10 + (*f++ - u'0');
        char conversion[16];
        std::snprintf(conversion, sizeof(conversion), "%%%s%d%c", zero ? "0" : "", width,
                      static_cast<char>(*f));
        char number[64] = "";
        switch (*f) {
            case u'x': case u'X': case u'u':
                std::snprintf(number, sizeof(number), conversion, va_arg(arguments, unsigned));
                break;
            case u'd':
                std::snprintf(number, sizeof(number), conversion, va_arg(arguments, int));
                break;
            // %c and %s ignore flag and width; %s appends the wide string as is and must not be
            // null.
            case u'c':
                result.push_back(static_cast<WCHAR>(va_arg(arguments, int)));
                break;
            case u's':
                result += va_arg(arguments, const WCHAR*);
                break;
            // Any other character, including a second %, is copied literally, so "%%" gives "%".
            default:
                result.push_back(*f);
        }
        // number stays empty for %c, %s and literal characters, so only numeric conversions append
        // here.
        for (const char* c = number; *c != 0; ++c) result.push_back(static_cast<WCHAR>(*c));
        if (*f == 0) break;
    }
    va_end(arguments);
    // out receives the text and a terminator with no bound checked; the return is the count
    // without the terminator.
    std::copy(result.begin(), result.end(), out);
    out[result.size()] = 0;
    return static_cast<int>(result.size());
}

MMRESULT timeBeginPeriod(UINT milliseconds) {
    PlatformScope scope;
    TheWorld().Record("timeBeginPeriod(" + std::to_string(milliseconds) + ")");
    // Always reports success.
    return 0;
}
