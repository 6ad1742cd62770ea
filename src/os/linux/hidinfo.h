// Text and size rules of the HID calls on Linux, apart from libudev so they
// can be checked without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/win32.h"

namespace kvlinux {

// Windows hands out at most this many UTF-16 units of a HID string.
const size_t kHidStringUnits = 126;

// udev's HID_ID, "BBBB:VVVVVVVV:PPPPPPPP" in hexadecimal. False unless all
// three fields are there and the ids fit 16 bits.
bool ParseHidId(const char* text, USHORT* vendorId, USHORT* productId);

// A 16-bit hexadecimal attribute such as bcdDevice ("0100").
bool ParseHex16(const char* text, USHORT* value);

// N of "hidrawN"; -1 for any other name. Enumeration sorts by it.
long NodeNumber(const char* sysname);

// Bytes SetupDiGetDeviceInterfaceDetailW needs for a path of this many
// UTF-16 units: the cbSize field, the path and its terminator.
DWORD InterfaceDetailSize(size_t pathUnits);

// A device set over these device nodes, in this order, as
// SetupDiGetClassDevsW makes one; INVALID_HANDLE_VALUE when out of memory.
HDEVINFO NewDeviceSet(std::vector<std::string> paths);

// A HID string into the caller's buffer as HidD_Get*String gives it: at most
// kHidStringUnits units, as many as fit, the terminator when there is room.
// Writes nothing outside [buffer, buffer + bufferBytes).
void CopyHidString(const WideString& text, void* buffer, ULONG bufferBytes);

}  // namespace kvlinux
