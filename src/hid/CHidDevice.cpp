/*
 * Finds and drives one HID device through SetupAPI and the HID calls. Discover walks the present
 * HID interfaces one step at a time. Each step fetches an interface's path into m_interfaceDetail,
 * opens it, checks the vendor and product ids, opens write and read handles, reads the identity
 * strings and applies the identity filter. What each step meets is counted in m_lastSearch for the
 * init report, and the search result is stored in the module key. m_state and m_connected record
 * where the search stopped, and Write then sends reports through the taken write handle. Handles
 * are nulled whenever they are closed, so Close and Release can run at any time.
 */
#include "hid/CHidDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

const DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Both null and INVALID_HANDLE_VALUE count as closed. Fields are nulled after closing, and a
// failed CreateFileW leaves INVALID_HANDLE_VALUE.
bool IsOpen(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void CloseIfOpen(HANDLE handle) {
    if (IsOpen(handle)) CloseHandle(handle);
}

// 8-bit text without zero bytes, widened by the C runtime.
WideString WidenPiece(const std::string& piece) {
    std::vector<WCHAR> wide(piece.size() + 1, 0);
    // The size passed is one more than the input, leaving room for the terminator of a full
    // conversion.
    size_t converted = mbstowcs(wide.data(), piece.c_str(), wide.size());
    if (converted == static_cast<size_t>(-1)) {
        // Bytes the locale cannot read: keep them as their own code units.
        for (size_t i = 0; i < piece.size(); ++i) wide[i] = static_cast<unsigned char>(piece[i]);
        converted = piece.size();
    }
    // Capped at the input length, so a multibyte locale that yields fewer units keeps only what it
    // produced.
    return WideString(wide.data(), std::min(converted, piece.size()));
}

}  // namespace

WideString ReducedToEightBits(const WideString& text) {
    std::string narrow;
    narrow.reserve(text.size());
    // Each unit keeps only its low byte; 0x0141 becomes 0x41.
    for (WCHAR c : text) narrow.push_back(static_cast<char>(c & 0xFF));
    // The C runtime stops at a zero byte, so the text is widened piece by
    // piece: a unit whose low byte is 0 stays a zero unit and cuts nothing.
    WideString wide;
    size_t start = 0;
    for (;;) {
        // For narrow text "ab\0c", the first pass widens "ab" and appends a zero unit, and the
        // second pass widens "c" and returns. A trailing zero byte is kept as a final zero unit,
        // and empty text returns empty.
        const size_t end = std::min(narrow.find('\0', start), narrow.size());
        if (end > start) wide += WidenPiece(narrow.substr(start, end - start));
        if (end == narrow.size()) return wide;
        wide.push_back(0);
        start = end + 1;
    }
}

CHidDevice::CHidDevice()
    : m_interfaceDetail(nullptr),
      m_hidGuid(),
      m_detailSize(0),
      m_detailSizeReturned(0),
      m_vendorId(kDefaultVendorId),
      m_productId(kDefaultProductId),
      m_moduleKey(new ModuleKey()),
      m_buttonCount(0),
      m_buttonCaps(),
      m_connected(0),
      m_queryHandle(nullptr),
      m_writeHandle(nullptr),
      m_readHandle(nullptr),
      m_firmwareNumber(0),
      m_serialNumber(),
      m_manufacturer(),
      m_product(),
      m_firmwareText(),
      m_caps(),
      m_state(kNoDevice),
      m_lastSearch() {}

CHidDevice::~CHidDevice() {
    Release();
}

void CHidDevice::TakeModuleKey(CHidDevice& previous) noexcept {
    // The previous device ends up holding this object's former key, so neither key is freed or
    // lost.
    m_moduleKey.swap(previous.m_moduleKey);
    std::memset(m_moduleKey.get(), 0, sizeof(ModuleKey));  // no search of ours yet
}

void CHidDevice::SetDeviceIds(int32_t vendorId, int32_t productId) {
    m_vendorId = vendorId;
    m_productId = productId;
}

// ---------------------------------------------------------------- discovery

ConnectionState CHidDevice::Discover() {
    m_state = kNoDevice;
    // The handles are closed before the query handle is nulled below, so no open handle is dropped
    // without being closed.
    Close();
    std::memset(m_serialNumber, 0, sizeof(m_serialNumber));
    FreeInterfaceDetail();
    m_queryHandle = nullptr;
    m_detailSize = 0;
    m_detailSizeReturned = 0;
    // The facts are cleared on each search, so the report describes this search only.
    std::memset(&m_lastSearch, 0, sizeof(m_lastSearch));

    HidD_GetHidGuid(&m_hidGuid);
    HDEVINFO set = SetupDiGetClassDevsW(&m_hidGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // A failed listing is only noted. The loop still runs, and its first step ends the search when
    // enumeration fails.
    if (set == INVALID_HANDLE_VALUE) {
        m_lastSearch.listError = GetLastError();
        ReasonText(m_lastSearch.listError, m_lastSearch.listReason, sizeof(m_lastSearch.listReason));
    }

    WideString composedIdentity;
    int32_t stepCount = 0;
    bool found = false;
    bool cutShort = false;
    // PassedOver moves on to the next member; EndSearch or Taken stops the loop.
    for (DWORD index = 0;; ++index) {
        ++stepCount;
        StepResult result;
        try {
            result = DiscoverStep(set, index, composedIdentity);
        } catch (const std::bad_alloc&) {
            // Out of memory while the identity was read: stop where we are,
            // leaving the interface's handles for the next Close.
            FreeInterfaceDetail();
            cutShort = true;
            // The interrupted step is not counted. An allocation failure on the third step leaves
            // stepCount at 2.
            --stepCount;
            break;
        }
        // The detail buffer holds only one step's path; it is freed after every step, which is why
        // ExamineInterface copies the path.
        FreeInterfaceDetail();
        // Only a taken device is marked connected, so Write refuses to send after any other end of
        // the search.
        m_connected = result == StepResult::Taken ? 1 : 0;
        if (result == StepResult::PassedOver) continue;
        found = result == StepResult::Taken;
        break;
    }

    SetupDiDestroyDeviceInfoList(set);
    FillModuleKey(stepCount, found && !cutShort, composedIdentity);
    // kDeviceTaken, kNoDevice, or kReadingIdentity when an allocation failure cut identity reading
    // short.
    return m_state;
}

CHidDevice::StepResult CHidDevice::DiscoverStep(HDEVINFO set, DWORD memberIndex,
                                                WideString& composedIdentity) {
    Sleep(1);
    SP_DEVICE_INTERFACE_DATA interfaceData;
    std::memset(&interfaceData, 0, sizeof(interfaceData));
    interfaceData.cbSize = kInterfaceDataSize;
    // The last error is read after successful calls below, and success need
    // not clear it (SetupAPI under Wine leaves it as it was).
    SetLastError(0);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &m_hidGuid, memberIndex, &interfaceData) ||
        GetLastError() != 0) {
        return StepResult::EndSearch;  // the normal end of the list comes this way
    }

    SetLastError(0);
    BOOL sized = SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0,
                                                  &m_detailSize, nullptr);
    DWORD error = GetLastError();
    // Any other answer ends the whole search instead of skipping the member.
    if (!(sized ? error == 0 : error == ERROR_INSUFFICIENT_BUFFER)) return StepResult::EndSearch;

    // Room for the fixed part whatever size was reported, and a spare
    // terminator so the path always ends inside the buffer.
    size_t allocation = std::max<size_t>(m_detailSize, kDetailFixedSize) + sizeof(WCHAR);
    // A failed allocation ends the search instead of throwing. The buffer is freed with the
    // matching ::operator delete in FreeInterfaceDetail.
    void* buffer = ::operator new(allocation, std::nothrow);
    if (buffer == nullptr) return StepResult::EndSearch;
    std::memset(buffer, 0, allocation);
    m_interfaceDetail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
    // cbSize must be the structure's fixed size, not the buffer's size.
    m_interfaceDetail->cbSize = kDetailFixedSize;
    m_interfaceDetail->DevicePath[0] = 0;
    SetLastError(0);
    // The buffer size passed is the reported size; the spare terminator room beyond it is not
    // offered to the call.
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, m_interfaceDetail, m_detailSize,
                                          &m_detailSizeReturned, nullptr) ||
        GetLastError() != 0) {
        return StepResult::EndSearch;
    }
    return ExamineInterface(composedIdentity);
}

CHidDevice::StepResult CHidDevice::ExamineInterface(WideString& composedIdentity) {
    // This points into m_interfaceDetail and is valid only until Discover frees that buffer after
    // the step.
    const WCHAR* path = m_interfaceDetail->DevicePath;
    SetLastError(0);
    m_queryHandle = CreateFileW(path, 0, kShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!IsOpen(m_queryHandle)) return StepResult::PassedOver;  // stays until replaced
    // An open that succeeds but leaves a last error is treated as a failure, matching the checks
    // of the SetupAPI calls.
    if (GetLastError() != 0) {
        CloseStepHandles();
        return StepResult::PassedOver;
    }

    HIDD_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.Size = sizeof(HIDD_ATTRIBUTES);
    SetLastError(0);
    if (!HidD_GetAttributes(m_queryHandle, &attributes) || GetLastError() != 0 ||
        attributes.VendorID != m_vendorId || attributes.ProductID != m_productId) {
        CloseStepHandles();
        return StepResult::PassedOver;
    }
    // This counts every interface with the right ids, including those later not opened or filtered
    // out. It is the count that IdentityFilteredOut reports.
    ++m_lastSearch.withIds;

    try {
        // The path is copied cut to kPathChars - 1 units. The assign can throw, and the interface
        // is then skipped with its handles closed.
        WCHAR shortPath[kPathChars] = {};
        std::copy_n(path, std::min(std::char_traits<WCHAR>::length(path), kPathChars - 1),
                    shortPath);
        m_devicePath.assign(shortPath);
    } catch (const std::bad_alloc&) {
        CloseStepHandles();
        return StepResult::PassedOver;
    }
    // The whole path opens the device, even where m_devicePath keeps less.
    m_writeHandle = CreateFileW(path, GENERIC_WRITE, kShareReadWrite, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    // Each error code is read right after its own open, so the code noted is from the open that
    // failed; a failed read open replaces the write open's code.
    DWORD openError = GetLastError();
    if (IsOpen(m_writeHandle)) {
        m_readHandle = OpenReadHandle(m_interfaceDetail);
        openError = GetLastError();
    }
    if (!IsOpen(m_writeHandle) || !IsOpen(m_readHandle)) {
        NoteOpenFailure(openError);
        CloseStepHandles();
        return StepResult::PassedOver;
    }

    HidD_SetNumInputBuffers(m_readHandle, 2);
    // This is set before the identity is read: if ReadIdentity throws std::bad_alloc, Discover
    // catches it and returns this state, which init reports as CutShort.
    m_state = kReadingIdentity;
    Sleep(100);
    ReadIdentity(attributes.VersionNumber, &composedIdentity);

    // An empty filter takes the first device that opens. Otherwise both sides are in the
    // eight-bit-reduced form and must match exactly.
    if (!m_identityFilter.empty() && m_identityFilter != m_identity) {
        ++m_lastSearch.turnedDown;
        // The rejected identity is cleared, so m_identity describes only a taken device.
        m_identity.clear();
        m_state = kNoDevice;
        CloseStepHandles();
        return StepResult::PassedOver;
    }
    m_state = kDeviceTaken;
    // With destination equal to &m_caps, ReadCapabilities skips its copy.
    ReadCapabilities(&m_caps);
    return StepResult::Taken;
}

// Each handle is closed, then all three are nulled, so later calls to Close or IsOpen see them as
// closed.
void CHidDevice::CloseStepHandles() {
    CloseIfOpen(m_writeHandle);
    CloseIfOpen(m_readHandle);
    CloseIfOpen(m_queryHandle);
    m_queryHandle = nullptr;
    m_writeHandle = nullptr;
    m_readHandle = nullptr;
}

void CHidDevice::NoteOpenFailure(DWORD error) {
    ++m_lastSearch.notOpened;
    m_lastSearch.openError = error;
    // The text now, while the system still knows the details behind the code.
    ReasonText(error, m_lastSearch.openReason, sizeof(m_lastSearch.openReason));
}

void CHidDevice::ReasonText(DWORD error, char* reason, DWORD room) {
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reason, room, nullptr);
    // A length that reaches the buffer size is treated as no text. Then, as with a failed
    // FormatMessageA, the numeric fallback is used.
    if (length >= room) length = 0;
    // "Access is denied.\r\n" is trimmed to "Access is denied".
    while (length > 0 && (reason[length - 1] == '\n' || reason[length - 1] == '\r' ||
                          reason[length - 1] == ' ' || reason[length - 1] == '.'))
        --length;
    if (length == 0) length = static_cast<DWORD>(std::snprintf(reason, room, "error %lu",
                                                               static_cast<unsigned long>(error)));
    // snprintf returns the length it would have written, which can exceed room; the cap keeps the
    // terminator inside the buffer. Callers must pass a room greater than 0.
    reason[std::min<DWORD>(length, room - 1)] = 0;
}

void CHidDevice::FreeInterfaceDetail() {
    ::operator delete(m_interfaceDetail);
    // Nulled so that the next free, from Discover or Release, deletes nothing twice.
    m_interfaceDetail = nullptr;
}

void CHidDevice::FillModuleKey(int32_t stepCount, bool found, const WideString& composedIdentity) {
    // The key is cleared first, so a short identity leaves zero units after it.
    std::memset(m_moduleKey.get(), 0, sizeof(ModuleKey));
    m_moduleKey->m_stepCount = stepCount;
    m_moduleKey->m_found = found ? 1 : 0;
    // One unit is left unused, so the copied identity always ends with a zero unit.
    const size_t room = sizeof(m_moduleKey->m_identity) / sizeof(WCHAR) - 1;
    std::copy_n(composedIdentity.data(), std::min(composedIdentity.size(), room),
                m_moduleKey->m_identity);
}

// ---------------------------------------------------------------- identity

void CHidDevice::ReadIdentity(USHORT versionNumber, WideString* composedIdentity) {
    // Each buffer is zeroed before the HID call, so a string the device does not return reads as
    // empty. The sizes passed are in bytes, as these calls take them.
    std::memset(m_manufacturer, 0, sizeof(m_manufacturer));
    HidD_GetManufacturerString(m_readHandle, m_manufacturer, sizeof(m_manufacturer));
    std::memset(m_product, 0, sizeof(m_product));
    HidD_GetProductString(m_readHandle, m_product, sizeof(m_product));

    std::memset(m_firmwareText, 0, sizeof(m_firmwareText));
    // Version 0x0105 gives the text "1.05"; its hex form "105" is then read as the decimal number
    // 105.
    wsprintfW(m_firmwareText, KV_WIDE("%x.%02x"), (versionNumber >> 8) & 0xFF,
              versionNumber & 0xFF);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(versionNumber));
    m_firmwareNumber = static_cast<USHORT>(std::atoi(hex));

    std::memset(m_serialNumber, 0, sizeof(m_serialNumber));
    HidD_GetSerialNumberString(m_readHandle, m_serialNumber, sizeof(m_serialNumber));

    // The identity is composed from a fixed prefix, the serial number and a fixed suffix.
    WideString identity = ComposeIdentity();
    m_identity = ReducedToEightBits(identity);
    // The caller gets the unreduced identity for the module key, while m_identity keeps the
    // reduced form that the filter is compared with.
    if (composedIdentity != nullptr) composedIdentity->swap(identity);
}

WideString CHidDevice::ComposeIdentity() const {
    // A serial that fills the whole buffer has no terminator: it ends there.
    WideString identity(KV_WIDE("KVE100221"));
    identity.append(m_serialNumber, BoundedLength(m_serialNumber, kSerialChars));
    identity.append(KV_WIDE("964"));
    return identity;
}

bool CHidDevice::ReadCapabilities(HIDP_CAPS* destination) {
    // The result is false only when the handle is INVALID_HANDLE_VALUE or the preparsed data
    // cannot be had; m_caps is otherwise always refreshed.
    if (m_readHandle == INVALID_HANDLE_VALUE) return false;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(m_readHandle, &preparsed)) return false;

    HidP_GetCaps(preparsed, &m_caps);
    if (destination != &m_caps) std::memcpy(destination, &m_caps, sizeof(HIDP_CAPS));

    m_buttonCount = 0;
    // A device may claim more button capabilities than we keep.
    const USHORT capacity = static_cast<USHORT>(
        std::min<size_t>(m_caps.NumberInputButtonCaps, kButtonCapsCapacity));
    USHORT length = capacity;
    NTSTATUS status =
        HidP_GetSpecificButtonCaps(HidP_Input, 0, 0, 0, m_buttonCaps, &length, preparsed);
    // The preparsed data is freed right after its last use, before the status is checked.
    HidD_FreePreparsedData(preparsed);
    // "Buffer too small" still fills the entries that fit, the first among
    // them; an answer without entries leaves nothing to count.
    const bool filled = status == HIDP_STATUS_SUCCESS || status == HIDP_STATUS_BUFFER_TOO_SMALL;
    if (filled && capacity > 0 && length > 0) {
        // The count comes from the first entry's range only: UsageMin 1 and UsageMax 16 give 16
        // buttons.
        m_buttonCount = static_cast<int32_t>(m_buttonCaps[0].Range.UsageMax) -
                        static_cast<int32_t>(m_buttonCaps[0].Range.UsageMin) + 1;
    }
    // true even when no buttons were found; m_buttonCount then stays 0.
    return true;
}

// ---------------------------------------------------------------- transport

HANDLE CHidDevice::OpenReadHandle(const SP_DEVICE_INTERFACE_DETAIL_DATA_W* interfaceDetail) {
    // The read handle is overlapped, unlike the query and write handles.
    return CreateFileW(interfaceDetail->DevicePath, GENERIC_READ, kShareReadWrite, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL CHidDevice::Write(const void* buffer, DWORD count, DWORD* written,
                       LPOVERLAPPED overlapped) {
    if (m_writeHandle == INVALID_HANDLE_VALUE || !m_connected) return FALSE;
    BOOL result = WriteFile(m_writeHandle, buffer, count, written, overlapped);
    // A pending overlapped write is not a failure. Any other failure marks the device
    // disconnected, and later writes are refused until Discover takes a device again.
    if (!result && GetLastError() != ERROR_IO_PENDING) m_connected = 0;
    return result;
}

void CHidDevice::Close() {
    m_connected = 0;
    // An invalid query handle is a failed open: nothing was opened after it.
    if (m_queryHandle == INVALID_HANDLE_VALUE) {
        // After a failed open, the other two fields were not set by that step, so they are nulled
        // instead of closed.
        m_queryHandle = nullptr;
        m_writeHandle = nullptr;
        m_readHandle = nullptr;
    }
    CloseStepHandles();
}

void CHidDevice::Release() {
    Close();
    FreeInterfaceDetail();
    // Swapping with an empty string frees each string's storage, not just its contents.
    WideString().swap(m_identityFilter);
    WideString().swap(m_devicePath);
    WideString().swap(m_identity);
}
