// The report-descriptor parser: what HidP_* report for real-world shaped
// descriptors, the field rules one at a time, the query calls, and that no
// descriptor, however broken, crashes it or gets past its bounds.
#include "os/linux/hidparse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- descriptor building

enum : int { kMainItem = 0, kGlobalItem = 1, kLocalItem = 2 };

// Builds one short item. The prefix holds the tag in bits 4-7, the type in bits 2-3 and a size
// code in bits 0-1, where code 3 means four bytes; the value follows little-endian. For example,
// LogMax(255) needs two bytes and gives 26 FF 00.
Bytes Item(int type, int tag, uint32_t value, int size) {
    const int code = size == 4 ? 3 : size;
    Bytes out{static_cast<uint8_t>(tag << 4 | type << 2 | code)};
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Each function gives the smallest width that reads back the same value: unsigned for U,
// sign-extended for S. So 255 takes two bytes in S, because a single FF would read as -1. Both
// give at least one byte, even for 0.
int UnsignedSize(uint32_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4; }
int SignedSize(int32_t v) { return v >= -128 && v <= 127 ? 1 : v >= -32768 && v <= 32767 ? 2 : 4; }

// U serves the items that are read unsigned; S always makes a global item, for the ones the parser
// reads signed.
Bytes U(int type, int tag, uint32_t v) { return Item(type, tag, v, UnsignedSize(v)); }
Bytes S(int tag, int32_t v) {
    return Item(kGlobalItem, tag, static_cast<uint32_t>(v), SignedSize(v));
}

Bytes Page(uint32_t v) { return U(kGlobalItem, 0x0, v); }
Bytes LogMin(int32_t v) { return S(0x1, v); }
Bytes LogMax(int32_t v) { return S(0x2, v); }
Bytes PhysMin(int32_t v) { return S(0x3, v); }
Bytes PhysMax(int32_t v) { return S(0x4, v); }
Bytes UnitExp(int32_t v) { return S(0x5, v); }
Bytes Unit(int32_t v) { return S(0x6, v); }
Bytes Size(uint32_t v) { return U(kGlobalItem, 0x7, v); }
Bytes Id(uint32_t v) { return U(kGlobalItem, 0x8, v); }
Bytes Count(uint32_t v) { return U(kGlobalItem, 0x9, v); }
// Push and pop carry no data, so their prefixes have size code 0.
const Bytes kPush = Item(kGlobalItem, 0xA, 0, 0);
const Bytes kPop = Item(kGlobalItem, 0xB, 0, 0);
Bytes Use(uint32_t v) { return U(kLocalItem, 0x0, v); }
// Forces four bytes even for small values, so the upper 16 bits can carry a usage page.
Bytes Use4(uint32_t v) { return Item(kLocalItem, 0x0, v, 4); }
Bytes Min(uint32_t v) { return U(kLocalItem, 0x1, v); }
Bytes Max(uint32_t v) { return U(kLocalItem, 0x2, v); }
Bytes Designator(uint32_t v) { return U(kLocalItem, 0x3, v); }
Bytes StringMin(uint32_t v) { return U(kLocalItem, 0x8, v); }
Bytes StringMax(uint32_t v) { return U(kLocalItem, 0x9, v); }
Bytes String(uint32_t v) { return U(kLocalItem, 0x7, v); }
Bytes Input(uint32_t flags) { return U(kMainItem, 0x8, flags); }
Bytes Output(uint32_t flags) { return U(kMainItem, 0x9, flags); }
Bytes Feature(uint32_t flags) { return U(kMainItem, 0xB, flags); }
Bytes Collection(uint32_t kind) { return U(kMainItem, 0xA, kind); }
const Bytes kEnd = Item(kMainItem, 0xC, 0, 0);

// Main item flags: bit 0 is constant, bit 1 is variable (clear means array), bit 2 is relative,
// and bit 6 is null state; kData is simply no flag set.
const uint32_t kData = 0x00, kConst = 0x01, kVar = 0x02, kRel = 0x04, kNull = 0x40;

// Concatenates the parts in order; Repeat does the same with one part copied times times.
Bytes D(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Repeat(const Bytes& part, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A Generic Desktop application collection around the given items.
Bytes App(const Bytes& body, uint32_t usage = 0x04) {
    return D({Page(0x01), Use(usage), Collection(0x01), body, kEnd});
}

// The board's own descriptor: 32 buttons, X and Y listed, Rx..Rz as a range,
// 53 vendor-defined output bytes.
Bytes SliF1(uint32_t axisBits) {
    // Size stays in force for the Rx..Rz range, so the input is 32 button bits plus 5 fields of
    // axisBits each. With 8 that is 72 bits, or 9 bytes, and the expected lengths add one byte,
    // giving 10. The output is 53 bytes plus one, giving 54.
    return App(D({Page(0x09), Min(1), Max(32), LogMin(0), LogMax(1), Size(1), Count(32),
                  Input(kVar),
                  Page(0x01), Use(0x30), Use(0x31), LogMin(0),
                  LogMax(static_cast<int32_t>((1u << axisBits) - 1)), Size(axisBits), Count(2),
                  Input(kVar),
                  Min(0x33), Max(0x35), Count(3), Input(kVar),
                  Page(0xFF00), Use(0x01), LogMin(0), LogMax(255), Size(8), Count(53),
                  Output(kVar)}));
}

// Input is 8 modifier bits, a constant byte and six 8-bit key slots: 64 bits, or 8 bytes. Output
// is 5 LED bits and 3 padding bits, one byte. Each length adds one, giving 9/2/0.
Bytes Keyboard() {
    return App(D({Page(0x07), Min(0xE0), Max(0xE7), LogMin(0), LogMax(1), Size(1), Count(8),
                  Input(kVar),
                  Count(1), Size(8), Input(kConst),
                  Count(5), Size(1), Page(0x08), Min(1), Max(5), Output(kVar),
                  Count(1), Size(3), Output(kConst),
                  Count(6), Size(8), LogMin(0), LogMax(0x65), Page(0x07), Min(0), Max(0x65),
                  Input(kData)}),
               0x06);
}

// A physical collection sits inside the application one, so every field gets link collection 1.
// Input is 3 + 5 + 24 = 32 bits, which is 4 bytes plus one.
Bytes Mouse() {
    return App(D({Use(0x01), Collection(0x00),
                  Page(0x09), Min(1), Max(3), LogMin(0), LogMax(1), Count(3), Size(1),
                  Input(kVar),
                  Count(1), Size(5), Input(kConst),
                  Page(0x01), Use(0x30), Use(0x31), Use(0x38), LogMin(-127), LogMax(127),
                  Size(8), Count(3), Input(kVar | kRel),
                  kEnd}),
               0x02);
}

// Four report IDs across three report types. Globals such as LogMin, Size and the vendor page
// carry over from one ID to the next, so later items set only what changes.
Bytes WithReportIds() {
    return D({Page(0x0C), Use(0x01), Collection(0x01),
              Id(1), LogMin(0), LogMax(0x3FF), Min(0), Max(0x3FF), Size(16), Count(1),
              Input(kData),
              Id(2), Page(0x01), Use(0x81), Use(0x82), LogMin(0), LogMax(1), Size(1), Count(2),
              Input(kVar), Count(6), Input(kConst),
              Id(3), Page(0xFF00), Use(0x10), LogMax(255), Size(8), Count(7), Feature(kVar),
              Id(4), Use(0x11), Count(31), Output(kVar),
              kEnd});
}

// Holds only an output item, 64 bytes plus one, so the input and feature queries find nothing.
Bytes VendorOutputOnly() {
    return D({Page(0xFF00), Use(0x01), Collection(0x01),
              Use(0x02), LogMin(0), LogMax(255), Size(8), Count(64), Output(kVar),
              kEnd});
}

// ---------------------------------------------------------------- reading results

struct Free {
    // Deleter that frees each parse when it leaves scope, even when an assertion ends the test
    // early.
    void operator()(HIDP_PREPARSED_DATA* p) const { HidD_FreePreparsedData(p); }
};
using Parsed = std::unique_ptr<HIDP_PREPARSED_DATA, Free>;

// A failed parse gives a null pointer, which the tests check with ASSERT_TRUE or
// static_cast<bool>.
Parsed Parse(const Bytes& bytes) {
    return Parsed(ParseReportDescriptor(bytes.data(), bytes.size()));
}

// The 0xAB filler makes any field that HidP_GetCaps leaves unwritten show up, so a zero read back,
// as for Reserved, was really written.
HIDP_CAPS CapsOf(HIDP_PREPARSED_DATA* pp) {
    HIDP_CAPS caps;
    std::memset(&caps, 0xAB, sizeof caps);
    EXPECT_EQ(HidP_GetCaps(pp, &caps), HIDP_STATUS_SUCCESS);
    return caps;
}

// Picks the declared count by indexing with the report type, which works because HidP_Input,
// HidP_Output and HidP_Feature are 0, 1 and 2.
USHORT Declared(HIDP_PREPARSED_DATA* pp, HIDP_REPORT_TYPE type, bool buttons) {
    HIDP_CAPS c = {};
    HidP_GetCaps(pp, &c);
    const USHORT b[] = {c.NumberInputButtonCaps, c.NumberOutputButtonCaps,
                        c.NumberFeatureButtonCaps};
    const USHORT v[] = {c.NumberInputValueCaps, c.NumberOutputValueCaps, c.NumberFeatureValueCaps};
    return buttons ? b[type] : v[type];
}

// All entries of a type, with room for one more than declared.
std::vector<HIDP_BUTTON_CAPS> Buttons(HIDP_PREPARSED_DATA* pp, HIDP_REPORT_TYPE type) {
    // The slot beyond the declared count keeps a correct answer from being too small. Any extra
    // entry the query returns then raises length and shows as a size mismatch in CheckInvariants.
    // A type with no entries answers USAGE_NOT_FOUND with length 0.
    std::vector<HIDP_BUTTON_CAPS> caps(Declared(pp, type, true) + 1u);
    USHORT length = static_cast<USHORT>(caps.size());
    NTSTATUS status = HidP_GetSpecificButtonCaps(type, 0, 0, 0, caps.data(), &length, pp);
    EXPECT_TRUE(status == HIDP_STATUS_SUCCESS || status == HIDP_STATUS_USAGE_NOT_FOUND);
    caps.resize(length);
    return caps;
}

std::vector<HIDP_VALUE_CAPS> Values(HIDP_PREPARSED_DATA* pp, HIDP_REPORT_TYPE type) {
    std::vector<HIDP_VALUE_CAPS> caps(Declared(pp, type, false) + 1u);
    USHORT length = static_cast<USHORT>(caps.size());
    NTSTATUS status = HidP_GetValueCaps(type, caps.data(), &length, pp);
    EXPECT_TRUE(status == HIDP_STATUS_SUCCESS || status == HIDP_STATUS_USAGE_NOT_FOUND);
    caps.resize(length);
    return caps;
}

// One capability as short text: "9:1-20 d0-31", "1:30 d33".
template <class Caps>
std::string Usages(const Caps& c) {
    char text[64];
    if (c.IsRange)
        std::snprintf(text, sizeof text, "%x:%x-%x d%u-%u", c.UsagePage, c.Range.UsageMin,
                      c.Range.UsageMax, c.Range.DataIndexMin, c.Range.DataIndexMax);
    else
        std::snprintf(text, sizeof text, "%x:%x d%u", c.UsagePage, c.NotRange.Usage,
                      c.NotRange.DataIndex);
    return text;
}

template <class Caps>
std::string Where(const Caps& c) {
    // Report ID and link collection appear only when non-zero, which keeps the common case short.
    std::string out;
    if (c.ReportID) out += " #" + std::to_string(c.ReportID);
    if (c.LinkCollection) out += " @" + std::to_string(c.LinkCollection);
    return out;
}

// Every capability of a parse, by report type, buttons before values, with
// "#id" and "@link" when not zero: "in b 9:1-20 d0-31; in v 1:30 d33 n1 s8".
std::string Describe(HIDP_PREPARSED_DATA* pp) {
    // Covers report types in order, buttons before values within each, in the order the queries
    // return them; that order is part of what the expected strings check.
    static const char* const names[] = {"in", "out", "feat"};
    std::string out;
    for (int t = 0; t < 3; ++t) {
        HIDP_REPORT_TYPE type = static_cast<HIDP_REPORT_TYPE>(t);
        for (const HIDP_BUTTON_CAPS& c : Buttons(pp, type))
            out += std::string(out.empty() ? "" : "; ") + names[t] + " b " + Usages(c) + Where(c);
        for (const HIDP_VALUE_CAPS& c : Values(pp, type))
            out += std::string(out.empty() ? "" : "; ") + names[t] + " v " + Usages(c) + " n" +
                   std::to_string(c.ReportCount) + " s" + std::to_string(c.BitSize) + Where(c);
    }
    return out;
}

std::string Lengths(const HIDP_CAPS& c) {
    // Byte lengths as "in/out/feat".
    return std::to_string(c.InputReportByteLength) + "/" +
           std::to_string(c.OutputReportByteLength) + "/" +
           std::to_string(c.FeatureReportByteLength);
}

// ---------------------------------------------------------------- real-world shapes

TEST(HidParseDevices, SliF1WithByteAxes) {
    Parsed pp = Parse(SliF1(8));
    ASSERT_TRUE(pp);
    HIDP_CAPS caps = CapsOf(pp.get());
    EXPECT_EQ(caps.UsagePage, 0x01);
    EXPECT_EQ(caps.Usage, 0x04);
    EXPECT_EQ(Lengths(caps), "10/54/0");
    EXPECT_EQ(caps.NumberLinkCollectionNodes, 1);
    EXPECT_EQ(caps.NumberInputButtonCaps, 1);
    EXPECT_EQ(caps.NumberInputValueCaps, 3);
    // 37 is 32 buttons plus the 2 listed axes plus the 3-usage range; output indices start again
    // at 0.
    EXPECT_EQ(caps.NumberInputDataIndices, 37);
    EXPECT_EQ(caps.NumberOutputButtonCaps, 0);
    EXPECT_EQ(caps.NumberOutputValueCaps, 1);
    EXPECT_EQ(caps.NumberOutputDataIndices, 1);
    for (USHORT reserved : caps.Reserved) EXPECT_EQ(reserved, 0);
    // Within an item the listed usages come back last first, so X (30) follows Y (31), while the
    // range keeps its place. Data indices follow that returned order across the buttons and values
    // of a type.
    EXPECT_EQ(Describe(pp.get()),
              "in b 9:1-20 d0-31; in v 1:31 d32 n1 s8; in v 1:30 d33 n1 s8; "
              "in v 1:33-35 d34-36 n1 s8; out v ff00:1 d0 n53 s8");

    // What the device connection reads: the button range of the first entry.
    HIDP_BUTTON_CAPS button[1];
    // Room for one entry, as the device connection asks; the board has exactly one input button
    // entry, so the answer is success.
    USHORT length = 1;
    ASSERT_EQ(HidP_GetSpecificButtonCaps(HidP_Input, 0, 0, 0, button, &length, pp.get()),
              HIDP_STATUS_SUCCESS);
    EXPECT_EQ(length, 1);
    EXPECT_TRUE(button[0].IsRange);
    // 0x20 - 0x1 + 1 gives 32 buttons.
    EXPECT_EQ(button[0].Range.UsageMax - button[0].Range.UsageMin + 1, 32);
    // BitField holds the main item's flags, here only kVar; the link usage is the application
    // collection's page 1, usage 4.
    EXPECT_EQ(button[0].BitField, kVar);
    EXPECT_TRUE(button[0].IsAbsolute);
    EXPECT_EQ(button[0].LinkUsagePage, 0x01);
    EXPECT_EQ(button[0].LinkUsage, 0x04);

    std::vector<HIDP_VALUE_CAPS> out = Values(pp.get(), HidP_Output);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].LogicalMin, 0);
    EXPECT_EQ(out[0].LogicalMax, 255);
}

TEST(HidParseDevices, SliF1WithWordAxes) {
    Parsed pp = Parse(SliF1(16));
    ASSERT_TRUE(pp);
    // The input bits become 32 + 32 + 48 = 112, which is 14 bytes plus one, giving 15.
    EXPECT_EQ(Lengths(CapsOf(pp.get())), "15/54/0");
    std::vector<HIDP_VALUE_CAPS> in = Values(pp.get(), HidP_Input);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].BitSize, 16);
    // S wrote 65535 in four bytes, because two bytes read signed would give -1.
    EXPECT_EQ(in[0].LogicalMax, 65535);
}

TEST(HidParseDevices, Keyboard) {
    Parsed pp = Parse(Keyboard());
    ASSERT_TRUE(pp);
    HIDP_CAPS caps = CapsOf(pp.get());
    EXPECT_EQ(caps.Usage, 0x06);
    EXPECT_EQ(Lengths(caps), "9/2/0");
    // The key array range 0..0x65 holds 102 usages, each with its own data index after the 8
    // modifiers.
    EXPECT_EQ(caps.NumberInputDataIndices, 8 + 102);
    // The key array is an array field, so it is listed as buttons even at 8 bits. Padding on input
    // and output takes no entry.
    EXPECT_EQ(Describe(pp.get()), "in b 7:e0-e7 d0-7; in b 7:0-65 d8-109; out b 8:1-5 d0-4");
    std::vector<HIDP_BUTTON_CAPS> in = Buttons(pp.get(), HidP_Input);
    EXPECT_EQ(in[1].BitField, kData);  // the key array
}

TEST(HidParseDevices, MouseInPhysicalCollection) {
    Parsed pp = Parse(Mouse());
    ASSERT_TRUE(pp);
    HIDP_CAPS caps = CapsOf(pp.get());
    // Two nodes: the application collection is 0 and the physical one is 1, which all four entries
    // carry as @1.
    EXPECT_EQ(caps.NumberLinkCollectionNodes, 2);
    EXPECT_EQ(Lengths(caps), "5/0/0");
    EXPECT_EQ(Describe(pp.get()),
              "in b 9:1-3 d0-2 @1; in v 1:38 d3 n1 s8 @1; in v 1:31 d4 n1 s8 @1; "
              "in v 1:30 d5 n1 s8 @1");
    std::vector<HIDP_VALUE_CAPS> in = Values(pp.get(), HidP_Input);
    // in[0] is the wheel (0x38), listed first because usages come back last first. kRel clears
    // IsAbsolute, and -127 comes back signed from its single byte.
    EXPECT_FALSE(in[0].IsAbsolute);
    EXPECT_EQ(in[0].LogicalMin, -127);
    // The link usage is the physical collection's own usage, 1 on page 1.
    EXPECT_EQ(in[0].LinkUsage, 0x01);
    EXPECT_EQ(in[0].LinkUsagePage, 0x01);
}

TEST(HidParseDevices, ReportIdsCountTheirByteAndTheLongestReport) {
    Parsed pp = Parse(WithReportIds());
    ASSERT_TRUE(pp);
    HIDP_CAPS caps = CapsOf(pp.get());
    EXPECT_EQ(caps.UsagePage, 0x0C);
    // Input 1 has 2 bytes, input 2 one byte; feature 7 bytes, output 31.
    EXPECT_EQ(Lengths(caps), "3/32/8");
    // The 16-bit array is one button range of 1024 usages. Report 2's buttons continue the input
    // indices at 1024 across report IDs, while output and feature each start again at 0.
    EXPECT_EQ(Describe(pp.get()),
              "in b c:0-3ff d0-1023 #1; in b 1:82 d1024 #2; in b 1:81 d1025 #2; "
              "out v ff00:11 d0 n31 s8 #4; feat v ff00:10 d0 n7 s8 #3");
}

TEST(HidParseDevices, VendorOutputOnlyHasNoInput) {
    Parsed pp = Parse(VendorOutputOnly());
    ASSERT_TRUE(pp);
    HIDP_CAPS caps = CapsOf(pp.get());
    // The usage page comes from the top-level collection, here the vendor page.
    EXPECT_EQ(caps.UsagePage, 0xFF00);
    EXPECT_EQ(Lengths(caps), "0/65/0");
    EXPECT_EQ(caps.NumberInputButtonCaps + caps.NumberInputValueCaps, 0);

    HIDP_BUTTON_CAPS button[4];
    USHORT length = 4;
    EXPECT_EQ(HidP_GetSpecificButtonCaps(HidP_Input, 0, 0, 0, button, &length, pp.get()),
              HIDP_STATUS_USAGE_NOT_FOUND);
    // With nothing to return, the length is set to 0 along with USAGE_NOT_FOUND.
    EXPECT_EQ(length, 0);
    HIDP_VALUE_CAPS value[4];
    length = 4;
    EXPECT_EQ(HidP_GetValueCaps(HidP_Input, value, &length, pp.get()),
              HIDP_STATUS_USAGE_NOT_FOUND);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Describe(pp.get()), "out v ff00:2 d0 n64 s8");
}

// ---------------------------------------------------------------- field rules

struct FieldCase {
    const char* name;
    Bytes body;           // inside a Generic Desktop application collection
    const char* lengths;  // input/output/feature byte lengths
    const char* caps;     // Describe()
};

// kByte's 8-bit fields from 0 to 100 make value entries; kBit's 1-bit 0..1 fields on the button
// page make buttons.
const Bytes kByte = D({Page(0x01), LogMin(0), LogMax(100), Size(8)});
const Bytes kBit = D({Page(0x09), LogMin(0), LogMax(1), Size(1)});

// Worked numbers: usages 30 and 31 over 4 fields give 30 one field and 31 the other three, 4 bytes
// plus one, 5. Three usages over 2 fields leave the last with n0 but still an entry. Count(0xFFFE)
// gives 65534 bytes plus one, 65535, the most a USHORT holds.
std::vector<FieldCase> FieldCases() {
    // Padding makes 8 + 4 = 12 bits, which rounds up to 2 bytes plus one. In the report ID case,
    // report 2 holds 1 + 3 bytes, the longest, and Count(3) stays in force for its second item,
    // hence n3. Nested links number @1, then @2, back to @1, and then nothing for the top level.
    return {
        {"last usage takes the fields left over",
         D({kByte, Use(0x30), Use(0x31), Count(4), Input(kVar)}), "5/0/0",
         "in v 1:31 d0 n3 s8; in v 1:30 d1 n1 s8"},
        {"one field short leaves the last usage none",
         D({kByte, Use(0x30), Use(0x31), Use(0x32), Count(2), Input(kVar)}), "3/0/0",
         "in v 1:32 d0 n0 s8; in v 1:31 d1 n1 s8; in v 1:30 d2 n1 s8"},
        {"far fewer fields than usages never count below none",
         D({kByte, Use(0x30), Use(0x31), Use(0x32), Count(1), Input(kVar)}), "2/0/0",
         "in v 1:32 d0 n0 s8; in v 1:31 d1 n1 s8; in v 1:30 d2 n1 s8"},
        {"one usage over many fields is one entry",
         D({kByte, Use(0x30), Count(6), Feature(kVar)}), "0/0/7", "feat v 1:30 d0 n6 s8"},
        {"a range is one entry whatever the count",
         D({kByte, Min(0x30), Max(0x33), Count(2), Input(kVar)}), "3/0/0",
         "in v 1:30-33 d0-3 n1 s8"},
        {"listed 1-bit variables are buttons, indices in listed-entry order",
         D({kBit, Use(1), Use(2), Use(3), Count(3), Input(kVar), Count(5), Input(kConst)}),
         "2/0/0", "in b 9:3 d0; in b 9:2 d1; in b 9:1 d2"},
        {"array usages keep declaration order for indices",
         D({Page(0x07), LogMin(0), LogMax(3), Size(8), Use(1), Use(5), Use(9), Count(2),
            Input(kData)}),
         "3/0/0", "in b 7:9 d2; in b 7:5 d1; in b 7:1 d0"},
        {"a wide array is a button",
         D({kByte, Min(0), Max(0x10), Count(2), Input(kData)}), "3/0/0", "in b 1:0-10 d0-16"},
        {"usage zero keeps its field but no entry",
         D({kByte, Use(0x30), Use(0), Use(0x31), Count(3), Input(kVar)}), "4/0/0",
         "in v 1:31 d0 n1 s8; in v 1:30 d1 n1 s8"},
        {"padding has bits and no entry",
         D({kByte, Use(0x30), Count(1), Input(kVar), Size(4), Count(1), Input(kConst)}),
         "3/0/0", "in v 1:30 d0 n1 s8"},
        {"a constant with a usage is listed",
         D({kByte, Use(0x30), Count(1), Input(kConst | kVar)}), "2/0/0", "in v 1:30 d0 n1 s8"},
        {"a count of zero names the report but lists nothing",
         D({kByte, Use(0x30), Count(0), Output(kVar)}), "0/1/0", ""},
        {"report lengths round bits up",
         D({kByte, Size(3), Use(0x30), Count(3), Input(kVar)}), "3/0/0", "in v 1:30 d0 n3 s3"},
        {"four-byte usages carry their page",
         D({kByte, Use4(0x00090005), Use(0x30), Count(2), Input(kVar)}), "3/0/0",
         "in v 1:30 d0 n1 s8; in v 9:5 d1 n1 s8"},
        {"a four-byte usage with page zero keeps the current page",
         D({kByte, Use4(0x00000030), Count(1), Input(kVar)}), "2/0/0", "in v 1:30 d0 n1 s8"},
        {"the page is the one in force at the usage",
         D({kByte, Use(0x30), Page(0x09), Use(0x31), Count(2), Input(kVar)}), "3/0/0",
         "in v 9:31 d0 n1 s8; in v 1:30 d1 n1 s8"},
        {"push and pop restore the globals",
         D({kByte, kPush, Size(16), Page(0x02), kPop, Use(0x30), Count(1), Input(kVar)}),
         "2/0/0", "in v 1:30 d0 n1 s8"},
        {"locals end with their main item",
         D({kByte, Use(0x30), Count(1), Input(kVar), Input(kVar)}), "3/0/0",
         "in v 1:30 d0 n1 s8"},
        {"report types keep their own indices",
         D({kByte, Use(0x30), Count(1), Feature(kVar), Use(0x31), Output(kVar), Use(0x32),
            Input(kVar), Use(0x33), Feature(kVar)}),
         "2/2/3", "in v 1:32 d0 n1 s8; out v 1:31 d0 n1 s8; feat v 1:30 d0 n1 s8; "
                  "feat v 1:33 d1 n1 s8"},
        {"nested collections are numbered in declaration order",
         D({kByte, Use(0x01), Collection(0), Use(0x30), Count(1), Input(kVar), Use(0x02),
            Collection(2), Use(0x31), Input(kVar), kEnd, Use(0x32), Input(kVar), kEnd,
            Use(0x33), Input(kVar)}),
         "5/0/0",
         "in v 1:30 d0 n1 s8 @1; in v 1:31 d1 n1 s8 @2; in v 1:32 d2 n1 s8 @1; "
         "in v 1:33 d3 n1 s8"},
        {"report IDs apply from where they are set",
         D({kByte, Use(0x30), Count(1), Input(kVar), Id(2), Use(0x31), Input(kVar), Id(1),
            Use(0x32), Count(3), Input(kVar), Id(2), Use(0x33), Input(kVar)}),
         "5/0/0",
         "in v 1:30 d0 n1 s8; in v 1:31 d1 n1 s8 #2; in v 1:32 d2 n3 s8 #1; "
         "in v 1:33 d3 n3 s8 #2"},
        {"unknown items are skipped",
         D({kByte, Use(0x30), Bytes{0xD1, 0x01}, Bytes{0xC5, 0x01}, Bytes{0x69, 0x01},
            Bytes{0x0C}, Count(1), Input(kVar)}),
         "2/0/0", "in v 1:30 d0 n1 s8"},
        {"single usages and ranges mix in one item",
         D({kByte, Use(0x30), Min(0x33), Max(0x35), Use(0x38), Count(6), Input(kVar)}),
         "7/0/0", "in v 1:38 d0 n2 s8; in v 1:33-35 d1-3 n1 s8; in v 1:30 d4 n1 s8"},
        {"a range may name its maximum first",
         D({kBit, Max(4), Min(1), Count(4), Input(kVar)}), "2/0/0", "in b 9:1-4 d0-3"},
        {"the highest usages fit",
         D({kByte, Min(0xFFF0), Max(0xFFFF), Count(1), Input(kVar), Use(0xFFFF), Input(kVar)}),
         "3/0/0", "in v 1:fff0-ffff d0-15 n1 s8; in v 1:ffff d16 n1 s8"},
        {"a report as long as the length field holds",
         D({kByte, Use(0x30), Count(0xFFFE), Input(kVar)}), "65535/0/0",
         "in v 1:30 d0 n65534 s8"},
    };
}

// Each body is wrapped in App, so there is one collection node and link 0 throughout unless the
// body opens more.
TEST(HidParseFields, Table) {
    for (const FieldCase& c : FieldCases()) {
        SCOPED_TRACE(c.name);
        Parsed pp = Parse(App(c.body));
        ASSERT_TRUE(pp);
        EXPECT_EQ(Lengths(CapsOf(pp.get())), c.lengths);
        EXPECT_EQ(Describe(pp.get()), c.caps);
    }
}

TEST(HidParseFields, ValueAttributes) {
    // Item(kGlobalItem, 0x6, 0x81, 1) writes the unit as the single byte 0x81, which a signed read
    // extends to 0xFFFFFF81; Unit(0x81) would have used two bytes. The second field resets both
    // unit values before its range.
    Parsed pp = Parse(App(D({Page(0x01), LogMin(-1000), LogMax(1000), PhysMin(-5),
                             PhysMax(100000), Item(kGlobalItem, 0x6, 0x81, 1), UnitExp(-2),
                             Size(16),
                             Use(0x30), String(7), Designator(3), Count(1),
                             Input(kVar | kRel | kNull),
                             Unit(0), UnitExp(0), Min(0x31), Max(0x32), StringMin(1), StringMax(2),
                             Count(2), Input(kVar)})));
    ASSERT_TRUE(pp);
    std::vector<HIDP_VALUE_CAPS> in = Values(pp.get(), HidP_Input);
    ASSERT_EQ(in.size(), 2u);
    const HIDP_VALUE_CAPS& x = in[0];
    // BitField keeps all three flags, while kRel clears IsAbsolute and kNull sets HasNull.
    EXPECT_EQ(x.BitField, kVar | kRel | kNull);
    EXPECT_FALSE(x.IsAbsolute);
    EXPECT_TRUE(x.HasNull);
    EXPECT_EQ(x.LogicalMin, -1000);
    EXPECT_EQ(x.LogicalMax, 1000);
    EXPECT_EQ(x.PhysicalMin, -5);
    EXPECT_EQ(x.PhysicalMax, 100000);
    // Units and exponents are read signed, as the reference parser does.
    EXPECT_EQ(x.Units, 0xFFFFFF81u);
    EXPECT_EQ(x.UnitsExp, 0xFFFFFFFEu);
    EXPECT_FALSE(x.IsStringRange);
    // The string and designator indexes come from the first main item's locals. Locals end with
    // that item, so the second field gets its own string range and no designator range.
    EXPECT_EQ(x.NotRange.StringIndex, 7);
    EXPECT_EQ(x.NotRange.DesignatorIndex, 3);
    EXPECT_EQ(x.NotRange.Reserved1, 0);

    const HIDP_VALUE_CAPS& range = in[1];
    EXPECT_TRUE(range.IsAbsolute);
    EXPECT_FALSE(range.HasNull);
    EXPECT_TRUE(range.IsStringRange);
    EXPECT_EQ(range.Range.StringMin, 1);
    EXPECT_EQ(range.Range.StringMax, 2);
    EXPECT_FALSE(range.IsDesignatorRange);
}

// Parsing stops once the first top-level collection closes. The second collection and the
// cut-short item after it are never read, and the caps show only the board.
TEST(HidParseFields, OnlyTheFirstTopLevelCollectionCounts) {
    Bytes second = D({Page(0x0C), Use(0x01), Collection(0x01), kByte, Use(0x31), Count(9),
                      Input(kVar), kEnd});
    Bytes broken = {0x05};  // cut short: never read
    Parsed pp = Parse(D({SliF1(8), second, broken}));
    ASSERT_TRUE(pp);
    HIDP_CAPS caps = CapsOf(pp.get());
    EXPECT_EQ(caps.UsagePage, 0x01);
    EXPECT_EQ(caps.NumberLinkCollectionNodes, 1);
    EXPECT_EQ(Lengths(caps), "10/54/0");
}

TEST(HidParseFields, CollectionUsage) {
    struct Case {
        const char* name;
        Bytes head;
        USAGE page, usage;
    };
    // Without a usage, the collection gets usage 0 on the page in force; a range gives its minimum
    // and a four-byte usage gives its own page. Otherwise the page is the one in force at the
    // collection item, not at the usage.
    const Case cases[] = {
        {"usage", D({Page(0x01), Use(0x05)}), 0x01, 0x05},
        {"first of two", D({Page(0x01), Use(0x05), Use(0x06)}), 0x01, 0x05},
        {"none: the page in force", D({Page(0x0D)}), 0x0D, 0x00},
        {"four-byte usage", D({Page(0x01), Use4(0x000C0001)}), 0x0C, 0x01},
        {"a range gives its minimum", D({Page(0x01), Min(0x30), Max(0x32)}), 0x01, 0x30},
        {"the page in force at the collection", D({Page(0x01), Use(0x05), Page(0x0C)}), 0x0C,
         0x05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed pp = Parse(D({c.head, Collection(0x01), kByte, Use(0x30), Count(1), Input(kVar),
                             kEnd}));
        ASSERT_TRUE(pp);
        HIDP_CAPS caps = CapsOf(pp.get());
        EXPECT_EQ(caps.UsagePage, c.page);
        EXPECT_EQ(caps.Usage, c.usage);
        std::vector<HIDP_VALUE_CAPS> in = Values(pp.get(), HidP_Input);
        ASSERT_EQ(in.size(), 1u);
        // Entries inside take the collection's page and usage as their link usage.
        EXPECT_EQ(in[0].LinkUsagePage, c.page);
        EXPECT_EQ(in[0].LinkUsage, c.usage);
    }
}

// ---------------------------------------------------------------- queries

// Two pages of buttons in two collections, to filter on.
Bytes FilterDescriptor() {
    // Input bits are 8 range buttons, 2 listed usages in a nested logical collection, one more
    // button and 5 padding bits: 16 in all.
    return App(D({kBit, Min(1), Max(8), Count(8), Input(kVar),
                  Use(0x01), Collection(0x02),
                  Page(0x07), Use(0x04), Use(0x05), Count(2), Input(kVar),
                  kEnd,
                  Page(0x09), Use(0x20), Count(1), Input(kVar), Count(5), Input(kConst)}));
}

TEST(HidParseQueries, ButtonFilters) {
    Parsed pp = Parse(FilterDescriptor());
    ASSERT_TRUE(pp);
    ASSERT_EQ(Describe(pp.get()),
              "in b 9:1-8 d0-7; in b 7:5 d8 @1; in b 7:4 d9 @1; in b 9:20 d10");
    struct Case {
        USAGE page;
        USHORT link;
        USAGE usage;
        NTSTATUS status;
        const char* found;  // usages of the entries returned
    };
    // A page or usage of 0 matches anything. A link of 0 returns entries from both collections,
    // while 1 narrows to the nested one. Usage 4 matches both the range 1..8 that contains it and
    // the listed 7:4, while 9 lies outside every page-9 entry.
    const Case cases[] = {
        {0, 0, 0, HIDP_STATUS_SUCCESS, "1 5 4 20"},
        {9, 0, 0, HIDP_STATUS_SUCCESS, "1 20"},
        {7, 0, 0, HIDP_STATUS_SUCCESS, "5 4"},
        {0, 1, 0, HIDP_STATUS_SUCCESS, "5 4"},
        {9, 1, 0, HIDP_STATUS_USAGE_NOT_FOUND, ""},
        {0, 0, 4, HIDP_STATUS_SUCCESS, "1 4"},  // inside the range 1..8, and 7:4
        {9, 0, 8, HIDP_STATUS_SUCCESS, "1"},
        {9, 0, 9, HIDP_STATUS_USAGE_NOT_FOUND, ""},
        {7, 1, 5, HIDP_STATUS_SUCCESS, "5"},
        {0, 2, 0, HIDP_STATUS_USAGE_NOT_FOUND, ""},
        {0xFF00, 0, 0, HIDP_STATUS_USAGE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " link " << c.link << " usage "
                                        << c.usage);
        HIDP_BUTTON_CAPS caps[8];
        USHORT length = 8;
        EXPECT_EQ(HidP_GetSpecificButtonCaps(HidP_Input, c.page, c.link, c.usage, caps, &length,
                                             pp.get()),
                  c.status);
        std::string found;
        // A range reports its minimum and a single usage its usage, matching the found strings.
        for (USHORT i = 0; i < length; ++i) {
            char usage[8];
            std::snprintf(usage, sizeof usage, "%s%x", i ? " " : "",
                          caps[i].IsRange ? caps[i].Range.UsageMin : caps[i].NotRange.Usage);
            found += usage;
        }
        EXPECT_EQ(found, c.found);
    }
}

// A short buffer gets the entries that fit and no more, and the length tells
// how many match in all, as Wine's parser answers.
TEST(HidParseQueries, ShortBuffersGetWhatFitsAndNoMore) {
    Parsed pp = Parse(FilterDescriptor());
    ASSERT_TRUE(pp);
    // Capacity 0 passes a null buffer. The total of four matches comes back in length every time,
    // and the status is too small only below four.
    for (USHORT capacity = 0; capacity <= 5; ++capacity) {
        SCOPED_TRACE(capacity);
        // One guard entry past the capacity, which must stay untouched.
        HIDP_BUTTON_CAPS caps[6];
        std::memset(caps, 0x5A, sizeof caps);
        USHORT length = capacity;
        NTSTATUS status = HidP_GetSpecificButtonCaps(HidP_Input, 0, 0, 0,
                                                     capacity ? caps : nullptr, &length, pp.get());
        EXPECT_EQ(status, capacity < 4 ? HIDP_STATUS_BUFFER_TOO_SMALL : HIDP_STATUS_SUCCESS);
        EXPECT_EQ(length, 4);
        // The entry right after the capacity must keep its 0x5A filler, so nothing is written past
        // the room given; at capacity 0 that entry is caps[0].
        const unsigned char* guard = reinterpret_cast<const unsigned char*>(&caps[capacity]);
        for (size_t i = 0; i < sizeof(HIDP_BUTTON_CAPS); ++i) ASSERT_EQ(guard[i], 0x5A);
    }

    Parsed sli = Parse(SliF1(8));
    HIDP_VALUE_CAPS values[3];
    std::memset(values, 0x5A, sizeof values);
    HIDP_CAPS sliCaps;
    ASSERT_EQ(HidP_GetCaps(sli.get(), &sliCaps), HIDP_STATUS_SUCCESS);
    ASSERT_GT(sliCaps.NumberInputValueCaps, 2);
    USHORT length = 2;
    EXPECT_EQ(HidP_GetValueCaps(HidP_Input, values, &length, sli.get()),
              HIDP_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sliCaps.NumberInputValueCaps);
    // The first two entries returned are Y (31) and then X (30), so the second slot holds 0x30 and
    // the third still holds its filler, read as 0x5A5A.
    EXPECT_EQ(values[1].NotRange.Usage, 0x30);
    EXPECT_EQ(values[2].UsagePage, 0x5A5A);
}

TEST(HidParseQueries, BadArguments) {
    Parsed pp = Parse(SliF1(8));
    ASSERT_TRUE(pp);
    HIDP_CAPS caps;
    HIDP_BUTTON_CAPS buttons[2];
    HIDP_VALUE_CAPS values[2];
    USHORT length = 2;
    // Null preparsed data and report types outside 0..2 give their own statuses; a null length or
    // buffer is only required not to succeed.
    EXPECT_EQ(HidP_GetCaps(nullptr, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    EXPECT_NE(HidP_GetCaps(pp.get(), nullptr), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(HidP_GetSpecificButtonCaps(HidP_Input, 0, 0, 0, buttons, &length, nullptr),
              HIDP_STATUS_INVALID_PREPARSED_DATA);
    EXPECT_EQ(HidP_GetValueCaps(HidP_Input, values, &length, nullptr),
              HIDP_STATUS_INVALID_PREPARSED_DATA);
    EXPECT_EQ(HidP_GetSpecificButtonCaps(static_cast<HIDP_REPORT_TYPE>(3), 0, 0, 0, buttons,
                                         &length, pp.get()),
              HIDP_STATUS_INVALID_REPORT_TYPE);
    EXPECT_EQ(HidP_GetValueCaps(static_cast<HIDP_REPORT_TYPE>(-1), values, &length, pp.get()),
              HIDP_STATUS_INVALID_REPORT_TYPE);
    EXPECT_NE(HidP_GetSpecificButtonCaps(HidP_Input, 0, 0, 0, buttons, nullptr, pp.get()),
              HIDP_STATUS_SUCCESS);
    EXPECT_NE(HidP_GetValueCaps(HidP_Input, nullptr, &length, pp.get()), HIDP_STATUS_SUCCESS);
    // length still holds 2 after every refused call above.
    EXPECT_EQ(length, 2);
    EXPECT_FALSE(HidD_FreePreparsedData(nullptr));
}

// ---------------------------------------------------------------- malformed input

struct MalformedCase {
    const char* name;
    Bytes bytes;
    bool parses;
};

std::vector<MalformedCase> MalformedCases() {
    // One 8-bit value field, the smallest complete input. app wraps a body, with kByte's globals,
    // in an application collection.
    const Bytes x = D({Use(0x30), Count(1), Input(kVar)});
    auto app = [&](const Bytes& body) { return App(D({kByte, body})); };
    Bytes tooManyNodes;
    // Each pass adds one empty collection, 1100 in all.
    for (int i = 0; i < 1100; ++i) tooManyNodes = D({tooManyNodes, Collection(0), kEnd});
    Bytes manyUsages256, manyUsages257;
    // 256 distinct usages, then one more for 257, bracketing the bound on usages per main item.
    for (int i = 0; i < 256; ++i) manyUsages256 = D({manyUsages256, Use(0x100 + i)});
    manyUsages257 = D({manyUsages256, Use(0x30)});
    // The bounds as the cases set them: 32 pushes pass and 33 fail, 63 nested collections pass and
    // 64 fail, 4096 entries pass and 4097 fail. 0x3FFF fields of 4 bytes make 65532 bytes, and two
    // more make 65540. Count 0xFFFF gives 65535 plus one byte, past a USHORT. An unclosed
    // collection parses; an extra kEnd does not.
    return {
        {"empty", Bytes{}, false},
        {"no collection", D({kByte, x}), false},
        {"only a collection", D({Page(1), Use(4), Collection(1), kEnd}), true},
        {"never closed", D({Page(1), Use(4), Collection(1), kByte, x}), true},
        {"one end too many", D({app(x), kEnd}), false},
        {"end first", D({kEnd, app(x)}), false},
        {"truncated two-byte item", D({app(x), Bytes{0x26, 0x01}}), false},
        {"truncated four-byte item", D({app(x), Bytes{0x27, 0x01, 0x02}}), false},
        {"long item", app(D({Bytes{0xFE, 0x02, 0x10, 0xAA, 0xBB}, x})), false},
        {"long item cut short", D({app(x), Bytes{0xFE, 0x40, 0x10}}), false},
        {"delimiter", app(D({Item(kLocalItem, 0xA, 1, 1), Use(0x30), Use(0x31),
                             Item(kLocalItem, 0xA, 0, 1), x})), false},
        {"pop with nothing pushed", app(D({kPop, x})), false},
        {"pushes past the bound", app(D({Repeat(kPush, 33), x})), false},
        {"pushes within the bound", app(D({Repeat(kPush, 32), x, Repeat(kPop, 32)})), true},
        {"depth at the bound", app(D({Repeat(Collection(0), 63), x, Repeat(kEnd, 63)})), true},
        {"depth past the bound", app(D({Repeat(Collection(0), 64), x})), false},
        {"too many collections", app(tooManyNodes), false},
        {"report too long", app(D({Use(0x30), Count(0xFFFF), Input(kVar)})), false},
        {"reports add up past the bound",
         app(D({Use(0x30), Size(32), Count(0x3FFF), Input(kVar), Count(2), Input(kVar)})), false},
        {"count past 16 bits", app(D({Size(0), Use(0x30), Count(0x10000), Input(kVar)})), false},
        {"size past 16 bits", app(D({Size(0x10000), Use(0x30), Count(1), Input(kVar)})), false},
        {"huge count", app(D({Use(0x30), Item(kGlobalItem, 0x9, 0xFFFFFFFF, 4), Input(kVar)})),
         false},
        {"reversed range", app(D({Min(0x35), Max(0x32), Count(4), Input(kVar)})), false},
        {"minimum alone", app(D({Min(0x30), Count(1), Input(kVar)})), false},
        {"maximum alone", app(D({Max(0x30), Count(1), Input(kVar)})), false},
        {"minimum twice", app(D({Min(0x30), Min(0x31), Max(0x35), Count(1), Input(kVar)})), false},
        {"range over two pages",
         app(D({Item(kLocalItem, 0x1, 0x00090001, 4), Item(kLocalItem, 0x2, 0x00070005, 4),
                Count(1), Input(kVar)})),
         false},
        {"range of every usage", app(D({Min(0), Max(0xFFFF), Count(1), Input(kData)})), false},
        {"report ID past a byte", app(D({Id(0x101), x})), false},
        {"usages at the bound", app(D({manyUsages256, Count(256), Input(kVar)})), true},
        {"usages past the bound", app(D({manyUsages257, Count(257), Input(kVar)})), false},
        {"entries past the bound", app(Repeat(x, 4097)), false},
        {"entries at the bound", app(Repeat(x, 4096)), true},
    };
}

TEST(HidParseMalformed, Table) {
    for (const MalformedCase& c : MalformedCases()) {
        SCOPED_TRACE(c.name);
        Parsed pp = Parse(c.bytes);
        // A refused descriptor must come back null and an accepted one non-null; the contents of
        // accepted ones are checked by the other tests.
        EXPECT_EQ(static_cast<bool>(pp), c.parses);
    }
}

TEST(HidParseMalformed, NullAndOversizedInput) {
    EXPECT_EQ(ParseReportDescriptor(nullptr, 0), nullptr);
    // A null pointer is refused whatever length comes with it.
    EXPECT_EQ(ParseReportDescriptor(nullptr, 10), nullptr);
    // Holds 1<<16 filler bytes inside an open collection, and is expected to come back null.
    Bytes huge = D({Page(1), Use(4), Collection(1), Bytes((1u << 16), 0x00), kEnd});
    EXPECT_EQ(ParseReportDescriptor(huge.data(), huge.size()), nullptr);
}

TEST(HidParseMalformed, EveryCutOfTheBoardDescriptor) {
    // Cut between items the collection is left open, which is accepted;
    // cut inside an item, the parse fails.
    const Bytes full = SliF1(8);
    std::vector<bool> boundary(full.size() + 1, false);
    for (size_t at = 0; at < full.size();) {
        boundary[at] = true;
        // The low two prefix bits give the data size, with code 3 meaning four bytes; stepping
        // over each item marks where every item starts.
        const int size = full[at] & 3;
        at += 1 + (size == 3 ? 4 : size);
    }
    boundary[full.size()] = true;
    const size_t opened = 6;  // past "05 01 09 04 a1 01"
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        // An exact-size copy, so ASan sees any read past the end.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
        // Copies n bytes. At n 0, the one-byte block keeps the pointer non-null while the length
        // is 0.
        std::memcpy(cut.get(), full.data(), n);
        Parsed pp(ParseReportDescriptor(cut.get(), n));
        // Only cuts at an item start made after the collection opened parse; n equal to the full
        // size is the whole descriptor.
        EXPECT_EQ(static_cast<bool>(pp), boundary[n] && n >= opened);
    }
}

// Checks what holds for any successful parse.
void CheckInvariants(HIDP_PREPARSED_DATA* pp) {
    HIDP_CAPS caps = CapsOf(pp);
    // Every successful parse has at least its top-level collection node.
    ASSERT_GE(caps.NumberLinkCollectionNodes, 1);
    const USHORT buttonCounts[] = {caps.NumberInputButtonCaps, caps.NumberOutputButtonCaps,
                                   caps.NumberFeatureButtonCaps};
    const USHORT valueCounts[] = {caps.NumberInputValueCaps, caps.NumberOutputValueCaps,
                                  caps.NumberFeatureValueCaps};
    const USHORT indexCounts[] = {caps.NumberInputDataIndices, caps.NumberOutputDataIndices,
                                  caps.NumberFeatureDataIndices};
    const USHORT lengths[] = {caps.InputReportByteLength, caps.OutputReportByteLength,
                              caps.FeatureReportByteLength};
    for (int t = 0; t < 3; ++t) {
        HIDP_REPORT_TYPE type = static_cast<HIDP_REPORT_TYPE>(t);
        std::vector<HIDP_BUTTON_CAPS> buttons = Buttons(pp, type);
        std::vector<HIDP_VALUE_CAPS> values = Values(pp, type);
        // The entry counts returned must equal the counts HidP_GetCaps declared.
        ASSERT_EQ(buttons.size(), buttonCounts[t]);
        ASSERT_EQ(values.size(), valueCounts[t]);
        if (!buttons.empty() || !values.empty()) {
            // A report type with any entry must have a length of at least one byte.
            EXPECT_GE(lengths[t], 1);
        }
        // Data indices are handed out once each, 0..N-1.
        std::vector<int> seen(indexCounts[t], 0);
        auto mark = [&](USHORT first, USHORT last) {
            ASSERT_LE(first, last);
            ASSERT_LT(last, indexCounts[t]);
            // Counts each index that a range covers, so an index claimed twice or skipped shows in
            // seen.
            for (unsigned i = first; i <= last; ++i) ++seen[i];
        };
        auto check = [&](const auto& c) {
            // Link collection numbers must be below the node count.
            EXPECT_LT(c.LinkCollection, caps.NumberLinkCollectionNodes);
            if (c.IsRange) {
                EXPECT_LE(c.Range.UsageMin, c.Range.UsageMax);
                // A range's index span matches its usage span; for example, 9:1-20 spans 31 usages
                // past its minimum and d0-31 spans 31 indices.
                EXPECT_EQ(c.Range.DataIndexMax - c.Range.DataIndexMin,
                          c.Range.UsageMax - c.Range.UsageMin);
                mark(c.Range.DataIndexMin, c.Range.DataIndexMax);
            } else {
                mark(c.NotRange.DataIndex, c.NotRange.DataIndex);
            }
        };
        for (const auto& c : buttons) check(c);
        for (const auto& c : values) check(c);
        for (int count : seen) EXPECT_EQ(count, 1);
    }
}

TEST(HidParseMalformed, RealWorldShapesHoldTheInvariants) {
    // Each shape must both parse and hold the invariants, so the checks are known to pass on good
    // input before the fuzz relies on them.
    for (const Bytes& bytes : {SliF1(8), SliF1(16), Keyboard(), Mouse(), WithReportIds(),
                               VendorOutputOnly(), FilterDescriptor()}) {
        Parsed pp = Parse(bytes);
        ASSERT_TRUE(pp);
        CheckInvariants(pp.get());
    }
}

// Mutated real-world descriptors and random bytes: every parse either fails
// or holds the invariants. Seeded, so a failure can be replayed.
TEST(HidParseMalformed, Fuzz) {
    const std::vector<Bytes> seeds = {SliF1(8), SliF1(16), Keyboard(), Mouse(), WithReportIds(),
                                      VendorOutputOnly(), FilterDescriptor()};
    // Bytes worth planting: item prefixes that open, close, push, pop and
    // set counts, and values at the edges.
    const uint8_t interesting[] = {0xA1, 0xC0, 0xA4, 0xB4, 0x95, 0x75, 0x97, 0x77, 0x19, 0x29,
                                   0x0B, 0xFE, 0xFF, 0x00, 0x80, 0x7F, 0x01, 0x81, 0x91, 0xB1};
    // A fixed seed, so every run walks the same 30000 inputs.
    std::mt19937 rng(12345);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int parsed = 0;
    for (int round = 0; round < 30000; ++round) {
        Bytes b;
        // Every tenth round is random bytes of length 0 to 199. The rest mutate a real-world
        // descriptor 1 to 4 times, stopping early if it is emptied.
        if (round % 10 == 0) {
            b.resize(pick(200));
            for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng());
        } else {
            b = seeds[pick(seeds.size())];
            for (int m = 1 + static_cast<int>(pick(4)); m > 0 && !b.empty(); --m) {
                size_t at = pick(b.size());
                switch (pick(6)) {
                    case 0: b[at] ^= static_cast<uint8_t>(1u << pick(8)); break;
                    // Cases 1 and 2 plant a byte from the table, one in place and one inserted.
                    case 1: b[at] = interesting[pick(sizeof interesting)]; break;
                    case 2: b.insert(b.begin() + at, interesting[pick(sizeof interesting)]); break;
                    case 3: b.erase(b.begin() + at); break;
                    case 4: {  // repeat a slice
                        // The slice runs from at for at most 8 bytes and is inserted up to 39 more
                        // times at the same place, which can stack collections or pushes past
                        // their bounds.
                        size_t len = std::min(b.size() - at, 1 + pick(8));
                        Bytes slice(b.begin() + at, b.begin() + at + len);
                        for (int k = static_cast<int>(pick(40)); k > 0; --k)
                            b.insert(b.begin() + at, slice.begin(), slice.end());
                        break;
                    }
                    // Truncates the descriptor at the chosen point.
                    default: b.resize(at); break;
                }
            }
        }
        // The same exact-size copy as in the cut test; an empty input still gets a one-byte block.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.empty() ? 1 : b.size()]);
        if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
        Parsed pp(ParseReportDescriptor(exact.get(), b.size()));
        if (!pp) continue;
        ++parsed;
        SCOPED_TRACE(round);
        CheckInvariants(pp.get());
        // Stops at the first fatal failure, so one bad parse does not bury the log.
        if (HasFatalFailure()) return;
    }
    // The mutations must leave plenty parseable, or they test only refusal.
    EXPECT_GT(parsed, 3000);
}

}  // namespace
