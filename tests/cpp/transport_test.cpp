// Writing reports and closing the connection.
#include <string>

#include <gtest/gtest.h>

#include "fake/FakePlatform.h"
#include "hid/CHidDevice.h"

namespace {

// A 54-byte report with the first three bytes set and the rest zero.
const uint8_t kReport[54] = {0, 1, 0x35};

class TransportTest : public fake::FakeWorldTest {
protected:
    // Discovery must report 2 for the single fake device. The recorded calls are then cleared, so
    // each test sees only its own.
    void Open() {
        world.Add(fake::SliF1());
        device.SetDeviceIds(7634, 4368);
        ASSERT_EQ(device.Discover(), 2);
        world.calls.clear();
    }
    BOOL Write() {
        DWORD written = 0;
        return device.Write(kReport, sizeof(kReport), &written, nullptr);
    }
    // A closed device has every handle null, is not connected, and the fake world reports nothing
    // left open.
    void ExpectClosed() {
        EXPECT_EQ(device.m_connected, 0);
        EXPECT_EQ(device.m_queryHandle, nullptr);
        EXPECT_EQ(device.m_writeHandle, nullptr);
        EXPECT_EQ(device.m_readHandle, nullptr);
        ExpectNothingOpen();
    }

    CHidDevice device;
};

TEST_F(TransportTest, WriteOnANewConnectionMakesNoCall) {
    EXPECT_FALSE(Write());
    // Even when marked connected, an INVALID_HANDLE_VALUE write handle is refused without any
    // system call.
    device.m_connected = 1;
    device.m_writeHandle = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(Write());

    EXPECT_TRUE(world.calls.empty());
    // Put back to nullptr so the device is destroyed with no handle set.
    device.m_writeHandle = nullptr;
}

TEST_F(TransportTest, WriteGoesThroughTheWriteHandle) {
    Open();

    EXPECT_TRUE(Write());

    EXPECT_EQ(world.calls, std::vector<std::string>{"WriteFile(write#0, 54, ptr, null)"});
    EXPECT_EQ(world.writes, std::vector<fake::Bytes>{fake::Bytes(kReport, kReport + 54)});
    // The caller's buffer is handed to WriteFile as it is, not a copy of it.
    EXPECT_EQ(world.lastWriteSource, kReport);
}

// Only a pending write keeps the device connected; after any other failure
// nothing reaches the system until the next discovery.
TEST_F(TransportTest, FailedWriteDisconnects) {
    const struct {
        DWORD error;
        bool staysConnected;
    } cases[] = {{ERROR_DEVICE_NOT_CONNECTED, false},
                 {ERROR_GEN_FAILURE, false},
                 {ERROR_ACCESS_DENIED, false},
                 {0, false},
                 {ERROR_IO_PENDING, true}};
    // Every case resets the fake world and opens afresh. An error of 0 disconnects as well; only
    // ERROR_IO_PENDING keeps the device connected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        fake::Reset();
        Open();
        world.devices[0].write = fake::Failure(c.error);

        EXPECT_FALSE(Write());
        EXPECT_EQ(device.m_connected, c.staysConnected ? 1 : 0);
        world.devices[0].write = fake::Success();
        // After the failure, the pending case issues a second WriteFile (2 calls), while every
        // other case refuses before reaching the system (1 call).
        EXPECT_EQ(Write(), c.staysConnected ? TRUE : FALSE);

        EXPECT_EQ(world.CountCalls("WriteFile"), c.staysConnected ? 2u : 1u);
        ExpectOpen({"query#0", "write#0", "read#0"});  // closing is not the write's job
        device.Close();
        // The fake recorded no misuse of handles across the failure and the close.
        EXPECT_TRUE(world.misuse.empty());
    }
}

TEST_F(TransportTest, NextDiscoveryRecoversFromAFailedWrite) {
    Open();
    world.devices[0].write = fake::Failure(ERROR_DEVICE_NOT_CONNECTED);
    Write();
    world.devices[0].write = fake::Success();

    ASSERT_EQ(device.Discover(), 2);

    EXPECT_TRUE(Write());
}

TEST_F(TransportTest, CloseClosesWriteReadQueryOnceEach) {
    Open();

    device.Close();
    device.Close();

    // The order is write, read, query, and the second Close adds no call at all.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"CloseHandle(write#0)", "CloseHandle(read#0)",
                                                     "CloseHandle(query#0)"}));
    ExpectClosed();
    EXPECT_FALSE(Write());
}

TEST_F(TransportTest, CloseAfterAFailedQueryOpenClosesNothing) {
    // The failed query open leaves INVALID_HANDLE_VALUE. Close must not pass that to CloseHandle,
    // yet it still resets the device to closed.
    world.Add(fake::SliF1()).Open(fake::kQuery, fake::Failure(ERROR_ACCESS_DENIED));
    device.SetDeviceIds(7634, 4368);
    ASSERT_EQ(device.Discover(), 0);
    ASSERT_EQ(device.m_queryHandle, INVALID_HANDLE_VALUE);
    world.calls.clear();

    device.Close();

    EXPECT_TRUE(world.calls.empty());
    ExpectClosed();
}

TEST_F(TransportTest, ReleaseClosesAndEmptiesTheTexts) {
    // Set before opening, so that Release must also clear a filter the caller supplied.
    device.m_identityFilter = u"KVE100221A1B2964";
    Open();
    ASSERT_FALSE(device.m_devicePath.empty());

    device.Release();

    ExpectClosed();
    EXPECT_EQ(device.m_interfaceDetail, nullptr);
    EXPECT_TRUE(device.m_identityFilter.empty());
    EXPECT_TRUE(device.m_devicePath.empty());
    EXPECT_TRUE(device.m_identity.empty());
}

TEST_F(TransportTest, DestructionClosesTheConnection) {
    world.Add(fake::SliF1());
    {
        // The destructor alone must close every handle discovery opened.
        CHidDevice connection;
        connection.SetDeviceIds(7634, 4368);
        ASSERT_EQ(connection.Discover(), 2);
    }
    ExpectNothingOpen();
}

}  // namespace
