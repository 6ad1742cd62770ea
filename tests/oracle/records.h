// Prints what the HidP_* calls report for one parsed descriptor as plain
// text, so the Wine program and the native twin can be compared with diff.
// Both sides include this file; only the way a descriptor is parsed differs.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/win32.h"

namespace oracle {

inline const char* TypeName(int type) {
    static const char* const names[] = {"in", "out", "feat"};
    return names[type];
}

// Every 16-bit word of a block, so reserved and unused union members are
// compared too: callers read Range fields of single-usage entries.
inline void PrintWords(FILE* out, const char* label, const void* block, size_t bytes) {
    // Words are assembled little-endian from single bytes, so the output is the same on any host:
    // bytes 34 12 00 01 print "=1234,100". An odd trailing byte is not printed.
    const unsigned char* p = static_cast<const unsigned char*>(block);
    std::fprintf(out, " %s=", label);
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::fprintf(out, "%s%x", i ? "," : "", p[i] | p[i + 1] << 8);
}

// The usage, string and designator fields that button and value
// capabilities share, ranges or single values.
template <typename Caps>
void PrintUsages(FILE* out, const Caps& c) {
    // The three flags are tested independently, since one entry can hold a usage range next to a
    // single string index; Range and NotRange share the same bytes.
    if (c.IsRange)
        std::fprintf(out, " u=%04x..%04x d=%u..%u", c.Range.UsageMin, c.Range.UsageMax,
                     c.Range.DataIndexMin, c.Range.DataIndexMax);
    else
        std::fprintf(out, " u=%04x d=%u", c.NotRange.Usage, c.NotRange.DataIndex);
    if (c.IsStringRange)
        std::fprintf(out, " s=%u..%u", c.Range.StringMin, c.Range.StringMax);
    else
        std::fprintf(out, " s=%u", c.NotRange.StringIndex);
    if (c.IsDesignatorRange)
        std::fprintf(out, " g=%u..%u", c.Range.DesignatorMin, c.Range.DesignatorMax);
    else
        std::fprintf(out, " g=%u", c.NotRange.DesignatorIndex);
    // The whole union is printed as raw words, so bytes that none of the three flags selects are
    // compared as well.
    PrintWords(out, "union", &c.Range, sizeof c.Range);
}

inline void PrintButton(FILE* out, const char* prefix, const HIDP_BUTTON_CAPS& c) {
    std::fprintf(out, "%s page=%04x id=%u alias=%u bf=%04x link=%u lu=%04x:%04x abs=%u", prefix,
                 c.UsagePage, c.ReportID, c.IsAlias, c.BitField, c.LinkCollection,
                 c.LinkUsagePage, c.LinkUsage, c.IsAbsolute);
    PrintUsages(out, c);
    // From ReportCount on, which some SDKs name otherwise.
    const size_t tail = offsetof(HIDP_BUTTON_CAPS, IsAbsolute) + 1;
    PrintWords(out, "rsv", reinterpret_cast<const char*>(&c) + tail,
               offsetof(HIDP_BUTTON_CAPS, Range) - tail);
    std::fprintf(out, "\n");
}

inline void PrintValue(FILE* out, const char* prefix, const HIDP_VALUE_CAPS& c) {
    std::fprintf(out,
                 "%s page=%04x id=%u alias=%u bf=%04x link=%u lu=%04x:%04x abs=%u null=%u"
                 " bits=%u n=%u unit=%x exp=%x log=%ld..%ld phys=%ld..%ld",
                 prefix, c.UsagePage, c.ReportID, c.IsAlias, c.BitField, c.LinkCollection,
                 c.LinkUsagePage, c.LinkUsage, c.IsAbsolute, c.HasNull, c.BitSize,
                 c.ReportCount, static_cast<unsigned>(c.Units),
                 static_cast<unsigned>(c.UnitsExp), static_cast<long>(c.LogicalMin),
                 static_cast<long>(c.LogicalMax), static_cast<long>(c.PhysicalMin),
                 static_cast<long>(c.PhysicalMax));
    PrintUsages(out, c);
    std::fprintf(out, " rsv=%u", c.Reserved);
    PrintWords(out, "rsv2", c.Reserved2, sizeof c.Reserved2);
    std::fprintf(out, "\n");
}

// One filtered button query: its status, how many entries came back and
// which ones, so the filter and the capacity handling are both compared.
inline void PrintQuery(FILE* out, HIDP_REPORT_TYPE type, USAGE page, USHORT link, USAGE usage,
                       USHORT capacity, PHIDP_PREPARSED_DATA pp) {
    // A marked buffer one entry longer than said shows what was written.
    std::vector<HIDP_BUTTON_CAPS> caps(capacity + 1u);
    std::memset(caps.data(), 0xcd, caps.size() * sizeof(HIDP_BUTTON_CAPS));
    // length goes in as the capacity and comes back as the count the call reports, which can
    // differ from how many entries it wrote; both are printed.
    USHORT length = capacity;
    NTSTATUS status = HidP_GetSpecificButtonCaps(type, page, link, usage, caps.data(), &length, pp);
    std::fprintf(out, "q %s page=%04x link=%u usage=%04x cap=%u -> %08x len=%u", TypeName(type),
                 page, link, usage, capacity, static_cast<unsigned>(status),
                 length);
    // Runs over capacity + 1 entries, so a write past the stated capacity shows up as an index
    // equal to cap.
    for (size_t i = 0; i < caps.size(); ++i) {
        if (caps[i].UsagePage == 0xcdcd && caps[i].LinkCollection == 0xcdcd) continue;
        // Each written entry prints as index[page:usage]; a range entry is shown by its UsageMin.
        std::fprintf(out, " %zu[%04x:%04x]", i, caps[i].UsagePage,
                     caps[i].IsRange ? caps[i].Range.UsageMin : caps[i].NotRange.Usage);
    }
    std::fprintf(out, "\n");
}

// The value-caps counterpart of PrintQuery, without filters; only the indices of written entries
// are listed.
inline void PrintValueQuery(FILE* out, HIDP_REPORT_TYPE type, USHORT capacity,
                            PHIDP_PREPARSED_DATA pp) {
    std::vector<HIDP_VALUE_CAPS> values(capacity + 1u);
    std::memset(values.data(), 0xcd, values.size() * sizeof(HIDP_VALUE_CAPS));
    USHORT length = capacity;
    NTSTATUS status = HidP_GetValueCaps(type, values.data(), &length, pp);
    std::fprintf(out, "qv %s cap=%u -> %08x len=%u", TypeName(type), capacity,
                 static_cast<unsigned>(status), length);
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].UsagePage != 0xcdcd || values[i].LinkCollection != 0xcdcd)
            std::fprintf(out, " %zu", i);
    std::fprintf(out, "\n");
}

// When HidP_GetCaps fails, only its status is printed. Otherwise the caps line is followed, for
// each report type in turn, by its button lines, its value lines and a set of probing queries.
inline void PrintRecord(FILE* out, PHIDP_PREPARSED_DATA pp) {
    HIDP_CAPS caps = {};
    NTSTATUS status = HidP_GetCaps(pp, &caps);
    if (status < 0) {
        std::fprintf(out, "caps status=%08x\n", static_cast<unsigned>(status));
        return;
    }
    std::fprintf(out,
                 "caps usage=%04x:%04x len=%u/%u/%u links=%u in=%u/%u/%u out=%u/%u/%u "
                 "feat=%u/%u/%u\n",
                 caps.UsagePage, caps.Usage, caps.InputReportByteLength,
                 caps.OutputReportByteLength, caps.FeatureReportByteLength,
                 caps.NumberLinkCollectionNodes, caps.NumberInputButtonCaps,
                 caps.NumberInputValueCaps, caps.NumberInputDataIndices,
                 caps.NumberOutputButtonCaps, caps.NumberOutputValueCaps,
                 caps.NumberOutputDataIndices, caps.NumberFeatureButtonCaps,
                 caps.NumberFeatureValueCaps, caps.NumberFeatureDataIndices);
    // Indexed by t, in the same input, output, feature order that TypeName uses.
    const USHORT buttonCounts[] = {caps.NumberInputButtonCaps, caps.NumberOutputButtonCaps,
                                   caps.NumberFeatureButtonCaps};
    const USHORT valueCounts[] = {caps.NumberInputValueCaps, caps.NumberOutputValueCaps,
                                  caps.NumberFeatureValueCaps};
    for (int t = 0; t < 3; ++t) {
        HIDP_REPORT_TYPE type = static_cast<HIDP_REPORT_TYPE>(t);
        char prefix[8];
        // One spare entry, so the vector is never empty and data() is a usable pointer even when
        // the count is 0.
        std::vector<HIDP_BUTTON_CAPS> buttons(buttonCounts[t] + 1u);
        USHORT length = buttonCounts[t];
        // Page, link and usage 0 put no filter on the query, so this fetches every button entry of
        // the type.
        status = HidP_GetSpecificButtonCaps(type, 0, 0, 0, buttons.data(), &length, pp);
        std::snprintf(prefix, sizeof prefix, "%sb", TypeName(t));
        // A failure is printed only when the caps promised entries, so a type with no buttons adds
        // no line whatever status comes back.
        if (status < 0 && buttonCounts[t] != 0)
            std::fprintf(out, "%s status=%08x\n", prefix, static_cast<unsigned>(status));
        // Bounded by both the returned length and the count from HidP_GetCaps, so only entries
        // both sides agree exist are printed.
        for (USHORT i = 0; status >= 0 && i < length && i < buttonCounts[t]; ++i)
            PrintButton(out, prefix, buttons[i]);

        std::vector<HIDP_VALUE_CAPS> values(valueCounts[t] + 1u);
        length = valueCounts[t];
        status = HidP_GetValueCaps(type, values.data(), &length, pp);
        std::snprintf(prefix, sizeof prefix, "%sv", TypeName(t));
        if (status < 0 && valueCounts[t] != 0)
            std::fprintf(out, "%s status=%08x\n", prefix, static_cast<unsigned>(status));
        for (USHORT i = 0; status >= 0 && i < length && i < valueCounts[t]; ++i)
            PrintValue(out, prefix, values[i]);

        // Filters and short buffers, shaped on what this descriptor holds.
        PrintQuery(out, type, 0, 0, 0, 0, pp);
        // Page 0xfffe with room for 4: entries appear only if the descriptor uses that page, so
        // this mostly compares the status of an unmatched filter.
        PrintQuery(out, type, 0xfffe, 0, 0, 4, pp);
        // Room for one entry fewer than the descriptor holds, to compare how each side treats a
        // buffer that is too small.
        if (buttonCounts[t] > 1) PrintQuery(out, type, 0, 0, 0, buttonCounts[t] - 1, pp);
        // Only the first three button entries are probed, which keeps the output short for large
        // descriptors.
        for (USHORT i = 0; i < buttonCounts[t] && i < 3; ++i) {
            const HIDP_BUTTON_CAPS& b = buttons[i];
            USAGE first = b.IsRange ? b.Range.UsageMin : b.NotRange.Usage;
            USAGE last = b.IsRange ? b.Range.UsageMax : b.NotRange.Usage;
            PrintQuery(out, type, b.UsagePage, 0, 0, 16, pp);
            PrintQuery(out, type, 0, b.LinkCollection, 0, 16, pp);
            PrintQuery(out, type, b.UsagePage, 0, first, 16, pp);
            PrintQuery(out, type, b.UsagePage, 0, last, 16, pp);
            // last + 1 with no page filter; when last is 0xffff it wraps to 0, which then means no
            // usage filter at all.
            PrintQuery(out, type, 0, 0, static_cast<USAGE>(last + 1), 16, pp);
        }
        PrintValueQuery(out, type, valueCounts[t], pp);
        if (valueCounts[t] > 1) PrintValueQuery(out, type, valueCounts[t] - 1, pp);
    }
}

}  // namespace oracle
