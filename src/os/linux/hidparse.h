// The HID report-descriptor parser behind HidD_GetPreparsedData and HidP_*.
//
// hidraw gives one node per device, so only the first top-level collection
// counts: parsing stops where a second one begins. Everything else follows
// the Windows definitions of HIDP_CAPS, HIDP_BUTTON_CAPS and HIDP_VALUE_CAPS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/win32.h"

// Parses descriptor bytes as read from the device. Returns nullptr when they
// do not describe a usable collection; free the result with
// HidD_FreePreparsedData.
HIDP_PREPARSED_DATA* ParseReportDescriptor(const uint8_t* bytes, size_t length);
