// The 54 bytes of a board's report image, for comparisons.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/CSliF1Board.h"
#include "fake/FakePlatform.h"

namespace fake {

inline Bytes Image(const CSliF1Board& board) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&board.m_report);
    return Bytes(bytes, bytes + sizeof(board.m_report));
}

// What a blank display looks like: marker, blank gear, blank panels.
inline Bytes BlankImage() {
    Bytes image(54, 0);
    image[1] = 1;
    image[2] = 0x20;
    std::memset(&image[29], 0x20, 8);
    return image;
}

}  // namespace fake
