// The board's report image after each of its operations, and what reaches
// the device when it is sent.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/CSliF1Board.h"
#include "fake/FakePlatform.h"
#include "fake/ReportImage.h"

namespace {

using fake::BlankImage;
using fake::Bytes;
using fake::Image;

// Each test gets a fresh board; world, from FakeWorldTest, records every platform call and every
// byte written to a device.
class BoardTest : public fake::FakeWorldTest {
protected:
    // Takes a device through the start-up and forgets what that recorded.
    void OpenDevice() {
        world.Add(fake::SliF1());
        // StartUp must return 2, the value Discover gives when it takes a device. A failed ASSERT
        // here ends only this helper, not the test that called it.
        ASSERT_EQ(board.StartUp(), 2);
        // Clearing both logs leaves each test with only what its own steps recorded.
        world.calls.clear();
        world.writes.clear();
    }

    CSliF1Board board;
};

TEST_F(BoardTest, StartsWithTheSliF1LimitsAndAnAllZeroImage) {
    EXPECT_EQ(board.m_typeCode, 11000);
    EXPECT_EQ(board.m_maxRpmLed, 15);
    EXPECT_EQ(board.m_digits, 4);
    EXPECT_EQ(board.m_warningGroupSize, 11);
    EXPECT_EQ(board.m_maxExternalLed, 5);
    EXPECT_EQ(board.m_maxWarningLed, 6);
    EXPECT_EQ(board.m_brightness, 255);
    EXPECT_EQ(board.m_rumbleMotors, 0);
    EXPECT_EQ(Image(board), Bytes(54, 0));
    EXPECT_TRUE(board.m_leftText.empty());
    EXPECT_TRUE(board.m_rightText.empty());
    // Construction touches no device; it only raises the timer resolution.
    EXPECT_EQ(world.calls, std::vector<std::string>{"timeBeginPeriod(1)"});
}

// ---------------------------------------------------------------- LEDs

struct LedCase {
    int32_t index;
    int32_t state;
    bool rpmGroup;
    int offset;  // -1: nothing changes
    // The byte's expected value after the call; only a state of exactly 1 gives 1.
    uint8_t value;
};

class SetLedTest : public BoardTest, public ::testing::WithParamInterface<LedCase> {};

// Each case runs on a dark and on a fully lit board, so a state that should
// switch an LED off is seen doing so, and a write to any other byte shows.
TEST_P(SetLedTest, ChangesOnlyItsSlot) {
    const LedCase& c = GetParam();
    // Both baselines run on one board, and before each pass the memsets reset only the rpm and
    // warning arrays.
    for (uint8_t baseline : {0, 1}) {
        std::memset(board.m_report.rpm, baseline, sizeof(board.m_report.rpm));
        std::memset(board.m_report.warning, baseline, sizeof(board.m_report.warning));
        Bytes expected = Image(board);
        // Expected is taken after the baseline is set, so every byte but the slot must come out as
        // it went in.
        if (c.offset >= 0) expected[static_cast<size_t>(c.offset)] = c.value;

        board.SetLed(c.index, c.state, c.rpmGroup);

        EXPECT_EQ(Image(board), expected) << "baseline " << int(baseline);
    }
    // SetLed changes only the image; sending is left to SendReport.
    EXPECT_EQ(world.CountCalls("WriteFile"), 0u);
}

// RPM slot i sits at byte 3 + i for i from 0 to 14, warning slot i at byte 18 + i for i from 0 to
// 10: RPM 7 gives byte 10, warning 5 byte 23. Indices 15 and 11, negatives and INT_MAX change
// nothing; states 0, 2, -1 and INT_MIN all write 0.
INSTANTIATE_TEST_SUITE_P(
    Slots, SetLedTest,
    ::testing::Values(
        LedCase{0, 1, true, 3, 1}, LedCase{0, 0, true, 3, 0}, LedCase{0, 2, true, 3, 0},
        LedCase{0, -1, true, 3, 0}, LedCase{0, INT_MIN, true, 3, 0}, LedCase{7, 1, true, 10, 1},
        LedCase{14, 1, true, 17, 1}, LedCase{15, 1, true, -1, 0}, LedCase{-1, 1, true, -1, 0},
        LedCase{INT_MIN, 1, true, -1, 0}, LedCase{INT_MAX, 1, true, -1, 0},
        LedCase{0, 1, false, 18, 1}, LedCase{5, 1, false, 23, 1}, LedCase{6, 1, false, 24, 1},
        LedCase{10, 1, false, 28, 1}, LedCase{10, 2, false, 28, 0}, LedCase{11, 1, false, -1, 0},
        LedCase{-1, 1, false, -1, 0}, LedCase{INT_MAX, 0, false, -1, 0}));

// ---------------------------------------------------------------- gear

struct GearCase {
    int32_t character;
    int32_t decimalPoint;
    uint8_t code;
};

class SetGearTest : public BoardTest, public ::testing::WithParamInterface<GearCase> {};

TEST_P(SetGearTest, WritesTheDisplayCodeAtOffsetTwo) {
    const GearCase& c = GetParam();
    // Filling the whole report with 0xEE shows that only byte 2 moves, including in cases whose
    // code is 0.
    std::memset(&board.m_report, 0xEE, sizeof(board.m_report));
    Bytes expected = Image(board);
    expected[2] = c.code;

    board.SetGear(c.character, c.decimalPoint);

    EXPECT_EQ(Image(board), expected);
}

// A digit value 0 to 9 encodes like its character, 10 blanks, and only the low byte counts: 0x135
// gives 0x35. Of the letters only 'r' shows. A decimal point of 1 or 2 adds 0x80 even to a blank,
// so 'x' with a point gives 0x80; -1 adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Characters, SetGearTest,
    ::testing::Values(GearCase{'5', 0, 0x35}, GearCase{5, 0, 0x35}, GearCase{0, 0, 0x30},
                      GearCase{9, 0, 0x39}, GearCase{'0', 0, 0x30}, GearCase{'9', 0, 0x39},
                      GearCase{'r', 1, 0xF2}, GearCase{'R', 0, 0x00}, GearCase{'n', 0, 0x00},
                      GearCase{10, 0, 0x00}, GearCase{' ', 1, 0xA0}, GearCase{'-', 0, 0x2D},
                      GearCase{-1, 0, 0x00}, GearCase{0x80, 0, 0x00}, GearCase{0x135, 0, 0x35},
                      GearCase{'3', -1, 0x33}, GearCase{'3', 2, 0xB3}, GearCase{'x', 1, 0x80}));

// ---------------------------------------------------------------- panels

struct PanelCase {
    std::string text;
    Bytes codes;
};

void PrintTo(const PanelCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class PanelTest : public BoardTest,
                  public ::testing::WithParamInterface<std::tuple<PanelCase, bool>> {};

// Panels start from a byte pattern, so positions without a character are
// seen cleared and neighbouring bytes are seen untouched.
TEST_P(PanelTest, EncodesItsFourDigits) {
    const PanelCase& c = std::get<0>(GetParam());
    const bool left = std::get<1>(GetParam());
    // The 0xEE fill shows positions without a character cleared to 0 and every byte outside the
    // four untouched; left digits occupy bytes 29 to 32, right ones 33 to 36.
    std::memset(&board.m_report, 0xEE, sizeof(board.m_report));
    Bytes expected = Image(board);
    std::copy(c.codes.begin(), c.codes.end(), expected.begin() + (left ? 29 : 33));

    if (left)
        board.SetLeftDigits(c.text.c_str());
    else
        board.SetRightDigits(c.text.c_str());

    EXPECT_EQ(Image(board), expected);
}

// The fallback is what '-.---' itself encodes to: a dash carrying its point, 0xAD, then three
// dashes.
const Bytes kFallback = {0xAD, 0x2D, 0x2D, 0x2D};

// A point or colon sets 0x80 on the character before it, so '12.34' gives 31 B2 33 34; a leading
// point is dropped and '8..' ends with no point. Up to 12 bytes, characters past the fourth are
// ignored; 13 or more, or none, show the fallback. Unknown characters, bytes above 0x7F included,
// take a position as 0; control bytes 1 to 9 show as digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, PanelTest,
    ::testing::Combine(
        ::testing::Values(
            PanelCase{"12.34", {0x31, 0xB2, 0x33, 0x34}}, PanelCase{"5", {0x35, 0, 0, 0}},
            PanelCase{"1234567", {0x31, 0x32, 0x33, 0x34}}, PanelCase{"", kFallback},
            PanelCase{"1234567890123", kFallback}, PanelCase{"-.---", kFallback},
            PanelCase{"123456789012", {0x31, 0x32, 0x33, 0x34}},
            PanelCase{".5", {0x35, 0, 0, 0}}, PanelCase{"8..", {0x38, 0, 0, 0}},
            PanelCase{"1:2", {0xB1, 0x32, 0, 0}}, PanelCase{"r 1", {0x72, 0x20, 0x31, 0}},
            PanelCase{"R-", {0, 0x2D, 0, 0}}, PanelCase{"a.", {0x80, 0, 0, 0}},
            PanelCase{"..........1.", {0xB1, 0, 0, 0}},
            PanelCase{"............", {0, 0, 0, 0}},
            PanelCase{"1.2.3.4.", {0xB1, 0xB2, 0xB3, 0xB4}},
            PanelCase{"\x01\x02\x09", {0x31, 0x32, 0x39, 0}},
            PanelCase{"\xC3\xA9", {0, 0, 0, 0}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<PanelCase, bool>>& info) {
        // Combine yields each text twice, once per side, so index / 2 numbers the text and the
        // suffix keeps the two names apart: indices 4 and 5 both start with 2.
        return std::to_string(info.index / 2) + (std::get<1>(info.param) ? "_left" : "_right");
    });

// The kept text is all 19 characters even though the panel, past 12 bytes, shows the fallback.
TEST_F(BoardTest, PanelTextIsKeptWhole) {
    board.SetLeftText("1234567890123456789");
    board.SetRightText("5");

    EXPECT_EQ(board.m_leftText, "1234567890123456789");
    EXPECT_EQ(board.m_rightText, "5");
    EXPECT_EQ(Bytes(board.m_report.left, board.m_report.left + 4), kFallback);
    EXPECT_EQ(Bytes(board.m_report.right, board.m_report.right + 4), (Bytes{0x35, 0, 0, 0}));
}

TEST_F(BoardTest, PanelTextBeyondTheRoomKeptIsKeptCutAndShowsTheFallback) {
    const std::string longText(CSliF1Board::kReservedTextBytes + 1, '1');
    board.SetLeftText(longText.c_str());
    board.SetRightText(std::string(100000, '2').c_str());

    // Text is cut at whatever capacity m_leftText already has rather than grown, which lets
    // HotPathAllocatesNothing pass a 100000-byte text.
    EXPECT_EQ(board.m_leftText, longText.substr(0, board.m_leftText.capacity()));
    EXPECT_GE(board.m_leftText.size(), size_t{CSliF1Board::kReservedTextBytes});
    EXPECT_EQ(board.m_rightText, std::string(board.m_rightText.capacity(), '2'));
    EXPECT_EQ(Bytes(board.m_report.left, board.m_report.left + 4), kFallback);
    EXPECT_EQ(Bytes(board.m_report.right, board.m_report.right + 4), kFallback);
}

// ---------------------------------------------------------------- sending

TEST_F(BoardTest, BlankDisplayWithoutADeviceOnlyChangesTheImage) {
    std::memset(&board.m_report, 0xEE, sizeof(board.m_report));
    // Clearing after the fill drops the timeBeginPeriod call made at construction, so any platform
    // call at all would show.
    world.calls.clear();

    board.BlankDisplay();
    board.SendReport();

    EXPECT_EQ(Image(board), BlankImage());
    EXPECT_EQ(world.calls, std::vector<std::string>());
}

TEST_F(BoardTest, BlankDisplayWritesTheBlankImage) {
    OpenDevice();
    std::memset(&board.m_report, 0xEE, sizeof(board.m_report));

    board.BlankDisplay();

    EXPECT_EQ(Image(board), BlankImage());
    EXPECT_EQ(world.writes, std::vector<Bytes>{BlankImage()});
}

TEST_F(BoardTest, SendReportWritesTheWholeImageWithIdAndMarker) {
    OpenDevice();
    // Bytes set: 5 (RPM 2), 28 (warning 10), 2 (0xB4, '4' with its point), 29 to 32 and 33.
    // reportId 9 and marker 0 let the write show SendReport replacing them with 0 and 1.
    board.SetLed(2, 1, true);
    board.SetLed(10, 1, false);
    board.SetGear('4', 1);
    board.SetLeftDigits("12.34");
    board.SetRightDigits("r");
    board.m_report.reportId = 9;
    board.m_report.marker = 0;
    board.m_report.reserved[16] = 0x55;  // reserved bytes go out as they are
    Bytes expected = Image(board);
    expected[0] = 0;
    expected[1] = 1;

    board.SendReport();

    EXPECT_EQ(world.CallsTo("WriteFile"),
              std::vector<std::string>{"WriteFile(write#0, 54, ptr, null)"});
    EXPECT_EQ(world.writes, std::vector<Bytes>{expected});
    // The fake saw the address of m_report itself, so no copy is made before writing.
    EXPECT_EQ(world.lastWriteSource, &board.m_report);  // straight from the image
    // The replaced id and marker stay in the image after the send.
    EXPECT_EQ(Image(board), expected);
}

TEST_F(BoardTest, FreshBoardSendsZerosWithTheMarker) {
    OpenDevice();
    std::memset(&board.m_report, 0, sizeof(board.m_report));
    Bytes expected(54, 0);
    expected[1] = 1;

    board.SendReport();

    EXPECT_EQ(world.writes, std::vector<Bytes>{expected});
}

TEST_F(BoardTest, FailedWriteDropsEveryLaterSend) {
    OpenDevice();
    // The first write fails as if unplugged; the board then counts as disconnected and writes
    // nothing more, though BlankDisplay still blanks the image.
    world.devices[0].write = fake::Failure(ERROR_DEVICE_NOT_CONNECTED);

    board.SendReport();
    board.SetLed(0, 1, true);
    board.SendReport();
    board.BlankDisplay();

    EXPECT_EQ(world.CountCalls("WriteFile"), 1u);
    EXPECT_EQ(board.m_device.m_connected, 0);
    EXPECT_EQ(Image(board), BlankImage());
}

TEST_F(BoardTest, HotPathAllocatesNothing) {
    OpenDevice();
    const std::string longText(100000, '9');
    // Counted after longText is built, so only the board's own work is measured.
    const size_t before = fake::Allocations();

    for (int i = 0; i < 15; ++i) board.SetLed(i, i % 2, true);
    board.SetLed(3, 1, false);
    board.SetGear('r', 0);
    board.SetLeftDigits("12.34");
    board.SetRightDigits("1234567890123");
    // What the binding calls, a text far beyond the room kept among them.
    board.SetLeftText(longText.c_str());
    board.SetRightText(longText.c_str());
    board.SetLeftText("12.34");
    board.SendReport();
    board.BlankDisplay();

    EXPECT_EQ(fake::Allocations(), before);
    EXPECT_EQ(world.writes.size(), 2u);
}

}  // namespace
