// The 54-byte output report of the SLI-F1: the whole display in one write.
#pragma once

#include <cstddef>
#include <cstdint>

struct OutputReport {
    uint8_t reportId;       // HID report ID, always 0
    uint8_t marker;         // 1 in every report sent
    uint8_t gear;           // display code
    uint8_t rpm[15];        // RPM LEDs 1..15, 0 off, 1 on
    uint8_t warning[11];    // warning LEDs 1..6, then external LEDs 1..5
    uint8_t left[4];        // left panel display codes, leftmost first
    uint8_t right[4];       // right panel display codes, leftmost first
    uint8_t reserved[17];
};

static_assert(sizeof(OutputReport) == 54, "the report is 54 bytes");
static_assert(offsetof(OutputReport, gear) == 2, "gear offset");
static_assert(offsetof(OutputReport, rpm) == 3, "RPM group offset");
static_assert(offsetof(OutputReport, warning) == 18, "warning group offset");
static_assert(offsetof(OutputReport, left) == 29, "left panel offset");
static_assert(offsetof(OutputReport, right) == 33, "right panel offset");
static_assert(offsetof(OutputReport, reserved) == 37, "reserved tail offset");
