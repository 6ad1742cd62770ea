// The engine object: construction, the storage step, start-up, shut-down,
// and the process-wide marker.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/CEngineManager.h"
#include "engine/CMyGlobals.h"
#include "fake/FakePlatform.h"
#include "fake/ReportImage.h"

namespace {

using fake::BlankImage;
using fake::Bytes;
using fake::Image;
using fake::World;

// Tests the engine manager against a faked Win32 world. Each fixture derives from FakeWorldTest,
// whose `world` records every platform call as a string, holds faked folders, devices, mutex state
// and written reports, and can fail a chosen allocation. The tests check that construction
// converts the identity filter into the engine and into its board's device. They check that
// PrepareStorageFolders looks up Documents and then checks and creates two folders, and that
// StartUp and Initialise map discovery results to outcomes and messages. Destruction must blank
// and close whatever is open, and CMyGlobals must create and close a named mutex. Each
// parameterised suite pairs a script that shapes the world with the expected calls, result and
// printed output.
class EngineTest : public fake::FakeWorldTest {};

// ---------------------------------------------------------------- construction

struct FilterCase {
    const char* name;
    // Bytes handed to the CEngineManager constructor; not every case is valid UTF-8.
    std::string bytes;
    // Expected value of both m_identityFilter copies after construction.
    std::u16string filter;
    std::vector<std::string> conversion;  // the calls of one conversion
};

class FilterTest : public EngineTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, ConvertedIntoBothCopies) {
    const FilterCase& c = GetParam();

    // Construction alone, with no Initialise, must already fill both filter fields.
    CEngineManager engine(c.bytes);

    EXPECT_EQ(engine.m_identityFilter, c.filter);
    EXPECT_EQ(engine.m_board.m_device.m_identityFilter, c.filter);
    // m_initialised stays false until Initialise returns Ready, as InitTest checks.
    EXPECT_FALSE(engine.m_initialised);
    // timeBeginPeriod(1) is the first recorded call of each construction, before any conversion.
    std::vector<std::string> expected = {"timeBeginPeriod(1)"};
    // The conversion calls appear twice, once per copy of the filter; the empty text records none,
    // so the expected list is then only timeBeginPeriod.
    for (int copy = 0; copy < 2; ++copy)
        expected.insert(expected.end(), c.conversion.begin(), c.conversion.end());
    EXPECT_EQ(world.calls, expected);
}

// Except for LowByteZero, which records two calls of 2, the count given to mbstowcs is the number
// of characters in the text plus one. The 16-character identity gives mbstowcs(17), the
// 14-character Latin1 text gives mbstowcs(15), and the single character beyond the basic plane
// gives mbstowcs(2) although it yields two UTF-16 units.
INSTANTIATE_TEST_SUITE_P(
    Texts, FilterTest,
    // The text's characters, each reduced to its low eight bits as the
    // identity's are, then widened by the C runtime.
    ::testing::Values(
        FilterCase{"None", "", u"", {}},
        FilterCase{"Identity", "KVE100221A1B2964", u"KVE100221A1B2964", {"mbstowcs(17)"}},
        FilterCase{"Latin1", "KVE100221\xC3\xA9Z964", u"KVE100221\u00E9Z964", {"mbstowcs(15)"}},
        FilterCase{"AboveLatin1", "\xC5\x81" "B", u"AB", {"mbstowcs(3)"}},
        // U+1F600 is two UTF-16 units, D83D and DE00, as in a serial string.
        FilterCase{"BeyondTheBasicPlane", "\xF0\x9F\x98\x80", std::u16string(u"=\0", 2),
                   {"mbstowcs(2)"}},
        // A character whose low byte is 0 stays in the text and cuts nothing.
        FilterCase{"LowByteZero", "A\xC4\x80" "B", std::u16string(u"A\0B", 3),
                   {"mbstowcs(2)", "mbstowcs(2)"}},
        FilterCase{"NotUtf8", "A\xFF", u"A\u00FD", {"mbstowcs(3)"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(EngineTest, ConstructionThatRunsOutOfMemoryLeavesNothingBehind) {
    const std::string filter = "KVE100221A1B2C3D4E5F6964";
    size_t allocations = 0;
    {
        // A first run without failures counts how many allocations construction makes; that count
        // bounds the loop below.
        const size_t before = fake::Allocations();
        std::unique_ptr<CEngineManager> engine(new CEngineManager(filter));
        allocations = fake::Allocations() - before;
    }
    // More than one allocation means some injected failures come after earlier allocations have
    // succeeded, so unwinding must release partly built state.
    ASSERT_GT(allocations, 1u);

    // Each pass fails exactly the nth allocation. Construction must throw bad_alloc, the failure
    // must really have been injected, and no report may be written and no handle closed while
    // unwinding.
    for (size_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        world.calls.clear();
        fake::FailAllocation(nth);
        // The delete only runs if construction unexpectedly succeeds, so a missed throw does not
        // leak the engine.
        EXPECT_THROW(delete new CEngineManager(filter), std::bad_alloc);
        EXPECT_TRUE(fake::AllocationFailed());
        EXPECT_EQ(world.CountCalls("WriteFile"), 0u);
        EXPECT_EQ(world.CountCalls("CloseHandle"), 0u);
    }
    // After all passes, no faked handle remains open.
    ExpectNothingOpen();
}

// ---------------------------------------------------------------- storage folders

const std::u16string kDocuments = u"C:\\Users\\driver\\Documents";
const std::u16string kFolder = kDocuments + u"\\kvengine";
const std::u16string kCfg = kFolder + u"\\cfg";
// The Documents lookup, folder id 5, which must be the first recorded call of every storage step.
const std::string kLookup = "SHGetFolderPathW(null, 5, null, 0)";

// Builds the recorded form of an attribute query, with the path narrowed to compare against
// world.calls.
std::string Attributes(const std::u16string& path) {
    return "GetFileAttributesW(" + fake::Narrow(path) + ")";
}
// Builds the recorded form of a folder creation with null security attributes.
std::string Create(const std::u16string& path) {
    return "CreateDirectoryW(" + fake::Narrow(path) + ", null)";
}

struct StorageCase {
    const char* name;
    std::function<void(World&)> script;
    // Value PrepareStorageFolders must return: 0 or -1 in these cases.
    int32_t result;
    std::vector<std::string> calls;  // after the lookup
    // Exact text the step must print to stdout.
    std::string output;
};

class StorageTest : public EngineTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(StorageTest, MakesSureBothFoldersExist) {
    const StorageCase& c = GetParam();
    // The script shapes the world before the call; as BothMissing shows, the default world has
    // neither folder yet.
    c.script(world);
    testing::internal::CaptureStdout();

    EXPECT_EQ(PrepareStorageFolders(), c.result);

    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    ASSERT_FALSE(world.calls.empty());
    // The lookup always comes first; the calls after it are compared as a whole and in order.
    EXPECT_EQ(world.calls[0], kLookup);
    EXPECT_EQ(std::vector<std::string>(world.calls.begin() + 1, world.calls.end()), c.calls);
}

// Each folder is queried before creation is tried, and creation is tried only when the query finds
// nothing; the parent folder comes before cfg. Failed creations, a plain file in the way or an
// absent Documents folder still return 0. Only a failed lookup returns -1, prints an error and
// makes no further calls.
INSTANTIATE_TEST_SUITE_P(
    Worlds, StorageTest,
    ::testing::Values(
        StorageCase{"BothMissing", [](World&) {}, 0,
                    {Attributes(kFolder), Create(kFolder), Attributes(kCfg), Create(kCfg)}, ""},
        StorageCase{"BothPresent",
                    [](World& w) { w.paths[kFolder] = w.paths[kCfg] = true; }, 0,
                    {Attributes(kFolder), Attributes(kCfg)}, ""},
        StorageCase{"OnlyTheFirst", [](World& w) { w.paths[kFolder] = true; }, 0,
                    {Attributes(kFolder), Attributes(kCfg), Create(kCfg)}, ""},
        // A plain file counts as present; cfg then cannot be made, which is no failure.
        StorageCase{"PlainFile", [](World& w) { w.paths[kFolder] = false; }, 0,
                    {Attributes(kFolder), Attributes(kCfg), Create(kCfg)}, ""},
        StorageCase{"CreationFails", [](World& w) { w.folderCreationFails = true; }, 0,
                    {Attributes(kFolder), Create(kFolder), Attributes(kCfg), Create(kCfg)}, ""},
        StorageCase{"DocumentsFolderAbsent", [](World& w) { w.paths.clear(); }, 0,
                    {Attributes(kFolder), Create(kFolder), Attributes(kCfg), Create(kCfg)}, ""},
        StorageCase{"LookupFails", [](World& w) { w.documents.reset(); }, -1, {},
                    "Error: can't access the storage directory!"}),
    [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

TEST_F(EngineTest, StorageFoldersAreCreated) {
    // In the default world, success leaves both paths present in world.paths.
    EXPECT_EQ(PrepareStorageFolders(), 0);

    EXPECT_EQ(world.paths.count(kFolder), 1u);
    EXPECT_EQ(world.paths.count(kCfg), 1u);
}

TEST_F(EngineTest, StorageStepOutOfMemoryFailsQuietly) {
    size_t allocations = 0;
    {
        // Counts the allocations of one successful run to bound the loop.
        const size_t before = fake::Allocations();
        ASSERT_EQ(PrepareStorageFolders(), 0);
        allocations = fake::Allocations() - before;
    }
    ASSERT_GT(allocations, 0u);

    // Every injected failure makes the step return -1 without printing, unlike a failed lookup,
    // which prints an error.
    for (size_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        testing::internal::CaptureStdout();
        fake::FailAllocation(nth);
        EXPECT_EQ(PrepareStorageFolders(), -1);
        EXPECT_TRUE(fake::AllocationFailed());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// ---------------------------------------------------------------- start-up

TEST_F(EngineTest, StartUpTakesTheDeviceAndBlanksIt) {
    // One faked device with the board's ids and default capabilities.
    world.Add(fake::SliF1());
    CEngineManager engine("");
    CSliF1Board& board = engine.m_board;
    // Fills the report with 0xEE so the blank report StartUp writes cannot be mistaken for
    // leftover memory.
    std::memset(&board.m_report, 0xEE, sizeof(board.m_report));

    // 2 is the result when the device was found, opened and taken.
    EXPECT_EQ(board.StartUp(), 2);

    // 7634 and 4368 are 0x1DD2 and 0x1110, the vendor and product ids named in the init messages.
    EXPECT_EQ(board.m_device.m_vendorId, 7634);
    EXPECT_EQ(board.m_device.m_productId, 4368);
    const HIDP_CAPS expected = fake::Device::DefaultCaps();
    EXPECT_EQ(std::memcmp(&board.m_hidCaps, &expected, sizeof(expected)), 0);
    // After discovery: the capabilities once more, for the board, then the blank report.
    const std::vector<std::string> calls = world.calls;
    // Calls up to the destruction of the device information set belong to discovery; only the
    // calls after it are compared.
    auto end = std::find(calls.begin(), calls.end(), "SetupDiDestroyDeviceInfoList(set)");
    ASSERT_NE(end, calls.end());
    // The board reads the capabilities again through the read handle and queries button caps with
    // length 1. It then frees the preparsed data and writes one 54-byte report through the write
    // handle.
    EXPECT_EQ(std::vector<std::string>(end + 1, calls.end()),
              (std::vector<std::string>{
                  "HidD_GetPreparsedData(read#0)", "HidP_GetCaps(preparsed#0)",
                  "HidP_GetSpecificButtonCaps(0, 0, 0, 0, length=1, preparsed#0)",
                  "HidD_FreePreparsedData(preparsed#0)", "WriteFile(write#0, 54, ptr, null)"}));
    EXPECT_EQ(world.writes, std::vector<Bytes>{BlankImage()});
    EXPECT_EQ(Image(board), BlankImage());
    // Three handles stay open afterwards, query, write and read, for the destructor to close.
    ExpectOpen({"query#0", "write#0", "read#0"});
}

struct StartUpCase {
    const char* name;
    std::function<void(World&)> script;
    std::string filter;
    // StartUp result: here 0 means nothing taken, 1 cut short and 2 taken.
    int32_t result;
    // Whether m_hidCaps ends up equal to the default capabilities.
    bool capsRead;
};

class StartUpTest : public EngineTest, public ::testing::WithParamInterface<StartUpCase> {};

// Below 2 the start-up stops after discovery: no capabilities, no report,
// and the image as it was.
TEST_P(StartUpTest, ResultDecidesWhatFollows) {
    const StartUpCase& c = GetParam();
    c.script(world);
    CEngineManager engine(c.filter);
    std::memset(&engine.m_board.m_report, 0xEE, sizeof(engine.m_board.m_report));
    const Bytes before = Image(engine.m_board);

    EXPECT_EQ(engine.m_board.StartUp(), c.result);

    // Only a result of 2 blanks the image and writes exactly once; 0 and 1 leave both the image
    // and the writes untouched.
    const bool taken = c.result == 2;
    EXPECT_EQ(Image(engine.m_board), taken ? BlankImage() : before);
    EXPECT_EQ(world.writes, taken ? std::vector<Bytes>{BlankImage()} : std::vector<Bytes>());
    const HIDP_CAPS expected = fake::Device::DefaultCaps();
    // Reading the caps does not follow from the result: CapabilitiesUnreadable returns 2 yet
    // leaves m_hidCaps unlike the defaults.
    EXPECT_EQ(std::memcmp(&engine.m_board.m_hidCaps, &expected, sizeof(expected)) == 0, c.capsRead);
}

// OnlyTheConstructionIds offers a device with the right vendor but product 0x0103, which is not
// taken. FilteredOut's filter differs from the device's identity. CutShort is the only case that
// yields 1.
INSTANTIATE_TEST_SUITE_P(
    Worlds, StartUpTest,
    ::testing::Values(
        StartUpCase{"Taken", [](World& w) { w.Add(fake::SliF1()); }, "", 2, true},
        StartUpCase{"NoDevice", [](World&) {}, "", 0, false},
        StartUpCase{"OnlyTheConstructionIds",
                    [](World& w) { w.Add(fake::Device().Ids(0x1DD2, 0x0103)); }, "", 0, false},
        StartUpCase{"FilteredOut", [](World& w) { w.Add(fake::SliF1()); }, "KVE100221XXXX964", 0,
                    false},
        StartUpCase{"CapabilitiesUnreadable",
                    [](World& w) { w.Add(fake::SliF1()).hasPreparsedData = false; }, "", 2, false},
        StartUpCase{"CutShort",
                    [](World& w) {
                        w.Add(fake::SliF1());
                        // Fails the next allocation after the serial number string is fetched, so
                        // start-up stops while the identity is being read.
                        w.failAllocationAfter = "HidD_GetSerialNumberString";
                    },
                    "", 1, false}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- init

struct InitCase {
    const char* name;
    std::function<void(World&)> script;
    std::string filter;
    // Value Initialise must return.
    InitOutcome outcome;
    // Text InitFailureMessage gives for that outcome; empty for Ready.
    std::string message;
};

class InitTest : public EngineTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, OutcomeAndMessage) {
    const InitCase& c = GetParam();
    c.script(world);
    CEngineManager engine(c.filter);
    // Captured output is discarded; only the returned message is compared.
    testing::internal::CaptureStdout();

    EXPECT_EQ(engine.Initialise(), c.outcome);

    testing::internal::GetCapturedStdout();
    // The message is taken for the expected outcome, so it is checked even if Initialise returned
    // another one.
    EXPECT_EQ(engine.InitFailureMessage(c.outcome), c.message);
    EXPECT_EQ(engine.m_initialised, c.outcome == InitOutcome::Ready);
}

// Adds a standard device whose write handle fails to open with the given error code.
fake::Device& Unopenable(World& w, DWORD error) {
    return w.Add(fake::SliF1().Open(fake::kWrite, fake::Failure(error)));
}

// Each reason in a message is the error number of the failure: 87 from the failed class set, 5
// from ERROR_ACCESS_DENIED and 1167 from ERROR_DEVICE_NOT_CONNECTED. Only access denied adds the
// rules hint. A failed class set and a missing interface share NoInterface but differ in their
// messages.
INSTANTIATE_TEST_SUITE_P(
    Worlds, InitTest,
    ::testing::Values(
        InitCase{"Ready", [](World& w) { w.Add(fake::SliF1()); }, "", InitOutcome::Ready, ""},
        InitCase{"StorageFailed",
                 [](World& w) {
                     w.Add(fake::SliF1());
                     w.documents.reset();
                 },
                 "", InitOutcome::StorageFailed, "error: device init failed!"},
        InitCase{"NoInterface", [](World&) {}, "", InitOutcome::NoInterface,
                 "error: no SLI-F1 device found! No HID interface has its ids "
                 "(vendor 0x1DD2, product 0x1110)."},
        InitCase{"ClassSetFails",
                 [](World& w) {
                     w.Add(fake::SliF1());
                     w.classSetFails = true;
                 },
                 "", InitOutcome::NoInterface,
                 "error: no SLI-F1 device found! The HID interfaces could not be listed: "
                 "reason 87."},
        InitCase{"OtherIdsOnly", [](World& w) { w.Add(fake::Device().Ids(0x1DD2, 0x0103)); }, "",
                 InitOutcome::NoInterface,
                 "error: no SLI-F1 device found! No HID interface has its ids "
                 "(vendor 0x1DD2, product 0x1110)."},
        InitCase{"FilteredOut",
                 [](World& w) {
                     w.Add(fake::SliF1());
                     // A second device with serial C3D4, so the message reports 2 devices seen.
                     w.Add(fake::SliF1(u"C3D4"));
                 },
                 "KVE100221XXXX964", InitOutcome::IdentityFilteredOut,
                 "error: no SLI-F1 device has the identity given to kvengine! 2 seen, each with "
                 "another identity."},
        InitCase{"AccessDenied", [](World& w) { Unopenable(w, ERROR_ACCESS_DENIED); }, "",
                 InitOutcome::NotOpened,
                 "error: SLI-F1 device could not be opened! reason 5. The rule in "
                 "udev/70-slif1.rules gives access to it."},
        InitCase{"ReadHandleFails",
                 [](World& w) {
                     w.Add(fake::SliF1().Open(fake::kRead,
                                              fake::Failure(ERROR_DEVICE_NOT_CONNECTED)));
                 },
                 "", InitOutcome::NotOpened,
                 "error: SLI-F1 device could not be opened! reason 1167."},
        InitCase{"CutShort",
                 [](World& w) {
                     w.Add(fake::SliF1());
                     w.failAllocationAfter = "HidD_GetSerialNumberString";
                 },
                 "", InitOutcome::CutShort,
                 "error: no SLI-F1 device found! Out of memory while its identity was read."}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return info.param.name; });

TEST_F(EngineTest, InitialisedEngineIsReadyAtOnce) {
    world.Add(fake::SliF1());
    CEngineManager engine("");
    ASSERT_EQ(engine.Initialise(), InitOutcome::Ready);
    // With calls and devices cleared, a second discovery would fail; Ready with no calls shows
    // that m_initialised short-circuits Initialise.
    world.calls.clear();
    world.devices.clear();

    EXPECT_EQ(engine.Initialise(), InitOutcome::Ready);
    EXPECT_TRUE(world.calls.empty());
}

// ---------------------------------------------------------------- shut-down

struct ShutDownCase {
    const char* name;
    // Brings the engine into the state under test before destruction.
    std::function<void(World&, CEngineManager&)> before;
    // Exact calls the destructor must make.
    std::vector<std::string> calls;
};

class ShutDownTest : public EngineTest, public ::testing::WithParamInterface<ShutDownCase> {};

TEST_P(ShutDownTest, BlanksWhatIsOpenAndClosesIt) {
    const ShutDownCase& c = GetParam();
    world.Add(fake::SliF1());
    auto engine = std::make_unique<CEngineManager>("");
    c.before(world, *engine);
    // An LED and text are set so that a blank report written at shut-down differs from the current
    // image.
    engine->m_board.SetLed(3, 1, true);
    engine->m_board.SetLeftText("12.34");
    // Clearing here leaves only the destructor's calls and writes to compare.
    world.calls.clear();
    world.writes.clear();

    engine.reset();

    EXPECT_EQ(world.calls, c.calls);
    // Only the Open case writes, and then its single report is blank.
    if (!world.writes.empty()) {
        EXPECT_EQ(world.writes, std::vector<Bytes>{BlankImage()});
    }
    ExpectNothingOpen();
}

// Handles are closed in the order write, read, query.
const std::vector<std::string> kCloseAll = {"CloseHandle(write#0)", "CloseHandle(read#0)",
                                            "CloseHandle(query#0)"};

// A report is written only when StartUp returned 2 and no write has failed since. After a failed
// write or a cut-short start, the handles are still closed but nothing is written; with nothing
// opened there are no calls at all.
INSTANTIATE_TEST_SUITE_P(
    States, ShutDownTest,
    ::testing::Values(
        ShutDownCase{"Open", [](World&, CEngineManager& e) { ASSERT_EQ(e.m_board.StartUp(), 2); },
                     {"WriteFile(write#0, 54, ptr, null)", kCloseAll[0], kCloseAll[1],
                      kCloseAll[2]}},
        ShutDownCase{"NeverStarted", [](World&, CEngineManager&) {}, {}},
        ShutDownCase{"NothingFound",
                     [](World& w, CEngineManager& e) {
                         w.devices.clear();
                         ASSERT_EQ(e.m_board.StartUp(), 0);
                     },
                     {}},
        ShutDownCase{"AfterAFailedWrite",
                     [](World& w, CEngineManager& e) {
                         ASSERT_EQ(e.m_board.StartUp(), 2);
                         // Makes later writes fail as if the device were disconnected.
                         w.devices[0].write = fake::Failure(ERROR_DEVICE_NOT_CONNECTED);
                         e.m_board.SendReport();
                     },
                     kCloseAll},
        ShutDownCase{"CutShort",
                     [](World& w, CEngineManager& e) {
                         w.failAllocationAfter = "HidD_GetSerialNumberString";
                         ASSERT_EQ(e.m_board.StartUp(), 1);
                     },
                     kCloseAll}),
    [](const ::testing::TestParamInfo<ShutDownCase>& info) { return info.param.name; });

// An engine that replaces another takes over its ModuleKey block: the address
// native code holds stays valid, with the new engine's results in it.
TEST_F(EngineTest, ReplacingEngineKeepsTheModuleKeyBlock) {
    world.Add(fake::SliF1());
    auto previous = std::make_unique<CEngineManager>("");
    ASSERT_EQ(previous->m_board.StartUp(), 2);
    // Raw address of the ModuleKey block, kept the way native code would keep it.
    const ModuleKey* held = previous->m_board.m_device.m_moduleKey.get();
    // m_found is 1 after the first engine has taken the device.
    ASSERT_EQ(held->m_found, 1);

    auto engine = std::make_unique<CEngineManager>("KVE100221XXXX964");
    // Moves the block out of the previous engine, which must still be alive here.
    engine->m_board.m_device.TakeModuleKey(previous->m_board.m_device);
    previous.reset();

    EXPECT_EQ(engine->m_board.m_device.m_moduleKey.get(), held);
    // Taking the block resets its step count and its identity.
    EXPECT_EQ(held->m_stepCount, 0);
    EXPECT_EQ(held->m_identity[0], 0);
    // The new filter excludes the device, so StartUp returns 0; the same block then shows 2 steps,
    // m_found 0 and the identity that was seen.
    ASSERT_EQ(engine->m_board.StartUp(), 0);
    EXPECT_EQ((std::pair<int32_t, int32_t>(held->m_stepCount, held->m_found)),
              (std::pair<int32_t, int32_t>(2, 0)));
    EXPECT_EQ(std::u16string(held->m_identity), u"KVE100221A1B2964");
}

// ---------------------------------------------------------------- the marker

struct MarkerCase {
    const char* name;
    // Whether the named mutex already exists before construction.
    bool exists;
    // Whether CreateMutexW fails.
    bool fails;
    std::string output;
};

class MarkerTest : public EngineTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, CreatedAtConstructionClosedAtDestruction) {
    const MarkerCase& c = GetParam();
    world.mutexExists = c.exists;
    world.mutexFails = c.fails;
    // std::optional lets construction and destruction happen at chosen points inside the test.
    std::optional<CMyGlobals> globals;

    testing::internal::CaptureStdout();
    globals.emplace();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);

    // Construction makes exactly one call: an unowned mutex named kvslif1engine with null security
    // attributes.
    EXPECT_EQ(world.calls, std::vector<std::string>{"CreateMutexW(null, 0, kvslif1engine)"});
    // A failed creation leaves m_instanceMutex null and nothing to close; an existing mutex is
    // still held and closed, with only a notice printed.
    EXPECT_EQ(globals->m_instanceMutex == nullptr, c.fails);
    globals.reset();
    EXPECT_EQ(world.CountCalls("CloseHandle(mutex)"), c.fails ? 0u : 1u);
    ExpectNothingOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, MarkerTest,
    ::testing::Values(MarkerCase{"New", false, false, ""},
                      MarkerCase{"AlreadyThere", true, false, "Korvel Engine already running!"},
                      MarkerCase{"CannotBeCreated", false, true, ""}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

}  // namespace
