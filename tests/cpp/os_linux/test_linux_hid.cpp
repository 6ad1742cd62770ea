// The HID class on Linux without a device: the text and size rules, the
// SetupAPI calls over a set of given nodes, and HID calls on handles that
// have no hidraw device behind them.
#include "os/linux/hidinfo.h"
#include "os/linux/platform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Error value the tests expect from GetLastError when a cbSize or buffer size is refused outright,
// as distinct from ERROR_INSUFFICIENT_BUFFER, which only says the buffer is too small.
const DWORD kErrorInvalidUserBuffer = 1784;

// Copies unit by unit, so each char16_t becomes one WCHAR and a surrogate pair stays two units.
WideString W(const std::u16string& text) {
    return WideString(text.begin(), text.end());
}

// ---------------------------------------------------------------- text rules

struct HidIdCase {
    // May be null; the parser must then return false.
    const char* text;
    bool ok;
    // Only checked when ok is true.
    USHORT vendor, product;
};

class HidIdTest : public ::testing::TestWithParam<HidIdCase> {};

TEST_P(HidIdTest, Parses) {
    const HidIdCase& c = GetParam();
    // These sentinels show whether a failed parse wrote anything, including a vendor written
    // before the product field fails.
    USHORT vendor = 0xAAAA, product = 0xBBBB;
    EXPECT_EQ(kvlinux::ParseHidId(c.text, &vendor, &product), c.ok);
    EXPECT_EQ(vendor, c.ok ? c.vendor : 0xAAAA);  // untouched on failure
    EXPECT_EQ(product, c.ok ? c.product : 0xBBBB);
}

// Each field is hex with leading zeros allowed, so "3:1dd2:1110" and mixed case pass. A field's
// digit count and its value are limited separately: "00011DD2" has eight digits but exceeds
// 0xFFFF. An extra field, an empty or missing field, a non-hex digit or a sign all fail.
INSTANTIATE_TEST_SUITE_P(Texts, HidIdTest, ::testing::Values(
    HidIdCase{"0003:00001DD2:00001110", true, 0x1DD2, 0x1110},
    HidIdCase{"0005:0000046d:0000b33d", true, 0x046D, 0xB33D},
    HidIdCase{"3:1dd2:1110", true, 0x1DD2, 0x1110},
    HidIdCase{"0003:0000FFFF:00000000", true, 0xFFFF, 0x0000},
    HidIdCase{"0003:00011DD2:00001110", false, 0, 0},   // vendor beyond 16 bits
    HidIdCase{"0003:00001DD2:00010000", false, 0, 0},   // product beyond 16 bits
    HidIdCase{"0003:000000001DD2:1110", false, 0, 0},   // more than 32 bits of digits
    HidIdCase{"0003:00001DD2:00001110:0", false, 0, 0},
    HidIdCase{"0003:00001DD2:", false, 0, 0},
    HidIdCase{"0003::00001110", false, 0, 0},
    HidIdCase{"0003:00001DD2", false, 0, 0},
    HidIdCase{"0003:0000XDD2:00001110", false, 0, 0},
    HidIdCase{"0003:+0001DD2:00001110", false, 0, 0},
    HidIdCase{"", false, 0, 0},
    HidIdCase{nullptr, false, 0, 0}));

// ParseHex16 takes bare hex digits only, so "0x", a sign, inner spaces and even a trailing newline
// are refused. On failure the 0x5555 sentinel must survive.
TEST(HidText, ParseHex16) {
    const struct { const char* text; bool ok; USHORT value; } cases[] = {
        {"0100", true, 0x0100}, {"8081", true, 0x8081}, {"ffff", true, 0xFFFF},
        {"1", true, 1}, {"01A0", true, 0x01A0},
        {"10000", false, 0}, {"", false, 0}, {"01 0", false, 0}, {"0x10", false, 0},
        {"-1", false, 0}, {"0100\n", false, 0}, {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        USHORT value = 0x5555;
        EXPECT_EQ(kvlinux::ParseHex16(c.text, &value), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(value, c.ok ? c.value : 0x5555) << (c.text ? c.text : "null");
    }
}

// A name is accepted only as "hidraw" followed by nothing but decimal digits, and leading zeros
// are ignored. Nine digits pass but a ten-digit number fails, and every refusal, null included,
// gives -1.
TEST(HidText, NodeNumber) {
    const struct { const char* name; long number; } cases[] = {
        {"hidraw0", 0}, {"hidraw2", 2}, {"hidraw10", 10}, {"hidraw007", 7},
        {"hidraw999999999", 999999999},
        {"hidraw", -1}, {"hidrawx", -1}, {"hidraw1a", -1}, {"hidraw-1", -1},
        {"hiddev0", -1}, {"hidraw1000000000", -1}, {"", -1}, {nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvlinux::NodeNumber(c.name), c.number) << (c.name ? c.name : "null");
}

TEST(HidText, InterfaceDetailSize) {
    // The results fit 4 + (n + 1) * 2 with a floor of 8. Here n = 0 would give 6, which the floor
    // raises to 8.
    EXPECT_EQ(kvlinux::InterfaceDetailSize(0), 8u);  // never below the fixed part
    EXPECT_EQ(kvlinux::InterfaceDetailSize(1), 8u);
    EXPECT_EQ(kvlinux::InterfaceDetailSize(2), 10u);
    // 4 + (12 + 1) * 2 = 30.
    EXPECT_EQ(kvlinux::InterfaceDetailSize(12), 30u);  // "/dev/hidraw0"
}

// ---------------------------------------------------------------- HID strings

struct CopyCase {
    const char* name;
    WideString text;
    // Buffer size in bytes, which may be odd.
    ULONG bytes;
    // Written as WCHAR units at offset 4, so the expected image below is built from these units.
    WideString expected;  // the units written, terminator included when written
};

class CopyHidStringTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyHidStringTest, StaysInsideTheBuffer) {
    const CopyCase& c = GetParam();
    std::vector<unsigned char> memory(c.bytes + 16, 0xCC);  // 4 guard bytes before, 12 after
    kvlinux::CopyHidString(c.text, memory.data() + 4, c.bytes);

    // All bytes outside the written units stay 0xCC, so a write past the end, a stray terminator
    // or a write before the start makes the vectors differ.
    std::vector<unsigned char> expected(memory.size(), 0xCC);
    std::memcpy(expected.data() + 4, c.expected.data(), c.expected.size() * sizeof(WCHAR));
    const std::vector<unsigned char>& got = memory;
    EXPECT_EQ(got, expected);
}

// A single code point outside the BMP, two UTF-16 units.
const WideString kPair = W(u"\U0001F600");

// Only whole WCHARs fit, floor(bytes / 2), so 9 bytes hold 4 units and 5 bytes hold 2. The
// terminator is written only when a unit is left after the text. Text is capped at 126 units. With
// 252 bytes the cap fills the buffer exactly, leaving no room for the terminator.
INSTANTIATE_TEST_SUITE_P(Cases, CopyHidStringTest, ::testing::Values(
    CopyCase{"fits", W(u"A1B2"), 252, W(u"A1B2") + WCHAR(0)},
    CopyCase{"exactly_with_terminator", W(u"A1B2"), 10, W(u"A1B2") + WCHAR(0)},
    CopyCase{"no_room_for_terminator", W(u"A1B2"), 8, W(u"A1B2")},
    CopyCase{"odd_byte_count", W(u"A1B2"), 9, W(u"A1B2")},
    CopyCase{"cut", W(u"A1B2"), 5, W(u"A1")},
    CopyCase{"one_byte", W(u"A1B2"), 1, W(u"")},
    CopyCase{"zero_bytes", W(u"A1B2"), 0, W(u"")},
    CopyCase{"empty_string", W(u""), 4, WideString(1, 0)},
    CopyCase{"capped_at_126", WideString(300, u'7'), 520, WideString(126, u'7') + WCHAR(0)},
    CopyCase{"cap_fills_buffer", WideString(300, u'7'), 252, WideString(126, u'7')},
    CopyCase{"cap_keeps_pairs_whole", W(u"A") + [] {
        // "A" plus 64 pairs is 129 units, and 520 bytes give 260 units, so only the 126-unit cap
        // limits this copy.
        WideString s;
        for (int i = 0; i < 64; ++i) s += kPair;
        return s;
    }(), 520, W(u"A") + [] {
        // Sixty-two pairs plus "A" is 125 units. A 63rd pair would end at unit 127 and so cross
        // the cap. The copy stops at 125 rather than keeping half of that pair at unit 126.
        WideString s;
        for (int i = 0; i < 62; ++i) s += kPair;
        return s;
    }() + WCHAR(0)},
    CopyCase{"non_ascii", W(u"\u0141\u00e9"), 100, W(u"\u0141\u00e9") + WCHAR(0)}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- device sets

class DeviceSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three members: a plain path, one with a two-byte UTF-8 character, and a 300-character
        // path that must come back whole.
        set_ = kvlinux::NewDeviceSet({"/dev/hidraw0", "/dev/h\xc3\xa9raw", std::string(300, 'p')});
        ASSERT_NE(set_, INVALID_HANDLE_VALUE);
        // A successful NewDeviceSet leaves the last error at zero.
        ASSERT_EQ(GetLastError(), 0u);
    }
    void TearDown() override {
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set_));
    }

    // Sets cbSize and primes the last error to 12345, so a success that leaves the error unchanged
    // is caught.
    SP_DEVICE_INTERFACE_DATA Member(DWORD index) {
        SP_DEVICE_INTERFACE_DATA data;
        std::memset(&data, 0, sizeof(data));
        data.cbSize = sizeof(data);
        SetLastError(12345);
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kHidInterfaceGuid, index, &data));
        EXPECT_EQ(GetLastError(), 0u);  // discovery reads it after success
        return data;
    }

    // Destroyed in TearDown, which expects the destroy to succeed.
    HDEVINFO set_ = nullptr;
};

TEST_F(DeviceSetTest, EnumeratesMembersThenEnds) {
    for (DWORD index = 0; index < 3; ++index) {
        SP_DEVICE_INTERFACE_DATA data = Member(index);
        EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kHidInterfaceGuid, sizeof(GUID)), 0);
    }
    // Every index past the last member, including the largest DWORD, reports the end the same way,
    // with no wraparound to an earlier member.
    for (DWORD index : {3u, 4u, 0xFFFFFFFFu}) {
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kHidInterfaceGuid, index, &data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
}

TEST_F(DeviceSetTest, EnumerationRefusesBadArguments) {
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = 28;  // the 32-bit layout
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kHidInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), kErrorInvalidUserBuffer);
    data.cbSize = sizeof(data);
    // A GUID one bit away matches no member and reads as the end of the set, not as a bad
    // argument.
    GUID other = kHidInterfaceGuid;
    other.Data1 ^= 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &other, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // A null output is a parameter error even for a valid index.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kHidInterfaceGuid, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Both null and INVALID_HANDLE_VALUE are refused, and destroying them returns false.
    for (HDEVINFO bad : {static_cast<HDEVINFO>(nullptr), static_cast<HDEVINFO>(INVALID_HANDLE_VALUE)}) {
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(bad, nullptr, &kHidInterfaceGuid, 0, &data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(bad));
    }
}

// The two-call pattern: ask for the size, then fill a buffer of that size.
TEST_F(DeviceSetTest, DetailSizeQueryThenPath) {
    // The expected paths in UTF-16. The é that took two UTF-8 bytes is one unit here.
    const WideString paths[] = {W(u"/dev/hidraw0"), W(u"/dev/h\u00e9raw"), WideString(300, u'p')};
    for (DWORD index = 0; index < 3; ++index) {
        SP_DEVICE_INTERFACE_DATA data = Member(index);
        DWORD needed = 0;
        SetLastError(0);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set_, &data, nullptr, 0, &needed, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // For "/dev/hidraw0", 4 + 13 * 2 = 30. For "/dev/héraw", 4 + 11 * 2 = 26. For the long
        // path, 4 + 301 * 2 = 606.
        ASSERT_EQ(needed, 4 + (paths[index].size() + 1) * 2);

        std::vector<unsigned char> memory(needed + 16, 0xCC);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(memory.data());
        // cbSize holds the fixed part's size, not the buffer size. DetailRefusesBadBuffers shows
        // that any other cbSize is refused.
        detail->cbSize = kDetailFixedSize;
        DWORD returned = 0;
        SetLastError(12345);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set_, &data, detail, needed, &returned, nullptr));
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(returned, needed);
        // The path starts right after the 4-byte cbSize field and is read up to its terminator, so
        // the terminator must have been written.
        WideString got(reinterpret_cast<const WCHAR*>(memory.data() + 4));
        EXPECT_EQ(got, paths[index]);
        // Nothing may be written past the reported size.
        for (size_t i = needed; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xCC) << i;
    }
}

TEST_F(DeviceSetTest, DetailRefusesBadBuffers) {
    SP_DEVICE_INTERFACE_DATA data = Member(0);
    // Member 0 is "/dev/hidraw0", whose detail needs 30 bytes.
    const DWORD needed = 30;
    struct Case {
        const char* name;
        bool buffer;
        DWORD cbSize, size;
        DWORD error;
    } cases[] = {
        {"too_small", true, 8, needed - 2, ERROR_INSUFFICIENT_BUFFER},
        {"fixed_part_only", true, 8, 8, ERROR_INSUFFICIENT_BUFFER},
        {"below_fixed_part", true, 8, 6, kErrorInvalidUserBuffer},
        {"cbsize_32_bit_layout", true, 6, needed, kErrorInvalidUserBuffer},
        {"cbsize_full_size", true, needed, needed, kErrorInvalidUserBuffer},
        {"size_without_buffer", false, 0, needed, kErrorInvalidUserBuffer},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> memory(64, 0xCC);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(memory.data());
        detail->cbSize = c.cbSize;
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set_, &data, c.buffer ? detail : nullptr,
                                                      c.size, &required, nullptr)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        // The required size is checked only for the too-small cases.
        if (c.error == ERROR_INSUFFICIENT_BUFFER) {
            EXPECT_EQ(required, needed) << c.name;
        }
        // Bytes 0 to 3 hold the cbSize the test wrote. Every refusal must leave the rest
        // untouched.
        for (size_t i = 4; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xCC) << c.name << " " << i;
    }
}

TEST_F(DeviceSetTest, DetailRefusesInterfaceDataNotFromTheSet) {
    SP_DEVICE_INTERFACE_DATA data = Member(2);
    // Data taken from member 2 names an index this one-member set lacks, so the set refuses it.
    HDEVINFO small = kvlinux::NewDeviceSet({"/dev/hidraw0"});
    DWORD needed = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(small, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Zeroed data with a correct cbSize was never filled by enumeration, and even the set it is
    // passed to refuses it.
    SP_DEVICE_INTERFACE_DATA blank;
    std::memset(&blank, 0, sizeof(blank));
    blank.cbSize = sizeof(blank);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set_, &blank, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(small));
}

// An empty set is still a valid handle. It ends at index 0 and can be destroyed.
TEST(DeviceSet, EmptySetEndsAtOnce) {
    HDEVINFO set = kvlinux::NewDeviceSet({});
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof(data);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kHidInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(DeviceSet, ClassSets) {
    GUID guid = {};
    HidD_GetHidGuid(&guid);
    EXPECT_EQ(std::memcmp(&guid, &kHidInterfaceGuid, sizeof(GUID)), 0);

    // The machine's own HID nodes, whatever they are: a set that ends.
    HDEVINFO hid = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(hid, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof(data);
    DWORD index = 0;
    while (SetupDiEnumDeviceInterfaces(hid, nullptr, &guid, index, &data)) ++index;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(hid));

    GUID other = guid;
    // Another class yields a valid but empty set, not INVALID_HANDLE_VALUE.
    other.Data4[7] ^= 0xFF;
    HDEVINFO empty = SetupDiGetClassDevsW(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(empty, nullptr, &other, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(empty));

    // Without DIGCF_DEVICEINTERFACE, or with no class GUID, no set is made.
    EXPECT_EQ(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, 0x12), INVALID_HANDLE_VALUE);
}

// ---------------------------------------------------------------- handles without a device

class NoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable.
        char folder[] = "/tmp/kv-hid-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // Named like a hidraw node, but not the node of any device.
        path_ = folder_ + "/hidraw0";
        // An empty regular file is enough for CreateFileW to open.
        FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        const WideString wide = kvlinux::Utf8ToWide(path_);
        // Three handles with no access, read-only and write-only access. Later tests use
        // handles_[0] and handles_[1] by position.
        for (DWORD access : {0u, static_cast<DWORD>(GENERIC_READ), static_cast<DWORD>(GENERIC_WRITE)}) {
            HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            handles_.push_back(h);
        }
    }
    // The file must be unlinked before rmdir, which fails on a folder that is not empty.
    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    std::string folder_, path_;
    std::vector<HANDLE> handles_;
};

TEST_F(NoDeviceTest, QueriesFailAndTouchNothing) {
    std::vector<HANDLE> handles = handles_;
    handles.push_back(nullptr);
    handles.push_back(INVALID_HANDLE_VALUE);
    for (HANDLE h : handles) {
        // Open handles to a non-device report that the device is not connected. Null and invalid
        // handles report a bad handle.
        const DWORD error = (h == nullptr || h == INVALID_HANDLE_VALUE)
                                ? ERROR_INVALID_HANDLE : ERROR_DEVICE_NOT_CONNECTED;
        HIDD_ATTRIBUTES attributes;
        // The fill shows any write. Size is set afterwards so the size check passes and the call
        // reaches the handle.
        std::memset(&attributes, 0x77, sizeof(attributes));
        attributes.Size = sizeof(attributes);
        SetLastError(0);
        EXPECT_FALSE(HidD_GetAttributes(h, &attributes));
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(attributes.VendorID, 0x7777);

        using StringCall = BOOLEAN (*)(HANDLE, void*, ULONG);
        // All three string calls share one signature, so one loop covers them.
        for (StringCall call : {static_cast<StringCall>(HidD_GetManufacturerString),
                                static_cast<StringCall>(HidD_GetProductString),
                                static_cast<StringCall>(HidD_GetSerialNumberString)}) {
            WCHAR buffer[8];
            std::memset(buffer, 0x77, sizeof(buffer));
            SetLastError(0);
            EXPECT_FALSE(call(h, buffer, sizeof(buffer)));
            EXPECT_EQ(GetLastError(), error);
            EXPECT_EQ(buffer[0], 0x7777);
        }

        // The sentinel pointer must come back unchanged on failure.
        PHIDP_PREPARSED_DATA preparsed = reinterpret_cast<PHIDP_PREPARSED_DATA>(0x1234);
        SetLastError(0);
        EXPECT_FALSE(HidD_GetPreparsedData(h, &preparsed));
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(preparsed, reinterpret_cast<PHIDP_PREPARSED_DATA>(0x1234));
    }
}

TEST_F(NoDeviceTest, ArgumentChecks) {
    HANDLE h = handles_[0];
    HIDD_ATTRIBUTES attributes;
    // These sizes fail with ERROR_INVALID_PARAMETER rather than ERROR_DEVICE_NOT_CONNECTED, so the
    // size is checked before the handle's device.
    for (ULONG size : {0u, 10u, 16u}) {
        attributes.Size = size;
        EXPECT_FALSE(HidD_GetAttributes(h, &attributes)) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << size;
    }
    EXPECT_FALSE(HidD_GetAttributes(h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A null buffer is refused even with a nonzero size.
    EXPECT_FALSE(HidD_GetSerialNumberString(h, nullptr, 252));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(HidD_GetPreparsedData(h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Accepted on any open handle; it changes nothing here.
    SetLastError(12345);
    // handles_[1] is the read handle. Success also resets the last error.
    EXPECT_TRUE(HidD_SetNumInputBuffers(handles_[1], 2));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(HidD_SetNumInputBuffers(nullptr, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
