#include "engine/CSliF1Board.h"

#include <algorithm>
#include <cstring>

#include "engine/DisplayCode.h"

namespace {

const char kPanelFallback[] = "-.---";

bool IsPointCharacter(char c) {
    return c == '.' || c == ':';
}

}  // namespace

CSliF1Board::CSliF1Board()
    : m_typeCode(kTypeCode),
      m_report(),
      m_maxRpmLed(15),
      m_digits(4),
      m_warningGroupSize(11),
      m_maxExternalLed(5),
      m_maxWarningLed(6),
      m_brightness(255),
      m_rumbleMotors(0),
      m_hidCaps() {
    // The only allocation of the panel texts: storing one later stays within
    // this room, so the setters never allocate.
    m_leftText.reserve(kReservedTextBytes);
    m_rightText.reserve(kReservedTextBytes);
    timeBeginPeriod(1);
}

CSliF1Board::~CSliF1Board() {
    BlankDisplay();
    std::string().swap(m_rightText);
    std::string().swap(m_leftText);
    m_device.Release();
}

ConnectionState CSliF1Board::StartUp() {
    m_device.SetDeviceIds(kSliF1VendorId, kSliF1ProductId);
    const ConnectionState state = m_device.Discover();
    if (state != kDeviceTaken) return state;
    m_device.ReadCapabilities(&m_hidCaps);
    BlankDisplay();
    return kDeviceTaken;
}

// ---------------------------------------------------------------- report

void CSliF1Board::SetLed(int32_t index, int32_t state, bool rpmGroup) {
    if (static_cast<uint32_t>(state) > 1) state = 0;  // only 1 lights an LED
    if (index < 0) return;
    const uint8_t value = static_cast<uint8_t>(state);
    if (rpmGroup) {
        if (index < m_maxRpmLed && index < static_cast<int32_t>(sizeof(m_report.rpm)))
            m_report.rpm[index] = value;
    } else {
        if (index < m_warningGroupSize && index < static_cast<int32_t>(sizeof(m_report.warning)))
            m_report.warning[index] = value;
    }
}

void CSliF1Board::SendReport() {
    if (m_device.m_queryHandle == INVALID_HANDLE_VALUE || m_device.m_writeHandle == nullptr)
        return;
    m_report.marker = 1;
    m_report.reportId = 0;
    DWORD written = 0;
    m_device.Write(&m_report, sizeof(m_report), &written, nullptr);
}

void CSliF1Board::BlankDisplay() {
    std::memset(&m_report, 0, sizeof(m_report));
    m_report.marker = 1;
    const size_t digits = std::min<size_t>(static_cast<size_t>(std::max(m_digits, 0)),
                                           sizeof(m_report.left));
    std::memset(m_report.left, kBlankDigit, digits);
    std::memset(m_report.right, kBlankDigit, digits);
    m_report.gear = kBlankDigit;
    SendReport();
}

// ---------------------------------------------------------------- encoders

void CSliF1Board::SetGear(int32_t character, int32_t decimalPoint) {
    uint8_t code = ToDisplayCode(static_cast<uint8_t>(character & 0xFF));
    if (decimalPoint > 0) code = static_cast<uint8_t>(code + kDecimalPoint);
    m_report.gear = code;
}

void CSliF1Board::SetLeftDigits(const char* text) {
    EncodePanel(text, m_report.left);
}

void CSliF1Board::SetRightDigits(const char* text) {
    EncodePanel(text, m_report.right);
}

void CSliF1Board::EncodePanel(const char* text, uint8_t* panel) {
    // Encoded straight from the caller's text: nothing is copied or allocated.
    size_t length = 0;
    while (length <= kMaxPanelText && text[length] != '\0') ++length;
    if (length == 0 || length > kMaxPanelText) {
        text = kPanelFallback;
        length = sizeof(kPanelFallback) - 1;
    }
    uint8_t codes[kMaxPanelText] = {};
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        if (IsPointCharacter(text[i])) {
            // A point lights the digit before it and takes no place of its own.
            if (count > 0) codes[count - 1] = static_cast<uint8_t>(codes[count - 1] + kDecimalPoint);
        } else {
            codes[count++] = ToDisplayCode(static_cast<uint8_t>(text[i]));
        }
    }
    const size_t digits = std::min<size_t>(static_cast<size_t>(std::max(m_digits, 0)),
                                           sizeof(m_report.left));
    std::memcpy(panel, codes, digits);
}

void CSliF1Board::SetLeftText(const char* text) {
    KeepText(m_leftText, text);
    SetLeftDigits(m_leftText.c_str());
}

void CSliF1Board::SetRightText(const char* text) {
    KeepText(m_rightText, text);
    SetRightDigits(m_rightText.c_str());
}

void CSliF1Board::KeepText(std::string& stored, const char* text) {
    // Kept within the room reserved at construction, so that a setter never
    // allocates: a longer text is kept cut there. Past 12 bytes every text
    // shows the fallback, so the panel shows the same either way.
    const size_t room = stored.capacity();
    size_t length = 0;
    while (length < room && text[length] != '\0') ++length;
    stored.assign(text, length);
}
