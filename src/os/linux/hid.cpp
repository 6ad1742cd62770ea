// The HID class and its SetupAPI enumeration over hidraw and libudev.
//
// A device set is the list of hidraw nodes present when it was made, in node
// order. Everything a HID call says about a handle's device comes from the
// path the handle was opened from: the hidraw udev device of that name whose
// device node is that path, and its "hid" and "usb_device" parents.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "os/linux/hidinfo.h"
#include "os/linux/hidparse.h"
#include "os/linux/platform.h"
#include "os/linux/udev.h"

using namespace kvudev;  // the udev_* calls, loaded at run time

using kvlinux::Handle;
using kvlinux::HandleKind;

namespace {

// These are the Windows numbers for ERROR_INVALID_DATA and ERROR_INVALID_USER_BUFFER, returned
// where a Windows caller expects them.
const DWORD kErrorInvalidData = 13;
const DWORD kErrorInvalidUserBuffer = 1784;
const DWORD kInterfaceActive = 1;    // SPINT_ACTIVE
const size_t kKernelDescriptorLimit = 4096;  // HID_MAX_DESCRIPTOR_SIZE: no longer one exists

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// ------------------------------------------------------------ libudev

struct UdevFree {
    // The three overloads let each unique_ptr below call the unref that matches its libudev type.
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
typedef std::unique_ptr<udev, UdevFree> UdevPtr;
typedef std::unique_ptr<udev_device, UdevFree> UdevDevicePtr;
typedef std::unique_ptr<udev_enumerate, UdevFree> UdevEnumeratePtr;

// The hidraw device behind a path, with the context that keeps it alive.
// Parents returned by libudev belong to the child and need no unref.
struct HidrawDevice {
    // raw is declared after context, so it is destroyed first: the device is released before the
    // context it came from.
    UdevPtr context;
    UdevDevicePtr raw;

    // Hid and Usb return nullptr when raw has no such ancestor, and every caller checks for that.
    udev_device* Hid() const {
        return udev_device_get_parent_with_subsystem_devtype(raw.get(), "hid", nullptr);
    }
    udev_device* Usb() const {
        return udev_device_get_parent_with_subsystem_devtype(raw.get(), "usb", "usb_device");
    }
};

// Sets the last error and returns false when the handle has no hidraw device.
bool LookUp(HANDLE handle, HidrawDevice* device) {
    const Handle* file = kvlinux::FromHandle(handle, HandleKind::File);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const std::string& path = file->path;
    const size_t slash = path.rfind('/');
    // For example, "/dev/hidraw3" gives the sysname "hidraw3" for the udev lookup.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    device->context.reset(udev_new());
    if (device->context == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // A path ending in '/' gives an empty name. raw then stays null and fails the next check.
    if (!name.empty())
        device->raw.reset(udev_device_new_from_subsystem_sysname(device->context.get(), "hidraw",
                                                                 name.c_str()));
    const char* node = device->raw ? udev_device_get_devnode(device->raw.get()) : nullptr;
    // Comparing the device node with the handle's path refuses a file such as "/tmp/hidraw0" that
    // only shares a hidraw name.
    if (node == nullptr || path != node) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);  // gone, or not a hidraw node at all
        return false;
    }
    return true;
}

// The device's string as UTF-16, capped as Windows caps it. Missing: false.
bool UsbString(const HidrawDevice& device, const char* attribute, WideString* text) {
    // Strings come from the usb_device parent's sysfs attributes. Only "serial" falls back to the
    // hid parent's HID_UNIQ, and an empty HID_UNIQ counts as missing.
    udev_device* usb = device.Usb();
    const char* value = usb ? udev_device_get_sysattr_value(usb, attribute) : nullptr;
    if (value == nullptr && std::strcmp(attribute, "serial") == 0) {
        udev_device* hid = device.Hid();
        value = hid ? udev_device_get_property_value(hid, "HID_UNIQ") : nullptr;
        if (value != nullptr && value[0] == 0) value = nullptr;  // no serial at all
    }
    if (value == nullptr) return false;
    *text = kvlinux::Utf8ToWide(value);
    return true;
}

// This is shared by the three HidD_Get*String calls. The whole body sits in the try because
// LookUp, UsbString and the conversion allocate.
BOOLEAN GetString(HANDLE handle, const char* attribute, void* buffer, ULONG bufferBytes) {
    try {
        // A null buffer with 0 bytes passes, because CopyHidString then has no room and writes
        // nothing.
        if (buffer == nullptr && bufferBytes != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        HidrawDevice device;
        if (!LookUp(handle, &device)) return FALSE;
        WideString text;
        if (!UsbString(device, attribute, &text)) {
            SetLastError(ERROR_GEN_FAILURE);  // the device has no such string
            return FALSE;
        }
        kvlinux::CopyHidString(text, buffer, bufferBytes);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Reads a sysfs file of at most `limit` bytes; false if missing or larger.
bool ReadSmallFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The buffer is one byte larger than the limit, so filling it proves the file is too large.
    // With a limit of 4096, a 4096-byte file passes, while a 5000-byte file stops at 4097 and is
    // refused.
    bytes->assign(limit + 1, 0);
    size_t used = 0;
    while (used < bytes->size()) {
        const ssize_t got = read(fd, bytes->data() + used, bytes->size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Setting used to the full size makes it exceed the limit, so a read error returns
            // false.
            if (got < 0) used = bytes->size();  // a failed read is no descriptor
            break;
        }
        used += static_cast<size_t>(got);
    }
    close(fd);
    if (used > limit) return false;
    bytes->resize(used);
    return true;
}

// ------------------------------------------------------------ device sets

const uint32_t kSetMagic = 0x53444948;  // "HIDS"

// FromSet accepts a pointer only when its magic matches. SetupDiDestroyDeviceInfoList clears the
// magic before deleting the set.
struct DeviceSet {
    uint32_t magic;
    std::vector<std::string> paths;  // device nodes, in node order
};

DeviceSet* FromSet(HDEVINFO set) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE) return nullptr;
    DeviceSet* devices = static_cast<DeviceSet*>(set);
    return devices->magic == kSetMagic ? devices : nullptr;
}

// number is NodeNumber of the sysname, -1 for names not of the form hidrawN.
struct Node {
    long number;
    std::string name;
    std::string path;
};

// The hidraw nodes present now. A node that is gone again by the time it is
// opened is the caller's to pass over.
bool ListHidraw(std::vector<std::string>* paths) {
    // This returns false only when libudev cannot make a context or an enumeration. Devices
    // without a node or a name are skipped.
    UdevPtr context(udev_new());
    if (!context) return false;
    UdevEnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0) return false;
    udev_enumerate_scan_devices(enumerate.get());  // a partial scan still lists what it saw
    std::vector<Node> nodes;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevDevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device) continue;
        const char* node = udev_device_get_devnode(device.get());
        const char* name = udev_device_get_sysname(device.get());
        if (node == nullptr || node[0] == 0 || name == nullptr) continue;
        nodes.push_back(Node{kvlinux::NodeNumber(name), name, node});
    }
    // hidraw2 before hidraw10; any oddly named node after the numbered ones.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        // Casting -1 to unsigned gives the largest value, so unnumbered nodes sort after all
        // numbered ones. For example, 2 < 10 puts hidraw2 first, although "hidraw10" sorts first
        // as text.
        const unsigned long x = static_cast<unsigned long>(a.number);
        const unsigned long y = static_cast<unsigned long>(b.number);
        return x != y ? x < y : a.name < b.name;
    });
    for (const Node& node : nodes) paths->push_back(node.path);
    return true;
}

}  // namespace

// ------------------------------------------------------------ text and size rules

namespace kvlinux {

namespace {

// The field takes 1 to 8 hex digits in either case, so the result fits 32 bits. For example,
// "046D" gives 0x046D.
bool ParseHexField(const char* begin, const char* end, uint32_t* value) {
    if (begin == end || end - begin > 8) return false;
    uint32_t result = 0;
    for (const char* p = begin; p != end; ++p) {
        const char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        result = (result << 4) | digit;
    }
    *value = result;
    return true;
}

}  // namespace

// For example, "0003:0000046D:0000C52B" gives vendor 0x046D and product 0xC52B. The product field
// runs to the end of the text, so a trailing newline or a fourth field makes parsing fail.
bool ParseHidId(const char* text, USHORT* vendorId, USHORT* productId) {
    if (text == nullptr) return false;
    const char* first = std::strchr(text, ':');
    const char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) return false;
    uint32_t bus, vendor, product;
    if (!ParseHexField(text, first, &bus) || !ParseHexField(first + 1, second, &vendor) ||
        !ParseHexField(second + 1, second + std::strlen(second), &product) ||
        vendor > 0xFFFF || product > 0xFFFF) {
        return false;
    }
    *vendorId = static_cast<USHORT>(vendor);
    *productId = static_cast<USHORT>(product);
    return true;
}

// The whole text must be hex digits: "0100" gives 0x0100, while "" or "1.00" is refused.
bool ParseHex16(const char* text, USHORT* value) {
    uint32_t parsed;
    if (text == nullptr || !ParseHexField(text, text + std::strlen(text), &parsed) ||
        parsed > 0xFFFF) {
        return false;
    }
    *value = static_cast<USHORT>(parsed);
    return true;
}

// At most 9 digits keeps the number below 10^9, within a 32-bit long. "hidraw12" gives 12, while
// "hidraw" and "hidraw1a" give -1.
long NodeNumber(const char* sysname) {
    static const char kPrefix[] = "hidraw";
    const size_t prefix = sizeof(kPrefix) - 1;
    if (sysname == nullptr || std::strncmp(sysname, kPrefix, prefix) != 0) return -1;
    const char* digits = sysname + prefix;
    if (digits[0] == 0 || std::strlen(digits) > 9) return -1;
    long number = 0;
    for (const char* p = digits; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return -1;
        number = number * 10 + (*p - '0');
    }
    return number;
}

// For "/dev/hidraw0" (12 units) the size is the offset of DevicePath plus 13 × 2 = 26 bytes. It is
// never less than kDetailFixedSize, the cbSize callers must set.
DWORD InterfaceDetailSize(size_t pathUnits) {
    const size_t size = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                        (pathUnits + 1) * sizeof(WCHAR);
    return static_cast<DWORD>(std::max<size_t>(size, kDetailFixedSize));
}

// The paths are moved into the set, and success sets ERROR_SUCCESS.
HDEVINFO NewDeviceSet(std::vector<std::string> paths) {
    DeviceSet* set = new (std::nothrow) DeviceSet{kSetMagic, std::move(paths)};
    if (set == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

// For example, with 130 units and 300 bytes, room is 150 and 126 units are copied, followed by a
// terminator. With 100 bytes, room is 50: 50 units are copied and no terminator is written. An odd
// byte count rounds down, so 5 bytes give room for 2.
void CopyHidString(const WideString& text, void* buffer, ULONG bufferBytes) {
    const size_t room = bufferBytes / sizeof(WCHAR);
    size_t units = std::min(text.size(), kHidStringUnits);
    // A surrogate pair is not split: half a character is no character.
    if (units < text.size() && units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF)
        --units;
    const size_t copied = std::min(units, room);
    WCHAR* out = static_cast<WCHAR*>(buffer);
    if (copied > 0) std::memcpy(out, text.data(), copied * sizeof(WCHAR));
    // When the copy fills the room exactly, no terminator is written.
    if (copied < room) out[copied] = 0;
}

}  // namespace kvlinux

// ------------------------------------------------------------ SetupAPI

void HidD_GetHidGuid(LPGUID guid) {
    // A null guid is ignored.
    if (guid != nullptr) *guid = kHidInterfaceGuid;
}

// The set is a snapshot of the nodes present now, so devices that appear later are not listed. The
// enumerator and parent arguments are ignored.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* /*enumerator*/, HWND /*parent*/,
                              DWORD flags) {
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> paths;
    try {
        // Another class has no members here; libudev failing leaves the set
        // empty too, as a machine without HID devices would.
        if (SameGuid(*classGuid, kHidInterfaceGuid)) {
            // Without the library nothing can be listed: unlike an empty
            // machine, that is worth telling the user about.
            if (!kvudev::Available()) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            ListHidraw(&paths);
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return kvlinux::NewDeviceSet(std::move(paths));
}

// An index past the end returns ERROR_NO_MORE_ITEMS, which ends the usual loop over members.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA /*deviceInfo*/,
                                 const GUID* classGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
    const DeviceSet* devices = FromSet(set);
    if (devices == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (classGuid == nullptr || interfaceData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller must set cbSize before the call.
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(kErrorInvalidUserBuffer);
        return FALSE;
    }
    if (!SameGuid(*classGuid, kHidInterfaceGuid) || memberIndex >= devices->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = kHidInterfaceGuid;
    interfaceData->Flags = kInterfaceActive;
    // Storing index + 1 lets 0 mark interface data this call never filled, which the detail call
    // refuses.
    interfaceData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;  // which member it is
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Callers first pass a null detail with size 0 to get ERROR_INSUFFICIENT_BUFFER and the required
// size, then call again with a buffer of that size.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                      DWORD detailSize, DWORD* requiredSize,
                                      PSP_DEVINFO_DATA /*deviceInfo*/) {
    const DeviceSet* devices = FromSet(set);
    if (devices == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        interfaceData->Reserved == 0 || interfaceData->Reserved > devices->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // With a buffer, detailSize must cover at least the fixed part and cbSize must equal
    // kDetailFixedSize. Without one, the size must be 0.
    if (detail == nullptr ? detailSize != 0
                          : detailSize < kDetailFixedSize || detail->cbSize != kDetailFixedSize) {
        SetLastError(kErrorInvalidUserBuffer);
        return FALSE;
    }
    try {
        // Reserved - 1 is a valid index because of the checks above. The path is converted anew on
        // each call.
        const WideString path = kvlinux::Utf8ToWide(devices->paths[interfaceData->Reserved - 1]);
        const DWORD needed = kvlinux::InterfaceDetailSize(path.size());
        if (requiredSize != nullptr) *requiredSize = needed;
        if (detail == nullptr || detailSize < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // The copy includes the terminator, and needed guarantees there is room for it.
        std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Only a set that passes FromSet is deleted; anything else gives ERROR_INVALID_HANDLE.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    DeviceSet* devices = FromSet(set);
    if (devices == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    devices->magic = 0;
    delete devices;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ------------------------------------------------------------ HID class

BOOLEAN HidD_GetAttributes(HANDLE handle, PHIDD_ATTRIBUTES attributes) {
    // The caller must set attributes->Size. Nothing is written unless every step succeeds.
    try {
        if (attributes == nullptr || attributes->Size != sizeof(HIDD_ATTRIBUTES)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        HidrawDevice device;
        if (!LookUp(handle, &device)) return FALSE;
        udev_device* hid = device.Hid();
        USHORT vendor, product;
        // HID_ID supplies the vendor and product on any bus. Without a hid parent or a parsable
        // id, the call fails.
        if (hid == nullptr ||
            !kvlinux::ParseHidId(udev_device_get_property_value(hid, "HID_ID"), &vendor, &product)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        // Only USB devices carry a release number; others report 0.
        udev_device* usb = device.Usb();
        USHORT version = 0;
        // An unparsable bcdDevice also reports version 0.
        if (usb != nullptr && !kvlinux::ParseHex16(udev_device_get_sysattr_value(usb, "bcdDevice"), &version))
            version = 0;
        attributes->VendorID = vendor;
        attributes->ProductID = product;
        attributes->VersionNumber = version;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOLEAN HidD_SetNumInputBuffers(HANDLE handle, ULONG /*count*/) {
    // hidraw keeps its own queue; the count changes nothing.
    if (kvlinux::FromHandle(handle, HandleKind::File) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOLEAN HidD_GetManufacturerString(HANDLE handle, void* buffer, ULONG bufferBytes) {
    return GetString(handle, "manufacturer", buffer, bufferBytes);
}

BOOLEAN HidD_GetProductString(HANDLE handle, void* buffer, ULONG bufferBytes) {
    return GetString(handle, "product", buffer, bufferBytes);
}

BOOLEAN HidD_GetSerialNumberString(HANDLE handle, void* buffer, ULONG bufferBytes) {
    return GetString(handle, "serial", buffer, bufferBytes);
}

// The descriptor comes from the report_descriptor file in the hid parent's sysfs directory.
// *preparsed is written only on success.
BOOLEAN HidD_GetPreparsedData(HANDLE handle, PHIDP_PREPARSED_DATA* preparsed) {
    try {
        if (preparsed == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        HidrawDevice device;
        if (!LookUp(handle, &device)) return FALSE;
        udev_device* hid = device.Hid();
        const char* syspath = hid ? udev_device_get_syspath(hid) : nullptr;
        std::vector<uint8_t> descriptor;
        if (syspath == nullptr ||
            !ReadSmallFile(std::string(syspath) + "/report_descriptor", kKernelDescriptorLimit,
                           &descriptor)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        // A descriptor the parser refuses gives ERROR_INVALID_DATA, while one that cannot be read
        // gives ERROR_GEN_FAILURE.
        HIDP_PREPARSED_DATA* parsed = ParseReportDescriptor(descriptor.data(), descriptor.size());
        if (parsed == nullptr) {
            SetLastError(kErrorInvalidData);
            return FALSE;
        }
        *preparsed = parsed;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
