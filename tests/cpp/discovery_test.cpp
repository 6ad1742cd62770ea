// Discovery: which interface is taken, what stays open, and what the
// ModuleKey block reports afterwards.
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fake/FakePlatform.h"
#include "hid/CHidDevice.h"

namespace {

using fake::Device;
using fake::Failure;
using fake::SliF1;
using fake::Success;

// SliF1 with no argument reports this identity; SliF1(u"FIRST") reports KVE100221FIRST964, as
// FilterPicksAmongTwo shows.
const std::u16string kIdentity = u"KVE100221A1B2964";

class DiscoveryTest : public fake::FakeWorldTest {
protected:
    // 7634 and 4368 are 0x1DD2 and 0x1110, the ids in the SLI-F1's path. The filter is set before
    // the ids and the search; an empty one accepts any identity.
    int32_t Discover(const std::u16string& filter = u"") {
        device.m_identityFilter = filter;
        device.SetDeviceIds(7634, 4368);
        return device.Discover();
    }
    // A taken interface n keeps exactly three handles open, which the fake names after n: query,
    // write and read.
    void ExpectTaken(int index) {
        const std::string n = std::to_string(index);
        ExpectOpen({"query#" + n, "write#" + n, "read#" + n});
        EXPECT_EQ(device.m_state, 2);
        EXPECT_EQ(device.m_connected, 1);
        EXPECT_EQ(device.m_moduleKey->m_found, 1);
        EXPECT_EQ(device.m_devicePath, world.devices[static_cast<size_t>(index)].path);
    }
    void ExpectNothingTaken() {
        ExpectNothingOpen();
        EXPECT_EQ(device.m_state, 0);
        EXPECT_EQ(device.m_connected, 0);
        EXPECT_EQ(device.m_moduleKey->m_found, 0);
    }
    // The count covers each interface examined plus, when reached, the enumeration that ran off
    // the end: one for an empty set.
    int32_t Steps() const { return device.m_moduleKey->m_stepCount; }
    std::u16string KeyIdentity() const { return device.m_moduleKey->m_identity; }

    CHidDevice device;
};

// 0x12 is DIGCF_PRESENT | DIGCF_DEVICEINTERFACE. A Sleep(1) comes before the first enumeration,
// and the set is destroyed even when it holds nothing.
TEST_F(DiscoveryTest, NoInterfaceTakesNothingInOneStep) {
    EXPECT_EQ(Discover(), 0);

    ExpectNothingTaken();
    EXPECT_EQ(Steps(), 1);
    EXPECT_EQ(KeyIdentity(), u"");
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "HidD_GetHidGuid(ptr)",
                               "SetupDiGetClassDevsW(hid, null, null, 0x12)",
                               "Sleep(1)",
                               "SetupDiEnumDeviceInterfaces(set, null, 0, cbSize=32)",
                               "SetupDiDestroyDeviceInfoList(set)",
                           }));
}

TEST_F(DiscoveryTest, TakesAnSliF1WithTheCallsInOrder) {
    const std::string path = fake::Narrow(world.Add(SliF1()).path);

    EXPECT_EQ(Discover(), 2);

    ExpectTaken(0);
    EXPECT_EQ(Steps(), 1);
    EXPECT_EQ(KeyIdentity(), kIdentity);
    // The detail size is the 4-byte cbSize plus the UTF-16 path and its terminator: a 27-character
    // path gives 4 + 2 × 28 = 60. The first detail call passes no buffer and a size of 0.
    const std::string detailSize = std::to_string(4 + 2 * (path.size() + 1));
    // The query handle opens with no access, only to read attributes; write and read handles
    // follow once the ids match. Share mode 3 is read | write, disposition 3 OPEN_EXISTING, only
    // the read handle is overlapped. Strings get 520-byte buffers, the serial 252 bytes; preparsed
    // data is freed before the set.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "HidD_GetHidGuid(ptr)",
                               "SetupDiGetClassDevsW(hid, null, null, 0x12)",
                               "Sleep(1)",
                               "SetupDiEnumDeviceInterfaces(set, null, 0, cbSize=32)",
                               "SetupDiGetDeviceInterfaceDetailW(set, null, 0, ptr, null)",
                               "SetupDiGetDeviceInterfaceDetailW(set, cbSize=8, " + detailSize +
                                   ", ptr, null)",
                               "CreateFileW(" + path + ", 0x0, 3, null, 3, 0x0, null)",
                               "HidD_GetAttributes(query#0, Size=12)",
                               "CreateFileW(" + path + ", 0x40000000, 3, null, 3, 0x0, null)",
                               "CreateFileW(" + path +
                                   ", 0x80000000, 3, null, 3, 0x40000000, null)",
                               "HidD_SetNumInputBuffers(read#0, 2)",
                               "Sleep(100)",
                               "HidD_GetManufacturerString(read#0, 520)",
                               "HidD_GetProductString(read#0, 520)",
                               "wsprintfW(%x.%02x)",
                               "HidD_GetSerialNumberString(read#0, 252)",
                               "mbstowcs(17)",
                               "HidD_GetPreparsedData(read#0)",
                               "HidP_GetCaps(preparsed#0)",
                               "HidP_GetSpecificButtonCaps(0, 0, 0, 0, length=1, preparsed#0)",
                               "HidD_FreePreparsedData(preparsed#0)",
                               "SetupDiDestroyDeviceInfoList(set)",
                           }));
    // The detail buffer lives only through the search.
    EXPECT_EQ(device.m_interfaceDetail, nullptr);
}

TEST_F(DiscoveryTest, StepCountIsTheIndexOfTheDeviceTakenPlusOne) {
    // Up to three non-matching devices come before the SLI-F1; each round resets the world and
    // closes its device, so no handle carries over.
    for (int others = 0; others < 4; ++others) {
        fake::Reset();
        for (int i = 0; i < others; ++i) world.Add(Device().Ids(0x046D, 0xC52B));
        world.Add(SliF1());
        CHidDevice fresh;
        fresh.SetDeviceIds(7634, 4368);

        EXPECT_EQ(fresh.Discover(), 2);

        EXPECT_EQ(fresh.m_moduleKey->m_stepCount, others + 1);
        EXPECT_EQ(world.OpenResources().size(), 3u);
        fresh.Close();
    }
}

// Each decoy shares at most one id with the SLI-F1 or swaps them; a decoy costs one open, the
// query handle, and Close leaves the fake recording no misuse.
TEST_F(DiscoveryTest, OtherDevicesArePassedOverAndClosed) {
    const std::pair<USHORT, USHORT> decoys[] = {
        {0x1DD2, 0x0103}, {0x046D, 0xC52B}, {0x1110, 0x1DD2}, {0x1DD2, 0x1111}};
    for (auto ids : decoys) {
        SCOPED_TRACE(testing::Message() << std::hex << ids.first << ":" << ids.second);
        fake::Reset();
        world.Add(Device().Ids(ids.first, ids.second));

        EXPECT_EQ(Discover(), 0);
        ExpectNothingTaken();
        // Two steps: the decoy and the enumeration that found nothing more.
        EXPECT_EQ(Steps(), 2);

        world.Add(SliF1());
        world.calls.clear();
        EXPECT_EQ(Discover(), 2);
        ExpectTaken(1);
        EXPECT_EQ(world.CountCalls("CreateFileW(" + fake::Narrow(world.devices[0].path)), 1u);
        device.Close();
        EXPECT_TRUE(world.misuse.empty());
    }
}

// With ids no device carries, no string is read: ids are checked before any identity is read.
TEST_F(DiscoveryTest, IdsThatNoDeviceCarriesTakeNothing) {
    world.Add(SliF1());
    world.Add(SliF1(u"C3D4"));
    device.SetDeviceIds(0x1DD2, 0x2222);

    EXPECT_EQ(device.Discover(), 0);

    ExpectNothingTaken();
    EXPECT_EQ(Steps(), 3);
    EXPECT_EQ(world.CountCalls("HidD_GetManufacturerString"), 0u);
}

// One interface's deviation from a healthy SLI-F1.
struct Quirk {
    const char* name;
    std::function<void(Device&)> apply;
};

std::string QuirkName(const ::testing::TestParamInfo<Quirk>& info) {
    return info.param.name;
}

// The open fails with ERROR_ACCESS_DENIED and hands back INVALID_HANDLE_VALUE or, with
// FailedOpen::Null, a null handle; discovery treats either as failure.
std::function<void(Device&)> OpenFails(fake::Access access,
                                       fake::FailedOpen result = fake::FailedOpen::Invalid) {
    return [=](Device& d) { d.Open(access, Failure(ERROR_ACCESS_DENIED), result); };
}

// An interface that fails one of the tests is passed over and the search
// goes on: the healthy SLI-F1 behind it is taken.
class PassOverTest : public DiscoveryTest, public ::testing::WithParamInterface<Quirk> {};

// ExpectTaken(1) sees only the second device's three handles, so every handle opened on the first
// was closed.
TEST_P(PassOverTest, LeavesNothingOpenAndGoesOn) {
    GetParam().apply(world.Add(SliF1(u"BAD")));
    world.Add(SliF1());

    EXPECT_EQ(Discover(), 2);

    ExpectTaken(1);
    EXPECT_EQ(Steps(), 2);
    EXPECT_EQ(KeyIdentity(), kIdentity);
}

TEST_P(PassOverTest, AloneTakesNothing) {
    GetParam().apply(world.Add(SliF1()));

    EXPECT_EQ(Discover(), 0);

    ExpectNothingTaken();
    EXPECT_EQ(Steps(), 2);
}

// The LeavesAnError cases succeed while leaving a nonzero last error; discovery passes them over
// all the same, so it checks GetLastError and not only the return value.
INSTANTIATE_TEST_SUITE_P(
    Quirks, PassOverTest,
    ::testing::Values(
        Quirk{"QueryOpenFails", OpenFails(fake::kQuery)},
        Quirk{"QueryOpenGivesNull", OpenFails(fake::kQuery, fake::FailedOpen::Null)},
        Quirk{"QueryOpenLeavesAnError",
              [](Device& d) { d.Open(fake::kQuery, Success(ERROR_ALREADY_EXISTS)); }},
        Quirk{"AttributesFail", [](Device& d) { d.attributes = Failure(ERROR_GEN_FAILURE); }},
        Quirk{"AttributesLeaveAnError",
              [](Device& d) { d.attributes = Success(ERROR_GEN_FAILURE); }},
        Quirk{"WriteOpenFails", OpenFails(fake::kWrite)},
        Quirk{"WriteOpenGivesNull", OpenFails(fake::kWrite, fake::FailedOpen::Null)},
        Quirk{"ReadOpenFails", OpenFails(fake::kRead)},
        Quirk{"ReadOpenGivesNull", OpenFails(fake::kRead, fake::FailedOpen::Null)}),
    QuirkName);

// A failing enumeration or detail query ends the search: the SLI-F1 behind
// it is never examined.
class EndSearchTest : public DiscoveryTest, public ::testing::WithParamInterface<Quirk> {};

// The search ends in its first step: no handle is opened, the set is destroyed once and the detail
// buffer released.
TEST_P(EndSearchTest, StopsAtTheFirstInterface) {
    GetParam().apply(world.Add(SliF1()));
    world.Add(SliF1());

    EXPECT_EQ(Discover(), 0);

    ExpectNothingTaken();
    EXPECT_EQ(Steps(), 1);
    EXPECT_EQ(world.CountCalls("CreateFileW"), 0u);
    EXPECT_EQ(world.CountCalls("SetupDiDestroyDeviceInfoList"), 1u);
    EXPECT_EQ(device.m_interfaceDetail, nullptr);
}

// A reported detail size of 6 or 0, below the 8-byte fixed part, ends the search, as does a size
// query failing with ERROR_INVALID_PARAMETER; a size query succeeding cleanly does not, as
// TakenDespiteTest shows.
INSTANTIATE_TEST_SUITE_P(
    Quirks, EndSearchTest,
    ::testing::Values(
        Quirk{"EnumerationFails", [](Device& d) { d.enumeration = Failure(ERROR_GEN_FAILURE); }},
        Quirk{"EnumerationLeavesAnError",
              [](Device& d) { d.enumeration = Success(ERROR_GEN_FAILURE); }},
        Quirk{"SizeQueryFailsOtherwise",
              [](Device& d) { d.sizeQuery = Failure(ERROR_INVALID_PARAMETER); }},
        Quirk{"SizeQuerySucceedsWithAnError",
              [](Device& d) { d.sizeQuery = Success(ERROR_GEN_FAILURE); }},
        Quirk{"DetailQueryFails", [](Device& d) { d.detail = Failure(ERROR_GEN_FAILURE); }},
        Quirk{"DetailQueryLeavesAnError", [](Device& d) { d.detail = Success(ERROR_GEN_FAILURE); }},
        Quirk{"ReportedSizeTooSmall", [](Device& d) { d.reportedDetailSize = 6; }},
        Quirk{"ReportedSizeZero", [](Device& d) { d.reportedDetailSize = 0; }}),
    QuirkName);

// Even a set that cannot be created counts one step.
TEST_F(DiscoveryTest, ClassSetThatCannotBeCreatedEndsTheSearch) {
    world.classSetFails = true;
    world.Add(SliF1());

    EXPECT_EQ(Discover(), 0);

    ExpectNothingTaken();
    EXPECT_EQ(Steps(), 1);
    EXPECT_EQ(world.CountCalls("CreateFileW"), 0u);
}

// Quirks that must not keep a device from being taken.
class TakenDespiteTest : public DiscoveryTest, public ::testing::WithParamInterface<Quirk> {};

TEST_P(TakenDespiteTest, TakesTheDevice) {
    GetParam().apply(world.Add(SliF1()));

    EXPECT_EQ(Discover(), 2);

    ExpectTaken(0);
    EXPECT_EQ(device.m_interfaceDetail, nullptr);
}

// A reported size of 400, more than the path needs, is accepted; a path with no terminator, no
// strings, no preparsed data or no buttons still ends in a taken device.
INSTANTIATE_TEST_SUITE_P(
    Quirks, TakenDespiteTest,
    ::testing::Values(
        Quirk{"SizeQuerySucceedsCleanly", [](Device& d) { d.sizeQuery = Success(); }},
        Quirk{"ReportedSizeLarger", [](Device& d) { d.reportedDetailSize = 400; }},
        Quirk{"PathWithoutTerminator", [](Device& d) { d.terminatedPath = false; }},
        Quirk{"NoStrings",
              [](Device& d) {
                  d.manufacturer.reset();
                  d.product.reset();
                  d.serial.reset();
              }},
        Quirk{"NoPreparsedData", [](Device& d) { d.hasPreparsedData = false; }},
        Quirk{"NoButtons", [](Device& d) { d.Buttons({}, 0); }}),
    QuirkName);

TEST_F(DiscoveryTest, QueryOpenFailureStaysInTheFieldUntilReplaced) {
    world.Add(SliF1()).Open(fake::kQuery, Failure(ERROR_ACCESS_DENIED));

    EXPECT_EQ(Discover(), 0);

    // A failed open leaves INVALID_HANDLE_VALUE in m_queryHandle rather than null; the write and
    // read fields, never opened, stay null.
    EXPECT_EQ(device.m_queryHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device.m_writeHandle, nullptr);
    EXPECT_EQ(device.m_readHandle, nullptr);
}

TEST_F(DiscoveryTest, LongPathIsKeptShortButOpenedWhole) {
    const std::u16string path = u"\\\\?\\hid#" + std::u16string(300, u'x');
    world.Add(SliF1().Path(path));

    EXPECT_EQ(Discover(), 2);

    // m_devicePath keeps the first 259 of the 308 characters, while each of the three opens starts
    // with the whole path; 12 is the length of "CreateFileW(".
    EXPECT_EQ(device.m_devicePath, path.substr(0, 259));
    for (const std::string& open : world.CallsTo("CreateFileW("))
        EXPECT_EQ(open.compare(0, 12 + path.size(), "CreateFileW(" + fake::Narrow(path)), 0);
    EXPECT_EQ(world.CountCalls("CreateFileW("), 3u);
}

// ---------------------------------------------------------------- identity filter

TEST_F(DiscoveryTest, FilterEqualToTheIdentityTakesTheDevice) {
    world.Add(SliF1());

    EXPECT_EQ(Discover(kIdentity), 2);

    ExpectTaken(0);
    EXPECT_EQ(device.m_identity, kIdentity);
}

// The filter is compared with case, so the lower-case identity does not match.
TEST_F(DiscoveryTest, FilterInOtherCaseRejectsTheDevice) {
    world.Add(SliF1());

    EXPECT_EQ(Discover(u"kve100221a1b2964"), 0);

    ExpectNothingTaken();
    // A rejected device leaves m_identity empty, yet m_devicePath and the key's identity point at
    // it; its handles are closed and set back to null.
    EXPECT_EQ(device.m_identity, u"");
    EXPECT_EQ(device.m_devicePath, world.devices[0].path);
    EXPECT_EQ(KeyIdentity(), kIdentity);
    EXPECT_EQ(Steps(), 2);
    EXPECT_EQ(device.m_queryHandle, nullptr);
    EXPECT_EQ(device.m_writeHandle, nullptr);
    EXPECT_EQ(device.m_readHandle, nullptr);
}

TEST_F(DiscoveryTest, FilterPicksAmongTwo) {
    struct Case {
        std::u16string filter;
        int32_t result;
        int taken;
        int32_t steps;
        std::u16string keyIdentity;
    };
    // With no filter the first SLI-F1 is taken at step 1; a filter for the second takes it at step
    // 2; a filter nothing matches reads both, ends at step 3 and leaves the key with the last
    // identity read.
    const Case cases[] = {
        {u"", 2, 0, 1, u"KVE100221FIRST964"},
        {u"KVE100221FIRST964", 2, 0, 1, u"KVE100221FIRST964"},
        {u"KVE100221SECOND964", 2, 1, 2, u"KVE100221SECOND964"},
        {u"KVE100221THIRD964", 0, -1, 3, u"KVE100221SECOND964"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fake::Narrow(c.filter));
        fake::Reset();
        world.Add(SliF1(u"FIRST"));
        world.Add(SliF1(u"SECOND"));

        EXPECT_EQ(Discover(c.filter), c.result);

        if (c.taken >= 0)
            ExpectTaken(c.taken);
        else
            ExpectNothingTaken();
        EXPECT_EQ(Steps(), c.steps);
        EXPECT_EQ(KeyIdentity(), c.keyIdentity);
        device.Close();
        EXPECT_TRUE(world.misuse.empty());
    }
}

// ---------------------------------------------------------------- repeated discovery

TEST_F(DiscoveryTest, SecondDiscoveryClosesTheFirstsHandlesFirst) {
    world.Add(SliF1());
    ASSERT_EQ(Discover(), 2);
    world.calls.clear();

    EXPECT_EQ(Discover(), 2);

    // Before anything else the earlier handles close in the order write, read, query.
    const std::vector<std::string> start(world.calls.begin(), world.calls.begin() + 4);
    EXPECT_EQ(start, (std::vector<std::string>{"CloseHandle(write#0)", "CloseHandle(read#0)",
                                               "CloseHandle(query#0)", "HidD_GetHidGuid(ptr)"}));
    ExpectTaken(0);
}

TEST_F(DiscoveryTest, DiscoveryThatTakesNothingKeepsWhatTheLastOneRead) {
    world.Add(SliF1().Version(0x0123));
    ASSERT_EQ(Discover(), 2);
    world.devices.clear();  // unplugged

    EXPECT_EQ(Discover(), 0);

    ExpectNothingTaken();
    EXPECT_EQ(device.m_devicePath, u"\\\\?\\hid#vid_1dd2&pid_1110#0");
    EXPECT_EQ(device.m_identity, kIdentity);
    // Kept from the first run: %x.%02x turns version 0x0123 into 1.23. The serial number and the
    // key's identity, by contrast, are cleared.
    EXPECT_EQ(std::u16string(device.m_firmwareText), u"1.23");
    EXPECT_EQ(device.m_serialNumber[0], 0);
    EXPECT_EQ(KeyIdentity(), u"");
}

// ---------------------------------------------------------------- lack of memory

TEST_F(DiscoveryTest, AllocationFailureWhileReadingTheIdentityCutsTheSearchShort) {
    world.Add(Device().Ids(0x046D, 0xC52B));
    world.Add(SliF1());
    // The allocation right after the SLI-F1's serial number call fails.
    world.failAllocationAfter = "HidD_GetSerialNumberString";

    // Result 1 and state 1: the SLI-F1's three handles stay open though it is not connected, and
    // only Close releases them.
    EXPECT_EQ(Discover(), 1);

    EXPECT_TRUE(fake::AllocationFailed());
    EXPECT_EQ(device.m_state, 1);
    EXPECT_EQ(device.m_connected, 0);
    EXPECT_EQ(Steps(), 1);  // the interrupted step does not count
    EXPECT_EQ(device.m_moduleKey->m_found, 0);
    EXPECT_EQ(device.m_interfaceDetail, nullptr);
    EXPECT_EQ(world.CallsTo("SetupDiDestroyDeviceInfoList").size(), 1u);
    ExpectOpen({"query#1", "write#1", "read#1"});

    device.Close();
    ExpectNothingOpen();
}

TEST_F(DiscoveryTest, AllocationFailureWhileKeepingThePathPassesTheInterfaceOver) {
    world.Add(SliF1(u"FIRST"));
    world.Add(SliF1());
    // The allocation after the first device's attribute query fails, so its path cannot be kept
    // and it is passed over after its single query open.
    world.failAllocationAfter = "HidD_GetAttributes";

    EXPECT_EQ(Discover(), 2);

    EXPECT_TRUE(fake::AllocationFailed());
    ExpectTaken(1);
    EXPECT_EQ(Steps(), 2);
    EXPECT_EQ(world.CountCalls("CreateFileW(" + fake::Narrow(world.devices[0].path)), 1u);
}

TEST_F(DiscoveryTest, DetailBufferThatCannotBeHadEndsTheSearch) {
    world.Add(SliF1());
    // The allocation after the detail query fails, ending the search at once with nothing taken.
    world.failAllocationAfter = "SetupDiGetDeviceInterfaceDetailW";

    EXPECT_EQ(Discover(), 0);

    EXPECT_TRUE(fake::AllocationFailed());
    ExpectNothingTaken();
    EXPECT_EQ(Steps(), 1);
}

// Every allocation of a discovery that passes over a decoy, rejects one
// SLI-F1 and takes another is made to fail in turn. Whatever fails, the
// result is a state the rest of the engine knows, and a Close leaves nothing
// open; AddressSanitizer watches for leaks and stray accesses.
TEST_F(DiscoveryTest, EveryAllocationFailureLeavesAConsistentConnection) {
    const std::u16string filter = u"KVE100221WANTED964";
    // script rebuilds the same three interfaces: a decoy, an SLI-F1 the filter rejects, and the
    // wanted one at index 2.
    auto script = [&] {
        fake::Reset();
        world.Add(Device().Ids(0x1DD2, 0x0103));
        world.Add(SliF1(u"OTHER"));
        world.Add(SliF1(u"WANTED"));
    };
    size_t allocations = 0;
    {
        script();
        CHidDevice clean;
        clean.m_identityFilter = filter;
        clean.SetDeviceIds(7634, 4368);
        // Counted after construction, so the figure is the allocations Discover makes; the sweep
        // fails each of them in turn.
        const size_t before = fake::Allocations();
        ASSERT_EQ(clean.Discover(), 2);
        allocations = fake::Allocations() - before;
    }
    ASSERT_GT(allocations, 0u);

    std::set<int32_t> results;
    for (size_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " of " << allocations);
        script();
        CHidDevice connection;
        connection.m_identityFilter = filter;
        connection.SetDeviceIds(7634, 4368);
        // Armed after construction, so nth counts the same allocations as the clean run.
        fake::FailAllocation(nth);

        const int32_t result = connection.Discover();

        EXPECT_TRUE(fake::AllocationFailed());
        results.insert(result);
        EXPECT_EQ(connection.m_interfaceDetail, nullptr);
        EXPECT_EQ(world.CountCalls("SetupDiDestroyDeviceInfoList"), 1u);
        const std::vector<std::string> open = world.OpenResources();
        // Three outcomes are allowed: the wanted device taken with only its handles open, state 1
        // with three handles open but not connected, or 0 with nothing open.
        if (result == 2) {
            EXPECT_EQ(open, (std::vector<std::string>{"query#2", "write#2", "read#2"}));
            EXPECT_EQ(connection.m_connected, 1);
        } else if (result == 1) {
            EXPECT_EQ(open.size(), 3u);
            EXPECT_EQ(connection.m_connected, 0);
            EXPECT_EQ(connection.m_moduleKey->m_found, 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(open.empty());
            EXPECT_EQ(connection.m_connected, 0);
        }
        connection.Close();
        ExpectNothingOpen();
        EXPECT_TRUE(world.misuse.empty());
    }
    // The sweep reached both the identity step and the steps around it.
    EXPECT_EQ(results.count(1), 1u);
    EXPECT_EQ(results.count(0), 1u);
}

}  // namespace
