// libFuzzer target: report descriptors as a device could hand them over,
// through the parser and every query the device layer makes of its result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/linux/hidparse.h"

namespace {

// Asks with no room, with room for one, then with room for all. Every answer
// gives the same count of matching entries, the unfiltered one exactly what
// the capabilities announce; the buffers are sized exactly, so ASan sees any
// write past what was offered.
template <class Caps, class Query>
void Drain(USHORT announced, bool filtered, Query query) {
    USHORT total = 0;
    query(nullptr, &total);
    if (total > announced || (!filtered && total != announced)) __builtin_trap();
    std::vector<Caps> one(1);
    USHORT length = 1;
    query(one.data(), &length);
    if (length != total) __builtin_trap();
    if (total == 0) return;
    std::vector<Caps> all(total);
    length = total;
    if (query(all.data(), &length) != HIDP_STATUS_SUCCESS || length != total) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PHIDP_PREPARSED_DATA parsed = ParseReportDescriptor(data, size);
    if (parsed == nullptr) return 0;
    HIDP_CAPS caps;
    std::memset(&caps, 0, sizeof caps);
    if (HidP_GetCaps(parsed, &caps) != HIDP_STATUS_SUCCESS) __builtin_trap();
    const USHORT buttons[] = {caps.NumberInputButtonCaps, caps.NumberOutputButtonCaps,
                              caps.NumberFeatureButtonCaps};
    const USHORT values[] = {caps.NumberInputValueCaps, caps.NumberOutputValueCaps,
                             caps.NumberFeatureValueCaps};
    // The first byte also picks a usage to filter on.
    const USAGE usage = size > 0 ? data[0] : 0;
    for (HIDP_REPORT_TYPE type : {HidP_Input, HidP_Output, HidP_Feature}) {
        Drain<HIDP_BUTTON_CAPS>(buttons[type], false, [&](PHIDP_BUTTON_CAPS out, USHORT* length) {
            return HidP_GetSpecificButtonCaps(type, 0, 0, 0, out, length, parsed);
        });
        Drain<HIDP_BUTTON_CAPS>(buttons[type], true, [&](PHIDP_BUTTON_CAPS out, USHORT* length) {
            return HidP_GetSpecificButtonCaps(type, 0x09, 0, usage, out, length, parsed);
        });
        Drain<HIDP_VALUE_CAPS>(values[type], false, [&](PHIDP_VALUE_CAPS out, USHORT* length) {
            return HidP_GetValueCaps(type, out, length, parsed);
        });
    }
    if (!HidD_FreePreparsedData(parsed)) __builtin_trap();
    return 0;
}
