// The display code of the gear digit and the panel digits: a few ASCII
// characters in the low seven bits, the decimal point in bit 7.
#pragma once

#include <cstdint>

const uint8_t kDecimalPoint = 0x80;
const uint8_t kBlankDigit = 0x20;
const uint8_t kNoCharacter = 0x00;

// Byte values 0..9 stand for their digit so numbers can be sent unformatted.
inline uint8_t ToDisplayCode(uint8_t character) {
    if (character >= '0' && character <= '9') return character;
    if (character == '-') return character;
    if (character == 'r') return character;
    if (character == ' ') return character;
    if (character <= 9) return static_cast<uint8_t>('0' + character);
    return kNoCharacter;
}
