// What an opened device's identity and capabilities leave in the connection.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fake/FakePlatform.h"
#include "hid/CHidDevice.h"

namespace {

using fake::Device;
using fake::SliF1;

// Fixture holding one connection under test. The scripted devices in world, the recorded calls and
// ExpectOpen come from the base fixture, and each test adds its board before it calls Discover.
class IdentityTest : public fake::FakeWorldTest {
protected:
    // Sets the ids that Discover searches for, then runs it. The tests expect 2 once a scripted
    // board has been opened, and 0 when the identity filter turns the board away.
    int32_t Discover() {
        device.SetDeviceIds(7634, 4368);
        return device.Discover();
    }
    // Reads the text kept in the module key block, which can differ from m_identity: for a serial
    // above Latin-1 the key keeps the full UTF-16 unit while m_identity narrows it.
    std::u16string KeyIdentity() const { return device.m_moduleKey->m_identity; }

    CHidDevice device;
};

// Checks byte by byte that a buffer is fully zeroed, either a whole block or the tail past a
// terminator; a size of zero gives true.
bool AllZero(const void* bytes, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Before any Discover, a constructed connection holds its defaults: an empty path and identity, no
// handles, a zeroed module key, and not a single recorded platform call.
TEST_F(IdentityTest, NewConnectionIsEmpty) {
    EXPECT_EQ(device.m_vendorId, 7634);
    EXPECT_EQ(device.m_productId, 259);
    EXPECT_EQ(device.m_devicePath, u"");
    EXPECT_EQ(device.m_identity, u"");
    EXPECT_EQ(device.m_firmwareText[0], 0);
    EXPECT_EQ(device.m_buttonCount, 0);
    EXPECT_EQ(device.m_state, 0);
    EXPECT_EQ(device.m_connected, 0);
    EXPECT_EQ(device.m_queryHandle, nullptr);
    EXPECT_EQ(device.m_writeHandle, nullptr);
    EXPECT_EQ(device.m_readHandle, nullptr);
    EXPECT_TRUE(AllZero(device.m_moduleKey.get(), sizeof(ModuleKey)));
    EXPECT_TRUE(world.calls.empty());
}

// ---------------------------------------------------------------- firmware

struct FirmwareCase {
    // The raw version word the script reports; text and number are the expected m_firmwareText and
    // m_firmwareNumber.
    USHORT version;
    std::u16string text;
    USHORT number;
};

class FirmwareTest : public IdentityTest, public ::testing::WithParamInterface<FirmwareCase> {};

// The cases show the text as the high byte in hex without a leading zero, a dot, then the low byte
// as two hex digits. The number reads the text's decimal digits with the dot dropped and stops at
// the first hex letter: 0x01A0 gives "1.a0" and 1, 0x8081 gives "80.81" and 8081, and 0x0A05 gives
// 0.
TEST_P(FirmwareTest, TextAndNumberFollowTheVersion) {
    const FirmwareCase& c = GetParam();
    world.Add(SliF1().Version(c.version));

    ASSERT_EQ(Discover(), 2);

    EXPECT_EQ(std::u16string(device.m_firmwareText), c.text);
    // The pointer offset is in WCHAR units and the size is in bytes. For "1.00", everything after
    // the fourth unit must be zero, so no stale text stays behind the terminator.
    EXPECT_TRUE(AllZero(device.m_firmwareText + c.text.size(),
                        sizeof(device.m_firmwareText) - c.text.size() * sizeof(WCHAR)));
    EXPECT_EQ(device.m_firmwareNumber, c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FirmwareTest,
    ::testing::Values(FirmwareCase{0x0100, u"1.00", 100}, FirmwareCase{0x01A0, u"1.a0", 1},
                      FirmwareCase{0x0A05, u"a.05", 0}, FirmwareCase{0x8081, u"80.81", 8081},
                      FirmwareCase{0x0000, u"0.00", 0}, FirmwareCase{0x1234, u"12.34", 1234},
                      FirmwareCase{0x00FF, u"0.ff", 0}, FirmwareCase{0x9999, u"99.99", 9999},
                      FirmwareCase{0xFFFF, u"ff.ff", 0}));

// ---------------------------------------------------------------- identity text

struct IdentityCase {
    // Names the test instance; each case's expected identity wraps the serial between the same
    // leading and trailing text.
    const char* name;
    // nullopt means the script reports no serial at all, which is distinct from an empty one; both
    // give the same identity.
    std::optional<std::u16string> serial;
    std::u16string identity;     // m_identity
    std::u16string keyIdentity;  // the ModuleKey block's text
};

class IdentityTextTest : public IdentityTest, public ::testing::WithParamInterface<IdentityCase> {};

// Besides the two texts, both reserved areas of the module key must stay zero whatever the serial.
TEST_P(IdentityTextTest, ComposedFromTheSerial) {
    const IdentityCase& c = GetParam();
    world.Add(SliF1().Serial(c.serial));

    ASSERT_EQ(Discover(), 2);

    EXPECT_EQ(device.m_identity, c.identity);
    EXPECT_EQ(KeyIdentity(), c.keyIdentity);
    EXPECT_TRUE(AllZero(device.m_moduleKey->m_reserved0, sizeof(device.m_moduleKey->m_reserved0)));
    EXPECT_TRUE(AllZero(device.m_moduleKey->m_reserved1, sizeof(device.m_moduleKey->m_reserved1)));
}

// A 126-unit serial is kept whole and a 200-unit one is cut to 126, so 126 is the most the cases
// expect to survive; 125 checks one below it.
const std::u16string kS125(125, u'S');
const std::u16string kS126(126, u'S');

INSTANTIATE_TEST_SUITE_P(
    Serials, IdentityTextTest,
    ::testing::Values(
        IdentityCase{"Ascii", u"A1B2", u"KVE100221A1B2964", u"KVE100221A1B2964"},
        IdentityCase{"Missing", std::nullopt, u"KVE100221964", u"KVE100221964"},
        IdentityCase{"Empty", u"", u"KVE100221964", u"KVE100221964"},
        IdentityCase{"AboveLatin1", u"\u0141B", u"KVE100221AB964", u"KVE100221\u0141B964"},
        IdentityCase{"Latin1", u"\u00E9", u"KVE100221\u00E9964", u"KVE100221\u00E9964"},
        // A character whose low byte is 0 cuts nothing: the rest and "964" stay.
        IdentityCase{"LowByteZero", u"A\u0100B", std::u16string(u"KVE100221A\0B964", 15),
                     u"KVE100221A\u0100B964"},
        // Fills the buffer with no terminator: the identity ends with the buffer.
        IdentityCase{"FillsTheBuffer", kS126, u"KVE100221" + kS126 + u"964",
                     u"KVE100221" + kS126 + u"964"},
        IdentityCase{"OneShort", kS125, u"KVE100221" + kS125 + u"964",
                     u"KVE100221" + kS125 + u"964"},
        IdentityCase{"Longer", std::u16string(200, u'S'), u"KVE100221" + kS126 + u"964",
                     u"KVE100221" + kS126 + u"964"}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// m_identity keeps only each unit's low byte, so U+0141 becomes 'A' (0x41). A filter spelled with
// that narrowed text still matches, and the board is opened.
TEST_F(IdentityTest, FilterComparesWithTheNarrowedIdentity) {
    world.Add(SliF1(u"\u0141B"));
    device.m_identityFilter = u"KVE100221AB964";

    EXPECT_EQ(Discover(), 2);
}

// U+0100 narrows to a zero unit inside m_identity. A filter equal to the text before that zero
// returns 0, so the comparison covers the whole identity, zero included.
TEST_F(IdentityTest, TheIdentityBeforeAZeroUnitIsNoMatch) {
    world.Add(SliF1(u"A\u0100B"));
    device.m_identityFilter = u"KVE100221A";

    EXPECT_EQ(Discover(), 0);
}

// The second Discover reads a board that has lost its manufacturer and serial and now has a
// one-letter product. The buffers must come out wholly zero or hold just "P", so each is cleared
// before its read, and the identity falls back to the no-serial form.
TEST_F(IdentityTest, StringsAreClearedBeforeTheyAreRead) {
    world.Add(SliF1());
    ASSERT_EQ(Discover(), 2);
    EXPECT_EQ(std::u16string(device.m_manufacturer), u"Test Maker");
    EXPECT_EQ(std::u16string(device.m_product), u"Test Display");
    // The script is taken by reference, so these changes take effect on the next Discover.
    Device& script = world.devices[0];
    script.manufacturer.reset();
    script.product = std::u16string(u"P");
    script.serial.reset();

    ASSERT_EQ(Discover(), 2);

    EXPECT_TRUE(AllZero(device.m_manufacturer, sizeof(device.m_manufacturer)));
    EXPECT_EQ(std::u16string(device.m_product), u"P");
    EXPECT_TRUE(AllZero(device.m_product + 1, sizeof(device.m_product) - sizeof(WCHAR)));
    EXPECT_TRUE(AllZero(device.m_serialNumber, sizeof(device.m_serialNumber)));
    EXPECT_EQ(device.m_identity, u"KVE100221964");
}

// ---------------------------------------------------------------- capabilities

struct ButtonCase {
    const char* name;
    std::vector<HIDP_BUTTON_CAPS> entries;
    // The entry count the script announces, which may differ from entries.size(); status, when
    // set, overrides the result of the button capability request.
    USHORT claimed;
    std::optional<NTSTATUS> status;
    int32_t count;
    int length;  // handed to the button capability request
};

// IsRange stays false from the zero-initialisation. Range.UsageMin overlays NotRange.Usage (3) and
// Range.UsageMax overlays the zeroed Reserved1, so reading the entry as a range gives 0 - 3 + 1 =
// -2.
HIDP_BUTTON_CAPS Single(USAGE usage) {
    HIDP_BUTTON_CAPS entry = {};
    entry.UsagePage = 0x09;
    entry.NotRange.Usage = usage;
    return entry;
}

// Entry i covers usages i+1..i+8, so the first entry has 8 buttons whatever the count.
std::vector<HIDP_BUTTON_CAPS> Ranges(size_t count) {
    std::vector<HIDP_BUTTON_CAPS> entries;
    for (USAGE i = 0; i < count; ++i) entries.push_back(Device::ButtonRange(i + 1, i + 8));
    return entries;
}

class ButtonCountTest : public IdentityTest, public ::testing::WithParamInterface<ButtonCase> {};

// Only one capability request is made, and the connection stays open with all three handles, so a
// large answer writes nothing past the room it asked for.
TEST_P(ButtonCountTest, ComesFromTheFirstEntry) {
    const ButtonCase& c = GetParam();
    Device& script = world.Add(SliF1().Buttons(c.entries, c.claimed));
    script.buttonCapsStatus = c.status;

    ASSERT_EQ(Discover(), 2);

    EXPECT_EQ(device.m_buttonCount, c.count);
    // The length asked for is the claimed count capped at 32: 1000 and 40 both give 32, while 0
    // gives 0 and leaves no entry to count.
    EXPECT_EQ(world.CallsTo("HidP_GetSpecificButtonCaps"),
              std::vector<std::string>{"HidP_GetSpecificButtonCaps(0, 0, 0, 0, length=" +
                                       std::to_string(c.length) + ", preparsed#0)"});
    // Nothing past the entries was overwritten.
    EXPECT_EQ(device.m_connected, 1);
    ExpectOpen({"query#0", "write#0", "read#0"});
}

// RequestFails counts 0 even with a full range in the script, so a failed request leaves the count
// at its default. TooSmallWithoutRoom claims no entries, so a length of 0 leaves nothing read.
INSTANTIATE_TEST_SUITE_P(
    Entries, ButtonCountTest,
    ::testing::Values(
        ButtonCase{"Range1To32", {Device::ButtonRange(1, 32)}, 1, std::nullopt, 32, 1},
        ButtonCase{"OneButton", {Device::ButtonRange(5, 5)}, 1, std::nullopt, 1, 1},
        ButtonCase{"FirstEntryOnly", {Device::ButtonRange(1, 8), Device::ButtonRange(9, 24)}, 2,
                   std::nullopt, 8, 2},
        // A single usage is read as a range all the same.
        ButtonCase{"NotARange", {Single(3)}, 1, std::nullopt, -2, 1},
        ButtonCase{"NoButtons", {}, 0, std::nullopt, 0, 0},
        // Success without entries leaves nothing to count.
        ButtonCase{"SuccessWithoutEntries", {}, 0, HIDP_STATUS_SUCCESS, 0, 0},
        ButtonCase{"RequestFails", {Device::ButtonRange(1, 32)}, 1,
                   HIDP_STATUS_INVALID_PREPARSED_DATA, 0, 1},
        ButtonCase{"ClaimsMoreThanItHas", {Device::ButtonRange(1, 16)}, 1000, std::nullopt, 16, 32},
        // The request answers "buffer too small" with the entries that fit.
        ButtonCase{"MoreThanTheConnectionKeeps", Ranges(40), 40, std::nullopt, 8, 32},
        ButtonCase{"TooSmallWithoutRoom", Ranges(3), 0, std::nullopt, 0, 0}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return info.param.name; });

// Discover and each of the two later ReadCapabilities calls take preparsed data, read the caps and
// the first button entry, and free the data as the very next call, even when the button request
// fails.
TEST_F(IdentityTest, PreparsedDataIsFreedRightAfterTheCapabilities) {
    world.Add(SliF1());
    ASSERT_EQ(Discover(), 2);
    HIDP_CAPS copy;
    ASSERT_TRUE(device.ReadCapabilities(&copy));
    world.devices[0].buttonCapsStatus = HIDP_STATUS_USAGE_NOT_FOUND;
    ASSERT_TRUE(device.ReadCapabilities(&copy));

    std::vector<std::string> reads;
    // 21 is the length of the name compared, so this matches that call whatever its argument; the
    // four calls from there form one sequence.
    for (size_t i = 0; i < world.calls.size(); ++i)
        if (world.calls[i].compare(0, 21, "HidD_GetPreparsedData") == 0)
            reads.insert(reads.end(), world.calls.begin() + i, world.calls.begin() + i + 4);
    const std::vector<std::string> once = {
        "HidD_GetPreparsedData(read#0)", "HidP_GetCaps(preparsed#0)",
        "HidP_GetSpecificButtonCaps(0, 0, 0, 0, length=1, preparsed#0)",
        "HidD_FreePreparsedData(preparsed#0)"};
    std::vector<std::string> thrice;
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), once.begin(), once.end());
    EXPECT_EQ(reads, thrice);
    ExpectOpen({"query#0", "write#0", "read#0"});
}

// The 0xAB filler shows any byte the copy leaves unwritten. Both the destination and the
// connection's own m_caps must match the script's default caps exactly.
TEST_F(IdentityTest, CapabilitiesAreCopiedToTheDestination) {
    world.Add(SliF1());
    ASSERT_EQ(Discover(), 2);
    HIDP_CAPS copy;
    std::memset(&copy, 0xAB, sizeof(copy));

    EXPECT_TRUE(device.ReadCapabilities(&copy));

    const HIDP_CAPS expected = Device::DefaultCaps();
    EXPECT_EQ(std::memcmp(&copy, &expected, sizeof(copy)), 0);
    EXPECT_EQ(std::memcmp(&device.m_caps, &expected, sizeof(copy)), 0);
}

// Without preparsed data the read fails. The destination keeps its filler, and m_caps and
// m_buttonCount keep what Discover read (2 and 4), not the script's new 9.
TEST_F(IdentityTest, CapabilitiesThatCannotBeReadChangeNothing) {
    world.Add(SliF1().Buttons({Device::ButtonRange(1, 4)}, 1));
    ASSERT_EQ(Discover(), 2);
    world.devices[0].hasPreparsedData = false;
    world.devices[0].caps.NumberInputValueCaps = 9;
    HIDP_CAPS copy;
    std::memset(&copy, 0xAB, sizeof(copy));
    HIDP_CAPS untouched;
    std::memset(&untouched, 0xAB, sizeof(untouched));

    EXPECT_FALSE(device.ReadCapabilities(&copy));

    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof(copy)), 0);
    EXPECT_EQ(device.m_caps.NumberInputValueCaps, 2);
    EXPECT_EQ(device.m_buttonCount, 4);
}

// Neither a null nor an invalid read handle gives caps; the destination, m_caps and the button
// count all stay as they were.
TEST_F(IdentityTest, CapabilitiesOfAConnectionThatIsNotOpen) {
    HIDP_CAPS copy;
    std::memset(&copy, 0xAB, sizeof(copy));
    HIDP_CAPS untouched = copy;

    EXPECT_FALSE(device.ReadCapabilities(&copy));
    device.m_readHandle = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(device.ReadCapabilities(&copy));

    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof(copy)), 0);
    EXPECT_TRUE(AllZero(&device.m_caps, sizeof(device.m_caps)));
    EXPECT_EQ(device.m_buttonCount, 0);
    // The null handle is asked and refused; the invalid one is not even asked.
    EXPECT_EQ(world.calls, std::vector<std::string>{"HidD_GetPreparsedData(null)"});
    // Puts back the null handle the connection started with, so the test ends with the connection
    // as it found it.
    device.m_readHandle = nullptr;
}

}  // namespace
