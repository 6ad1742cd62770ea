// The in-memory picture of one SLI-F1 display and its device connection.
#pragma once

#include <cstdint>
#include <string>

#include "engine/OutputReport.h"
#include "hid/CHidDevice.h"
#include "os/win32.h"

class CSliF1Board {
public:
    static const int32_t kTypeCode = 11000;
    static const int32_t kSliF1VendorId = 7634;    // 0x1DD2
    static const int32_t kSliF1ProductId = 4368;   // 0x1110
    static const size_t kMaxPanelText = 12;        // bytes; longer texts show the fallback
    static const size_t kReservedTextBytes = 64;

    CSliF1Board();
    ~CSliF1Board();
    CSliF1Board(const CSliF1Board&) = delete;
    CSliF1Board& operator=(const CSliF1Board&) = delete;

    ConnectionState StartUp();

    void SetLed(int32_t index, int32_t state, bool rpmGroup);
    void SendReport();
    void BlankDisplay();

    void SetGear(int32_t character, int32_t decimalPoint);
    void SetLeftDigits(const char* text);
    void SetRightDigits(const char* text);

    // Keep a panel's text as the last one given, then show it.
    void SetLeftText(const char* text);
    void SetRightText(const char* text);

    int32_t m_typeCode;
    CHidDevice m_device;
    OutputReport m_report;
    int32_t m_maxRpmLed;
    int32_t m_digits;
    int32_t m_warningGroupSize;
    int32_t m_maxExternalLed;
    int32_t m_maxWarningLed;
    int32_t m_brightness;
    int32_t m_rumbleMotors;
    HIDP_CAPS m_hidCaps;
    std::string m_leftText;   // the last text given, cut at the room reserved
    std::string m_rightText;

private:
    void EncodePanel(const char* text, uint8_t* panel);
    // Stores text as a panel's last text, without allocating.
    static void KeepText(std::string& stored, const char* text);
};
