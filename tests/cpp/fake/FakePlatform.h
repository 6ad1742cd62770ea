// A scripted world behind the platform calls of os/win32.h.
//
// A test describes the HID interfaces present, how each call on them turns
// out (result and last-error code), the Documents folder, the file system and
// the named mutex. The fake answers the engine's calls from that script,
// records every call as text ("Name(arguments)"), and keeps track of the
// handles and preparsed data it gave out, so a test can assert the order of
// the calls and that nothing stays open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/Allocations.h"
#include "os/win32.h"

namespace fake {

typedef std::vector<uint8_t> Bytes;

// How a call turns out: its result and the last-error code it leaves.
struct Outcome {
    bool succeeds;
    DWORD lastError;
};
inline Outcome Success(DWORD lastError = 0) { return {true, lastError}; }
inline Outcome Failure(DWORD lastError) { return {false, lastError}; }

// The three ways the engine opens an interface.
enum Access { kQuery, kWrite, kRead };
// What an open returns instead of a handle when it fails.
enum class FailedOpen { Invalid, Null };

// One HID interface. The defaults describe a healthy SLI-F1; the setters
// script its deviations and return the device, so they chain.
struct Device {
    std::u16string path;  // empty: the world names it after its index
    USHORT vendorId = 0x1DD2;
    USHORT productId = 0x1110;
    USHORT version = 0x0100;
    std::optional<std::u16string> manufacturer = u"Test Maker";
    std::optional<std::u16string> product = u"Test Display";
    std::optional<std::u16string> serial = u"A1B2";
    HIDP_CAPS caps = DefaultCaps();
    std::vector<HIDP_BUTTON_CAPS> buttonCaps = {ButtonRange(1, 32)};
    std::optional<NTSTATUS> buttonCapsStatus;  // unset: success when all fit
    bool hasPreparsedData = true;

    Outcome enumeration = Success();
    Outcome sizeQuery = Failure(ERROR_INSUFFICIENT_BUFFER);
    std::optional<DWORD> reportedDetailSize;  // unset: what the path needs
    Outcome detail = Success();
    bool terminatedPath = true;
    Outcome open[3] = {Success(), Success(), Success()};
    FailedOpen failedOpen[3] = {FailedOpen::Invalid, FailedOpen::Invalid, FailedOpen::Invalid};
    Outcome attributes = Success();
    Outcome write = Success();

    Device& Path(std::u16string value) { path = std::move(value); return *this; }
    Device& Ids(USHORT vendor, USHORT productValue) {
        vendorId = vendor;
        productId = productValue;
        return *this;
    }
    Device& Version(USHORT value) { version = value; return *this; }
    Device& Serial(std::optional<std::u16string> value) { serial = std::move(value); return *this; }
    Device& Open(Access access, Outcome outcome, FailedOpen failed = FailedOpen::Invalid) {
        open[access] = outcome;
        failedOpen[access] = failed;
        return *this;
    }
    Device& Buttons(std::vector<HIDP_BUTTON_CAPS> entries, USHORT claimed) {
        buttonCaps = std::move(entries);
        caps.NumberInputButtonCaps = claimed;
        return *this;
    }

    static HIDP_CAPS DefaultCaps();
    static HIDP_BUTTON_CAPS ButtonRange(USAGE min, USAGE max);
};

inline Device SliF1(std::u16string serial = u"A1B2") {
    return Device().Serial(std::move(serial));
}

// Whatever the fake gave out: handles, device information sets, preparsed data.
struct Resource {
    std::string label;  // "query#0", "write#0", "read#0", "set", "mutex", "preparsed#0"
    DWORD access = 0;   // files: the access they were opened with
    int device = -1;
    bool open = true;
};

struct World {
    // The script.
    std::vector<Device> devices;
    bool classSetFails = false;
    std::optional<std::u16string> documents = u"C:\\Users\\driver\\Documents";
    std::map<std::u16string, bool> paths;  // existing paths: true a folder, false a file
    bool folderCreationFails = false;
    bool mutexExists = false;
    bool mutexFails = false;
    // The first allocation after a call of this name fails.
    std::string failAllocationAfter;

    // What happened.
    std::vector<std::string> calls;
    std::vector<Bytes> writes;
    const void* lastWriteSource = nullptr;
    std::vector<std::string> misuse;  // stale or unknown handles, double closes
    std::map<void*, Resource> resources;
    DWORD clock = 0;

    Device& Add(Device device);

    // Calls whose text starts with prefix, e.g. "WriteFile" or "CreateFileW(".
    std::vector<std::string> CallsTo(const std::string& prefix) const;
    size_t CountCalls(const std::string& prefix) const;
    // Labels of the resources still open, e.g. {"query#0", "write#0"}.
    std::vector<std::string> OpenResources() const;
    const Resource* Find(const void* handle) const;

    // Internal.
    void* Issue(Resource resource);
    void Record(std::string call);
};

World& TheWorld();
// A fresh world: the default script, nothing recorded, nothing open.
World& Reset();

// Text of a wide string for messages and the call record: ASCII as is,
// anything else as \uXXXX.
std::string Narrow(const WCHAR* text);
std::string Narrow(const std::u16string& text);

// The fixture of every test on the fake: a fresh world before the derived
// fixture's members are built, and, after they are gone, no stale handle used
// and nothing closed twice.
class FakeWorldTest : public ::testing::Test {
protected:
    FakeWorldTest() : world(Reset()) {}
    ~FakeWorldTest() override {
        StopFailingAllocations();
        EXPECT_EQ(world.misuse, std::vector<std::string>());
    }
    void ExpectOpen(const std::vector<std::string>& labels) {
        EXPECT_EQ(world.OpenResources(), labels);
    }
    void ExpectNothingOpen() { ExpectOpen({}); }

    World& world;
};

}  // namespace fake
