#pragma once

// The sector map of DSP memory: small sectors in the protected low 64 KiB,
// large ones above, nothing from 4 MiB on.

#include <cstdint>
#include <vector>

#include "device/error.hpp"

namespace qmx::device::dsp {

inline constexpr std::uint32_t SMALL_SECTOR_SIZE = 0x2000;
inline constexpr std::uint32_t LARGE_SECTOR_SIZE = 0x10000;
// Memory below this address holds the loader and is kept out of reach of images.
inline constexpr std::uint32_t PROTECTED_END = 0x10000;
inline constexpr std::uint32_t MEMORY_END = 0x400000;

struct Sector {
    std::uint32_t base;
    std::uint32_t size;

    friend bool operator==(const Sector&, const Sector&) = default;
};

// The whole sectors, in ascending order, that cover `length` bytes from
// `address`; InvalidImage when the range reaches past the end of memory.
Result<std::vector<Sector>> split_sectors(std::uint32_t address, std::uint64_t length);

}  // namespace qmx::device::dsp
