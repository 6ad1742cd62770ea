// libFuzzer target: report descriptors as a device could hand them over,
// through the parser and every query the device layer makes of its result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/linux/hidparse.h"

namespace {

// Asks with no room, with room for one, then with exactly the room the
// capabilities announce: a full answer must fill it, and no answer may write
// past what was offered (the buffers are sized exactly for ASan to see).
template <class Caps, class Query>
void Drain(USHORT announced, Query query) {
    USHORT length = 0;
    query(nullptr, &length);
    std::vector<Caps> one(1);
    length = 1;
    query(one.data(), &length);
    if (length > 1) __builtin_trap();
    if (announced == 0) return;
    std::vector<Caps> all(announced);
    length = announced;
    const NTSTATUS status = query(all.data(), &length);
    if (length > announced) __builtin_trap();
    if (status == HIDP_STATUS_SUCCESS && length == 0) __builtin_trap();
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
        Drain<HIDP_BUTTON_CAPS>(buttons[type], [&](PHIDP_BUTTON_CAPS out, USHORT* length) {
            return HidP_GetSpecificButtonCaps(type, 0, 0, 0, out, length, parsed);
        });
        Drain<HIDP_BUTTON_CAPS>(buttons[type], [&](PHIDP_BUTTON_CAPS out, USHORT* length) {
            return HidP_GetSpecificButtonCaps(type, 0x09, 0, usage, out, length, parsed);
        });
        Drain<HIDP_VALUE_CAPS>(values[type], [&](PHIDP_VALUE_CAPS out, USHORT* length) {
            return HidP_GetValueCaps(type, out, length, parsed);
        });
    }
    if (!HidD_FreePreparsedData(parsed)) __builtin_trap();
    return 0;
}
