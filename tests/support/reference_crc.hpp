#pragma once

#include <cstdint>
#include <span>

namespace qmx::testing {

// CRC-16/UMTS computed a bit at a time over the bytes exactly as given: an
// oracle written apart from the library's table-driven one, for the tests and
// for the DSP model's own check of what it receives.
inline std::uint16_t reference_crc16_umts(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0;
    for (std::uint8_t byte : bytes) {
        reg = static_cast<std::uint16_t>(reg ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            reg = static_cast<std::uint16_t>((reg & 0x8000) != 0 ? (reg << 1) ^ 0x8005 : reg << 1);
        }
    }
    return reg;
}

}  // namespace qmx::testing
