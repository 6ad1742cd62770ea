// The connection to one SLI-F1: discovery, identity, capabilities, transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "os/win32.h"

// Results of the last discovery. Native code reads this block in place through
// the "module.key" capsule, so its layout is fixed.
struct ModuleKey {
    uint8_t m_reserved0[12];
    int32_t m_stepCount;
    int32_t m_found;
    uint8_t m_reserved1[588];
    WCHAR m_identity[520];
};
static_assert(sizeof(ModuleKey) == 1648, "ModuleKey is 1648 bytes");
static_assert(offsetof(ModuleKey, m_stepCount) == 12, "ModuleKey step count");
static_assert(offsetof(ModuleKey, m_found) == 16, "ModuleKey found flag");
static_assert(offsetof(ModuleKey, m_identity) == 608, "ModuleKey identity text");

// Length of wide text in a fixed buffer that may lack its terminator.
inline size_t BoundedLength(const WCHAR* text, size_t capacity) {
    size_t length = 0;
    while (length < capacity && text[length] != 0) ++length;
    return length;
}

// The identity's reduction: every UTF-16 unit cut to its low eight bits and
// widened back by the C runtime, zero units included. The identity filter
// gets the same, so every identity a board reports selects that board.
WideString ReducedToEightBits(const WideString& text);

// Where a connection stands: discovery and the start-up return it.
enum ConnectionState : int32_t {
    kNoDevice = 0,         // nothing taken; also after a rejection
    kReadingIdentity = 1,  // open, identity being read; returned only when cut short
    kDeviceTaken = 2,      // open for writing and reading, identity accepted
};

// What the last discovery met, gathered beside its steps so that a failed
// init can say why. Nothing in discovery reads it.
struct SearchFacts {
    int32_t withIds;        // interfaces whose attributes carry the ids looked for
    int32_t turnedDown;     // of those, identities read and turned down by the filter
    int32_t notOpened;      // of those, ones whose write or read handle would not open
    DWORD openError;        // the system's error code for the last of them
    char openReason[160];   // and its text, taken at once (NUL-terminated)
    DWORD listError;        // why the HID interfaces could not be listed; 0 if they were
    char listReason[160];   // and its text
};

class CHidDevice {
public:
    static constexpr int32_t kDefaultVendorId = 7634;   // 0x1DD2
    static constexpr int32_t kDefaultProductId = 259;   // 0x0103
    static constexpr size_t kSerialChars = 126;
    static constexpr size_t kStringChars = 260;
    static constexpr size_t kFirmwareChars = 16;
    static constexpr size_t kPathChars = 260;           // terminator included
    static constexpr size_t kButtonCapsCapacity = 32;

    CHidDevice();
    ~CHidDevice();
    CHidDevice(const CHidDevice&) = delete;
    CHidDevice& operator=(const CHidDevice&) = delete;

    // Takes over the ModuleKey block of the connection this one replaces, so
    // its address, which native code holds, outlives the replacement. The
    // block is cleared: this connection has not searched yet.
    void TakeModuleKey(CHidDevice& previous) noexcept;

    void SetDeviceIds(int32_t vendorId, int32_t productId);
    ConnectionState Discover();

    // composedIdentity, when given, receives the identity text before its
    // reduction to eight bits (discovery keeps it for the ModuleKey block).
    void ReadIdentity(USHORT versionNumber, WideString* composedIdentity = nullptr);
    bool ReadCapabilities(HIDP_CAPS* destination);

    HANDLE OpenReadHandle(const SP_DEVICE_INTERFACE_DETAIL_DATA_W* interfaceDetail);
    BOOL Write(const void* buffer, DWORD count, DWORD* written, LPOVERLAPPED overlapped);
    void Close();
    void Release();

    // "Kept, never read": filled as the record has always been filled, though
    // nothing here reads it. That is by design; do not drop it or stop filling it.

    // Detail record (cbSize, then the path) of the interface under examination;
    // allocated and freed in every discovery step, null between steps.
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* m_interfaceDetail;
    GUID m_hidGuid;                      // HID interface class, fetched by every discovery
    DWORD m_detailSize;                  // size the first detail query asks for
    DWORD m_detailSizeReturned;          // size the second query reports; kept, never read
    int32_t m_vendorId;                  // ids discovery looks for ("vendor id", "product id")
    int32_t m_productId;
    std::unique_ptr<ModuleKey> m_moduleKey;  // on the heap: see TakeModuleKey
    int32_t m_buttonCount;               // from the first button entry ("digital")
    HIDP_BUTTON_CAPS m_buttonCaps[kButtonCapsCapacity];  // only the first entry is read
    uint8_t m_connected;                 // taken and writable; the transport checks it
    HANDLE m_queryHandle;                // opened without access rights; open while taken
    HANDLE m_writeHandle;                // synchronous writes of the report
    HANDLE m_readHandle;                 // overlapped; strings and capabilities come through it
    WideString m_identityFilter;         // identity required when not empty, reduced as m_identity
    WideString m_devicePath;             // path of the last interface whose ids matched
    WideString m_identity;               // reduced identity ("serial number"); emptied on rejection
    USHORT m_firmwareNumber;             // kept, never read
    WCHAR m_serialNumber[kSerialChars];  // as the device reports it; the identity is made from it
    WCHAR m_manufacturer[kStringChars];  // as the device reports it; kept, never read
    WCHAR m_product[kStringChars];       // as the device reports it; kept, never read
    WCHAR m_firmwareText[kFirmwareChars];  // "%x.%02x" of the version ("firmware")
    HIDP_CAPS m_caps;                    // capabilities of the taken device
    ConnectionState m_state;             // what Discover returned last
    SearchFacts m_lastSearch;            // for init's report only

private:
    enum class StepResult { PassedOver, Taken, EndSearch };

    StepResult DiscoverStep(HDEVINFO set, DWORD memberIndex, WideString& composedIdentity);
    StepResult ExamineInterface(WideString& composedIdentity);
    void CloseStepHandles();
    void NoteOpenFailure(DWORD error);
    // The system's text for an error code, without its trailing period; "error N" without one.
    static void ReasonText(DWORD error, char* reason, DWORD room);
    void FreeInterfaceDetail();
    void FillModuleKey(int32_t stepCount, bool found, const WideString& composedIdentity);
    WideString ComposeIdentity() const;
};
