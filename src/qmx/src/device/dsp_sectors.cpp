/*
 * Splits a byte range into the whole sectors that cover it: small sectors up to PROTECTED_END,
 * then large ones up to MEMORY_END. Any bytes left past that make an InvalidImage error.
 */
#include "device/dsp_sectors.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qmx::device::dsp {

Result<std::vector<Sector>> split_sectors(std::uint32_t address, std::uint64_t length) {
    std::vector<Sector> sectors;
    // Captures address and length by reference, so the second call resumes where the first
    // stopped; a zero length gives an empty list.
    const auto cover = [&](std::uint32_t region_end, std::uint32_t size) {
        while (length > 0 && address < region_end) {
            // Sizes are powers of two, so the mask rounds down; address 0x3100 with size 0x2000
            // gives base 0x2000 and covers 0xF00 bytes.
            const std::uint32_t base = address & ~(size - 1);
            const std::uint64_t covered = std::min<std::uint64_t>(size - (address - base), length);
            sectors.push_back(Sector{base, size});
            address += static_cast<std::uint32_t>(covered);
            length -= covered;
        }
    };
    cover(PROTECTED_END, SMALL_SECTOR_SIZE);
    cover(MEMORY_END, LARGE_SECTOR_SIZE);
    if (length > 0) {
        return Error(ErrorKind::InvalidImage,
                     fmt::format("firmware image out of bounds: {:#x}, {:#x}", address, length));
    }
    return sectors;
}

}  // namespace qmx::device::dsp
